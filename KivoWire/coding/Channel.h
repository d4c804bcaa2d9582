#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <utility>

namespace KivoWire {

// The logical channel a frame belongs to; the raw value is the channel byte on the wire.
enum class Channel : std::uint8_t {
    control = 0,
    video = 1,
    input = 2,
    clipboard = 3,
    pty = 4,
    claude = 5,
    jobs = 6,
    terminal = 7,
    screen = 8,
};

// Every channel, in raw order.
inline constexpr std::array<Channel, 9> allChannels = {
    Channel::control, Channel::video, Channel::input, Channel::clipboard, Channel::pty,
    Channel::claude,  Channel::jobs,  Channel::terminal, Channel::screen,
};

// The channel with this raw value, or nothing for 9 and above.
constexpr std::optional<Channel> channelFromRaw(std::uint8_t raw)
{
    if (raw < allChannels.size())
        return static_cast<Channel>(raw);
    return std::nullopt;
}

constexpr std::uint8_t rawValue(Channel channel) { return static_cast<std::uint8_t>(channel); }

// Channels are written in JSON as their raw number.
constexpr auto jsonRawValues(Channel)
{
    std::array<std::pair<Channel, std::uint8_t>, allChannels.size()> values{};
    for (std::size_t i = 0; i < allChannels.size(); ++i)
        values[i] = {allChannels[i], rawValue(allChannels[i])};
    return values;
}

const char* name(Channel channel);

// The largest JSON payload of a channel's messages, in either direction: far above the largest
// legal message, so that a larger payload is refused before it is parsed. Binary channels have none.
//
//   channel    cap      largest legal message
//   control    64 KiB   a hello or pairing message: well under 1 KiB
//   input      256 KiB  one input event; typed text is what a person types at once
//   terminal   4 MiB    the session and host lists, text typed into a pane
//   claude     4 MiB    the session list: about 600 bytes a session, prompts clipped
//   screen     16 MiB   clipboard text, the one message whose size the user decides (the frame limit)
//   jobs       16 MiB   build output batches and project lists (the frame limit)
constexpr std::optional<std::uint32_t> maxJsonPayload(Channel channel)
{
    switch (channel) {
    case Channel::control: return 64 * 1024;
    case Channel::input: return 256 * 1024;
    case Channel::terminal: return 4 * 1024 * 1024;
    case Channel::claude: return 4 * 1024 * 1024;
    case Channel::screen: return 16 * 1024 * 1024;
    case Channel::jobs: return 16 * 1024 * 1024;
    case Channel::video:
    case Channel::clipboard:
    case Channel::pty: break;
    }
    return std::nullopt;
}

} // namespace KivoWire
