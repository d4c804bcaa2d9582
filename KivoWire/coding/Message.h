#pragma once

#include "KivoWire/coding/Frame.h"
#include "KivoWire/coding/JsonCoder.h"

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

// The message of type `Message` in the frame's payload; the caller picks the type by channel. A
// payload above its channel's maxJsonPayload is refused unread.
template <class Message>
std::expected<Message, CodingError> decodeMessage(const Frame& frame)
{
    if (const auto cap = maxJsonPayload(frame.channel); cap && std::uint64_t(frame.payload.size()) > *cap)
        return std::unexpected(CodingError{CodingError::Kind::dataCorrupted, {},
                                           "The message is larger than its channel allows (" +
                                               std::to_string(frame.payload.size()) + " bytes)."});
    return decodeJSON<Message>(frame.payload);
}

} // namespace KivoWire
