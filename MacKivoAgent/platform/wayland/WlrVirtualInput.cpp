/*
 * Turns remote pointer and keyboard events into requests on a compositor's virtual pointer and
 * virtual keyboard, over a Wayland connection of its own driven by the Qt event loop. Connecting
 * binds the globals, reads the seat's keymap, then creates the devices, with a round trip between
 * stages because each needs the answers to the one before. Keys are addressed by keysym: one the
 * layout types plainly or with Shift uses its real key, another is put on a spare keycode by
 * uploading an extended keymap. The list of held keys ties presses to releases and survives these
 * uploads.
 */
#include "MacKivoAgent/platform/wayland/WlrVirtualInput.h"

#include "MacKivoAgent/platform/InputDevice.h"
#include "MacKivoAgent/screen/Logging.h"

#include "virtual-keyboard-unstable-v1-client.h"
#include "wlr-virtual-pointer-unstable-v1-client.h"

#include <QCoroSignal>
#include <QSocketNotifier>

#include <wayland-client.h>
#include <xkbcommon/xkbcommon.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include <sys/mman.h>
#include <unistd.h>

namespace MacKivo::Wayland {

namespace {

using Clock = std::chrono::steady_clock;

// Spare keycodes used for keysyms the layout lacks, at most.
constexpr std::size_t maximumSpareKeycodes = 64;

// The protocols want a 32-bit millisecond stamp with no fixed starting point. The cast wraps after
// about 49.7 days, so stamps are good for differences, not as absolute times.
std::uint32_t milliseconds()
{
    return std::uint32_t(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch()).count());
}

// The data here is a pointer to the capabilities field itself, not to the object, and must be
// registered that way.
const wl_seat_listener seatListener = {
    [](void* data, wl_seat*, std::uint32_t capabilities) { *static_cast<std::uint32_t*>(data) = capabilities; },
    [](void*, wl_seat*, const char*) {},
};

} // namespace

// Which spare keycode a new keysym takes: a free one first, then the least recently used.
bool WlrVirtualInput::spareBefore(const Spare& a, const Spare& b)
{
    // Exactly one of the two is free, and the free one wins whatever its `lastUsed` says.
    // Otherwise the smaller counter goes first: a spare last used at 3 is given up before one used
    // at 7.
    if ((a.keysym == 0) != (b.keysym == 0))
        return a.keysym == 0;
    return a.lastUsed < b.lastUsed;
}

WlrVirtualInput::WlrVirtualInput() = default;

WlrVirtualInput::~WlrVirtualInput()
{
    // On a failed connection there is nobody to tell, so releases are sent only while it works.
    // This has to come first, as it needs both the virtual keyboard and `m_state`.
    if (m_display && alive()) {
        // Nothing stays held on the desktop.
        for (const Held& held : std::vector<Held>(m_held))
            sendKey(held.keycode, false);
    }
    m_held.clear();
    // The notifier watches the display's descriptor, so it goes before the disconnect closes that
    // descriptor.
    delete m_notifier;
    // Still set when a round trip timed out and its answer never came.
    if (m_sync)
        wl_callback_destroy(m_sync);
    if (m_pointer)
        zwlr_virtual_pointer_v1_destroy(m_pointer);
    if (m_keyboard)
        zwp_virtual_keyboard_v1_destroy(m_keyboard);
    // The managers go without a request: older compositors know none for them.
    if (m_pointerManager)
        wl_proxy_destroy(reinterpret_cast<wl_proxy*>(m_pointerManager));
    if (m_keyboardManager)
        wl_proxy_destroy(reinterpret_cast<wl_proxy*>(m_keyboardManager));
    if (m_seatKeyboard)
        wl_keyboard_destroy(m_seatKeyboard);
    if (m_seat)
        wl_seat_destroy(m_seat);
    if (m_registry)
        wl_registry_destroy(m_registry);
    if (m_display) {
        // The releases and destroy requests above are only buffered so far, and disconnecting does
        // not send them.
        wl_display_flush(m_display);
        wl_display_disconnect(m_display);
    }
    if (m_state)
        xkb_state_unref(m_state);
    if (m_keymap)
        xkb_keymap_unref(m_keymap);
    if (m_xkb)
        xkb_context_unref(m_xkb);
}

// Gives a null pointer when remote input cannot work at all, and an object with just one of the
// two devices when the compositor offers only that one. `wait` covers the whole set-up, not each
// round trip. Leaving early destroys `input`, which cleans up whatever had been made by then.
QCoro::Task<std::unique_ptr<WlrVirtualInput>> WlrVirtualInput::connect(std::chrono::milliseconds wait)
{
    // The object lives on the heap from the start because listeners keep its address; moving the
    // unique_ptr to the caller does not change it.
    std::unique_ptr<WlrVirtualInput> input(new WlrVirtualInput);
    if (!input->open()) {
        qCWarning(lcScreen) << "no Wayland display to send remote input to: remote input is off";
        co_return std::unique_ptr<WlrVirtualInput>();
    }
    const auto deadline = Clock::now() + wait;
    // Never less than 1 ms, so a stage that begins at the deadline still gets a brief wait. With
    // 500 ms in all and 120 used, the next stage gets 380.
    const auto left = [&deadline] { return std::max(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()), std::chrono::milliseconds(1)); };
    // The globals, then the seat's capabilities, then the keymap its keyboard hands out.
    bool answered = co_await input->roundTrip(left());
    if (answered && input->m_seat)
        answered = co_await input->roundTrip(left());
    // Asking a seat for a keyboard it has not announced is a protocol error that would end the
    // connection, hence the test of the capability bit.
    if (answered && input->m_keyboardManager && (input->m_capabilities & WL_SEAT_CAPABILITY_KEYBOARD)) {
        input->m_seatKeyboard = wl_seat_get_keyboard(input->m_seat);
        static const wl_keyboard_listener keyboardListener = {
            &WlrVirtualInput::onKeymap,
            [](void*, wl_keyboard*, std::uint32_t, wl_surface*, wl_array*) {},
            [](void*, wl_keyboard*, std::uint32_t, wl_surface*) {},
            [](void*, wl_keyboard*, std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t) {},
            [](void*, wl_keyboard*, std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t) {},
            [](void*, wl_keyboard*, std::int32_t, std::int32_t) {},
        };
        wl_keyboard_add_listener(input->m_seatKeyboard, &keyboardListener, input.get());
        answered = co_await input->roundTrip(left());
    }
    if (!answered) {
        qCWarning(lcScreen) << "the compositor did not answer: remote input is off";
        co_return std::unique_ptr<WlrVirtualInput>();
    }
    // The pointer can be created with a null seat, leaving the choice to the compositor; the
    // keyboard cannot, so it also needs `m_seat`.
    const bool pointer = input->m_pointerManager != nullptr;
    const bool keyboard = input->m_keyboardManager != nullptr && input->m_seat != nullptr;
    if (!pointer && !keyboard) {
        qCWarning(lcScreen) << "the compositor offers no virtual pointer or keyboard (zwlr_virtual_pointer_v1, zwp_virtual_keyboard_v1): remote input is off";
        co_return std::unique_ptr<WlrVirtualInput>();
    }
    if (pointer)
        input->m_pointer = zwlr_virtual_pointer_manager_v1_create_virtual_pointer(input->m_pointerManager, input->m_seat);
    if (keyboard) {
        input->m_keyboard = zwp_virtual_keyboard_manager_v1_create_virtual_keyboard(input->m_keyboardManager, input->m_seat);
        // Runs before the last round trip, so that a complaint about the keymap shows up there as
        // well.
        input->setUpKeyboard();
    }
    // A compositor that refuses a device says so with a protocol error.
    if (!co_await input->roundTrip(left()) || !input->alive()) {
        qCWarning(lcScreen) << "the compositor refused a virtual pointer or keyboard: remote input is off";
        co_return std::unique_ptr<WlrVirtualInput>();
    }
    if (!input->hasPointer())
        qCWarning(lcScreen) << "the compositor offers no virtual pointer (zwlr_virtual_pointer_v1): remote pointer input is off";
    else if (!input->hasKeyboard())
        qCWarning(lcScreen) << "the compositor offers no virtual keyboard (zwp_virtual_keyboard_v1): remote keys and text are off";
    qCDebug(lcScreen) << "virtual input: pointer" << input->hasPointer() << "keyboard" << input->hasKeyboard() << "spare keycodes" << input->m_spares.size();
    co_return input;
}

bool WlrVirtualInput::hasPointer() const { return m_pointer != nullptr; }
// `m_state` is set by a successful keymap upload, and the protocol accepts no key before a keymap,
// so the device alone is not enough.
bool WlrVirtualInput::hasKeyboard() const { return m_keyboard != nullptr && m_state != nullptr; }

bool WlrVirtualInput::open()
{
    m_display = wl_display_connect(nullptr);
    if (!m_display)
        return false;
    // Replies are read when this notifier fires, so the thread that made it must run an event loop
    // for any round trip to finish.
    m_notifier = new QSocketNotifier(wl_display_get_fd(m_display), QSocketNotifier::Read);
    QObject::connect(m_notifier, &QSocketNotifier::activated, this, &WlrVirtualInput::dispatch);
    m_registry = wl_display_get_registry(m_display);
    static const wl_registry_listener registryListener = {
        &WlrVirtualInput::onGlobal,
        [](void*, wl_registry*, std::uint32_t) {},
    };
    wl_registry_add_listener(m_registry, &registryListener, this);
    return true;
}

void WlrVirtualInput::onGlobal(void* data, wl_registry* registry, std::uint32_t name, const char* interface, std::uint32_t version)
{
    auto* self = static_cast<WlrVirtualInput*>(data);
    // The first global of each kind is kept. The seat is bound at version 5 or lower if the
    // compositor offers less; the two managers are bound at version 1.
    if (!self->m_seat && std::strcmp(interface, wl_seat_interface.name) == 0) {
        self->m_seat = static_cast<wl_seat*>(wl_registry_bind(registry, name, &wl_seat_interface, std::min(version, 5u)));
        // The capabilities are sent in reply to the bind, which is why connect makes a second
        // round trip before reading them.
        wl_seat_add_listener(self->m_seat, &seatListener, &self->m_capabilities);
    } else if (!self->m_pointerManager && std::strcmp(interface, zwlr_virtual_pointer_manager_v1_interface.name) == 0) {
        self->m_pointerManager = static_cast<zwlr_virtual_pointer_manager_v1*>(
            wl_registry_bind(registry, name, &zwlr_virtual_pointer_manager_v1_interface, 1));
    } else if (!self->m_keyboardManager && std::strcmp(interface, zwp_virtual_keyboard_manager_v1_interface.name) == 0) {
        self->m_keyboardManager = static_cast<zwp_virtual_keyboard_manager_v1*>(
            wl_registry_bind(registry, name, &zwp_virtual_keyboard_manager_v1_interface, 1));
    }
}

// Keeps the text rather than a compiled keymap, since setUpKeyboard makes the xkb context later.
// If nothing usable arrives, `m_desktopKeymap` stays as it was.
void WlrVirtualInput::onKeymap(void* data, wl_keyboard*, std::uint32_t format, int fd, std::uint32_t size)
{
    auto* self = static_cast<WlrVirtualInput*>(data);
    if (format == WL_KEYBOARD_KEYMAP_FORMAT_XKB_V1 && size > 0) {
        void* text = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
        if (text != MAP_FAILED) {
            // strnlen stops at the NUL or at `size`, whichever comes first, so a text without its
            // NUL is not read past the mapping.
            self->m_desktopKeymap.assign(static_cast<const char*>(text), strnlen(static_cast<const char*>(text), size));
            ::munmap(text, size);
        }
    }
    ::close(fd);
}

void WlrVirtualInput::onSyncDone(void* data, wl_callback* callback, std::uint32_t)
{
    auto* self = static_cast<WlrVirtualInput*>(data);
    wl_callback_destroy(callback);
    // Cleared before the signal, because roundTrip takes a null `m_sync` as its answer, and so
    // that the destructor does not destroy the callback again.
    if (self->m_sync == callback)
        self->m_sync = nullptr;
    emit self->roundTripped();
}

// True once the compositor has answered a sync, false on a time-out or a dead connection. The
// coroutine gives way to the event loop while it waits, and dispatch delivers the answer there.
QCoro::Task<bool> WlrVirtualInput::roundTrip(std::chrono::milliseconds wait)
{
    if (!alive())
        co_return false;
    // A sync that is still outstanding is waited for again instead of sending a second one, so
    // `m_sync` has at most one callback to track.
    if (!m_sync) {
        m_sync = wl_display_sync(m_display);
        static const wl_callback_listener listener = {&WlrVirtualInput::onSyncDone};
        wl_callback_add_listener(m_sync, &listener, this);
    }
    flush();
    const auto deadline = Clock::now() + wait;
    // The signal is also sent when the connection fails, so waking up proves nothing by itself and
    // both conditions are tested again.
    while (m_sync && alive()) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0)
            break;
        co_await qCoro(this, &WlrVirtualInput::roundTripped, left);
    }
    co_return !m_sync && alive();
}

void WlrVirtualInput::dispatch()
{
    // A notification can still arrive after a failure, and the display must not be dispatched once
    // it has failed.
    if (m_failed)
        return;
    if (wl_display_dispatch(m_display) < 0) {
        qCDebug(lcScreen) << "virtual input: the Wayland connection failed:" << std::strerror(wl_display_get_error(m_display));
        m_failed = true;
        // A closed socket stays readable, so a notifier left on would fire again and again.
        m_notifier->setEnabled(false);
        // Wakes a waiting roundTrip at once; it then finds alive() false instead of sitting out
        // its time.
        emit roundTripped();
    }
}

void WlrVirtualInput::flush()
{
    // A full socket keeps the rest queued for the next flush.
    if (m_display && !m_failed)
        wl_display_flush(m_display);
}

// Looks at the display's error as well as `m_failed`, since an error can be recorded by a flush
// before dispatch has seen it.
bool WlrVirtualInput::alive() const { return m_display && !m_failed && wl_display_get_error(m_display) == 0; }

// Takes a desktop position and sends it as a place within `layout`, whose origin may be negative.
// With x = 0 on a layout starting at -1920 and 3840 wide, 1920 of 3840 is sent.
void WlrVirtualInput::pointerMotion(double x, double y, const ScreenRect& layout)
{
    if (!m_pointer || !alive())
        return;
    // At least 1, which keeps the clamps below valid (their upper bound is never under 0) and the
    // extents non-zero.
    const double width = std::max(1.0, std::round(layout.width));
    const double height = std::max(1.0, std::round(layout.height));
    // The last position is width - 1: on a layout from 0 to 3840, an x of 3840 becomes 3839.
    const double across = std::clamp(std::round(x - layout.x), 0.0, width - 1);
    const double down = std::clamp(std::round(y - layout.y), 0.0, height - 1);
    zwlr_virtual_pointer_v1_motion_absolute(m_pointer, milliseconds(), std::uint32_t(across), std::uint32_t(down), std::uint32_t(width),
                                            std::uint32_t(height));
    // The compositor may hold pointer events back until a frame closes the group, so each method
    // here ends with one.
    zwlr_virtual_pointer_v1_frame(m_pointer);
    flush();
}

void WlrVirtualInput::pointerButton(int evdevCode, bool down)
{
    if (!m_pointer || !alive())
        return;
    zwlr_virtual_pointer_v1_button(m_pointer, milliseconds(), std::uint32_t(evdevCode),
                                   down ? WL_POINTER_BUTTON_STATE_PRESSED : WL_POINTER_BUTTON_STATE_RELEASED);
    zwlr_virtual_pointer_v1_frame(m_pointer);
    flush();
}

void WlrVirtualInput::pointerAxisDiscrete(int axis, int steps)
{
    // Axis 0 is vertical and 1 horizontal; other values and zero steps send nothing.
    if (!m_pointer || !alive() || steps == 0 || (axis != 0 && axis != 1))
        return;
    // One wheel click is 15 units of scroll distance, as libinput reports a mouse wheel.
    const auto wlAxis = axis == 0 ? WL_POINTER_AXIS_VERTICAL_SCROLL : WL_POINTER_AXIS_HORIZONTAL_SCROLL;
    zwlr_virtual_pointer_v1_axis_source(m_pointer, WL_POINTER_AXIS_SOURCE_WHEEL);
    // Distance and click count carry the same sign: -2 steps give -30.0 units and -2 clicks.
    zwlr_virtual_pointer_v1_axis_discrete(m_pointer, milliseconds(), wlAxis, wl_fixed_from_double(15.0 * steps), steps);
    zwlr_virtual_pointer_v1_frame(m_pointer);
    flush();
}

// Builds the keysym table and the list of spare keycodes from the layout, then sends the first
// keymap. If either the layout or the upload fails, the keyboard is destroyed and `m_keyboard` set
// to null, so hasKeyboard() turns false while the pointer goes on working.
void WlrVirtualInput::setUpKeyboard()
{
    m_xkb = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
    xkb_keymap* layout = nullptr;
    if (m_xkb && !m_desktopKeymap.empty())
        layout = xkb_keymap_new_from_string(m_xkb, m_desktopKeymap.c_str(), XKB_KEYMAP_FORMAT_TEXT_V1, XKB_KEYMAP_COMPILE_NO_FLAGS);
    if (m_xkb && !layout) {
        // No keyboard on the seat yet: the layout the environment names (XKB_DEFAULT_*), else US.
        qCDebug(lcScreen) << "virtual input: the seat has no keymap, using xkbcommon's default layout";
        layout = xkb_keymap_new_from_names(m_xkb, nullptr, XKB_KEYMAP_COMPILE_NO_FLAGS);
    }
    if (!layout) {
        qCWarning(lcScreen) << "no keyboard layout could be made for the virtual keyboard: remote keys and text are off";
        zwp_virtual_keyboard_v1_destroy(std::exchange(m_keyboard, nullptr));
        return;
    }
    char* text = xkb_keymap_get_as_string(layout, XKB_KEYMAP_FORMAT_TEXT_V1);
    // Kept as the base that keymapText extends, so changing a spare never piles up on an earlier
    // change.
    m_layoutText = text ? text : "";
    std::free(text);

    const xkb_mod_index_t shift = xkb_keymap_mod_get_index(layout, XKB_MOD_NAME_SHIFT);
    // With Shift at its usual index 0 the mask is 1. A layout without Shift gives 0, which
    // switches the shifted search off below.
    m_shiftMask = shift == XKB_MOD_INVALID ? 0 : (1u << shift);
    // Keysyms typed without modifiers first, then those typed with Shift alone; others (AltGr
    // levels) are typed through spare keycodes, which need no modifiers.
    std::vector<std::pair<std::uint32_t, LayoutKey>> shiftedKeys;
    for (xkb_keycode_t code = xkb_keymap_min_keycode(layout); code <= xkb_keymap_max_keycode(layout); ++code) {
        // A key without symbols can be given some without taking anything from the user's layout.
        // Its name is stored too, because the symbols section refers to keys by name.
        if (xkb_keymap_num_layouts_for_key(layout, code) == 0) {
            // X11 programs on the desktop see only keycodes up to 255; evdev code 0 is no key.
            const char* name = xkb_keymap_key_get_name(layout, code);
            if (name && code > 8 && code <= 255)
                m_spares.push_back(Spare{code, name, 0, 0});
            continue;
        }
        const xkb_level_index_t levels = xkb_keymap_num_levels_for_key(layout, code, 0);
        for (xkb_level_index_t level = 0; level < levels; ++level) {
            xkb_mod_mask_t masks[16];
            const std::size_t maskCount = xkb_keymap_key_get_mods_for_level(layout, code, 0, level, masks, std::size(masks));
            // A level counts as plain if no modifier at all reaches it, and as shifted if Shift by
            // itself does. On a US layout keycode 38 gives "a" plain and "A" shifted.
            const bool plain = std::find(masks, masks + maskCount, 0u) != masks + maskCount;
            const bool shifted = m_shiftMask && std::find(masks, masks + maskCount, m_shiftMask) != masks + maskCount;
            if (!plain && !shifted)
                continue;
            const xkb_keysym_t* syms = nullptr;
            const int count = xkb_keymap_key_get_syms_by_level(layout, code, 0, level, &syms);
            for (int i = 0; i < count; ++i) {
                if (plain)
                    m_layoutKeys.emplace(syms[i], LayoutKey{code, false});
                else
                    shiftedKeys.emplace_back(syms[i], LayoutKey{code, true});
            }
        }
    }
    // emplace keeps an existing entry, so the order decides: if "<" is plain on one key and
    // shifted on another, the plain one is used and no Shift has to be pressed.
    for (const auto& [keysym, key] : shiftedKeys)
        m_layoutKeys.emplace(keysym, key);
    xkb_keymap_unref(layout);
    // From the top: the highest keycodes are the least likely to be on a real keyboard.
    std::reverse(m_spares.begin(), m_spares.end());
    // Comes after the reversal, so with 100 candidates the 64 highest are kept.
    if (m_spares.size() > maximumSpareKeycodes)
        m_spares.resize(maximumSpareKeycodes);
    if (m_spares.empty())
        qCDebug(lcScreen) << "virtual input: the layout has no spare keycode: keysyms without a key are left out";
    if (!uploadKeymap()) {
        qCWarning(lcScreen) << "the virtual keyboard's keymap could not be made: remote keys and text are off";
        zwp_virtual_keyboard_v1_destroy(std::exchange(m_keyboard, nullptr));
    }
}

// The layout's text with one symbols line added for each spare in use, such as a key block holding
// just "[ EuroSign ]". With no spare in use the layout is returned unchanged.
std::string WlrVirtualInput::keymapText() const
{
    std::string extra;
    for (const Spare& spare : m_spares) {
        if (spare.keysym == 0)
            continue;
        char name[64];
        if (xkb_keysym_get_name(spare.keysym, name, sizeof name) <= 0)
            continue;
        extra += "\tkey <" + spare.name + "> { [ " + name + " ] };\n";
    }
    std::string text = m_layoutText;
    if (extra.empty())
        return text;
    // The symbols section ends with the first unindented "};" after its start.
    const std::size_t symbols = text.find("xkb_symbols");
    const std::size_t end = symbols == std::string::npos ? std::string::npos : text.find("\n};", symbols);
    if (end == std::string::npos)
        return text;
    // One past the match, so the new lines go after the line break and before the closing brace.
    text.insert(end + 1, extra);
    return text;
}

// Compiles the keymap locally before anything is sent, so one that fails leaves the compositor's
// keymap, `m_keymap` and `m_state` as they were. Needs `m_xkb` and `m_keyboard`.
bool WlrVirtualInput::uploadKeymap()
{
    const std::string text = keymapText();
    xkb_keymap* keymap = xkb_keymap_new_from_string(m_xkb, text.c_str(), XKB_KEYMAP_FORMAT_TEXT_V1, XKB_KEYMAP_COMPILE_NO_FLAGS);
    if (!keymap) {
        qCDebug(lcScreen) << "virtual input: the keymap does not compile";
        return false;
    }
    // An anonymous file in memory: the compositor maps it through the descriptor, and it vanishes
    // when the last user lets go.
    const int fd = ::memfd_create("nimbrel-keymap", MFD_CLOEXEC);
    const std::size_t size = text.size() + 1; // with its NUL
    bool written = fd >= 0;
    // A write may take only part of the text, so the loop carries on from where it stopped.
    for (std::size_t at = 0; written && at < size;) {
        const ssize_t n = ::write(fd, text.c_str() + at, size - at);
        if (n <= 0)
            written = false;
        else
            at += std::size_t(n);
    }
    if (!written) {
        qCDebug(lcScreen) << "virtual input: no file for the keymap:" << std::strerror(errno);
        if (fd >= 0)
            ::close(fd);
        xkb_keymap_unref(keymap);
        return false;
    }
    zwp_virtual_keyboard_v1_keymap(m_keyboard, WL_KEYBOARD_KEYMAP_FORMAT_XKB_V1, fd, std::uint32_t(size));
    ::close(fd); // the request holds its own duplicate
    ++m_uploads;

    // The keys still held stay held in the new keymap's state.
    xkb_state* state = xkb_state_new(keymap);
    for (const Held& held : m_held)
        xkb_state_update_key(state, held.keycode, XKB_KEY_DOWN);
    if (m_state)
        xkb_state_unref(m_state);
    if (m_keymap)
        xkb_keymap_unref(m_keymap);
    m_keymap = keymap;
    m_state = state;
    // Sent after the keymap because the masks are numbered by it. A held Shift is thus still in
    // force after a spare has been reassigned, and `m_sentModifiers` matches what the compositor
    // was told.
    const std::uint32_t modifiers[4] = {xkb_state_serialize_mods(state, XKB_STATE_MODS_DEPRESSED), xkb_state_serialize_mods(state, XKB_STATE_MODS_LATCHED),
                                        xkb_state_serialize_mods(state, XKB_STATE_MODS_LOCKED), xkb_state_serialize_layout(state, XKB_STATE_LAYOUT_EFFECTIVE)};
    zwp_virtual_keyboard_v1_modifiers(m_keyboard, modifiers[0], modifiers[1], modifiers[2], modifiers[3]);
    std::copy(std::begin(modifiers), std::end(modifiers), m_sentModifiers);
    flush();
    return true;
}

std::optional<WlrVirtualInput::LayoutKey> WlrVirtualInput::layoutKey(std::uint32_t keysym) const
{
    const auto found = m_layoutKeys.find(keysym);
    if (found == m_layoutKeys.end())
        return std::nullopt;
    return found->second;
}

// Returns a spare keycode that types `keysym`, uploading a new keymap only if none does yet. Null
// means that all spares are held, that there are none, or that the upload failed. The caller
// updates `lastUsed`.
WlrVirtualInput::Spare* WlrVirtualInput::spareFor(std::uint32_t keysym)
{
    for (Spare& spare : m_spares)
        if (spare.keysym == keysym)
            return &spare;
    Spare* chosen = nullptr;
    for (Spare& spare : m_spares) {
        // A held spare is passed over: its release is still to come, and must find the same keysym
        // on that keycode.
        const bool held = std::any_of(m_held.begin(), m_held.end(), [&](const Held& h) { return h.keycode == spare.keycode; });
        if (held)
            continue;
        if (!chosen || spareBefore(spare, *chosen))
            chosen = &spare;
    }
    if (!chosen)
        return nullptr;
    // Set before the upload because keymapText reads it from the list, and put back on failure so
    // the list keeps describing the keymap in force.
    const std::uint32_t previous = std::exchange(chosen->keysym, keysym);
    if (!uploadKeymap()) {
        chosen->keysym = previous;
        return nullptr;
    }
    return chosen;
}

// Looks at keys pressed by the caller. The Shift that keyboardKeysym adds for itself is not put in
// `m_held` and does not count.
bool WlrVirtualInput::shiftHeld() const
{
    return std::any_of(m_held.begin(), m_held.end(),
                       [](const Held& held) { return held.keysym == Keysym::Shift_L || held.keysym == Keysym::Shift_R; });
}

// Sends one key change and mirrors it in `m_state`, which works out the modifiers it causes. Needs
// a keyboard with a keymap, leaves `m_held` to the caller and does not flush. Keycode 38 goes out
// as evdev 30.
void WlrVirtualInput::sendKey(std::uint32_t keycode, bool down)
{
    // The protocol speaks evdev codes, XKB's keycodes less 8.
    zwp_virtual_keyboard_v1_key(m_keyboard, milliseconds(), keycode - 8, down ? WL_KEYBOARD_KEY_STATE_PRESSED : WL_KEYBOARD_KEY_STATE_RELEASED);
    xkb_state_update_key(m_state, keycode, down ? XKB_KEY_DOWN : XKB_KEY_UP);
    const std::uint32_t modifiers[4] = {xkb_state_serialize_mods(m_state, XKB_STATE_MODS_DEPRESSED),
                                        xkb_state_serialize_mods(m_state, XKB_STATE_MODS_LATCHED),
                                        xkb_state_serialize_mods(m_state, XKB_STATE_MODS_LOCKED),
                                        xkb_state_serialize_layout(m_state, XKB_STATE_LAYOUT_EFFECTIVE)};
    // The compositor does not derive modifiers from virtual keys, so they are sent explicitly, but
    // just when they change. After a Shift press they are out before the next key, which is then
    // read as shifted.
    if (!std::equal(std::begin(modifiers), std::end(modifiers), m_sentModifiers)) {
        zwp_virtual_keyboard_v1_modifiers(m_keyboard, modifiers[0], modifiers[1], modifiers[2], modifiers[3]);
        std::copy(std::begin(modifiers), std::end(modifiers), m_sentModifiers);
    }
}

// A press picks a keycode and records it; the release goes by that record and not by a new lookup,
// so it hits the same key even if the keymap has been uploaded in between. A release without a
// recorded press is ignored.
void WlrVirtualInput::keyboardKeysym(std::uint32_t keysym, bool down)
{
    if (!hasKeyboard() || !alive())
        return;
    const auto held = std::find_if(m_held.begin(), m_held.end(), [&](const Held& h) { return h.keysym == keysym; });
    if (!down) {
        if (held == m_held.end())
            return; // not pressed here
        sendKey(held->keycode, false);
        m_held.erase(held);
        flush();
        return;
    }
    // The release erases the entry, so `held` must not be used after this line.
    if (held != m_held.end())
        keyboardKeysym(keysym, false); // pressed again without a release: the key goes up first

    std::uint32_t keycode = 0;
    bool shifted = false;
    if (const auto key = layoutKey(keysym)) {
        keycode = key->keycode;
        shifted = key->shifted;
    } else if (Spare* spare = spareFor(keysym)) {
        keycode = spare->keycode;
        // A running count rather than a time, so two uses never tie when the least recently used
        // spare is looked for.
        spare->lastUsed = ++m_uses;
    } else {
        qCDebug(lcScreen) << "virtual input: no keycode for keysym" << Qt::hex << keysym;
        return;
    }
    // Shift is added only if the key needs it and the caller is not holding one; otherwise the
    // release below would lift a Shift the caller still counts on.
    const auto shift = shifted && !shiftHeld() ? layoutKey(Keysym::Shift_L) : std::nullopt;
    if (shift)
        sendKey(shift->keycode, true);
    sendKey(keycode, true);
    // Up again at once, so that it does not affect the next keysym; the key itself stays down
    // until its own release.
    if (shift)
        sendKey(shift->keycode, false);
    m_held.push_back({keysym, keycode});
    flush();
}

} // namespace MacKivo::Wayland
