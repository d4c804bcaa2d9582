#pragma once

#include <cstdint>
#include <string>
#include <variant>

namespace KivoWire {

// Why a byte stream cannot be split into frames. Once a decoder reports one, it reports the same
// error for every later read: the stream is unusable and its connection is to be closed.
struct FramingError {
    struct unknownChannel {
        std::uint8_t value;
        bool operator==(const unknownChannel&) const = default;
    };
    struct tooLarge {
        std::int64_t value;
        bool operator==(const tooLarge&) const = default;
    };

    std::variant<unknownChannel, tooLarge> value;

    std::string description() const;
    bool operator==(const FramingError&) const = default;
};

} // namespace KivoWire
