#pragma once

// Which message type each JSON channel carries: the one table of it, for the agent's services, the
// phone's commands and the fuzz targets alike. Binary channels (video, pty) and the unused
// clipboard channel carry none.

#include "KivoWire/coding/Channel.h"
#include "KivoWire/claude/ClaudeMessage.h"
#include "KivoWire/coding/ControlMessage.h"
#include "KivoWire/screen/InputEvent.h"
#include "KivoWire/jobs/JobMessage.h"
#include "KivoWire/screen/ScreenMessage.h"
#include "KivoWire/terminal/TerminalMessage.h"

#include <type_traits>

namespace KivoWire {

template <Channel>
struct ChannelMessage {}; // no `type`: not a JSON channel
template <> struct ChannelMessage<Channel::control> { using type = ControlMessage; };
template <> struct ChannelMessage<Channel::input> { using type = InputEvent; };
template <> struct ChannelMessage<Channel::claude> { using type = ClaudeMessage; };
template <> struct ChannelMessage<Channel::jobs> { using type = JobMessage; };
template <> struct ChannelMessage<Channel::terminal> { using type = TerminalMessage; };
template <> struct ChannelMessage<Channel::screen> { using type = ScreenMessage; };

template <Channel C>
using ChannelMessageType = typename ChannelMessage<C>::type;

template <Channel C>
concept JsonChannel = requires { typename ChannelMessage<C>::type; };

// Calls `f` with std::type_identity of the message type of `channel`; false for a channel without one.
template <class F>
bool withChannelMessage(Channel channel, F&& f)
{
    bool found = false;
    [&]<std::size_t... I>(std::index_sequence<I...>) {
        ((channel == allChannels[I] ? [&] {
            if constexpr (JsonChannel<allChannels[I]>) {
                f(std::type_identity<ChannelMessageType<allChannels[I]>>{});
                found = true;
            }
        }() : void()), ...);
    }(std::make_index_sequence<allChannels.size()>{});
    return found;
}

} // namespace KivoWire
