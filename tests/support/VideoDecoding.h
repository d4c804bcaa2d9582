#pragma once
// Video packets decoded the way a player would: written as an Annex B file, probed with ffprobe and
// decoded to RGB pictures with ffmpeg.

#include "KivoWire/screen/VideoPacket.h"

#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <optional>
#include <vector>

namespace VideoTest {

using KivoWire::VideoPacket;

// The stream as an Annex B file (start codes, parameter sets before each keyframe), as a decoder
// reads it.
inline QByteArray annexB(const std::vector<VideoPacket>& packets)
{
    QByteArray stream;
    for (const auto& packet : packets)
        stream += packet.annexB();
    return stream;
}

struct Decoded {
    int width = 0;
    int height = 0;
    QString profile;
    QString colours; // matrix/range
    std::vector<QByteArray> frames; // RGB24
    struct Pixel {
        int r, g, b;
    };
    Pixel at(std::size_t frame, int x, int y) const
    {
        const auto* p = reinterpret_cast<const unsigned char*>(frames.at(frame).constData()) + (std::size_t(y) * width + x) * 3;
        return {p[0], p[1], p[2]};
    }
};

// Decodes an Annex B file with ffprobe (size, profile) and ffmpeg (every picture as RGB).
inline std::optional<Decoded> decodeFile(const QString& path)
{
    QProcess probe;
    probe.start("ffprobe", {"-v", "error", "-select_streams", "v:0", "-show_entries", "stream=width,height,profile,color_space,color_range", "-of",
                            "default=noprint_wrappers=1", path});
    if (!probe.waitForFinished(30000) || probe.exitCode() != 0)
        return std::nullopt;
    Decoded decoded;
    for (const QByteArray& line : probe.readAllStandardOutput().split('\n')) {
        if (line.startsWith("width="))
            decoded.width = line.mid(6).toInt();
        else if (line.startsWith("height="))
            decoded.height = line.mid(7).toInt();
        else if (line.startsWith("profile="))
            decoded.profile = QString::fromUtf8(line.mid(8));
        else if (line.startsWith("color_space="))
            decoded.colours = QString::fromUtf8(line.mid(12)) + decoded.colours;
        else if (line.startsWith("color_range="))
            decoded.colours += "/" + QString::fromUtf8(line.mid(12));
    }
    QProcess ffmpeg;
    ffmpeg.start("ffmpeg", {"-v", "error", "-f", "h264", "-i", path, "-f", "rawvideo", "-pix_fmt", "rgb24", "-"});
    if (!ffmpeg.waitForFinished(60000) || ffmpeg.exitCode() != 0 || decoded.width <= 0 || decoded.height <= 0)
        return std::nullopt;
    const QByteArray raw = ffmpeg.readAllStandardOutput();
    const qsizetype frameSize = qsizetype(decoded.width) * decoded.height * 3;
    for (qsizetype at = 0; at + frameSize <= raw.size(); at += frameSize)
        decoded.frames.push_back(raw.mid(at, frameSize));
    return decoded;
}

// The packets decoded the same way, written to a file first.
inline std::optional<Decoded> decode(const std::vector<VideoPacket>& packets)
{
    QTemporaryDir dir;
    const QString path = dir.filePath("stream.h264");
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(annexB(packets)) < 0)
        return std::nullopt;
    file.close();
    return decodeFile(path);
}

} // namespace VideoTest
