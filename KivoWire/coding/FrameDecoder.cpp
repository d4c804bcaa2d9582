/*
 * Cuts a byte stream into frames with a two-state loop: first the header is filled, then the
 * payload it announced. All progress is kept in members, so feed may run out of input at any byte
 * and the next call resumes there. A bad header is stored in m_failure, which nothing here clears.
 */
#include "KivoWire/coding/FrameDecoder.h"

#include <QtEndian>

#include <algorithm>
#include <cstring>

namespace KivoWire {

std::string FramingError::description() const
{
    if (const auto* e = std::get_if<unknownChannel>(&value))
        return "Unknown channel " + std::to_string(e->value);
    return "Frame too large (" + std::to_string(std::get<tooLarge>(value).value) + " bytes)";
}

qsizetype FrameDecoder::bufferedBytes() const
{
    return m_inPayload ? qsizetype(Frame::headerSize) + m_current.payload.size() : m_headerFill;
}

std::expected<std::vector<Frame>, FramingError> FrameDecoder::feed(QByteArrayView bytes)
{
    if (m_failure)
        return std::unexpected(*m_failure);

    std::vector<Frame> frames;
    const char* in = bytes.data();
    qsizetype left = bytes.size();

    while (true) {
        if (!m_inPayload) {
            const qsizetype take = std::min(left, qsizetype(Frame::headerSize) - m_headerFill);
            if (take > 0)
                std::memcpy(m_header + m_headerFill, in, take);
            m_headerFill += take;
            in += take;
            left -= take;
            if (m_headerFill < qsizetype(Frame::headerSize))
                return frames;

            const auto raw = static_cast<std::uint8_t>(m_header[0]);
            const auto channel = channelFromRaw(raw);
            if (!channel) {
                m_failure = FramingError{FramingError::unknownChannel{raw}};
                return std::unexpected(*m_failure);
            }
            const std::uint32_t length = qFromBigEndian<std::uint32_t>(m_header + 1);
            if (length > m_maxPayload) {
                m_failure = FramingError{FramingError::tooLarge{std::int64_t(length)}};
                return std::unexpected(*m_failure);
            }
            m_current.channel = *channel;
            m_current.payload = QByteArray();
            m_payloadLength = qsizetype(length);
            m_inPayload = true;
        }

        QByteArray& payload = m_current.payload;
        // Zero when the payload is empty or the read ended with the header. An empty payload
        // therefore completes in this same pass, without waiting for another read.
        const qsizetype take = std::min(left, m_payloadLength - payload.size());
        if (take > 0) {
            // A whole frame in hand is sized exactly; a partial one at most doubles what has arrived,
            // so a header alone never costs the length it declares.
            const qsizetype needed = payload.size() + take;
            // For a 1000-byte payload arriving as 100 and then 50 bytes, the first reserve asks
            // for 100 and a second for max(150, 200) = 200; the min keeps growth from passing the
            // declared length.
            if (needed > payload.capacity())
                payload.reserve(needed == m_payloadLength ? needed : std::min(m_payloadLength, std::max(needed, 2 * payload.size())));
            payload.append(in, take);
            in += take;
            left -= take;
        }
        if (payload.size() < m_payloadLength)
            return frames;

        frames.push_back(std::move(m_current));
        m_current = Frame{};
        // Back to the header state: the next pass starts a new header from whatever is left of
        // this read, and returns once that runs out.
        m_inPayload = false;
        m_headerFill = 0;
    }
}

} // namespace KivoWire
