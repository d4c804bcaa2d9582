/*
 * Turns typed characters and USB HID usages into macOS key codes by table lookup. Both paths share
 * codeOf(), which searches characterCodes. Characters are tried as a plain or upper-case key first
 * and as a shifted symbol second; usages go through a letter and digit string, the function key
 * table or a switch.
 */
#include "KivoWire/screen/MacKeyCode.h"

#include "KivoWire/coding/Text.h"

#include <QString>
#include <QList>

#include <utility>

namespace KivoWire::MacKeyCode {

namespace {

// Shifted symbol -> the unshifted character on the same key.
constexpr std::array<std::pair<char16_t, char16_t>, 21> shiftedSymbols = {{
    {u'!', u'1'}, {u'@', u'2'}, {u'#', u'3'},  {u'$', u'4'}, {u'%', u'5'}, {u'^', u'6'}, {u'&', u'7'},
    {u'*', u'8'}, {u'(', u'9'}, {u')', u'0'},  {u'_', u'-'}, {u'+', u'='}, {u'{', u'['}, {u'}', u']'},
    {u'|', u'\\'}, {u':', u';'}, {u'"', u'\''}, {u'<', u','}, {u'>', u'.'}, {u'?', u'/'}, {u'~', u'`'},
}};

// Takes a single UTF-16 unit, so surrogate pairs and combined sequences find nothing.
std::optional<std::uint16_t> codeOf(QStringView character)
{
    if (character.size() != 1)
        return std::nullopt;
    for (const auto& [c, code] : characterCodes) {
        if (character.front() == QChar(c))
            return code;
    }
    return std::nullopt;
}

// Counts graphemes, not code units: a letter plus a combining accent passes here but then finds no
// key in codeOf().
bool isOneCharacter(QStringView text)
{
    return !text.isEmpty() && Text::graphemeEnds(text.toString()).size() == 1;
}

} // namespace

std::optional<Stroke> forCharacter(QStringView character)
{
    if (!isOneCharacter(character))
        return std::nullopt;
    const QString lower = character.toString().toLower();
    // This tests whether a code was found, not its value: "a" has code 0. Lower-casing leaves
    // digits and punctuation alone, so they match here too, without Shift.
    if (const auto code = codeOf(lower)) {
        // Shift exactly when the character is an upper-case letter.
        const auto scalars = character.toUcs4();
        const bool upper = scalars.size() == 1 && QChar::isUpper(scalars.front());
        return Stroke{*code, upper};
    }
    if (character.size() == 1) {
        // For example "!" maps to "1", which has code 18, giving 18 with Shift.
        for (const auto& [symbol, unshifted] : shiftedSymbols) {
            if (character.front() == QChar(symbol)) {
                if (const auto code = codeOf(QStringView(&unshifted, 1)))
                    return Stroke{*code, true};
            }
        }
    }
    return std::nullopt;
}

std::optional<std::uint16_t> forHIDUsage(std::int64_t usage)
{
    // Letters a to z and digits 1 to 9, in usage order.
    constexpr char16_t lettersAndDigits[] = u"abcdefghijklmnopqrstuvwxyz123456789";
    // Usage 4 is index 0, "a"; usage 30 is index 26, "1"; usage 38 is index 34, "9". The bounds
    // must follow the string's length.
    if (usage >= 4 && usage <= 38)
        return codeOf(QStringView(&lettersAndDigits[usage - 4], 1));
    // Usage 58 is F1 (122) and 69 is F12, the last of the twelve entries.
    if (usage >= 58 && usage <= 69)
        return functionKeys[std::size_t(usage - 58)];
    switch (usage) {
    // Zero comes after 9 in usage order, so it falls outside the string above. The bare numbers
    // here repeat entries of characterCodes and must agree with them.
    case 39: return 29;          // 0
    case 40: return returnKey;
    case 41: return escape;
    case 42: return deleteKey;   // Backspace
    case 43: return tab;
    case 44: return space;
    case 45: return 27;          // -
    case 46: return 24;          // =
    case 47: return 33;          // [
    case 48: return 30;          // ]
    case 49: return 42;          // backslash
    case 51: return 41;          // ;
    case 52: return 39;          // '
    case 53: return 50;          // `
    case 54: return 43;          // ,
    case 55: return 47;          // .
    case 56: return 44;          // /
    case 74: return home;
    case 75: return pageUp;
    case 76: return forwardDelete;
    case 77: return end;
    case 78: return pageDown;
    case 79: return rightArrow;
    case 80: return leftArrow;
    case 81: return downArrow;
    case 82: return upArrow;
    default: return std::nullopt;
    }
}

} // namespace KivoWire::MacKeyCode
