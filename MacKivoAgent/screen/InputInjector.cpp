#include "MacKivoAgent/screen/InputInjector.h"

#include "MacKivoAgent/platform/AccessibilitySwitch.h"
#include "MacKivoAgent/platform/InputDevice.h"
#include "MacKivoAgent/platform/Paths.h"
#include "MacKivoAgent/platform/TextFocus.h"
#include "MacKivoAgent/screen/Logging.h"

#include "KivoWire/coding/Overloaded.h"
#include "KivoWire/screen/MacKeyCode.h"

#include <QSettings>
#include <QString>
#include <QTimer>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <deque>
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
// Events kept at most behind one the keyboard has to wait for (a phone typing faster than spare
// keycodes settle); later ones are left out.
constexpr std::size_t maximumWaitingEvents = 10000;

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
    // all of them once no key is held. False when the device cannot press the key yet: the event
    // is then posted again later (pressing the modifiers again does nothing).
    bool key(const InputEvent::key& event)
    {
        const std::uint32_t keysym = event.code < keysymTable.size() ? keysymTable[event.code] : 0;
        if (keysym == 0) {
            qCDebug(lcScreen) << "no key for key code" << event.code;
            return true;
        }
        holdModifiers(modifierKeysyms(event.modifiers), event.down);
        if (!device->key(keysym, event.down))
            return false;
        const auto held = std::find(heldKeys.begin(), heldKeys.end(), keysym);
        if (event.down && held == heldKeys.end())
            heldKeys.push_back(keysym);
        if (!event.down && held != heldKeys.end())
            heldKeys.erase(held);
        if (heldKeys.empty())
            holdModifiers({}, false);
        return true;
    }

    bool tapKey(std::uint32_t keysym)
    {
        if (!device->key(keysym, true))
            return false;
        device->key(keysym, false);
        return true;
    }

    // Typed without modifiers: line breaks (LF, CR or CRLF) as Return, tabs as Tab, other control
    // characters left out, everything else as characters. What the device cannot type yet stays in
    // `typing`, for typeRest.
    bool text(const InputEvent::text& event)
    {
        const std::u32string characters = QString::fromStdString(event._0).toStdU32String();
        if (characters.empty())
            return true;
        holdModifiers({}, false);
        typing.clear();
        for (std::size_t i = 0; i < characters.size(); ++i) {
            const char32_t c = characters[i];
            if (c == U'\n' || c == U'\r') {
                typing.push_back(U'\n');
                if (c == U'\r' && i + 1 < characters.size() && characters[i + 1] == U'\n')
                    ++i;
            } else if (c == U'\t' || (c >= 0x20 && !(c >= 0x7f && c < 0xa0))) {
                typing.push_back(c);
            }
        }
        return typeRest();
    }

    // Types what is left of the text, as far as the device can without waiting.
    bool typeRest()
    {
        while (!typing.empty()) {
            if (typing.front() == U'\n' || typing.front() == U'\t') {
                if (!tapKey(typing.front() == U'\n' ? Keysym::Return : Keysym::Tab))
                    return false;
                typing.erase(0, 1);
                continue;
            }
            // The characters up to the next line break or tab; those the layout lacks are left out
            // (where the display can say so).
            std::size_t end = std::min(typing.find_first_of(U"\n\t"), typing.size());
            for (std::size_t i = 0; i < end;) {
                if (device->canType(typing[i])) {
                    ++i;
                    continue;
                }
                typing.erase(i, 1);
                --end;
                if (auto tell = std::exchange(untypable, nullptr))
                    tell();
            }
            const std::size_t typed = end == 0 ? 0 : std::min(device->typeText(std::u32string_view(typing).substr(0, end)), end);
            typing.erase(0, typed);
            if (typed < end)
                return false;
        }
        return true;
    }

    // Posts one event; false when the device has to wait before the rest of it.
    bool post(const InputEvent& event)
    {
        return std::visit(KivoWire::overloaded{
                              [&](const InputEvent::move& value) { return move(value), true; },
                              [&](const InputEvent::button& value) { return button(value), true; },
                              [&](const InputEvent::scroll& value) { return scroll(value), true; },
                              [&](const InputEvent::key& value) { return key(value); },
                              [&](const InputEvent::text& value) { return text(value); },
                          },
                          event.value);
    }

    // Posts the waiting events in order, until one has to wait for the device again.
    void postWaiting()
    {
        while (!waiting.empty()) {
            const InputEvent& event = waiting.front();
            // A text that had begun goes on where it stopped; any other event is posted again.
            const bool done = std::holds_alternative<InputEvent::text>(event.value) && resuming ? typeRest() : post(event);
            if (!done) {
                resuming = true;
                return scheduleResume();
            }
            resuming = false;
            waiting.pop_front();
        }
    }

    void scheduleResume()
    {
        const auto delay = std::chrono::ceil<std::chrono::milliseconds>(device->readyAt() - Clock::now());
        resume.start(std::max(delay, std::chrono::milliseconds(1)));
    }

    // Text still to type (line breaks as LF) of the text event in progress.
    std::u32string typing;
    // Events behind one the device could not finish yet, that one first; `resuming` once it began.
    std::deque<InputEvent> waiting;
    bool resuming = false;
    QTimer resume;
};

InputInjector::InputInjector(ScreenRect frame, std::shared_ptr<InputDevice> device) : m_state(std::make_unique<State>())
{
    m_state->frame = frame;
    m_state->device = device ? std::move(device) : InputDevice::system();
    m_state->commandKeysym = commandKeysymFromSettings();
    m_state->resume.setSingleShot(true);
    QObject::connect(&m_state->resume, &QTimer::timeout, [state = m_state.get()] { state->postWaiting(); });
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
    if (!state.waiting.empty()) {
        if (state.waiting.size() >= maximumWaitingEvents) {
            qCDebug(lcScreen) << "input waiting for the keyboard is full: an event is left out";
            return;
        }
        state.waiting.push_back(event);
        return;
    }
    if (!state.post(event)) {
        state.waiting.push_back(event);
        state.resuming = true;
        state.scheduleResume();
    }
}

bool InputInjector::isWaiting() const { return !m_state->waiting.empty(); }

void InputInjector::enableManualAccessibility() { AccessibilitySwitch::agent().retry(); }

bool InputInjector::isTextFocused() { return TextFocus::isTextFocused(); }

} // namespace MacKivo
