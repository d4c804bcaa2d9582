// Capture of a compositor's PipeWire screen stream, paced on the "mackivo.capture" thread:
//  - PipeWire's loop runs inside the capture thread's event loop (its descriptor is watched), so
//    every callback happens there and nothing is shared with another thread.
//  - Each buffer the compositor sends is a whole picture, with the regions that changed since the
//    one before (SPA_META_VideoDamage; a compositor that does not say, Mutter 43 among them, gets
//    its picture compared with the copy kept of the last one). Only what changed is copied out of
//    the buffer, into that copy, and the buffer goes straight back to the compositor.
//  - At each paced wake-up the changed rectangle is converted into the I420 picture; with nothing
//    changed the wake-up is idle. A still screen sends no buffers and so costs nothing. A new
//    picture wakes the pacer at once, within the rate it allows.
//  - The pointer: a session that asks for it as metadata gets it beside the pictures (SPA_META_Cursor:
//    where it is in every buffer, its image and hot spot when they changed, kept until the next),
//    and the capture draws it as on X11 (CursorOverlay). A buffer that only moved the pointer
//    carries no picture, yet the viewer's picture changed: the pointer's old and new places are
//    converted again. A session with the pointer embedded, or buffers without the metadata (the
//    compositor did not agree to it), show what the compositor drew.
//  - Memory buffers (MemPtr, MemFd) are read as they are; DMA-BUF buffers, where the compositor
//    offers only those, are mapped for reading (linear layouts).
#include "MacKivoAgent/platform/linux/CapturePacing.h"
#include "MacKivoAgent/platform/linux/CursorOverlay.h"
#include "MacKivoAgent/platform/linux/PictureConverter.h"
#include "MacKivoAgent/platform/wayland/WaylandScreen.h"
#include "MacKivoAgent/screen/Logging.h"

#include <QSocketNotifier>
#include <QTimer>

#include <pipewire/pipewire.h>
#include <spa/buffer/meta.h>
#include <spa/param/video/format-utils.h>
#include <spa/pod/builder.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>

#include <fcntl.h>
#include <linux/dma-buf.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

namespace MacKivo::Wayland {

namespace {

using Clock = CaptureClock;

constexpr int maximumDamageRegions = 16;

// The room a buffer's pointer metadata takes: the header, the image's header and its pixels, for
// images up to `side` x `side`.
constexpr int cursorMetaSize(int side)
{
    return int(sizeof(spa_meta_cursor) + sizeof(spa_meta_bitmap)) + side * side * 4;
}
// The largest pointer image taken (a large pointer at scale 3).
constexpr int maximumCursorSide = 384;

// A DMA-BUF plane mapped for reading for as long as this lives.
class MappedDmaBuf {
public:
    MappedDmaBuf(int fd, std::size_t length) : m_fd(fd), m_length(length)
    {
        void* address = ::mmap(nullptr, length, PROT_READ, MAP_SHARED, fd, 0);
        if (address == MAP_FAILED)
            return;
        m_address = static_cast<const std::uint8_t*>(address);
        sync(DMA_BUF_SYNC_START);
    }
    ~MappedDmaBuf()
    {
        if (!m_address)
            return;
        sync(DMA_BUF_SYNC_END);
        ::munmap(const_cast<std::uint8_t*>(m_address), m_length);
    }
    MappedDmaBuf(const MappedDmaBuf&) = delete;
    MappedDmaBuf& operator=(const MappedDmaBuf&) = delete;
    const std::uint8_t* data() const { return m_address; }

private:
    void sync(std::uint64_t when)
    {
        dma_buf_sync request{when | DMA_BUF_SYNC_READ};
        while (::ioctl(m_fd, DMA_BUF_IOCTL_SYNC, &request) == -1 && (errno == EINTR || errno == EAGAIN)) {
        }
    }
    int m_fd;
    std::size_t m_length;
    const std::uint8_t* m_address = nullptr;
};

class PipeWireCaptureStream final : public CaptureStream {
public:
    PipeWireCaptureStream(const Target& target, const Configuration& configuration, Callbacks callbacks)
        : m_target(target), m_configuration(configuration), m_callbacks(std::move(callbacks)),
          m_picture(configuration.width, configuration.height),
          m_cursorMetadata(configuration.showsCursor && target.session
                           && target.session->cursorMode() == CursorMode::metadata),
          m_pacer(configuration.minimumFrameInterval, [this] {
              ++m_counters.ticks;
              iterate();
              if (m_ended)
                  return CapturePacer::Wake::ended;
              return deliver() ? CapturePacer::Wake::picture : CapturePacer::Wake::idle;
          })
    {
    }

    ~PipeWireCaptureStream() override
    {
        m_pacer.stop();
        m_notifier.reset();
        if (m_stream) {
            spa_hook_remove(&m_streamListener);
            pw_stream_destroy(m_stream);
        }
        if (m_core) {
            spa_hook_remove(&m_coreListener);
            pw_core_disconnect(m_core);
        }
        if (m_context)
            pw_context_destroy(m_context);
        if (m_loop) {
            pw_loop_leave(m_loop);
            pw_loop_destroy(m_loop);
        }
    }

    std::optional<ScreenPlatformError> begin()
    {
        static std::once_flag initialised;
        std::call_once(initialised, [] { pw_init(nullptr, nullptr); });

        const auto failure = [](const char* what) {
            return ScreenPlatformError{std::string("The screen-sharing stream could not be opened (") + what + ")."};
        };
        m_loop = pw_loop_new(nullptr);
        if (!m_loop)
            return failure("no PipeWire loop");
        pw_loop_enter(m_loop);
        m_context = pw_context_new(m_loop, nullptr, 0);
        if (!m_context)
            return failure("no PipeWire context");
        const int remote = m_target.pipeWireRemote ? *m_target.pipeWireRemote : -1;
        if (remote >= 0) {
            // PipeWire takes the descriptor it is given: a copy, since the session keeps its own.
            const int copy = ::fcntl(remote, F_DUPFD_CLOEXEC, 3);
            m_core = copy < 0 ? nullptr : pw_context_connect_fd(m_context, copy, nullptr, 0);
        } else {
            m_core = pw_context_connect(m_context, nullptr, 0);
        }
        if (!m_core)
            return failure("PipeWire is not running");
        static const pw_core_events coreEvents = [] {
            pw_core_events events{};
            events.version = PW_VERSION_CORE_EVENTS;
            events.error = [](void* data, std::uint32_t id, int, int result, const char* message) {
                auto* self = static_cast<PipeWireCaptureStream*>(data);
                qCDebug(lcScreen) << "PipeWire error on" << id << ":" << result << message;
                if (id == PW_ID_CORE && result == -EPIPE)
                    self->m_lost = true;
            };
            return events;
        }();
        pw_core_add_listener(m_core, &m_coreListener, &coreEvents, this);

        m_stream = pw_stream_new(m_core, "nimbrel-agent screen",
                                 pw_properties_new(PW_KEY_MEDIA_TYPE, "Video", PW_KEY_MEDIA_CATEGORY, "Capture",
                                                   PW_KEY_MEDIA_ROLE, "Screen", nullptr));
        if (!m_stream)
            return failure("no PipeWire stream");
        static const pw_stream_events streamEvents = [] {
            pw_stream_events events{};
            events.version = PW_VERSION_STREAM_EVENTS;
            events.state_changed = [](void* data, pw_stream_state, pw_stream_state state, const char* error) {
                static_cast<PipeWireCaptureStream*>(data)->stateChanged(state, error);
            };
            events.param_changed = [](void* data, std::uint32_t id, const spa_pod* param) {
                static_cast<PipeWireCaptureStream*>(data)->paramChanged(id, param);
            };
            events.process = [](void* data) { static_cast<PipeWireCaptureStream*>(data)->process(); };
            return events;
        }();
        pw_stream_add_listener(m_stream, &m_streamListener, &streamEvents, this);

        std::uint8_t buffer[1024];
        spa_pod_builder builder = SPA_POD_BUILDER_INIT(buffer, sizeof buffer);
        const int rate = std::max(1, int(1000000 / std::max<std::int64_t>(1, m_configuration.minimumFrameInterval.count())));
        const spa_rectangle size{std::uint32_t(m_configuration.width), std::uint32_t(m_configuration.height)};
        const spa_rectangle smallest{1, 1};
        const spa_rectangle largest{16384, 16384};
        const spa_fraction variable{0, 1};
        // The compositor may send half as many pictures again as are taken: it keeps its own minimum
        // interval between pictures, and at exactly the taken rate the jitter of its frame clock
        // would make it skip every other one. The newest picture at each wake-up is taken.
        const spa_fraction fastest{std::uint32_t(rate + (rate + 1) / 2), 1};
        const spa_pod* format = static_cast<const spa_pod*>(spa_pod_builder_add_object(
            &builder, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat, SPA_FORMAT_mediaType, SPA_POD_Id(SPA_MEDIA_TYPE_video),
            SPA_FORMAT_mediaSubtype, SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw), SPA_FORMAT_VIDEO_format,
            SPA_POD_CHOICE_ENUM_Id(5, SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_BGRA,
                                   SPA_VIDEO_FORMAT_RGBx, SPA_VIDEO_FORMAT_RGBA),
            SPA_FORMAT_VIDEO_size, SPA_POD_CHOICE_RANGE_Rectangle(&size, &smallest, &largest), SPA_FORMAT_VIDEO_framerate,
            SPA_POD_Fraction(&variable), SPA_FORMAT_VIDEO_maxFramerate,
            SPA_POD_CHOICE_RANGE_Fraction(&fastest, &variable, &fastest)));
        if (pw_stream_connect(m_stream, PW_DIRECTION_INPUT, m_target.pipeWireNode,
                              pw_stream_flags(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS), &format, 1)
            < 0)
            return failure("the stream refused the connection");

        m_notifier = std::make_unique<QSocketNotifier>(pw_loop_get_fd(m_loop), QSocketNotifier::Read);
        QObject::connect(m_notifier.get(), &QSocketNotifier::activated, [this] { iterate(); });
        iterate();
        m_pacer.start();
        return std::nullopt;
    }

    CaptureCounters counters() const override { return m_counters; }

private:
    void iterate()
    {
        if (m_ended)
            return;
        while (pw_loop_iterate(m_loop, 0) > 0) {
        }
        if (m_lost)
            end(QStringLiteral("The connection to PipeWire was lost."));
    }

    void stateChanged(pw_stream_state state, const char* error)
    {
        qCDebug(lcScreen) << "PipeWire stream:" << pw_stream_state_as_string(state) << (error ? error : "");
        if (state == PW_STREAM_STATE_STREAMING)
            m_streamed = true;
        if (state == PW_STREAM_STATE_ERROR)
            m_endReason = QStringLiteral("The desktop stopped sharing the screen.");
        else if (state == PW_STREAM_STATE_UNCONNECTED && m_streamed)
            m_endReason = QStringLiteral("The desktop stopped sharing the screen.");
        if (!m_endReason.isEmpty())
            QTimer::singleShot(0, m_pacer.context(), [this] { end(m_endReason); });
    }

    void paramChanged(std::uint32_t id, const spa_pod* param)
    {
        if (id != SPA_PARAM_Format || !param)
            return;
        spa_video_info_raw info{};
        if (spa_format_video_raw_parse(param, &info) < 0)
            return;
        m_format = info.format;
        m_size = info.size;
        qCDebug(lcScreen) << "PipeWire format" << info.format << info.size.width << "x" << info.size.height;

        std::uint8_t buffer[1024];
        spa_pod_builder builder = SPA_POD_BUILDER_INIT(buffer, sizeof buffer);
        const int dataTypes = (1 << SPA_DATA_MemPtr) | (1 << SPA_DATA_MemFd) | (1 << SPA_DATA_DmaBuf);
        const spa_pod* params[3];
        params[0] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
            &builder, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers, SPA_PARAM_BUFFERS_buffers,
            SPA_POD_CHOICE_RANGE_Int(4, 2, 16), SPA_PARAM_BUFFERS_dataType, SPA_POD_CHOICE_FLAGS_Int(dataTypes)));
        params[1] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
            &builder, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type, SPA_POD_Id(SPA_META_VideoDamage),
            SPA_PARAM_META_size,
            SPA_POD_CHOICE_RANGE_Int(int(sizeof(spa_meta_region)) * maximumDamageRegions, int(sizeof(spa_meta_region)),
                                     int(sizeof(spa_meta_region)) * maximumDamageRegions)));
        std::uint32_t count = 2;
        if (m_cursorMetadata)
            params[count++] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
                &builder, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type, SPA_POD_Id(SPA_META_Cursor),
                SPA_PARAM_META_size,
                SPA_POD_CHOICE_RANGE_Int(cursorMetaSize(maximumCursorSide), cursorMetaSize(1), cursorMetaSize(maximumCursorSide))));
        pw_stream_update_params(m_stream, params, count);
    }

    // The compositor's new pictures: the newest is copied where it changed, every one goes back.
    void process()
    {
        const auto started = Clock::now();
        pw_buffer* newest = nullptr;
        PixelBox damaged;
        bool everything = false;
        while (pw_buffer* buffer = pw_stream_dequeue_buffer(m_stream)) {
            if (m_cursorMetadata)
                readCursor(buffer->buffer);
            const spa_data& plane = buffer->buffer->datas[0];
            // An empty or damaged chunk carries no picture (a cursor-only update, say).
            if (!plane.chunk || plane.chunk->size == 0 || (plane.chunk->flags & SPA_CHUNK_FLAG_CORRUPTED)) {
                pw_stream_queue_buffer(m_stream, buffer);
                continue;
            }
            // The damage of a picture skipped for a newer one counts too.
            const auto regions = damageOf(buffer->buffer);
            if (!std::exchange(m_toldDamage, true))
                qCDebug(lcScreen) << "PipeWire pictures" << (regions ? "say what changed" : "do not say what changed");
            if (regions)
                damaged = damaged | *regions;
            else
                everything = true;
            if (newest)
                pw_stream_queue_buffer(m_stream, newest);
            newest = buffer;
        }
        if (newest) {
            copy(newest->buffer, everything, damaged);
            pw_stream_queue_buffer(m_stream, newest);
        }
        if (m_cursorMetadata)
            moveCursor();
        m_counters.grabNanoseconds += nanosecondsSince(started);
        if (!m_dirty.empty())
            m_pacer.poke();
    }

    // Takes what a buffer's metadata says of the pointer: where it is (or that it is outside the
    // source), and its image and hot spot when they changed. A buffer without the metadata says
    // nothing.
    void readCursor(const spa_buffer* buffer)
    {
        const auto* meta = static_cast<const spa_meta*>(spa_buffer_find_meta(buffer, SPA_META_Cursor));
        if (!std::exchange(m_toldCursor, true))
            qCDebug(lcScreen) << "PipeWire pictures" << (meta ? "carry the pointer" : "carry no pointer: it is not shown");
        if (!meta || meta->size < sizeof(spa_meta_cursor))
            return;
        const auto* cursor = static_cast<const spa_meta_cursor*>(meta->data);
        m_pointer.inside = spa_meta_cursor_is_valid(cursor);
        if (!m_pointer.inside)
            return;
        m_pointer.x = cursor->position.x;
        m_pointer.y = cursor->position.y;
        // Without an image the position alone: the image and its hot spot stay.
        if (cursor->bitmap_offset < sizeof(spa_meta_cursor)
            || std::size_t(cursor->bitmap_offset) + sizeof(spa_meta_bitmap) > meta->size)
            return;
        m_pointer.hotX = cursor->hotspot.x;
        m_pointer.hotY = cursor->hotspot.y;
        m_pointer.image = imageOf(*SPA_PTROFF(cursor, cursor->bitmap_offset, const spa_meta_bitmap),
                                  meta->size - cursor->bitmap_offset);
    }

    // A pointer image in premultiplied ARGB words; nothing for an empty (invisible) one or one that
    // does not fit in the `available` bytes from the bitmap's header on.
    static std::shared_ptr<const CursorImage> imageOf(const spa_meta_bitmap& bitmap, std::size_t available)
    {
        const int width = int(bitmap.size.width), height = int(bitmap.size.height);
        if (width <= 0 || height <= 0 || width > maximumCursorSide || height > maximumCursorSide)
            return nullptr;
        const std::size_t rowBytes = std::size_t(width) * 4;
        const std::size_t stride = bitmap.stride > 0 ? std::size_t(bitmap.stride) : rowBytes;
        if (stride < rowBytes || bitmap.offset < sizeof(spa_meta_bitmap)
            || std::size_t(bitmap.offset) + stride * std::size_t(height - 1) + rowBytes > available)
            return nullptr;
        // Where red, green, blue and alpha are in a pixel's bytes.
        int r = 0, g = 1, b = 2, a = 3;
        switch (bitmap.format) {
        case SPA_VIDEO_FORMAT_RGBA: break;
        case SPA_VIDEO_FORMAT_BGRA: r = 2, b = 0; break;
        case SPA_VIDEO_FORMAT_ARGB: a = 0, r = 1, g = 2, b = 3; break;
        case SPA_VIDEO_FORMAT_ABGR: a = 0, b = 1, g = 2, r = 3; break;
        default: return nullptr;
        }
        auto image = std::make_shared<CursorImage>();
        image->width = width;
        image->height = height;
        image->pixels.resize(std::size_t(width) * height);
        const auto* rows = SPA_PTROFF(&bitmap, bitmap.offset, const std::uint8_t);
        for (int y = 0; y < height; ++y) {
            const std::uint8_t* p = rows + std::size_t(y) * stride;
            for (int x = 0; x < width; ++x, p += 4)
                image->pixels[std::size_t(y) * width + x] = std::uint32_t(p[a]) << 24 | std::uint32_t(p[r]) << 16
                    | std::uint32_t(p[g]) << 8 | std::uint32_t(p[b]);
        }
        return image;
    }

    // The pointer as the buffers left it: where it was and where it is now change in the picture.
    void moveCursor()
    {
        std::optional<CursorOverlay::Cursor> cursor;
        if (m_pointer.inside && m_pointer.image)
            cursor = CursorOverlay::Cursor{m_pointer.x - m_pointer.hotX, m_pointer.y - m_pointer.hotY, m_pointer.image};
        const PixelBox moved = m_overlay.update(std::move(cursor));
        if (m_havePicture)
            m_dirty = m_dirty | (moved & PixelBox{0, 0, m_picture.sourceWidth(), m_picture.sourceHeight()});
    }

    // The bounding box of a buffer's changed regions; nothing when it does not say.
    static std::optional<PixelBox> damageOf(const spa_buffer* buffer)
    {
        const auto* meta = static_cast<const spa_meta*>(spa_buffer_find_meta(buffer, SPA_META_VideoDamage));
        if (!meta)
            return std::nullopt;
        PixelBox box;
        spa_meta_region* region;
        spa_meta_for_each(region, meta)
        {
            if (!spa_meta_region_is_valid(region))
                break;
            box = box | PixelBox{region->region.position.x, region->region.position.y, int(region->region.size.width),
                                 int(region->region.size.height)};
        }
        return box;
    }

    void copy(const spa_buffer* buffer, bool everything, const PixelBox& damaged)
    {
        const spa_data& plane = buffer->datas[0];
        const int width = int(m_size.width);
        const int height = int(m_size.height);
        if (width <= 0 || height <= 0)
            return;
        const int stride = plane.chunk->stride > 0 ? plane.chunk->stride : width * 4;
        std::optional<MappedDmaBuf> mapped;
        const std::uint8_t* pixels = static_cast<const std::uint8_t*>(plane.data);
        if (!pixels && plane.type == SPA_DATA_DmaBuf) {
            mapped.emplace(int(plane.fd), std::size_t(plane.maxsize + plane.mapoffset));
            pixels = mapped->data() ? mapped->data() + plane.mapoffset : nullptr;
        }
        if (!pixels)
            return;
        pixels += plane.chunk->offset;
        if (std::size_t(plane.chunk->offset) + std::size_t(stride) * height > plane.maxsize)
            return;

        const bool resized = width != m_picture.sourceWidth() || height != m_picture.sourceHeight()
            || m_order != orderOf(m_format);
        if (resized) {
            m_order = orderOf(m_format);
            m_picture.setSource(width, height, m_order);
            m_source.assign(std::size_t(width) * height * 4, 0);
        }
        const PixelBox whole{0, 0, width, height};
        PixelBox changed = (everything || resized || !m_havePicture) ? whole : damaged.even() & whole;
        // A compositor that does not say what changed: found by comparing with the copy, so that a
        // small change is converted (and copied) as small.
        if (everything && !resized && m_havePicture)
            changed = difference(pixels, stride, width, height).even() & whole;
        for (int row = changed.y; row < changed.y + changed.h; ++row)
            std::memcpy(m_source.data() + (std::size_t(row) * width + changed.x) * 4,
                        pixels + std::size_t(row) * stride + std::size_t(changed.x) * 4, std::size_t(changed.w) * 4);
        m_counters.grabbedPixels += std::uint64_t(std::max(0, changed.w)) * std::max(0, changed.h);
        m_dirty = m_dirty | changed;
        m_havePicture = true;
    }

    // The rectangle where the picture differs from the copy kept of the last one.
    PixelBox difference(const std::uint8_t* pixels, int stride, int width, int height) const
    {
        const std::size_t rowBytes = std::size_t(width) * 4;
        const auto row = [&](int y) { return pixels + std::size_t(y) * stride; };
        const auto kept = [&](int y) { return m_source.data() + std::size_t(y) * rowBytes; };
        int top = 0;
        while (top < height && std::memcmp(row(top), kept(top), rowBytes) == 0)
            ++top;
        if (top == height)
            return {};
        int bottom = height - 1;
        while (bottom > top && std::memcmp(row(bottom), kept(bottom), rowBytes) == 0)
            --bottom;
        int left = width, right = -1;
        for (int y = top; y <= bottom; ++y) {
            const auto* a = reinterpret_cast<const std::uint32_t*>(row(y));
            const auto* b = reinterpret_cast<const std::uint32_t*>(kept(y));
            int x = 0;
            while (x < left && a[x] == b[x])
                ++x;
            left = std::min(left, x);
            int end = width - 1;
            while (end > right && a[end] == b[end])
                --end;
            right = std::max(right, end);
        }
        if (right < left)
            return {};
        return {left, top, right - left + 1, bottom - top + 1};
    }

    static PictureConverter::ChannelOrder orderOf(std::uint32_t format)
    {
        return format == SPA_VIDEO_FORMAT_RGBx || format == SPA_VIDEO_FORMAT_RGBA ? PictureConverter::ChannelOrder::rgb
                                                                                   : PictureConverter::ChannelOrder::bgr;
    }

    // A picture of what changed since the last one (true), or an idle status.
    bool deliver()
    {
        const auto started = Clock::now();
        if (m_dirty.empty()) {
            m_counters.idleNanoseconds += nanosecondsSince(started);
            if (m_callbacks.frame)
                m_callbacks.frame(FrameStatus::idle, nullptr, 0);
            return false;
        }
        const std::uint64_t timestamp = hostClockMicroseconds();
        // The pointer is blended over the source, never over its own earlier blend.
        const PixelBox changed
            = (m_dirty | m_overlay.area()) & PixelBox{0, 0, m_picture.sourceWidth(), m_picture.sourceHeight()};
        const PixelBox dirty = m_picture.scaling() ? m_picture.grownForScaling(changed) : changed;
        m_picture.convert(m_source.data(), m_picture.sourceWidth() * 4, dirty);
        m_overlay.draw(*m_picture.image(), m_picture.sourceWidth(), m_picture.sourceHeight());
        m_dirty = {};
        m_counters.convertNanoseconds += nanosecondsSince(started);
        ++m_counters.frames;
        if (m_callbacks.frame)
            m_callbacks.frame(FrameStatus::complete, m_picture.image(), timestamp);
        return true;
    }

    void end(const QString& reason)
    {
        if (m_ended)
            return;
        qCDebug(lcScreen) << "capture ends:" << reason;
        m_ended = true;
        m_pacer.stop();
        if (m_notifier)
            m_notifier->setEnabled(false);
        if (m_callbacks.didStop)
            m_callbacks.didStop(reason);
    }

    Target m_target;
    Configuration m_configuration;
    Callbacks m_callbacks;
    PictureConverter m_picture;
    const bool m_cursorMetadata; // the pointer comes beside the pictures, to be drawn here
    CapturePacer m_pacer;
    std::unique_ptr<QSocketNotifier> m_notifier;
    pw_loop* m_loop = nullptr;
    pw_context* m_context = nullptr;
    pw_core* m_core = nullptr;
    spa_hook m_coreListener{};
    pw_stream* m_stream = nullptr;
    spa_hook m_streamListener{};
    std::uint32_t m_format = SPA_VIDEO_FORMAT_UNKNOWN;
    spa_rectangle m_size{};
    PictureConverter::ChannelOrder m_order = PictureConverter::ChannelOrder::bgr;
    std::vector<std::uint8_t> m_source; // the source's pixels, packed rows
    PixelBox m_dirty;                   // what changed since the last picture
    bool m_havePicture = false;
    // The pointer as the metadata last said, in source pixels.
    struct {
        bool inside = false;
        int x = 0, y = 0, hotX = 0, hotY = 0;
        std::shared_ptr<const CursorImage> image;
    } m_pointer;
    CursorOverlay m_overlay;
    bool m_toldDamage = false;
    bool m_toldCursor = false;
    bool m_streamed = false;
    bool m_lost = false;
    bool m_ended = false;
    QString m_endReason;
    CaptureCounters m_counters;
};

} // namespace

std::expected<std::unique_ptr<CaptureStream>, ScreenPlatformError>
startCapture(const CaptureStream::Target& target, const CaptureStream::Configuration& configuration,
             CaptureStream::Callbacks callbacks)
{
    auto stream = std::make_unique<PipeWireCaptureStream>(target, configuration, std::move(callbacks));
    if (auto error = stream->begin())
        return std::unexpected(*error);
    return stream;
}

} // namespace MacKivo::Wayland
