#pragma once

#include "KivoWire/coding/JsonCoder.h"

#include <array>
#include <cstdint>
#include <string>
#include <utility>

namespace KivoWire {

// The modifier keys held during a key event, a bit set over the raw value. Bits 16 to 128 carry no
// meaning; they are kept as they came and take part in every set operation, but nothing posts them.
// Written in JSON as the bare number (0 to 255).
struct KeyModifiers {
    std::uint8_t rawValue = 0;

    static const KeyModifiers command; // 1
    static const KeyModifiers option;  // 2
    static const KeyModifiers control; // 4
    static const KeyModifiers shift;   // 8

    constexpr bool isEmpty() const { return rawValue == 0; }
    constexpr bool contains(KeyModifiers member) const { return (rawValue & member.rawValue) == member.rawValue; }

    constexpr KeyModifiers unionWith(KeyModifiers other) const { return {std::uint8_t(rawValue | other.rawValue)}; }
    constexpr KeyModifiers intersection(KeyModifiers other) const { return {std::uint8_t(rawValue & other.rawValue)}; }
    constexpr KeyModifiers symmetricDifference(KeyModifiers other) const
    {
        return {std::uint8_t(rawValue ^ other.rawValue)};
    }
    constexpr KeyModifiers subtracting(KeyModifiers other) const { return {std::uint8_t(rawValue & ~other.rawValue)}; }

    // Adds the member; true when it was not wholly there before.
    constexpr bool insert(KeyModifiers member)
    {
        const bool added = !contains(member);
        rawValue |= member.rawValue;
        return added;
    }
    // Removes the member; true when any of its bits were there.
    constexpr bool remove(KeyModifiers member)
    {
        const bool removed = (rawValue & member.rawValue) != 0;
        rawValue &= std::uint8_t(~member.rawValue);
        return removed;
    }

    constexpr bool isSubset(KeyModifiers of) const { return (rawValue & ~of.rawValue) == 0; }
    constexpr bool isSuperset(KeyModifiers of) const { return of.isSubset(*this); }
    constexpr bool isStrictSubset(KeyModifiers of) const { return isSubset(of) && rawValue != of.rawValue; }
    constexpr bool isStrictSuperset(KeyModifiers of) const { return of.isStrictSubset(*this); }
    constexpr bool isDisjoint(KeyModifiers with) const { return (rawValue & with.rawValue) == 0; }

    constexpr KeyModifiers operator|(KeyModifiers other) const { return unionWith(other); }
    constexpr KeyModifiers operator&(KeyModifiers other) const { return intersection(other); }
    constexpr KeyModifiers operator^(KeyModifiers other) const { return symmetricDifference(other); }
    constexpr KeyModifiers& operator|=(KeyModifiers other) { return *this = unionWith(other); }
    constexpr KeyModifiers& operator&=(KeyModifiers other) { return *this = intersection(other); }
    constexpr KeyModifiers& operator^=(KeyModifiers other) { return *this = symmetricDifference(other); }

    KIVO_RAW_VALUE(KeyModifiers, rawValue)
};

inline constexpr KeyModifiers KeyModifiers::command{1};
inline constexpr KeyModifiers KeyModifiers::option{2};
inline constexpr KeyModifiers KeyModifiers::control{4};
inline constexpr KeyModifiers KeyModifiers::shift{8};

// The messages of the input channel, from phone to agent. Positions are fractions of the shared
// display's or window's size: 0,0 is its top-left corner, 1,1 its bottom-right corner.
struct InputEvent {
    enum class MouseButton { left, right };
    friend constexpr auto jsonRawValues(MouseButton)
    {
        return std::array{std::pair{MouseButton::left, "left"}, std::pair{MouseButton::right, "right"}};
    }

    struct move { double x; double y; KIVO_CASE(move, x, y) };
    // clickCount is 1 for a single click, 2 for the second press of a double click, and so on.
    struct button {
        MouseButton _0;
        bool down;
        double x;
        double y;
        std::int64_t clickCount;
        KIVO_CASE(button, _0, down, x, y, clickCount)
    };
    // dx and dy in pixels, with the pointer at x, y.
    struct scroll { double dx; double dy; double x; double y; KIVO_CASE(scroll, dx, dy, x, y) };
    // code is a macOS virtual key code (see MacKeyCode).
    struct key { std::uint16_t code; bool down; KeyModifiers modifiers; KIVO_CASE(key, code, down, modifiers) };
    // Typed as Unicode characters, without key codes.
    struct text { std::string _0; KIVO_CASE(text, _0) };
    KIVO_CASES(InputEvent, move, button, scroll, key, text)
};

} // namespace KivoWire
