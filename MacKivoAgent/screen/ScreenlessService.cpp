#include "MacKivoAgent/screen/ScreenlessService.h"

#include "KivoWire/coding/Message.h"
#include "KivoWire/screen/ScreenMessage.h"

namespace MacKivo {

using KivoWire::Channel;
using KivoWire::ScreenMessage;

std::vector<Channel> ScreenlessService::channels() const { return {Channel::screen, Channel::input}; }

void ScreenlessService::receive(const std::shared_ptr<KivoWire::PeerLink>& link, const KivoWire::Frame& frame)
{
    // Input, and anything but a request for the screen, goes nowhere; a frame that does not decode
    // is dropped without an answer.
    if (m_stopped || frame.channel != Channel::screen)
        return;
    const auto message = KivoWire::decodeMessage<ScreenMessage>(frame);
    if (!message)
        return;
    if (std::holds_alternative<ScreenMessage::listSources>(message->value) || std::holds_alternative<ScreenMessage::start>(message->value))
        link->send(ScreenMessage{ScreenMessage::stopped{std::string(reason())}}, Channel::screen);
}

} // namespace MacKivo
