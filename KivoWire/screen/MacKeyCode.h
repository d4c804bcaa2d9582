#pragma once

#include <QStringView>

#include <array>
#include <cstdint>
#include <optional>

// macOS virtual key codes (US ANSI layout), for phone clients that turn characters and hardware
// keyboard usages into key events. The agent posts whatever code it receives and does not use this.
namespace KivoWire::MacKeyCode {

inline constexpr std::uint16_t returnKey = 36;
inline constexpr std::uint16_t tab = 48;
inline constexpr std::uint16_t space = 49;
inline constexpr std::uint16_t deleteKey = 51; // Backspace
inline constexpr std::uint16_t escape = 53;
inline constexpr std::uint16_t forwardDelete = 117;
inline constexpr std::uint16_t home = 115;
inline constexpr std::uint16_t end = 119;
inline constexpr std::uint16_t pageUp = 116;
inline constexpr std::uint16_t pageDown = 121;
inline constexpr std::uint16_t leftArrow = 123;
inline constexpr std::uint16_t rightArrow = 124;
inline constexpr std::uint16_t downArrow = 125;
inline constexpr std::uint16_t upArrow = 126;

// F1 to F12, in order.
inline constexpr std::array<std::uint16_t, 12> functionKeys = {122, 120, 99, 118, 96, 97, 98, 100, 101, 109, 103, 111};

// The key that types a character, and whether Shift must be held for it.
struct Stroke {
    std::uint16_t code = 0;
    bool shift = false;
    bool operator==(const Stroke&) const = default;
};

// The stroke for one user-perceived character: a letter, digit or punctuation mark of the US
// layout (upper-case letters and shifted symbols with Shift), space, line feed or tab. Nothing for
// any other character, or for text that is not exactly one character.
std::optional<Stroke> forCharacter(QStringView character);

// The key code for a USB HID keyboard-page usage, or nothing for a usage without one.
std::optional<std::uint16_t> forHIDUsage(std::int64_t usage);

} // namespace KivoWire::MacKeyCode
