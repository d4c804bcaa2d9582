// The displays and windows of an X11 session: RandR monitors, and the window manager's client list
// (_NET_CLIENT_LIST) with each window's title, WM_CLASS, state and type.
#include "MacKivoAgent/platform/ScreenCapture.h"
#include "MacKivoAgent/platform/linux/X11Connection.h"

#include <xcb/randr.h>

#include <algorithm>
#include <cstring>

namespace MacKivo {

namespace {

using X11::own;

// The raw bytes of an 8-bit property, in whatever encoding it has: the caller decodes them. NULs
// inside are kept, which the WM_CLASS split relies on. An absent property has format 0 and so
// gives an empty string, like a failed request.
std::string propertyText(xcb_get_property_reply_t* reply)
{
    if (!reply || reply->format != 8)
        return {};
    const auto* bytes = static_cast<const char*>(xcb_get_property_value(reply));
    return std::string(bytes, std::size_t(xcb_get_property_value_length(reply)));
}

// STRING properties are Latin-1: their text in UTF-8.
std::string latin1ToUtf8(const std::string& latin1)
{
    std::string utf8;
    // The unsigned char matters: as a signed char, bytes from 0x80 up would be negative and pass
    // for ASCII. Example: 0xE9 (é) gives 0xC0 | 3 = 0xC3, then 0x80 | 0x29 = 0xA9.
    for (const unsigned char c : latin1) {
        if (c < 0x80) {
            utf8 += char(c);
        } else {
            utf8 += char(0xC0 | (c >> 6));
            utf8 += char(0x80 | (c & 0x3F));
        }
    }
    return utf8;
}

// The atoms of a list property such as a window's states or types; empty when the property is
// absent, of another type, or its request failed. The value's length is in bytes, so 8 bytes are
// two atoms.
std::vector<xcb_atom_t> propertyAtoms(xcb_get_property_reply_t* reply)
{
    if (!reply || reply->format != 32 || reply->type != XCB_ATOM_ATOM)
        return {};
    const auto* atoms = static_cast<const xcb_atom_t*>(xcb_get_property_value(reply));
    return {atoms, atoms + xcb_get_property_value_length(reply) / 4};
}

// Only sends the request; the caller must collect the reply with the cookie. The property is left
// in place (delete is 0). The length counts 4-byte units, so at most 65536 bytes come back and a
// longer value is cut there. When the property has another type than the one asked for, the reply
// names that type but carries no value.
xcb_get_property_cookie_t askProperty(xcb_connection_t* c, xcb_window_t window, xcb_atom_t property, xcb_atom_t type)
{
    return xcb_get_property(c, 0, window, property, type, 0, 16384);
}

std::vector<ShareableContent::Display> displays(X11::Connection& x)
{
    std::vector<ShareableContent::Display> list;
    xcb_connection_t* c = x.get();
    const ScreenRect whole{0, 0, double(x.screen()->width_in_pixels), double(x.screen()->height_in_pixels)};
    const auto* randr = xcb_get_extension_data(c, &xcb_randr_id);
    // The 1 asks for active monitors only. Without RandR the null reply leads to the fallback
    // below.
    auto monitors = randr && randr->present
        ? own(xcb_randr_get_monitors_reply(c, xcb_randr_get_monitors(c, x.root(), 1), nullptr))
        : own<xcb_randr_get_monitors_reply_t>(nullptr);
    if (monitors) {
        for (auto it = xcb_randr_get_monitors_monitors_iterator(monitors.get()); it.rem;
             xcb_randr_monitor_info_next(&it)) {
            const xcb_randr_monitor_info_t* info = it.data;
            // A monitor is known by its (first) output; one without outputs by its name atom.
            const xcb_randr_output_t* outputs = xcb_randr_monitor_info_outputs(info);
            const std::uint32_t id = xcb_randr_monitor_info_outputs_length(info) > 0 ? outputs[0] : info->name;
            list.push_back({id, ScreenRect{double(info->x), double(info->y), double(info->width), double(info->height)}});
        }
    }
    // Keeps the list from ever being empty: with no monitor to report, the whole X screen is one
    // display with id 0.
    if (list.empty())
        list.push_back({0, whole});
    return list;
}

// The id has to be derived just as in displays(), first output or else name atom, so that it
// matches an entry of that list.
std::optional<std::uint32_t> primaryDisplay(X11::Connection& x, const std::vector<ShareableContent::Display>& list)
{
    xcb_connection_t* c = x.get();
    const auto* randr = xcb_get_extension_data(c, &xcb_randr_id);
    if (randr && randr->present) {
        if (auto monitors = own(xcb_randr_get_monitors_reply(c, xcb_randr_get_monitors(c, x.root(), 1), nullptr))) {
            for (auto it = xcb_randr_get_monitors_monitors_iterator(monitors.get()); it.rem;
                 xcb_randr_monitor_info_next(&it)) {
                if (!it.data->primary)
                    continue;
                const xcb_randr_output_t* outputs = xcb_randr_monitor_info_outputs(it.data);
                return xcb_randr_monitor_info_outputs_length(it.data) > 0 ? outputs[0] : it.data->name;
            }
        }
    }
    // Without a primary monitor the first one is the main display.
    if (list.empty())
        return std::nullopt;
    return list.front().id;
}

} // namespace

// Works over a connection of its own that closes on return. Displays come first, then the window
// manager's list, then the details of each window in it. Without a window manager that publishes
// the list, the result has displays but no windows.
std::expected<ShareableContent, ScreenPlatformError> X11::shareableContent()
{
    auto connection = X11::Connection::open();
    if (!connection)
        return std::unexpected(connection.error());
    X11::Connection& x = **connection;
    xcb_connection_t* c = x.get();

    ShareableContent content;
    content.displays = displays(x);
    content.mainDisplayID = primaryDisplay(x, content.displays);

    // Each atom costs a round trip, so they are all looked up once here and not per window.
    const xcb_atom_t clientList = x.atom("_NET_CLIENT_LIST");
    const xcb_atom_t netWmName = x.atom("_NET_WM_NAME");
    const xcb_atom_t utf8String = x.atom("UTF8_STRING");
    const xcb_atom_t netWmState = x.atom("_NET_WM_STATE");
    const xcb_atom_t stateHidden = x.atom("_NET_WM_STATE_HIDDEN");
    const xcb_atom_t windowType = x.atom("_NET_WM_WINDOW_TYPE");
    const xcb_atom_t typeNormal = x.atom("_NET_WM_WINDOW_TYPE_NORMAL");
    const xcb_atom_t typeDesktop = x.atom("_NET_WM_WINDOW_TYPE_DESKTOP");

    auto list = own(xcb_get_property_reply(c, askProperty(c, x.root(), clientList, XCB_ATOM_WINDOW), nullptr));
    std::vector<xcb_window_t> windows;
    // Format 0, an absent property, leaves the window list empty.
    if (list && list->format == 32) {
        const auto* ids = static_cast<const xcb_window_t*>(xcb_get_property_value(list.get()));
        windows.assign(ids, ids + xcb_get_property_value_length(list.get()) / 4);
    }

    // Every question for every window goes out first; the answers are read afterwards.
    struct Questions {
        xcb_get_window_attributes_cookie_t attributes;
        xcb_get_geometry_cookie_t geometry;
        xcb_translate_coordinates_cookie_t position;
        xcb_get_property_cookie_t netName, name, wmClass, state, type;
    };
    std::vector<Questions> questions;
    questions.reserve(windows.size());
    for (const xcb_window_t w : windows) {
        // The order must follow the members of Questions: the five property cookies share one
        // type, so a swap would still compile and mix up the answers.
        questions.push_back({xcb_get_window_attributes(c, w), xcb_get_geometry(c, w),
                             xcb_translate_coordinates(c, w, x.root(), 0, 0), askProperty(c, w, netWmName, utf8String),
                             askProperty(c, w, XCB_ATOM_WM_NAME, XCB_GET_PROPERTY_TYPE_ANY),
                             askProperty(c, w, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING),
                             askProperty(c, w, netWmState, XCB_ATOM_ATOM), askProperty(c, w, windowType, XCB_ATOM_ATOM)});
    }
    for (std::size_t i = 0; i < windows.size(); ++i) {
        const Questions& q = questions[i];
        // All eight replies are taken before any window is skipped; one left uncollected would
        // stay queued in the connection until it closes.
        auto attributes = own(xcb_get_window_attributes_reply(c, q.attributes, nullptr));
        auto geometry = own(xcb_get_geometry_reply(c, q.geometry, nullptr));
        auto position = own(xcb_translate_coordinates_reply(c, q.position, nullptr));
        auto netName = own(xcb_get_property_reply(c, q.netName, nullptr));
        auto name = own(xcb_get_property_reply(c, q.name, nullptr));
        auto wmClass = own(xcb_get_property_reply(c, q.wmClass, nullptr));
        auto state = own(xcb_get_property_reply(c, q.state, nullptr));
        auto type = own(xcb_get_property_reply(c, q.type, nullptr));
        // These three fail once the window no longer exists. Missing properties are no reason to
        // skip it, as they just leave fields at their defaults.
        if (!attributes || !geometry || !position)
            continue; // gone meanwhile

        const std::vector<xcb_atom_t> types = propertyAtoms(type.get());
        // The desktop's own window, which a file manager or shell may put behind the others, is
        // not offered.
        if (std::ranges::find(types, typeDesktop) != types.end())
            continue;
        const std::vector<xcb_atom_t> states = propertyAtoms(state.get());

        ShareableContent::Window window;
        window.id = windows[i];
        // The position is the window's origin translated to the root. The x and y of the geometry
        // would be relative to its parent, often the window manager's frame.
        window.frame = {double(position->dst_x), double(position->dst_y), double(geometry->width),
                        double(geometry->height)};
        // Viewable means that the window and all its ancestors are mapped. The hidden state is
        // checked as well because a window manager may keep a minimized window mapped.
        window.onScreen = attributes->map_state == XCB_MAP_STATE_VIEWABLE
            && std::ranges::find(states, stateHidden) == states.end();
        // A window without a type is a normal one (or a dialog, for a transient one: also layer 0).
        window.layer = types.empty() || std::ranges::find(types, typeNormal) != types.end() ? 0 : 1;
        // _NET_WM_NAME goes first, being UTF-8 by definition. WM_NAME was asked for with any type,
        // so its type picks the decoding: UTF8_STRING is taken as is, any other 8-bit type is read
        // as Latin-1.
        if (netName && netName->type == utf8String && netName->format == 8)
            window.title = propertyText(netName.get());
        else if (name && name->format == 8 && name->type == utf8String)
            window.title = propertyText(name.get());
        else if (name && name->format == 8 && name->type != XCB_ATOM_NONE)
            window.title = latin1ToUtf8(propertyText(name.get()));
        // WM_CLASS: the instance name, a NUL, the class name, a NUL.
        if (const std::string classes = propertyText(wmClass.get()); !classes.empty()) {
            // Example: "xterm", NUL, "XTerm", NUL gives bundleID "xterm" and appName "XTerm".
            // Without a NUL the whole text becomes bundleID and appName stays empty.
            const std::size_t end = classes.find('\0');
            window.bundleID = latin1ToUtf8(classes.substr(0, end));
            if (end != std::string::npos) {
                std::string className = classes.substr(end + 1);
                if (const auto nul = className.find('\0'); nul != std::string::npos)
                    className.resize(nul);
                window.appName = latin1ToUtf8(className);
            }
        }
        content.windows.push_back(std::move(window));
    }
    // A connection lost on the way makes the remaining replies null, which looks just like windows
    // that have gone. This check keeps a cut-short list from being returned as a complete one.
    if (x.failed())
        return std::unexpected(ScreenPlatformError{X11::noGraphicalSession});
    return content;
}

// Really connects and disconnects again, so a DISPLAY that is set but has no server behind it
// gives false.
bool X11::hasDisplay() { return X11::Connection::open().has_value(); }

std::optional<ScreenRect> X11::windowFrame(std::uint32_t windowID)
{
    // Kept between calls so that repeated queries from one thread don't reconnect each time. Each
    // thread has its own, closed when the thread ends; a failed one is replaced on the next call.
    thread_local std::unique_ptr<X11::Connection> connection;
    if (!connection || connection->failed()) {
        auto opened = X11::Connection::open();
        if (!opened)
            return std::nullopt;
        connection = std::move(*opened);
    }
    xcb_connection_t* c = connection->get();
    // Both requests go out before either reply is awaited, so the call waits for about one round
    // trip.
    const auto geometryCookie = xcb_get_geometry(c, windowID);
    const auto positionCookie = xcb_translate_coordinates(c, windowID, connection->root(), 0, 0);
    auto geometry = own(xcb_get_geometry_reply(c, geometryCookie, nullptr));
    auto position = own(xcb_translate_coordinates_reply(c, positionCookie, nullptr));
    // A window that no longer exists ends here. That error belongs to the request alone, and the
    // connection stays usable for the next call.
    if (!geometry || !position)
        return std::nullopt;
    return ScreenRect{double(position->dst_x), double(position->dst_y), double(geometry->width), double(geometry->height)};
}

} // namespace MacKivo
