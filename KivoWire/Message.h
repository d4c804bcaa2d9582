#pragma once

#include "Frame.h"
#include "JsonCoder.h"

#include <expected>

namespace KivoWire {

// A frame on `channel` carrying the JSON text of `message`.
template <class Message>
std::expected<Frame, CodingError> makeFrame(Channel channel, const Message& message)
{
    auto payload = encodeJSON(message);
    if (!payload)
        return std::unexpected(std::move(payload.error()));
    return Frame{channel, std::move(*payload)};
}

// The message of type `Message` in the frame's payload. The channel is not looked at: the caller
// picks the type by channel.
template <class Message>
std::expected<Message, CodingError> decodeMessage(const Frame& frame)
{
    return decodeJSON<Message>(frame.payload);
}

} // namespace KivoWire
