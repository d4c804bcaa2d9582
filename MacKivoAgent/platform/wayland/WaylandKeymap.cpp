// The desktop's keyboard layout, read as any Wayland client reads it: the seat's keyboard hands
// every client the compositor's current keymap (an XKB keymap in a shared file). A connection of
// its own, a few round trips, each waited for at most half a second.
#include "MacKivoAgent/platform/wayland/WaylandScreen.h"
#include "MacKivoAgent/screen/Logging.h"

#include <wayland-client.h>
#include <xkbcommon/xkbcommon.h>

#include <chrono>
#include <cstring>

#include <poll.h>
#include <sys/mman.h>
#include <unistd.h>

namespace MacKivo::Wayland {

namespace {

using Clock = std::chrono::steady_clock;

// What the listeners below fill in: each gets a pointer to this one object as its data, so it has
// to outlive the proxies they are attached to.
struct Query {
    wl_seat* seat = nullptr;
    wl_keyboard* keyboard = nullptr;
    bool hasKeyboard = false;
    // Unset until a keymap has been compiled, which keeps "no answer" apart from a keymap that
    // merely holds no keysyms.
    std::optional<std::unordered_set<std::uint32_t>> keysyms;
};

// The keysyms of every key at every level of the keymap's first layout (the one in use).
std::unordered_set<std::uint32_t> keysymsOf(xkb_keymap* keymap)
{
    std::unordered_set<std::uint32_t> keysyms;
    for (xkb_keycode_t code = xkb_keymap_min_keycode(keymap); code <= xkb_keymap_max_keycode(keymap); ++code) {
        // Keycodes between the minimum and the maximum may carry no symbols at all, and those have
        // no layout 0 to ask about.
        if (xkb_keymap_num_layouts_for_key(keymap, code) == 0)
            continue;
        const xkb_level_index_t levels = xkb_keymap_num_levels_for_key(keymap, code, 0);
        for (xkb_level_index_t level = 0; level < levels; ++level) {
            // The array belongs to the keymap, so the values are copied into the set before the
            // caller drops the keymap.
            const xkb_keysym_t* syms = nullptr;
            const int count = xkb_keymap_key_get_syms_by_level(keymap, code, 0, level, &syms);
            for (int i = 0; i < count; ++i)
                keysyms.insert(syms[i]);
        }
    }
    return keysyms;
}

// Owns `fd` and closes it whatever happens. Another format, a size of 0, a failed mapping or a
// text that does not compile leaves `query.keysyms` as it was.
void readKeymap(Query& query, std::uint32_t format, int fd, std::uint32_t size)
{
    if (format == WL_KEYBOARD_KEYMAP_FORMAT_XKB_V1 && size > 0) {
        void* text = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
        if (text != MAP_FAILED) {
            // Only the keymap's own text is compiled here, so the XKB_DEFAULT_* names of the
            // environment are kept out of it.
            xkb_context* context = xkb_context_new(XKB_CONTEXT_NO_ENVIRONMENT_NAMES);
            // The text ends with a NUL within `size`.
            xkb_keymap* keymap = context ? xkb_keymap_new_from_buffer(context, static_cast<const char*>(text),
                                                                       strnlen(static_cast<const char*>(text), size),
                                                                       XKB_KEYMAP_FORMAT_TEXT_V1,
                                                                       XKB_KEYMAP_COMPILE_NO_FLAGS)
                                         : nullptr;
            if (keymap) {
                query.keysyms = keysymsOf(keymap);
                xkb_keymap_unref(keymap);
            }
            if (context)
                xkb_context_unref(context);
            ::munmap(text, size);
        }
    }
    ::close(fd);
}

// The keymap is the one event of interest, but libwayland calls through whichever slot an event
// belongs to, so the others need empty functions rather than null.
const wl_keyboard_listener keyboardListener = {
    [](void* data, wl_keyboard*, std::uint32_t format, int fd, std::uint32_t size) {
        readKeymap(*static_cast<Query*>(data), format, fd, size);
    },
    [](void*, wl_keyboard*, std::uint32_t, wl_surface*, wl_array*) {},
    [](void*, wl_keyboard*, std::uint32_t, wl_surface*) {},
    [](void*, wl_keyboard*, std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t) {},
    [](void*, wl_keyboard*, std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t) {},
    [](void*, wl_keyboard*, std::int32_t, std::int32_t) {},
};

const wl_seat_listener seatListener = {
    [](void* data, wl_seat*, std::uint32_t capabilities) {
        static_cast<Query*>(data)->hasKeyboard = (capabilities & WL_SEAT_CAPABILITY_KEYBOARD) != 0;
    },
    [](void*, wl_seat*, const char*) {},
};

const wl_registry_listener registryListener = {
    [](void* data, wl_registry* registry, std::uint32_t name, const char* interface, std::uint32_t version) {
        auto& query = *static_cast<Query*>(data);
        // The first seat announced is taken; later ones would overwrite the proxy and leave it
        // without an owner.
        if (query.seat || std::strcmp(interface, wl_seat_interface.name) != 0)
            return;
        // The lower of the two versions: a compositor offering 9 is bound at 5, one offering 3 at
        // 3, since asking for more than is offered is a protocol error.
        query.seat = static_cast<wl_seat*>(wl_registry_bind(registry, name, &wl_seat_interface, std::min(version, 5u)));
        wl_seat_add_listener(query.seat, &seatListener, &query);
    },
    [](void*, wl_registry*, std::uint32_t) {},
};

// Everything sent so far answered, within the time-out.
bool roundTrip(wl_display* display, std::chrono::milliseconds timeout)
{
    // Set by the sync callback through a pointer to this local, so the callback must not outlive
    // the function.
    bool done = false;
    wl_callback* callback = wl_display_sync(display);
    static const wl_callback_listener listener = {
        [](void* data, wl_callback*, std::uint32_t) { *static_cast<bool*>(data) = true; },
    };
    wl_callback_add_listener(callback, &listener, &done);
    const auto deadline = Clock::now() + timeout;
    while (!done) {
        // Runs the listeners for events already queued. `done` may turn true here, and is checked
        // again before any waiting starts.
        if (wl_display_dispatch_pending(display) < 0)
            break;
        if (done)
            break;
        // Requests sit in a client-side buffer until flushed; polling without this could wait for
        // an answer to something never sent.
        wl_display_flush(display);
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0)
            break;
        // Non-zero means events are queued that nobody has dispatched, so the loop goes round to
        // dispatch them first.
        if (wl_display_prepare_read(display) != 0)
            continue;
        pollfd descriptor{wl_display_get_fd(display), POLLIN, 0};
        // A prepared read has to be either carried out or cancelled. On a time-out or a poll error
        // nothing is read, hence the cancel.
        if (::poll(&descriptor, 1, int(left)) <= 0) {
            wl_display_cancel_read(display);
            break;
        }
        // This only moves events from the socket to the queue; their listeners run at the dispatch
        // on the next turn.
        if (wl_display_read_events(display) < 0)
            break;
    }
    // Also reached after a time-out, where a late answer would otherwise be written to a `done`
    // that is gone.
    wl_callback_destroy(callback);
    return done;
}

} // namespace

std::uint32_t keysymForCharacter(char32_t c)
{
    // For example U'a' gives 0x61. Where xkbcommon knows no keysym for the character, the
    // project's own mapping decides.
    const xkb_keysym_t keysym = xkb_utf32_to_keysym(std::uint32_t(c));
    return keysym != XKB_KEY_NoSymbol ? keysym : Keysym::forCharacter(c);
}

std::optional<std::unordered_set<std::uint32_t>> keymapKeysyms()
{
    wl_display* display = wl_display_connect(nullptr);
    if (!display)
        return std::nullopt;
    // Declared ahead of the proxies whose listeners point to it, and still alive when they are
    // destroyed below.
    Query query;
    wl_registry* registry = wl_display_get_registry(display);
    wl_registry_add_listener(registry, &registryListener, &query);
    constexpr std::chrono::milliseconds wait{500};
    // The seat, then its capabilities, then the keyboard's keymap.
    if (roundTrip(display, wait) && query.seat && roundTrip(display, wait) && query.hasKeyboard) {
        query.keyboard = wl_seat_get_keyboard(query.seat);
        wl_keyboard_add_listener(query.keyboard, &keyboardListener, &query);
        // The result is not looked at: what counts is whether the keymap event filled
        // `query.keysyms`.
        roundTrip(display, wait);
    }
    // Proxies go before the connection they belong to, and either may be null when an earlier
    // round trip failed.
    if (query.keyboard)
        wl_keyboard_destroy(query.keyboard);
    if (query.seat)
        wl_seat_destroy(query.seat);
    wl_registry_destroy(registry);
    wl_display_disconnect(display);
    if (!query.keysyms)
        qCDebug(lcScreen) << "the desktop's keymap could not be read";
    return query.keysyms;
}

} // namespace MacKivo::Wayland
