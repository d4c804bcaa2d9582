#pragma once

#include "MacKivoAgent/Service.h"

namespace MacKivo {

// The screen and input channels of an agent that runs without a display: a phone's request for the
// screen is answered with why there is none, and input is ignored. It needs nothing of the screen
// and tray stack, so a headless agent loads none of it (ScreenService serves a display).
//
// Main thread.
class ScreenlessService final : public Service {
public:
    // Sent in stopped to screen requests of an agent that runs without a graphical session.
    static constexpr const char* noGraphicalSessionText =
        "There is no graphical session on this computer: screen sharing needs an X11 or Wayland display.";
    // ...and of an agent started with --headless on a computer that has a display.
    static constexpr const char* headlessText = "Screen sharing is off: the agent runs with --headless.";

    // `turnedOff`: there is a display, the agent was told not to use it (--headless).
    explicit ScreenlessService(bool turnedOff = false) : m_turnedOff(turnedOff) {}

    // Why a request for the screen is refused.
    const char* reason() const { return m_turnedOff ? headlessText : noGraphicalSessionText; }

    std::vector<KivoWire::Channel> channels() const override;
    void receive(const std::shared_ptr<KivoWire::PeerLink>& link, const KivoWire::Frame& frame) override;
    void peerGone(const std::shared_ptr<KivoWire::PeerLink>&) override {}
    void stop() override { m_stopped = true; }

private:
    bool m_turnedOff;
    bool m_stopped = false;
};

} // namespace MacKivo
