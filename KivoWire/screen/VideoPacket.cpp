/*
 * Converts video packets to and from channel frames, and to an Annex B stream for decoders.
 * toFrame() checks every limit before writing, and fromFrame() reads the same fields in the same
 * order through Reader, whose position moves forward with each successful read. A change to the
 * layout must therefore be made in both, along with the header size constants. annexB() works on
 * the packet itself and needs no frame.
 */
#include "KivoWire/screen/VideoPacket.h"

#include <limits>

namespace KivoWire {

namespace {

// Writes the highest byte first: a 16-bit 0x0102 is shifted by 8 for 01, then by 0 for 02. T
// should be unsigned, so that the shifts bring in zeros.
template <class T>
void appendBigEndian(QByteArray& out, T value)
{
    for (int shift = int(sizeof(T) * 8) - 8; shift >= 0; shift -= 8)
        out.append(char(static_cast<unsigned char>(value >> shift)));
}

// Reads big-endian fields from a payload; every read past its end fails.
class Reader {
public:
    explicit Reader(const QByteArray& bytes) : m_bytes(bytes) {}

    template <class T>
    std::optional<T> read()
    {
        // The length is tested before anything is consumed, so a failed read leaves the position
        // where it was.
        if (remaining() < qsizetype(sizeof(T)))
            return std::nullopt;
        T value = 0;
        // For a one-byte T the shift happens in int and the cast drops the old bits, so the same
        // loop serves every width.
        for (std::size_t i = 0; i < sizeof(T); ++i)
            value = T(value << 8) | T(static_cast<unsigned char>(m_bytes[m_at++]));
        return value;
    }

    // A count of 0 succeeds with an empty array, even at the end of the payload; only too few
    // bytes give nothing.
    std::optional<QByteArray> take(qsizetype count)
    {
        if (remaining() < count)
            return std::nullopt;
        QByteArray bytes = m_bytes.mid(m_at, count);
        m_at += count;
        return bytes;
    }

    QByteArray rest()
    {
        QByteArray bytes = m_bytes.mid(m_at);
        m_at = m_bytes.size();
        return bytes;
    }

    qsizetype remaining() const { return m_bytes.size() - m_at; }

private:
    // Held by reference, so the payload must outlive the reader.
    const QByteArray& m_bytes;
    qsizetype m_at = 0;
};

} // namespace

std::optional<Frame> VideoPacket::toFrame() const
{
    QByteArray payload;
    if (const auto* f = std::get_if<format>(&value)) {
        // The sides are signed 64-bit values; without this check the casts to 32 bits below would
        // silently wrap.
        constexpr std::int64_t maxSide = std::numeric_limits<std::uint32_t>::max();
        if (f->width < 0 || f->width > maxSide || f->height < 0 || f->height > maxSide
            || f->parameterSets.size() > std::numeric_limits<std::uint8_t>::max())
            return std::nullopt;
        // This pass checks each set's length and adds up the exact size before anything is
        // written. Sets of 20 and 4 bytes give 10 + 22 + 6 = 38.
        qsizetype size = qsizetype(formatHeaderSize);
        for (const QByteArray& set : f->parameterSets) {
            if (set.size() > std::numeric_limits<std::uint16_t>::max())
                return std::nullopt;
            size += 2 + set.size();
        }
        payload.reserve(size);
        payload.append(char(formatTag));
        appendBigEndian(payload, std::uint32_t(f->width));
        appendBigEndian(payload, std::uint32_t(f->height));
        payload.append(char(std::uint8_t(f->parameterSets.size())));
        for (const QByteArray& set : f->parameterSets) {
            appendBigEndian(payload, std::uint16_t(set.size()));
            payload.append(set);
        }
    } else {
        const auto& p = std::get<picture>(value);
        // The 10 header bytes are the tag, the flag and the 8-byte timestamp.
        payload.reserve(qsizetype(pictureHeaderSize) + p.data.size());
        payload.append(char(pictureTag));
        payload.append(char(p.isKeyframe ? 0x01 : 0x00));
        appendBigEndian(payload, p.timestamp);
        payload.append(p.data);
    }
    return Frame{Channel::video, std::move(payload)};
}

std::optional<VideoPacket> VideoPacket::fromFrame(const Frame& frame)
{
    if (frame.channel != Channel::video)
        return std::nullopt;
    Reader reader(frame.payload);
    const auto tag = reader.read<std::uint8_t>();
    if (!tag)
        return std::nullopt;
    if (*tag == pictureTag) {
        const auto keyframe = reader.read<std::uint8_t>();
        const auto timestamp = reader.read<std::uint64_t>();
        if (!keyframe || !timestamp)
            return std::nullopt;
        // Any flag byte other than 01 reads as not a keyframe. The data may be empty.
        return VideoPacket{picture{*keyframe == 0x01, *timestamp, reader.rest()}};
    }
    if (*tag == formatTag) {
        const auto width = reader.read<std::uint32_t>();
        const auto height = reader.read<std::uint32_t>();
        const auto count = reader.read<std::uint8_t>();
        if (!width || !height || !count)
            return std::nullopt;
        std::vector<QByteArray> sets;
        sets.reserve(*count);
        // A count of 0 is accepted and gives a format without parameter sets.
        for (int i = 0; i < *count; ++i) {
            const auto length = reader.read<std::uint16_t>();
            if (!length)
                return std::nullopt;
            auto set = reader.take(*length);
            if (!set)
                return std::nullopt;
            sets.push_back(std::move(*set));
        }
        return VideoPacket{format{*width, *height, std::move(sets)}};
    }
    return std::nullopt;
}

QByteArray VideoPacket::annexB() const
{
    // The length is given explicitly because the literal begins with NUL bytes and would otherwise
    // be taken as empty.
    static const QByteArray startCode("\0\0\0\1", 4);
    QByteArray stream;
    if (const auto* f = std::get_if<format>(&value)) {
        for (const QByteArray& set : f->parameterSets)
            stream += startCode + set;
        return stream;
    }
    const QByteArray& data = std::get<picture>(value).data;
    // Replaces each 4-byte big-endian length with a start code. For 00 00 00 02 AA BB the length
    // is 2, exactly the 6 - 0 - 4 bytes left, and the result is 00 00 00 01 AA BB. One to three
    // stray bytes at the end are dropped.
    for (qsizetype at = 0; at + 4 <= data.size();) {
        const auto* b = reinterpret_cast<const unsigned char*>(data.constData() + at);
        const qsizetype length = (qsizetype(b[0]) << 24) | (qsizetype(b[1]) << 16) | (qsizetype(b[2]) << 8) | b[3];
        // A unit that claims more bytes than remain ends the conversion; the units before it are
        // kept.
        if (length > data.size() - at - 4)
            break;
        stream += startCode + data.mid(at + 4, length);
        // A zero length still moves on by 4, so the loop makes progress, and leaves a bare start
        // code in the stream.
        at += 4 + length;
    }
    return stream;
}

} // namespace KivoWire
