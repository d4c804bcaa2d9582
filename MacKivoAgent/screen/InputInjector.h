#pragma once

#include "MacKivoAgent/platform/ScreenCapture.h"

#include "KivoWire/screen/InputEvent.h"

#include <functional>
#include <memory>

namespace MacKivo {

class InputDevice;

// Turns one stream's input events into real pointer, wheel and keyboard events of the display:
// positions are fractions of `frame`, the shared display's or window's rectangle in global display
// coordinates. One injector per stream, so a new stream starts with no button held.
//
// Main thread, except isTextFocused.
class InputInjector {
public:
    // Without a device, the display's own (nothing is posted when there is no display).
    explicit InputInjector(ScreenRect frame, std::shared_ptr<InputDevice> device = nullptr);
    ~InputInjector();
    InputInjector(const InputInjector&) = delete;
    InputInjector& operator=(const InputInjector&) = delete;

    ScreenRect frame() const;
    // The shared window moved or resized.
    void setFrame(ScreenRect frame);

    // Posts the events for one input event; an event the display refuses is skipped silently.
    // Never waits: where the keyboard needs a moment first (a character without a key, on X11), the
    // rest of that event and every later one wait in order, and go from the event loop.
    void post(const KivoWire::InputEvent& event);
    // Whether events wait for the keyboard.
    bool isWaiting() const;
    // Called once, the first time text holds characters the display's keyboard layout cannot type
    // (they are left out).
    void onUntypableText(std::function<void()> handler);

    // Lets applications' accessibility trees be read before isTextFocused asks them: the desktop's
    // switch is the agent's to hold from its start (AccessibilitySwitch::agent); when the agent could
    // not turn it on then, this tries again. Returns at once.
    static void enableManualAccessibility();
    // Whether the focused element takes text. Blocks for up to the accessibility time-outs: call it
    // off the main thread.
    static bool isTextFocused();

private:
    struct State;
    std::unique_ptr<State> m_state;
};

} // namespace MacKivo
