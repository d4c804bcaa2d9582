#pragma once

#include "KivoWire/coding/Frame.h"

#include <QByteArray>

#include <cstdint>
#include <optional>
#include <variant>
#include <vector>

namespace KivoWire {

// One packet of the video channel's H.264 stream, carried as the whole payload of one frame in a
// binary layout (big-endian integers, the first byte selects the case):
//
//   format   00 | width u32 | height u32 | count u8 | count x (length u16 | bytes)
//   picture  01 | isKeyframe u8 (01 or 00) | timestamp u64 | data (the rest of the payload)
struct VideoPacket {
    // The stream's format: picture size in pixels and the parameter sets (sequence parameter set
    // first, then picture parameter set, in the encoder's order).
    struct format {
        std::int64_t width;
        std::int64_t height;
        std::vector<QByteArray> parameterSets;
        bool operator==(const format&) const = default;
    };
    // One encoded picture: presentation time in microseconds of the host clock, and the encoder's
    // length-prefixed output without start codes or parameter sets.
    struct picture {
        bool isKeyframe;
        std::uint64_t timestamp;
        QByteArray data;
        bool operator==(const picture&) const = default;
    };

    static constexpr std::uint8_t formatTag = 0x00;
    static constexpr std::uint8_t pictureTag = 0x01;
    static constexpr std::size_t pictureHeaderSize = 10;
    static constexpr std::size_t formatHeaderSize = 10;

    std::variant<format, picture> value;
    bool operator==(const VideoPacket&) const = default;

    // A frame on the video channel carrying this packet, or nothing when the packet does not fit the
    // layout: a width or height outside 0...4294967295, more than 255 parameter sets, or a parameter
    // set longer than 65535 bytes.
    std::optional<Frame> toFrame() const;

    // The packet in a video frame, or nothing for another channel, an unknown tag or a payload that
    // ends too early. Bytes after a format's last parameter set are ignored.
    static std::optional<VideoPacket> fromFrame(const Frame& frame);

    // The packet as an H.264 elementary stream in Annex B form, as decoders and .h264 files take
    // it: a format gives its parameter sets, a picture its NAL units, each after a start code.
    QByteArray annexB() const;
};

} // namespace KivoWire
