#pragma once

#include <QStringView>

#include <array>
#include <cstdint>
#include <optional>
#include <utility>

// macOS virtual key codes (US ANSI layout), for phone clients that turn characters and hardware
// keyboard usages into key events, and for the agent that turns the codes into keys again.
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

// Character -> key code on the US ANSI layout: every unshifted character of the layout, space, line
// feed (Return) and tab.
inline constexpr std::array<std::pair<char16_t, std::uint16_t>, 50> characterCodes = {{
    {u'a', 0},  {u's', 1},  {u'd', 2},  {u'f', 3},  {u'h', 4},  {u'g', 5},  {u'z', 6},   {u'x', 7},  {u'c', 8},
    {u'v', 9},  {u'b', 11}, {u'q', 12}, {u'w', 13}, {u'e', 14}, {u'r', 15}, {u'y', 16},  {u't', 17}, {u'1', 18},
    {u'2', 19}, {u'3', 20}, {u'4', 21}, {u'6', 22}, {u'5', 23}, {u'=', 24}, {u'9', 25},  {u'7', 26}, {u'-', 27},
    {u'8', 28}, {u'0', 29}, {u']', 30}, {u'o', 31}, {u'u', 32}, {u'[', 33}, {u'i', 34},  {u'p', 35}, {u'l', 37},
    {u'j', 38}, {u'\'', 39}, {u'k', 40}, {u';', 41}, {u'\\', 42}, {u',', 43}, {u'/', 44}, {u'n', 45}, {u'm', 46},
    {u'.', 47}, {u'`', 50}, {u' ', 49}, {u'\n', 36}, {u'\t', 48},
}};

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
