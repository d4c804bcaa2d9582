#pragma once

#include "Frame.h"
#include "FramingError.h"

#include <QByteArray>
#include <QByteArrayView>

#include <expected>
#include <optional>
#include <vector>

namespace KivoWire {

// Splits a byte stream, delivered in reads of any size, into frames.
//
// A read may complete any number of frames; a frame may span any number of reads. A bad header
// (an unknown channel byte, checked first, or a declared length above Frame::maxPayload, checked as
// soon as the header is complete) fails the whole call: frames completed earlier in that same call
// are not returned, and every later call fails with the same error.
//
// Bytes are copied once, from the read straight into the payload of the frame being filled; the
// decoder keeps at most one partial frame. Not thread-safe: one thread at a time.
class FrameDecoder {
public:
    std::expected<std::vector<Frame>, FramingError> feed(QByteArrayView bytes);

    // Bytes received and not yet returned as frames (a partial header or a partial frame).
    qsizetype bufferedBytes() const;
    // The error this decoder is stuck on, if any.
    const std::optional<FramingError>& failure() const { return m_failure; }

private:
    char m_header[Frame::headerSize] = {};
    qsizetype m_headerFill = 0;
    bool m_inPayload = false;
    Frame m_current;
    qsizetype m_payloadFill = 0;
    std::optional<FramingError> m_failure;
};

} // namespace KivoWire
