// The CLIPBOARD selection's text read as any X client reads it: ask its owner to convert it into a
// property of a window of ours, then take the property (in pieces when the owner sends it
// incrementally). Over a connection of its own and with a deadline, so that an owner that never
// answers costs one worker thread that long, and nothing else.
#include "MacKivoAgent/platform/linux/X11Connection.h"

#include "MacKivoAgent/platform/Clipboard.h"
#include "MacKivoAgent/screen/Logging.h"

#include <poll.h>

#include <QByteArray>

namespace MacKivo::X11 {

namespace {

using Clock = std::chrono::steady_clock;

// The next event of the connection, or nothing once the deadline has passed or it failed.
ReplyPtr<xcb_generic_event_t> nextEvent(xcb_connection_t* c, Clock::time_point deadline)
{
    while (true) {
        if (xcb_generic_event_t* event = xcb_poll_for_event(c))
            return own(event);
        if (xcb_connection_has_error(c))
            return own<xcb_generic_event_t>(nullptr);
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0)
            return own<xcb_generic_event_t>(nullptr);
        pollfd descriptor{xcb_get_file_descriptor(c), POLLIN, 0};
        ::poll(&descriptor, 1, int(left));
    }
}

// The whole property, deleted as it is read (which tells an incremental owner to send more).
std::optional<QByteArray> takeProperty(xcb_connection_t* c, xcb_window_t window, xcb_atom_t property, xcb_atom_t* type)
{
    auto reply = own(xcb_get_property_reply(c, xcb_get_property(c, 1, window, property, XCB_GET_PROPERTY_TYPE_ANY, 0, std::uint32_t(Clipboard::textLimit / 4 + 1)),
                                            nullptr));
    if (!reply || reply->bytes_after > 0)
        return std::nullopt;
    if (type)
        *type = reply->type;
    return QByteArray(static_cast<const char*>(xcb_get_property_value(reply.get())), xcb_get_property_value_length(reply.get()));
}

std::optional<QString> convert(Connection& x, xcb_window_t window, xcb_atom_t selection, xcb_atom_t target,
                               Clock::time_point deadline)
{
    xcb_connection_t* c = x.get();
    const xcb_atom_t property = x.atom("NIMBREL_CLIPBOARD");
    const xcb_atom_t incremental = x.atom("INCR");
    xcb_convert_selection(c, window, selection, target, property, XCB_CURRENT_TIME);
    xcb_flush(c);
    while (auto event = nextEvent(c, deadline)) {
        if ((event->response_type & 0x7f) != XCB_SELECTION_NOTIFY)
            continue;
        const auto* notify = reinterpret_cast<const xcb_selection_notify_event_t*>(event.get());
        if (notify->property == XCB_ATOM_NONE)
            return std::nullopt; // the owner has no text of this kind
        xcb_atom_t type = XCB_ATOM_NONE;
        auto data = takeProperty(c, window, property, &type);
        if (!data)
            return std::nullopt;
        if (type == incremental) {
            // The text comes in pieces, each announced by a new value of the property, until an
            // empty one.
            QByteArray whole;
            while (true) {
                auto next = nextEvent(c, deadline);
                if (!next)
                    return std::nullopt;
                if ((next->response_type & 0x7f) != XCB_PROPERTY_NOTIFY)
                    continue;
                const auto* changed = reinterpret_cast<const xcb_property_notify_event_t*>(next.get());
                if (changed->atom != property || changed->state != XCB_PROPERTY_NEW_VALUE)
                    continue;
                auto piece = takeProperty(c, window, property, nullptr);
                if (!piece)
                    return std::nullopt;
                if (piece->isEmpty())
                    break;
                whole += *piece;
                if (whole.size() > Clipboard::textLimit)
                    return std::nullopt; // more than a phone is sent anyway
            }
            data = std::move(whole);
        }
        return target == XCB_ATOM_STRING ? QString::fromLatin1(*data) : QString::fromUtf8(*data);
    }
    qCDebug(lcScreen) << "the clipboard's owner did not hand over its text in time";
    return std::nullopt;
}

} // namespace

std::optional<QString> clipboardText(std::chrono::milliseconds deadline)
{
    const Clock::time_point end = Clock::now() + deadline;
    auto opened = Connection::open();
    if (!opened)
        return std::nullopt;
    Connection& x = **opened;
    xcb_connection_t* c = x.get();
    const xcb_atom_t selection = x.atom("CLIPBOARD");
    auto owner = own(xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, selection), nullptr));
    if (!owner || owner->owner == XCB_WINDOW_NONE)
        return std::nullopt;

    // An unmapped window of our own to receive the text, told of its property's changes.
    const xcb_window_t window = xcb_generate_id(c);
    const std::uint32_t events = XCB_EVENT_MASK_PROPERTY_CHANGE;
    xcb_create_window(c, XCB_COPY_FROM_PARENT, window, x.root(), 0, 0, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY,
                      XCB_COPY_FROM_PARENT, XCB_CW_EVENT_MASK, &events);
    std::optional<QString> text = convert(x, window, selection, x.atom("UTF8_STRING"), end);
    if (!text && Clock::now() < end)
        text = convert(x, window, selection, XCB_ATOM_STRING, end);
    xcb_destroy_window(c, window);
    xcb_flush(c);
    return text;
}

} // namespace MacKivo::X11
