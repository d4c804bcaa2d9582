// Arbitrary bytes cut at arbitrary points: the decoder must never crash, must return the same frames
// however the stream is cut, and once failed must stay failed.
#include "KivoWire/coding/FrameDecoder.h"

#include <cstdlib>

using namespace KivoWire;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 1)
        return 0;
    // The first byte picks the read size; the rest is the stream.
    const std::size_t step = std::size_t(data[0] % 32) + 1;
    const QByteArrayView stream(reinterpret_cast<const char*>(data + 1), qsizetype(size - 1));

    FrameDecoder whole;
    const auto all = whole.feed(stream);

    FrameDecoder pieces;
    std::vector<Frame> frames;
    std::optional<FramingError> failure;
    for (qsizetype at = 0; at < stream.size(); at += qsizetype(step)) {
        auto result = pieces.feed(stream.sliced(at, std::min<qsizetype>(qsizetype(step), stream.size() - at)));
        if (!result) {
            if (failure && !(*failure == result.error()))
                std::abort(); // a failed decoder changed its error
            failure = result.error();
            continue;
        }
        if (failure)
            std::abort(); // a failed decoder yielded again
        frames.insert(frames.end(), result->begin(), result->end());
    }
    if (all.has_value() != !failure.has_value())
        std::abort();
    if (all && *all != frames)
        std::abort();
    if (!all && !(all.error() == *failure))
        std::abort();
    return 0;
}
