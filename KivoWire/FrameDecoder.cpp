/*
 * A two-state machine that cuts a byte stream into frames: it fills the header, checks it, fills
 * the payload, and goes round again until the input runs out. Progress is kept in the members
 * between calls, so decoding resumes at the byte where the last read stopped. A bad header is
 * stored in m_failure, which feed tests before it reads more.
 */
#include "FrameDecoder.h"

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
    return m_inPayload ? qsizetype(Frame::headerSize) + m_payloadFill : m_headerFill;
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
            // Too few bytes for a header: the part read stays in m_header, and the next call
            // continues at m_headerFill.
            if (m_headerFill < qsizetype(Frame::headerSize))
                return frames;

            const auto raw = static_cast<std::uint8_t>(m_header[0]);
            const auto channel = channelFromRaw(raw);
            if (!channel) {
                m_failure = FramingError{FramingError::unknownChannel{raw}};
                return std::unexpected(*m_failure);
            }
            // The length follows the channel byte, most significant byte first: 00 00 01 00 is
            // 256.
            const std::uint32_t length = qFromBigEndian<std::uint32_t>(m_header + 1);
            if (length > Frame::maxPayload) {
                m_failure = FramingError{FramingError::tooLarge{std::int64_t(length)}};
                return std::unexpected(*m_failure);
            }
            m_current.channel = *channel;
            // Allocated after the limit check, so a header cannot make the decoder reserve more
            // than Frame::maxPayload bytes.
            m_current.payload = QByteArray(qsizetype(length), Qt::Uninitialized);
            m_payloadFill = 0;
            m_inPayload = true;
        }

        const qsizetype want = m_current.payload.size() - m_payloadFill;
        const qsizetype take = std::min(left, want);
        // A declared length of 0 skips the copy and completes the frame at once, even with no
        // input left.
        if (take > 0) {
            std::memcpy(m_current.payload.data() + m_payloadFill, in, take);
            m_payloadFill += take;
            in += take;
            left -= take;
        }
        if (m_payloadFill < m_current.payload.size())
            return frames;

        frames.push_back(std::move(m_current));
        m_current = Frame{};
        m_inPayload = false;
        m_headerFill = 0;
    }
}

} // namespace KivoWire
