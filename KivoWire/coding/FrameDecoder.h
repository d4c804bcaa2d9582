#pragma once

#include "KivoWire/coding/Frame.h"
#include "KivoWire/coding/FramingError.h"

#include <QByteArray>
#include <QByteArrayView>

#include <expected>
#include <optional>
#include <vector>

namespace KivoWire {

// Splits a byte stream, delivered in reads of any size, into frames.
//
// A read may complete any number of frames; a frame may span any number of reads. A bad header
// (an unknown channel byte, checked first, or a declared length above the decoder's largest payload,
// Frame::maxPayload unless set lower, checked as soon as the header is complete) fails the whole
// call: frames completed earlier in that same call are not returned, and every later call fails with
// the same error.
//
// Bytes are copied from the read into the payload of the frame being filled, whose buffer grows with
// the bytes that arrive (never more than twice what has arrived), not with the length a header
// declares; the decoder keeps at most one partial frame. Not thread-safe: one thread at a time.
class FrameDecoder {
public:
    explicit FrameDecoder(std::uint32_t maxPayload = Frame::maxPayload) : m_maxPayload(maxPayload) {}

    std::expected<std::vector<Frame>, FramingError> feed(QByteArrayView bytes);

    // The largest payload accepted from the next header on.
    void setMaxPayload(std::uint32_t maxPayload) { m_maxPayload = maxPayload; }
    std::uint32_t maxPayload() const { return m_maxPayload; }

    // Bytes received and not yet returned as frames (a partial header or a partial frame).
    qsizetype bufferedBytes() const;
    // Bytes of memory held for the frame being filled.
    qsizetype reservedBytes() const { return m_inPayload ? m_current.payload.capacity() : 0; }
    // The error this decoder is stuck on, if any.
    const std::optional<FramingError>& failure() const { return m_failure; }

private:
    std::uint32_t m_maxPayload;
    char m_header[Frame::headerSize] = {};
    qsizetype m_headerFill = 0;
    bool m_inPayload = false;
    Frame m_current;
    qsizetype m_payloadLength = 0;
    std::optional<FramingError> m_failure;
};

} // namespace KivoWire
