#include "MacKivoAgent/screen/InputInjector.h"

namespace MacKivo {

struct InputInjector::State {
    ScreenRect frame;
};

InputInjector::InputInjector(ScreenRect frame, std::shared_ptr<InputDevice>) : m_state(std::make_unique<State>())
{
    m_state->frame = frame;
}

InputInjector::~InputInjector() = default;

ScreenRect InputInjector::frame() const { return m_state->frame; }

void InputInjector::setFrame(ScreenRect frame) { m_state->frame = frame; }

void InputInjector::post(const KivoWire::InputEvent&) {}

void InputInjector::enableManualAccessibility() {}

bool InputInjector::isTextFocused() { return false; }

} // namespace MacKivo
