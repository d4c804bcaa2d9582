// H.264 through libavcodec's libx264 encoder, tuned for latency: zerolatency (no lookahead, no frame
// threads), no B-frames, High profile (the 8x8 transform on: the fastest preset would otherwise
// fall back to Constrained Baseline; CAVLC rather than CABAC, which costs a third more encoding time
// on a desktop at these bit rates), the average bit rate with a VBV buffer of about one
// frame, IDR pictures on request and at least every maximumKeyframeInterval. The parameter sets come
// once, in the global header; pictures are length-prefixed NAL units (annexb=0), passed on as they
// are.
#include "MacKivoAgent/platform/ScreenCapture.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/opt.h>
}

#include <chrono>
#include <string>

namespace MacKivo {

namespace {

using Clock = std::chrono::steady_clock;

// The 4-byte length-prefixed NAL units of the global header: the SPS and PPS, in order.
std::vector<QByteArray> parameterSets(const std::uint8_t* data, int size)
{
    std::vector<QByteArray> sets;
    int at = 0;
    while (at + 4 <= size) {
        const int length = int((std::uint32_t(data[at]) << 24) | (std::uint32_t(data[at + 1]) << 16)
                               | (std::uint32_t(data[at + 2]) << 8) | data[at + 3]);
        at += 4;
        if (length <= 0 || length > size - at)
            break;
        const int type = data[at] & 0x1f;
        if (type == 7 || type == 8)
            sets.emplace_back(reinterpret_cast<const char*>(data + at), length);
        at += length;
    }
    return sets;
}

class X264Encoder final : public VideoEncoder {
public:
    ~X264Encoder() override
    {
        av_packet_free(&m_packet);
        av_frame_free(&m_frame);
        avcodec_free_context(&m_context);
    }

    std::int32_t open(const Settings& settings)
    {
        const AVCodec* codec = avcodec_find_encoder_by_name("libx264");
        if (!codec)
            return AVERROR_ENCODER_NOT_FOUND;
        m_context = avcodec_alloc_context3(codec);
        m_frame = av_frame_alloc();
        m_packet = av_packet_alloc();
        if (!m_context || !m_frame || !m_packet)
            return AVERROR(ENOMEM);
        m_keyframeInterval = settings.maximumKeyframeInterval;
        AVCodecContext* c = m_context;
        c->width = settings.width;
        c->height = settings.height;
        c->pix_fmt = AV_PIX_FMT_YUV420P;
        // The pictures are BT.601 video range (the capture's conversion): said so in the stream, so a
        // decoder does not guess BT.709 for a large picture.
        c->colorspace = AVCOL_SPC_SMPTE170M;
        c->color_range = AVCOL_RANGE_MPEG;
        c->color_primaries = AVCOL_PRI_BT709;
        c->color_trc = AVCOL_TRC_IEC61966_2_1;
        // Presentation times are microseconds; the encoder's rate control runs at the clock rate.
        c->time_base = AVRational{1, 1000000};
        c->framerate = AVRational{settings.clockRate, 1};
        c->bit_rate = settings.averageBitRate;
        c->rc_max_rate = settings.averageBitRate;
        c->rc_buffer_size = int(settings.averageBitRate / settings.clockRate);
        c->max_b_frames = 0;
        // Keyframes come by time (maximumKeyframeInterval) and on request, not by frame count.
        c->gop_size = std::max(1, int(settings.maximumKeyframeInterval.count()) * settings.clockRate);
        c->thread_count = 1;
        c->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
        av_opt_set(c->priv_data, "preset", "ultrafast", 0);
        av_opt_set(c->priv_data, "tune", "zerolatency", 0);
        av_opt_set(c->priv_data, "profile", "high", 0);
        av_opt_set_int(c->priv_data, "forced-idr", 1, 0);
        av_opt_set(c->priv_data, "x264-params", "annexb=0:cabac=0:8x8dct=1:repeat-headers=0", 0);
        if (const int status = avcodec_open2(c, codec, nullptr); status < 0)
            return status;
        m_format = std::make_shared<Format>(Format{settings.width, settings.height,
                                                   parameterSets(c->extradata, c->extradata_size)});
        m_frame->format = AV_PIX_FMT_YUV420P;
        m_frame->width = settings.width;
        m_frame->height = settings.height;
        return 0;
    }

    std::optional<Sample> encode(const VideoImage& image, std::uint64_t presentationTime, bool forceKeyframe) override
    {
        if (image.width != m_context->width || image.height != m_context->height)
            return std::nullopt;
        const auto started = Clock::now();
        // Time-based keyframe interval: a still screen encodes few pictures.
        if (m_lastKeyframe && Clock::now() - *m_lastKeyframe >= m_keyframeInterval)
            forceKeyframe = true;
        // The encoder copies the planes in (no lookahead, no frame threads): they are lent for this
        // call only, without another copy on the way.
        m_frame->buf[0] = av_buffer_create(const_cast<std::uint8_t*>(image.planes.data()), int(image.planes.size()),
                                           [](void*, std::uint8_t*) {}, nullptr, AV_BUFFER_FLAG_READONLY);
        m_frame->data[0] = const_cast<std::uint8_t*>(image.y());
        m_frame->data[1] = const_cast<std::uint8_t*>(image.u());
        m_frame->data[2] = const_cast<std::uint8_t*>(image.v());
        m_frame->linesize[0] = image.width;
        m_frame->linesize[1] = image.width / 2;
        m_frame->linesize[2] = image.width / 2;
        // Strictly increasing times for the encoder; the packet keeps the picture's own.
        const std::int64_t pts = std::max<std::int64_t>(std::int64_t(presentationTime), m_lastPts + 1);
        m_lastPts = pts;
        m_frame->pts = pts;
        m_frame->pict_type = forceKeyframe ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
        int status = avcodec_send_frame(m_context, m_frame);
        av_buffer_unref(&m_frame->buf[0]);
        std::optional<Sample> sample;
        if (status >= 0) {
            status = avcodec_receive_packet(m_context, m_packet);
            if (status >= 0) {
                sample = Sample{m_format, (m_packet->flags & AV_PKT_FLAG_KEY) != 0, presentationTime,
                                QByteArray(reinterpret_cast<const char*>(m_packet->data), m_packet->size)};
                if (sample->isKeyframe)
                    m_lastKeyframe = Clock::now();
                av_packet_unref(m_packet);
            }
        }
        m_encodeNanoseconds += std::uint64_t(
            std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - started).count());
        return sample;
    }

    std::uint64_t encodeNanoseconds() const override { return m_encodeNanoseconds; }

private:
    AVCodecContext* m_context = nullptr;
    AVFrame* m_frame = nullptr;
    AVPacket* m_packet = nullptr;
    std::shared_ptr<const Format> m_format;
    std::chrono::seconds m_keyframeInterval{10};
    std::optional<Clock::time_point> m_lastKeyframe;
    std::int64_t m_lastPts = -1;
    std::uint64_t m_encodeNanoseconds = 0;
};

} // namespace

std::expected<std::unique_ptr<VideoEncoder>, std::int32_t> VideoEncoder::create(const Settings& settings)
{
    av_log_set_level(AV_LOG_ERROR);
    auto encoder = std::make_unique<X264Encoder>();
    if (const std::int32_t status = encoder->open(settings); status != 0)
        return std::unexpected(status);
    return encoder;
}

} // namespace MacKivo
