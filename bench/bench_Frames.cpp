// Frame decoding and control-message coding. Each figure is printed beside a baseline measured in
// the same run: a plain memcpy of the same bytes, and the per-frame cost with one frame per read.
#include "KivoWire/coding/ControlMessage.h"
#include "KivoWire/coding/FrameDecoder.h"
#include "KivoWire/coding/Message.h"

#include <benchmark/benchmark.h>

#include <cstring>

using namespace KivoWire;

namespace {

constexpr qsizetype readSize = 256 * 1024;

QByteArray stream(qsizetype frames, qsizetype payload)
{
    const QByteArray one = Frame{Channel::video, QByteArray(payload, '\x5A')}.encoded();
    QByteArray all;
    all.reserve(one.size() * frames);
    for (qsizetype i = 0; i < frames; ++i)
        all += one;
    return all;
}

// Feeds the stream to a fresh decoder in reads of readSize; the number of frames that came out.
std::size_t decodeInReads(const QByteArray& bytes)
{
    FrameDecoder decoder;
    std::size_t frames = 0;
    for (qsizetype at = 0; at < bytes.size(); at += readSize)
        frames += decoder.feed(QByteArrayView(bytes).sliced(at, std::min(readSize, bytes.size() - at)))->size();
    return frames;
}

// 1 MiB frames arriving in 256 KiB reads.
void BM_DecodeLargeFrames(benchmark::State& state)
{
    const QByteArray bytes = stream(16, 1024 * 1024);
    for (auto _ : state)
        benchmark::DoNotOptimize(decodeInReads(bytes));
    state.SetBytesProcessed(state.iterations() * bytes.size());
}
BENCHMARK(BM_DecodeLargeFrames);

// Baseline: copying the same bytes in the same reads once.
void BM_MemcpyBaseline(benchmark::State& state)
{
    const QByteArray bytes = stream(16, 1024 * 1024);
    QByteArray target(1024 * 1024, Qt::Uninitialized);
    for (auto _ : state) {
        qsizetype fill = 0;
        for (qsizetype at = 0; at < bytes.size(); at += readSize) {
            const qsizetype n = std::min(readSize, bytes.size() - at);
            if (fill + n > target.size())
                fill = 0;
            std::memcpy(target.data() + fill, bytes.constData() + at, n);
            fill += n;
        }
        benchmark::DoNotOptimize(target.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * bytes.size());
}
BENCHMARK(BM_MemcpyBaseline);

// 16-byte payloads, N frames per read: the time per frame must not grow with N.
void BM_SmallFramesPerRead(benchmark::State& state)
{
    const qsizetype perRead = state.range(0);
    const QByteArray bytes = stream(perRead, 16);
    std::size_t total = 0;
    for (auto _ : state) {
        FrameDecoder decoder;
        const auto frames = decoder.feed(bytes);
        total += frames->size();
    }
    benchmark::DoNotOptimize(total);
    state.SetItemsProcessed(state.iterations() * perRead);
}
BENCHMARK(BM_SmallFramesPerRead)->RangeMultiplier(4)->Range(1, 16384);

void BM_SmallFramesIn256KiBReads(benchmark::State& state)
{
    const QByteArray bytes = stream(64 * 1024, 16); // 1.3 MiB: several 256 KiB reads, frames cut between them
    for (auto _ : state)
        benchmark::DoNotOptimize(decodeInReads(bytes));
    state.SetItemsProcessed(state.iterations() * 64 * 1024);
}
BENCHMARK(BM_SmallFramesIn256KiBReads);

void codeRoundTrip(benchmark::State& state, const ControlMessage& message)
{
    for (auto _ : state) {
        auto frame = makeFrame(Channel::control, message);
        auto back = decodeMessage<ControlMessage>(*frame);
        benchmark::DoNotOptimize(back);
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_PingEncodeDecode(benchmark::State& state) { codeRoundTrip(state, ControlMessage{ControlMessage::ping{123456789}}); }
BENCHMARK(BM_PingEncodeDecode);

void BM_HelloEncodeDecode(benchmark::State& state)
{
    codeRoundTrip(state, ControlMessage{ControlMessage::hello{
                             Hello{protocolVersion, QUuid::createUuid(), "Anna's iPhone", Hello::Role::phone}}});
}
BENCHMARK(BM_HelloEncodeDecode);

} // namespace

BENCHMARK_MAIN();
