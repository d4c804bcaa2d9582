#include "VideoFileWriter.h"

#include <QFileInfo>
#include <QSaveFile>

#include <algorithm>
#include <cstring>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/error.h>
#include <libavutil/log.h>
#include <libavutil/mathematics.h>
}

namespace KivoPhone {

using KivoWire::VideoPacket;

namespace {

// The capture times' unit, and the clock the file's times count in (MPEG's 90 kHz; Matroska keeps
// its own millisecond one).
constexpr AVRational captureClock{1, 1000000};
constexpr AVRational fileClock{1, 90000};
constexpr int ioBufferSize = 64 * 1024;

QString avError(int status)
{
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(status, text, sizeof text);
    return QString::fromLocal8Bit(text);
}

// libavformat writes and seeks through the save file, which appears only once committed.
int writeBytes(void* opaque, std::uint8_t* bytes, int size)
{
    auto* file = static_cast<QSaveFile*>(opaque);
    return file->write(reinterpret_cast<const char*>(bytes), size) == size ? size : AVERROR(EIO);
}

std::int64_t seekTo(void* opaque, std::int64_t offset, int whence)
{
    auto* file = static_cast<QSaveFile*>(opaque);
    switch (whence & ~AVSEEK_FORCE) {
    case AVSEEK_SIZE:
        return file->size();
    case SEEK_SET:
        break;
    case SEEK_CUR:
        offset += file->pos();
        break;
    case SEEK_END:
        offset += file->size();
        break;
    default:
        return AVERROR(EINVAL);
    }
    return file->seek(offset) ? offset : AVERROR(EIO);
}

} // namespace

struct VideoFileWriter::Impl {
    Impl(const QString& path, Container container) : container(container), file(path) {}

    ~Impl()
    {
        // Unless committed, the save file leaves nothing behind.
        av_packet_free(&packet);
        if (context)
            avformat_free_context(context);
        if (io) {
            av_freep(&io->buffer);
            avio_context_free(&io);
        }
    }

    // One picture kept back until the next one's time gives its duration.
    struct Held {
        QByteArray data;
        std::int64_t pts;
        bool isKeyframe;
    };

    Container container;
    QSaveFile file;
    bool started = false;
    bool closed = false;
    std::int64_t pictures = 0;

    AVFormatContext* context = nullptr;
    AVIOContext* io = nullptr;
    AVStream* stream = nullptr;
    AVPacket* packet = nullptr;
    QByteArray parameterSets;        // the current format's, in Annex B form
    QByteArray pendingParameterSets; // a later format's, carried in the stream before its next picture
    std::optional<std::uint64_t> firstTime;
    std::optional<std::int64_t> clockOffset; // the recorder's clock minus the capture clock, microseconds
    std::int64_t lastPts = -1;
    std::optional<Held> held;

    std::expected<void, QString> write(const VideoPacket& packet, std::chrono::microseconds arrived);

    QString fileError() const { return file.errorString(); }

    // What went wrong: the file's own error when writing it failed, else libavformat's.
    QString failure(int status) const { return file.error() != QFileDevice::NoError ? fileError() : avError(status); }

    std::expected<void, QString> writeRaw(const QByteArray& bytes)
    {
        if (file.write(bytes) != bytes.size())
            return std::unexpected(fileError());
        return {};
    }

    std::expected<void, QString> startContainer(const VideoPacket::format& format)
    {
        const char* name = container == Container::mp4 ? "mp4" : "matroska";
        if (const int status = avformat_alloc_output_context2(&context, nullptr, name, nullptr); status < 0)
            return std::unexpected(avError(status));
        stream = avformat_new_stream(context, nullptr);
        packet = av_packet_alloc();
        auto* buffer = static_cast<std::uint8_t*>(av_malloc(ioBufferSize));
        io = buffer ? avio_alloc_context(buffer, ioBufferSize, 1, &file, nullptr, writeBytes, seekTo) : nullptr;
        if (!io)
            av_free(buffer);
        if (!stream || !packet || !io)
            return std::unexpected(avError(AVERROR(ENOMEM)));
        context->pb = io;
        // The parameter sets in Annex B form, as the pictures come: the muxer writes its own
        // configuration record from them, and the pictures in its length-prefixed form.
        AVCodecParameters* parameters = stream->codecpar;
        parameters->codec_type = AVMEDIA_TYPE_VIDEO;
        parameters->codec_id = AV_CODEC_ID_H264;
        parameters->width = int(format.width);
        parameters->height = int(format.height);
        parameters->extradata = static_cast<std::uint8_t*>(av_mallocz(std::size_t(parameterSets.size()) + AV_INPUT_BUFFER_PADDING_SIZE));
        if (!parameters->extradata)
            return std::unexpected(avError(AVERROR(ENOMEM)));
        std::memcpy(parameters->extradata, parameterSets.constData(), std::size_t(parameterSets.size()));
        parameters->extradata_size = int(parameterSets.size());
        stream->time_base = fileClock;
        if (const int status = avformat_write_header(context, nullptr); status < 0)
            return std::unexpected(failure(status));
        return {};
    }

    std::expected<void, QString> writeHeld(std::int64_t duration)
    {
        const Held picture = *std::exchange(held, std::nullopt);
        if (const int status = av_new_packet(packet, int(picture.data.size())); status < 0)
            return std::unexpected(avError(status));
        std::memcpy(packet->data, picture.data.constData(), std::size_t(picture.data.size()));
        packet->pts = packet->dts = picture.pts; // no picture is reordered: the encoder makes no B-frames
        packet->duration = duration;
        packet->stream_index = stream->index;
        if (picture.isKeyframe)
            packet->flags |= AV_PKT_FLAG_KEY;
        const int status = av_write_frame(context, packet);
        av_packet_unref(packet);
        if (status < 0)
            return std::unexpected(failure(status));
        return {};
    }

    // A capture time in the file's clock, from the first picture on.
    std::int64_t fileTime(std::int64_t time) const
    {
        return av_rescale_q(std::max<std::int64_t>(time - std::int64_t(*firstTime), 0), captureClock, stream->time_base);
    }
};

std::optional<VideoFileWriter::Container> VideoFileWriter::containerFor(const QString& path)
{
    const QString suffix = QFileInfo(path).suffix().toLower();
    if (suffix == QLatin1String("h264"))
        return Container::rawStream;
    if (suffix == QLatin1String("mp4"))
        return Container::mp4;
    if (suffix == QLatin1String("mkv"))
        return Container::matroska;
    return std::nullopt;
}

std::expected<std::unique_ptr<VideoFileWriter>, QString> VideoFileWriter::open(const QString& path, Container container)
{
    // Every failure is reported with the file's name; libavformat's own lines would only repeat it.
    av_log_set_level(AV_LOG_QUIET);
    auto impl = std::make_unique<Impl>(path, container);
    if (!impl->file.open(QIODevice::WriteOnly))
        return std::unexpected(impl->fileError());
    return std::unique_ptr<VideoFileWriter>(new VideoFileWriter(std::move(impl)));
}

VideoFileWriter::VideoFileWriter(std::unique_ptr<Impl> impl) : m(std::move(impl)) {}

VideoFileWriter::~VideoFileWriter() = default;

bool VideoFileWriter::hasStarted() const { return m->started; }

std::int64_t VideoFileWriter::pictures() const { return m->pictures; }

std::int64_t VideoFileWriter::size() const
{
    if (m->container == Container::rawStream)
        return m->file.pos();
    return m->io ? avio_tell(m->io) : 0;
}

std::optional<std::chrono::microseconds> VideoFileWriter::firstCaptured() const
{
    if (!m->firstTime)
        return std::nullopt;
    return std::chrono::microseconds(std::int64_t(*m->firstTime) + *m->clockOffset);
}

std::expected<void, QString> VideoFileWriter::write(const VideoPacket& packet, std::chrono::microseconds arrived)
{
    if (m->closed)
        return {};
    // A file that could not be written is given up: nothing of it is left.
    auto written = m->write(packet, arrived);
    if (!written) {
        m->closed = true;
        m->file.cancelWriting();
    }
    return written;
}

std::expected<void, QString> VideoFileWriter::Impl::write(const VideoPacket& packet, std::chrono::microseconds arrived)
{
    if (const auto* format = std::get_if<VideoPacket::format>(&packet.value)) {
        const QByteArray sets = packet.annexB();
        if (container == Container::rawStream) {
            started = true;
            return writeRaw(sets);
        }
        if (!std::exchange(started, true)) {
            parameterSets = sets;
            return startContainer(*format);
        }
        // A new size or encoder: its parameter sets go in the stream, before the picture they start.
        if (sets != parameterSets)
            parameterSets = pendingParameterSets = sets;
        return {};
    }
    if (!started)
        return {};
    const auto& picture = std::get<VideoPacket::picture>(packet.value);
    const std::int64_t offset = arrived.count() - std::int64_t(picture.timestamp);
    clockOffset = std::min(clockOffset.value_or(offset), offset);
    if (!firstTime)
        firstTime = picture.timestamp;
    if (container == Container::rawStream) {
        if (auto written = writeRaw(packet.annexB()); !written)
            return written;
        ++pictures;
        return {};
    }
    // Later than the one before, as muxers take them.
    const std::int64_t pts = lastPts = std::max(fileTime(std::int64_t(picture.timestamp)), lastPts + 1);
    if (held)
        if (auto written = writeHeld(pts - held->pts); !written)
            return written;
    held = Held{std::exchange(pendingParameterSets, {}) + packet.annexB(), pts, picture.isKeyframe};
    ++pictures;
    return {};
}

std::expected<void, QString> VideoFileWriter::close(std::chrono::microseconds ended)
{
    if (std::exchange(m->closed, true))
        return {};
    if (!m->started) {
        m->file.cancelWriting();
        return {};
    }
    if (m->container != Container::rawStream) {
        if (m->held) {
            // The last picture stays on screen until the recording ended (a still screen sends few
            // pictures). No picture arrived before it was captured, by the clocks' matching.
            const std::int64_t end = m->fileTime(ended.count() - *m->clockOffset);
            if (auto written = m->writeHeld(std::max<std::int64_t>(end - m->held->pts, 1)); !written)
                return written;
        }
        if (const int status = av_write_trailer(m->context); status < 0)
            return std::unexpected(m->failure(status));
        avio_flush(m->io);
        if (m->io->error < 0)
            return std::unexpected(m->failure(m->io->error));
    }
    if (!m->file.commit())
        return std::unexpected(m->fileError());
    return {};
}

} // namespace KivoPhone
