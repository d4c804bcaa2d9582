#include "MacKivoAgent/screen/InputInjector.h"

#include "MacKivoAgent/platform/InputDevice.h"
#include "MacKivoAgent/platform/Paths.h"
#include "MacKivoAgent/platform/TextFocus.h"
#include "MacKivoAgent/screen/Logging.h"

#include "KivoWire/coding/Overloaded.h"
#include "KivoWire/screen/MacKeyCode.h"

#include <QSettings>
#include <QString>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

namespace MacKivo {

namespace {

using Clock = std::chrono::steady_clock;
using KivoWire::InputEvent;
using KivoWire::KeyModifiers;

// One wheel step (buttons 4 to 7) for this many pixels of scrolling: about what Qt, GTK, Firefox
// and Chromium scroll for one notch of a mouse wheel (three lines of text).
constexpr std::int64_t pixelsPerWheelStep = 50;
// At most this many wheel steps per axis for one scroll event; a larger delta loses the rest.
constexpr std::int64_t maximumWheelStepsPerEvent = 40;
// Presses at most this far apart (in pixels, each way) belong to one multiple click.
constexpr int clickDistance = 4;
// A click count above 1 that does not continue the previous clicks is made up with at most this
// many clicks in all (applications know double and triple clicks).
constexpr std::int64_t maximumMadeUpClicks = 3;

// The keysym of each macOS virtual key code (US ANSI positions, unshifted), 0 where there is none.
// Modifier keys (codes 54 to 63) have none: modifiers come as the flags of the other keys.
constexpr std::array<std::uint32_t, 128> keysymTable = [] {
    namespace Code = KivoWire::MacKeyCode;
    std::array<std::uint32_t, 128> table{};
    // The characters of the layout are their own keysyms (space, line feed and tab are named below).
    for (const auto& [character, code] : Code::characterCodes)
        table[code] = std::uint32_t(character);
    for (std::size_t i = 0; i < Code::functionKeys.size(); ++i)
        table[Code::functionKeys[i]] = Keysym::F1 + std::uint32_t(i);
    const std::pair<std::uint16_t, std::uint32_t> named[] = {
        {Code::returnKey, Keysym::Return}, {Code::tab, Keysym::Tab},           {Code::space, ' '},
        {Code::deleteKey, Keysym::BackSpace}, {Code::escape, Keysym::Escape}, {Code::forwardDelete, Keysym::Delete},
        {Code::home, Keysym::Home},        {Code::end, Keysym::End},           {Code::pageUp, Keysym::Prior},
        {Code::pageDown, Keysym::Next},    {Code::leftArrow, Keysym::Left},    {Code::rightArrow, Keysym::Right},
        {Code::downArrow, Keysym::Down},   {Code::upArrow, Keysym::Up},
        // Keys of extended and ISO keyboards that have no name above.
        {10, 0xa7}, // section sign (ISO keyboards)
        {52, Keysym::KP_Enter}, {64, Keysym::F1 + 16} /* F17 */, {65, Keysym::KP_Decimal}, {67, Keysym::KP_Multiply},
        {69, Keysym::KP_Add}, {71, Keysym::Clear}, {72, Keysym::AudioRaiseVolume}, {73, Keysym::AudioLowerVolume},
        {74, Keysym::AudioMute}, {75, Keysym::KP_Divide}, {76, Keysym::KP_Enter}, {78, Keysym::KP_Subtract},
        {79, Keysym::F1 + 17} /* F18 */, {80, Keysym::F1 + 18} /* F19 */, {81, Keysym::KP_Equal},
        {90, Keysym::F1 + 19} /* F20 */, {91, Keysym::KP_0 + 8}, {92, Keysym::KP_0 + 9},
        {105, Keysym::F1 + 12} /* F13 */, {107, Keysym::F1 + 13} /* F14 */, {113, Keysym::F1 + 14} /* F15 */,
        {106, Keysym::F1 + 15} /* F16 */, {110, Keysym::Menu}, {114, Keysym::Insert} /* Help, where PC keyboards have Insert */,
    };
    for (const auto& [code, keysym] : named)
        table[code] = keysym;
    for (std::uint32_t i = 0; i <= 7; ++i) // keypad 0...7
        table[82 + i] = Keysym::KP_0 + i;
    return table;
}();

// The settings key choosing what the Command modifier presses: "control" (the default: Command-C
// copies in Linux applications as it does on a Mac) or "super".
constexpr const char* commandKeySetting = "commandKey";

std::uint32_t commandKeysymFromSettings()
{
    const QSettings settings(Paths::settingsFile(), QSettings::IniFormat);
    const QString value = settings.value(commandKeySetting).toString().trimmed().toLower();
    return value == QLatin1String("super") ? Keysym::Super_L : Keysym::Control_L;
}

double clampFraction(double value)
{
    if (!(value > 0)) // also NaN
        return 0;
    return value > 1 ? 1 : value;
}

int toPixel(double value)
{
    if (!std::isfinite(value))
        return 0;
    return int(std::lround(std::clamp(value, -1e9, 1e9)));
}

} // namespace

struct InputInjector::State {
    struct Press {
        int button = 0;
        std::int64_t count = 0;
        Clock::time_point time;
        int x = 0;
        int y = 0;
    };

    ScreenRect frame;
    std::shared_ptr<InputDevice> device;
    std::uint32_t commandKeysym = Keysym::Control_L;
    bool leftDown = false;
    bool rightDown = false;
    // Modifier keysyms held for the current key events, in the order they were pressed.
    std::vector<std::uint32_t> heldModifiers;
    // Keys held (pressed by a key event and not yet released).
    std::vector<std::uint32_t> heldKeys;
    // Pixels scrolled but not yet posted as a wheel step, per axis.
    std::int64_t remainderX = 0;
    std::int64_t remainderY = 0;
    std::optional<Press> lastPress;
    // Told once, the first time text held characters the layout cannot type.
    std::function<void()> untypable;

    std::pair<int, int> point(double x, double y) const
    {
        return {toPixel(frame.x + clampFraction(x) * frame.width), toPixel(frame.y + clampFraction(y) * frame.height)};
    }

    // The modifier keysyms for a set, in pressing order; Command and Control may be the same key.
    std::vector<std::uint32_t> modifierKeysyms(KeyModifiers modifiers) const
    {
        std::vector<std::uint32_t> keysyms;
        const auto add = [&](KeyModifiers member, std::uint32_t keysym) {
            if (modifiers.contains(member) && std::find(keysyms.begin(), keysyms.end(), keysym) == keysyms.end())
                keysyms.push_back(keysym);
        };
        add(KeyModifiers::command, commandKeysym);
        add(KeyModifiers::control, Keysym::Control_L);
        add(KeyModifiers::option, Keysym::Alt_L);
        add(KeyModifiers::shift, Keysym::Shift_L);
        return keysyms;
    }

    // Releases the held modifiers that are not in `wanted` (last pressed first), then, when
    // `pressMissing`, presses those of `wanted` not held yet.
    void holdModifiers(const std::vector<std::uint32_t>& wanted, bool pressMissing)
    {
        for (auto it = heldModifiers.rbegin(); it != heldModifiers.rend();) {
            if (std::find(wanted.begin(), wanted.end(), *it) == wanted.end()) {
                device->key(*it, false);
                it = std::make_reverse_iterator(heldModifiers.erase(std::next(it).base()));
            } else {
                ++it;
            }
        }
        if (!pressMissing)
            return;
        for (const std::uint32_t keysym : wanted) {
            if (std::find(heldModifiers.begin(), heldModifiers.end(), keysym) == heldModifiers.end()) {
                device->key(keysym, true);
                heldModifiers.push_back(keysym);
            }
        }
    }

    void move(const InputEvent::move& event)
    {
        const auto [x, y] = point(event.x, event.y);
        device->moveTo(x, y);
    }

    void button(const InputEvent::button& event)
    {
        const int number = event._0 == InputEvent::MouseButton::left ? 1 : 3;
        const auto [x, y] = point(event.x, event.y);
        device->moveTo(x, y);
        if (!event.down) {
            device->button(number, false);
            (event._0 == InputEvent::MouseButton::left ? leftDown : rightDown) = false;
            return;
        }
        // The applications count multiple clicks themselves, by time and place. A press that
        // continues the previous clicks (same button, next count, in time, in place) is posted as it
        // is; any other press with a count above 1 is preceded by the clicks it counts as done.
        const std::int64_t count = std::max<std::int64_t>(event.clickCount, 1);
        const Clock::time_point now = Clock::now();
        const bool continues = lastPress && lastPress->button == number && lastPress->count == count - 1
            && now - lastPress->time < device->doubleClickInterval() && std::abs(lastPress->x - x) <= clickDistance
            && std::abs(lastPress->y - y) <= clickDistance;
        if (count > 1 && !continues) {
            for (std::int64_t i = 1; i < std::min(count, maximumMadeUpClicks); ++i) {
                device->button(number, true);
                device->button(number, false);
            }
        }
        device->button(number, true);
        (event._0 == InputEvent::MouseButton::left ? leftDown : rightDown) = true;
        lastPress = Press{number, count, now, x, y};
    }

    // Adds a delta to an axis's remainder and takes the whole wheel steps out of it. A change of
    // direction starts afresh.
    static std::int64_t wheelSteps(double delta, std::int64_t& remainder)
    {
        if (!std::isfinite(delta))
            return 0;
        const auto pixels = std::int64_t(std::round(std::clamp(delta, -1e9, 1e9)));
        if ((pixels > 0 && remainder < 0) || (pixels < 0 && remainder > 0))
            remainder = 0;
        remainder += pixels;
        const std::int64_t steps = remainder / pixelsPerWheelStep;
        remainder -= steps * pixelsPerWheelStep;
        return std::clamp(steps, -maximumWheelStepsPerEvent, maximumWheelStepsPerEvent);
    }

    void clickWheel(int button, std::int64_t steps)
    {
        for (std::int64_t i = 0; i < steps; ++i) {
            device->button(button, true);
            device->button(button, false);
        }
    }

    // Positive dy scrolls up (the wheel turned away from the user), positive dx scrolls left.
    void scroll(const InputEvent::scroll& event)
    {
        const auto [x, y] = point(event.x, event.y);
        device->moveTo(x, y);
        const std::int64_t vertical = wheelSteps(event.dy, remainderY);
        const std::int64_t horizontal = wheelSteps(event.dx, remainderX);
        clickWheel(vertical > 0 ? 4 : 5, std::abs(vertical));
        clickWheel(horizontal > 0 ? 6 : 7, std::abs(horizontal));
    }

    // A key goes down with exactly the event's modifiers held, and they stay held while it is
    // down; a release lets go of the modifiers the event no longer has (it presses none), and of
    // all of them once no key is held.
    void key(const InputEvent::key& event)
    {
        const std::uint32_t keysym = event.code < keysymTable.size() ? keysymTable[event.code] : 0;
        if (keysym == 0) {
            qCDebug(lcScreen) << "no key for key code" << event.code;
            return;
        }
        holdModifiers(modifierKeysyms(event.modifiers), event.down);
        device->key(keysym, event.down);
        const auto held = std::find(heldKeys.begin(), heldKeys.end(), keysym);
        if (event.down && held == heldKeys.end())
            heldKeys.push_back(keysym);
        if (!event.down && held != heldKeys.end())
            heldKeys.erase(held);
        if (heldKeys.empty())
            holdModifiers({}, false);
    }

    void tapKey(std::uint32_t keysym)
    {
        device->key(keysym, true);
        device->key(keysym, false);
    }

    // Typed without modifiers: line breaks (LF, CR or CRLF) as Return, tabs as Tab, other control
    // characters left out, everything else as characters.
    void text(const InputEvent::text& event)
    {
        const std::u32string characters = QString::fromStdString(event._0).toStdU32String();
        if (characters.empty())
            return;
        holdModifiers({}, false);
        std::u32string run;
        const auto flush = [&] {
            if (!run.empty())
                device->typeText(run);
            run.clear();
        };
        for (std::size_t i = 0; i < characters.size(); ++i) {
            const char32_t c = characters[i];
            if (c == U'\n' || c == U'\r') {
                flush();
                tapKey(Keysym::Return);
                if (c == U'\r' && i + 1 < characters.size() && characters[i + 1] == U'\n')
                    ++i;
            } else if (c == U'\t') {
                flush();
                tapKey(Keysym::Tab);
            } else if (c >= 0x20 && !(c >= 0x7f && c < 0xa0)) {
                // A character the layout lacks is left out (where the display can say so).
                if (device->canType(c))
                    run.push_back(c);
                else if (auto tell = std::exchange(untypable, nullptr))
                    tell();
            }
        }
        flush();
    }
};

InputInjector::InputInjector(ScreenRect frame, std::shared_ptr<InputDevice> device) : m_state(std::make_unique<State>())
{
    m_state->frame = frame;
    m_state->device = device ? std::move(device) : InputDevice::system();
    m_state->commandKeysym = commandKeysymFromSettings();
}

// Nothing stays held after the stream: keys, modifiers and buttons are released.
InputInjector::~InputInjector()
{
    State& state = *m_state;
    if (!state.device)
        return;
    for (auto it = state.heldKeys.rbegin(); it != state.heldKeys.rend(); ++it)
        state.device->key(*it, false);
    state.heldKeys.clear();
    state.holdModifiers({}, false);
    if (state.leftDown)
        state.device->button(1, false);
    if (state.rightDown)
        state.device->button(3, false);
}

void InputInjector::onUntypableText(std::function<void()> handler) { m_state->untypable = std::move(handler); }

ScreenRect InputInjector::frame() const { return m_state->frame; }

void InputInjector::setFrame(ScreenRect frame) { m_state->frame = frame; }

void InputInjector::post(const KivoWire::InputEvent& event)
{
    if (!m_state->device)
        return;
    State& state = *m_state;
    std::visit(KivoWire::overloaded{
                   [&](const InputEvent::move& value) { state.move(value); },
                   [&](const InputEvent::button& value) { state.button(value); },
                   [&](const InputEvent::scroll& value) { state.scroll(value); },
                   [&](const InputEvent::key& value) { state.key(value); },
                   [&](const InputEvent::text& value) { state.text(value); },
               },
               event.value);
}

void InputInjector::enableManualAccessibility() {}

bool InputInjector::isTextFocused() { return TextFocus::isTextFocused(); }

} // namespace MacKivo
