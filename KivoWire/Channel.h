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

} // namespace KivoWire
