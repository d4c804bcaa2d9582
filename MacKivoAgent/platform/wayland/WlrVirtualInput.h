#pragma once
// Remote input on compositors whose desktop portal shares the screen but takes no input (wlroots
// compositors: Sway, Hyprland, river): the compositor's own virtual pointer (zwlr_virtual_pointer_v1)
// and virtual keyboard (zwp_virtual_keyboard_v1), on a Wayland connection of the agent's own.
//
// The pointer moves absolutely within the rectangle all displays span, which the compositor maps
// onto its output layout. The keyboard brings its own keymap: the desktop's layout as the seat's
// keyboard hands it to every client (xkbcommon's default layout while the seat has no keyboard),
// with keysyms the layout lacks bound to spare keycodes (keycodes the layout names but gives no
// keysym). A keysym that needs a spare keycode gets one at once, the least recently used when none
// is free, and the keymap goes out again: the compositor hands the focused client the new keymap
// before the keys that follow it, so any character can be typed. The compositor takes the
// modifiers a virtual keyboard says it holds: the keyboard keeps its own XKB state and tells it
// after every key that changed it.
//
// Main thread.

#include "MacKivoAgent/platform/ScreenCapture.h"

#include <QCoroTask>
#include <QObject>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

struct wl_display;
struct wl_registry;
struct wl_seat;
struct wl_keyboard;
struct wl_callback;
struct zwlr_virtual_pointer_manager_v1;
struct zwlr_virtual_pointer_v1;
struct zwp_virtual_keyboard_manager_v1;
struct zwp_virtual_keyboard_v1;
struct xkb_context;
struct xkb_keymap;
struct xkb_state;
class QSocketNotifier;

namespace MacKivo::Wayland {

class WlrVirtualInput final : public QObject {
    Q_OBJECT
public:
    // The devices the compositor of WAYLAND_DISPLAY offers, made on a new connection; nothing when
    // there is no display, it offers neither device, or it did not answer within `wait`. What is
    // missing is logged, once per call.
    static QCoro::Task<std::unique_ptr<WlrVirtualInput>> connect(std::chrono::milliseconds wait);
    ~WlrVirtualInput() override;

    bool hasPointer() const;
    bool hasKeyboard() const;

    // The pointer to (x, y) of the global display space (logical pixels); `layout` is the rectangle
    // all displays span.
    void pointerMotion(double x, double y, const ScreenRect& layout);
    // evdev button codes (BTN_LEFT 0x110...).
    void pointerButton(int evdevCode, bool down);
    // Wheel clicks: axis 0 vertical, 1 horizontal; positive steps go down or right.
    void pointerAxisDiscrete(int axis, int steps);
    // A key named by its keysym: the layout's key for it (with Shift around the press when the
    // keysym is on the shifted level and Shift is not held), else a spare keycode. A keysym pressed
    // again without a release goes up first; a release of a keysym not pressed is ignored.
    void keyboardKeysym(std::uint32_t keysym, bool down);

    // How many times the keymap went out (the first one included).
    int keymapUploads() const { return m_uploads; }

signals:
    void roundTripped();

private:
    struct LayoutKey {
        std::uint32_t keycode = 0;
        bool shifted = false;
    };
    struct Spare {
        std::uint32_t keycode = 0;
        std::string name;
        std::uint32_t keysym = 0; // 0: none yet
        std::uint64_t lastUsed = 0;
    };
    struct Held {
        std::uint32_t keysym = 0;
        std::uint32_t keycode = 0;
    };

    WlrVirtualInput();
    bool open();
    QCoro::Task<bool> roundTrip(std::chrono::milliseconds wait);
    void dispatch();
    void flush();
    bool alive() const;

    void setUpKeyboard();
    bool uploadKeymap();
    std::string keymapText() const;
    std::optional<LayoutKey> layoutKey(std::uint32_t keysym) const;
    Spare* spareFor(std::uint32_t keysym);
    static bool spareBefore(const Spare& a, const Spare& b);
    void sendKey(std::uint32_t keycode, bool down);
    bool shiftHeld() const;

    static void onGlobal(void* data, wl_registry* registry, std::uint32_t name, const char* interface, std::uint32_t version);
    static void onKeymap(void* data, wl_keyboard* keyboard, std::uint32_t format, int fd, std::uint32_t size);
    static void onSyncDone(void* data, wl_callback* callback, std::uint32_t serial);

    wl_display* m_display = nullptr;
    wl_registry* m_registry = nullptr;
    QSocketNotifier* m_notifier = nullptr;
    wl_callback* m_sync = nullptr;
    bool m_failed = false;

    wl_seat* m_seat = nullptr;
    std::uint32_t m_capabilities = 0;
    wl_keyboard* m_seatKeyboard = nullptr;
    std::string m_desktopKeymap;
    zwlr_virtual_pointer_manager_v1* m_pointerManager = nullptr;
    zwp_virtual_keyboard_manager_v1* m_keyboardManager = nullptr;
    zwlr_virtual_pointer_v1* m_pointer = nullptr;
    zwp_virtual_keyboard_v1* m_keyboard = nullptr;

    xkb_context* m_xkb = nullptr;
    std::string m_layoutText; // the layout as xkbcommon writes it
    std::unordered_map<std::uint32_t, LayoutKey> m_layoutKeys; // keysym → its key, unshifted ones first
    std::uint32_t m_shiftMask = 0;
    std::vector<Spare> m_spares;
    std::vector<Held> m_held;
    xkb_keymap* m_keymap = nullptr; // the one last uploaded
    xkb_state* m_state = nullptr;
    std::uint32_t m_sentModifiers[4] = {};
    std::uint64_t m_uses = 0;
    int m_uploads = 0;
};

} // namespace MacKivo::Wayland
