#pragma once
// What remote input needs from the display server: a pointer, its buttons and wheel, a keyboard
// spoken to in keysyms, and text typed as Unicode characters. The rules (positions, drags, click
// counts, wheel steps, key codes and modifiers) live in MacKivoAgent/screen/InputInjector; a device
// only posts. On X11 it is XTest (platform/linux/XTestInputDevice.cpp); a Wayland backend speaks the
// same terms (its remote-desktop interfaces take keysyms too).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

namespace MacKivo {

class InputDevice {
public:
    virtual ~InputDevice() = default;

    // The pointer to (x, y) in pixels of the global display space (on X11: the root window).
    virtual void moveTo(int x, int y) = 0;
    // A pointer button pressed or released: 1 left, 2 middle, 3 right; 4 and 5 are one step of the
    // wheel up and down, 6 and 7 one step left and right.
    virtual void button(int number, bool down) = 0;
    // A key pressed or released, named by its keysym (see Keysym below). Modifier keysyms (Shift_L,
    // Control_L, Alt_L, Super_L...) hold their modifier. A keysym that needs Shift in the keyboard's
    // layout gets it from the device unless Shift is already held. False when the key cannot be
    // pressed without waiting (on X11: the spare keycode it needs is still being read by the
    // desktop's applications); nothing was posted then, and it can be pressed at readyAt().
    virtual bool key(std::uint32_t keysym, bool down) = 0;
    // Types these characters (Unicode code points, no control characters), each pressed and
    // released; on X11 whether or not the keyboard's layout has a key for them. Types as many as it
    // can without waiting and returns how many that was; the rest can be typed at readyAt().
    virtual std::size_t typeText(std::u32string_view text) = 0;
    // When a key or character the device could not post a moment ago can be posted. A device never
    // waits itself: the caller comes back then.
    virtual std::chrono::steady_clock::time_point readyAt() const { return {}; }
    // Whether typeText can type the character on the display's current keyboard layout (true when
    // that is not known). On Wayland a character the layout lacks cannot be typed.
    virtual bool canType(char32_t) { return true; }
    // The time within which two presses make a double click for the display's applications.
    virtual std::chrono::milliseconds doubleClickInterval() const { return std::chrono::milliseconds(400); }

    // The device of this session's display (shared), or nullptr when there is no display. Main
    // thread.
    static std::shared_ptr<InputDevice> system();
};

// The keysyms remote input names (X11's and xkbcommon's values, also used by Wayland's remote
// desktop interfaces). Printable Latin-1 characters are their own keysyms; any other character c is
// 0x01000000 + c.
namespace Keysym {
inline constexpr std::uint32_t BackSpace = 0xff08;
inline constexpr std::uint32_t Tab = 0xff09;
inline constexpr std::uint32_t Clear = 0xff0b;
inline constexpr std::uint32_t Return = 0xff0d;
inline constexpr std::uint32_t Escape = 0xff1b;
inline constexpr std::uint32_t Delete = 0xffff;
inline constexpr std::uint32_t Home = 0xff50;
inline constexpr std::uint32_t Left = 0xff51;
inline constexpr std::uint32_t Up = 0xff52;
inline constexpr std::uint32_t Right = 0xff53;
inline constexpr std::uint32_t Down = 0xff54;
inline constexpr std::uint32_t Prior = 0xff55; // Page Up
inline constexpr std::uint32_t Next = 0xff56;  // Page Down
inline constexpr std::uint32_t End = 0xff57;
inline constexpr std::uint32_t Insert = 0xff63;
inline constexpr std::uint32_t Menu = 0xff67;
inline constexpr std::uint32_t Help = 0xff6a;
inline constexpr std::uint32_t KP_Enter = 0xff8d;
inline constexpr std::uint32_t KP_Multiply = 0xffaa;
inline constexpr std::uint32_t KP_Add = 0xffab;
inline constexpr std::uint32_t KP_Subtract = 0xffad;
inline constexpr std::uint32_t KP_Decimal = 0xffae;
inline constexpr std::uint32_t KP_Divide = 0xffaf;
inline constexpr std::uint32_t KP_0 = 0xffb0; // KP_1 ... KP_9 follow
inline constexpr std::uint32_t KP_Equal = 0xffbd;
inline constexpr std::uint32_t F1 = 0xffbe; // F2 ... F20 follow
inline constexpr std::uint32_t Shift_L = 0xffe1;
inline constexpr std::uint32_t Shift_R = 0xffe2;
inline constexpr std::uint32_t Control_L = 0xffe3;
inline constexpr std::uint32_t Control_R = 0xffe4;
inline constexpr std::uint32_t Caps_Lock = 0xffe5;
inline constexpr std::uint32_t Alt_L = 0xffe9;
inline constexpr std::uint32_t Alt_R = 0xffea;
inline constexpr std::uint32_t Super_L = 0xffeb;
inline constexpr std::uint32_t Super_R = 0xffec;
inline constexpr std::uint32_t AudioLowerVolume = 0x1008ff11;
inline constexpr std::uint32_t AudioMute = 0x1008ff12;
inline constexpr std::uint32_t AudioRaiseVolume = 0x1008ff13;

// The keysym that types character c.
constexpr std::uint32_t forCharacter(char32_t c)
{
    return (c >= 0x20 && c <= 0x7e) || (c >= 0xa0 && c <= 0xff) ? std::uint32_t(c) : 0x01000000u + std::uint32_t(c);
}
} // namespace Keysym

} // namespace MacKivo
