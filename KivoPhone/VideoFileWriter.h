#pragma once
// A screen recording's file, written from the agent's H.264 packets as they come, without decoding
// or encoding anything: a raw Annex B stream (.h264), or the same pictures in an MP4 (.mp4) or
// Matroska (.mkv) file through libavformat, each at its capture time, so that the file plays for
// as long as it was recorded.
//
// Packets before the first format are skipped (a stream is only decodable from there). The file
// appears, or replaces an earlier one, when it is closed after that format; until then, and when
// nothing was written, it does not exist and an earlier file stays as it was.

#include "KivoWire/screen/VideoPacket.h"

#include <QString>

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>

namespace KivoPhone {

class VideoFileWriter {
public:
    enum class Container { rawStream, mp4, matroska };

    // The container a file name asks for by its extension (in any case): .h264, .mp4 or .mkv.
    static std::optional<Container> containerFor(const QString& path);

    // Opens the file to write, or says why it cannot be written.
    static std::expected<std::unique_ptr<VideoFileWriter>, QString> open(const QString& path, Container container);
    ~VideoFileWriter();

    // Times given here are the recorder's: any steady clock, which runs apart from the agent's
    // capture clock. The two are matched by the smallest difference between a picture's arrival
    // and its capture time seen so far, the picture that was delayed least on its way.

    // Takes the next packet of the stream, which arrived at `arrived`.
    std::expected<void, QString> write(const KivoWire::VideoPacket& packet, std::chrono::microseconds arrived);
    // Ends the file and lets it appear, when anything was written: the last picture lasts until the
    // recording ended at `ended`. With nothing written, no file is left.
    std::expected<void, QString> close(std::chrono::microseconds ended);

    // When the first picture was captured, once one has come.
    std::optional<std::chrono::microseconds> firstCaptured() const;
    // Whether a format has come, so that close leaves a file.
    bool hasStarted() const;
    std::int64_t pictures() const;
    // The bytes written so far.
    std::int64_t size() const;

private:
    struct Impl;
    explicit VideoFileWriter(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> m;
};

} // namespace KivoPhone
