/*
 * Feeds a consumer hand-made video frames through a PipeWire stream whose loop is driven from Qt's
 * event loop. The constructor connects and offers one fixed format; once a consumer picks it, the
 * buffer layout and cursor metadata are announced, and streaming can begin. From then on a request
 * is queued by send(), which triggers a graph cycle, and the process callback turns one queued
 * request into one PipeWire buffer. The callbacks run from iterate(), on the thread that owns the
 * object, so the queue and the streaming flag need no lock.
 */
#pragma once
// A PipeWire video source of the test's own, on the PipeWire daemon of XDG_RUNTIME_DIR (a headless
// desktop's): it sends exactly the buffers a test asks for, as a compositor would, with the
// pointer in the cursor metadata. Pictures are BGRx, filled with one grey; the pointer's image
// (sent when the test says so) is opaque red, `cursorSide` square, its hot spot at `hotSpot`. Runs
// on the calling thread's event loop.

#include <QSocketNotifier>
#include <QTest>

#include <pipewire/pipewire.h>
#include <spa/buffer/meta.h>
#include <spa/param/video/format-utils.h>
#include <spa/pod/builder.h>

#include <cstring>
#include <deque>
#include <memory>
#include <optional>

class PipeWireSource {
public:
    static constexpr int width = 320, height = 240, cursorSide = 16, hotSpot = 2;
    static constexpr std::uint8_t grey = 0x80;

    // What one buffer carries: a picture or none (an empty chunk), and the pointer: where it is
    // (nothing: outside the picture) and whether its image comes along.
    struct Buffer {
        // The picture and the pointer are independent: with `picture` false and `pointer` set,
        // only the pointer's metadata changes. `image` counts only when `pointer` is set.
        bool picture = true;
        std::optional<std::pair<int, int>> pointer;
        bool image = false;
    };

    PipeWireSource()
    {
        pw_init(nullptr, nullptr);
        m_loop = pw_loop_new(nullptr);
        pw_loop_enter(m_loop);
        m_context = pw_context_new(m_loop, nullptr, 0);
        m_core = m_context ? pw_context_connect(m_context, nullptr, 0) : nullptr;
        // Without a daemon the constructor stops here: m_stream stays null, node() gives 0, and
        // the destructor releases just what was made.
        if (!m_core)
            return;
        m_stream = pw_stream_new(m_core, "test source",
                                 pw_properties_new(PW_KEY_MEDIA_CLASS, "Video/Source", PW_KEY_MEDIA_ROLE, "Screen", nullptr));
        // Static because the listener keeps a pointer to this table rather than a copy. The
        // lambdas capture nothing, so they convert to C callbacks and get the object back through
        // `data`.
        static const pw_stream_events events = [] {
            pw_stream_events e{};
            e.version = PW_VERSION_STREAM_EVENTS;
            e.param_changed = [](void* data, std::uint32_t id, const spa_pod* param) {
                static_cast<PipeWireSource*>(data)->paramChanged(id, param);
            };
            e.state_changed = [](void* data, pw_stream_state, pw_stream_state state, const char*) {
                static_cast<PipeWireSource*>(data)->m_streaming = state == PW_STREAM_STATE_STREAMING;
            };
            e.process = [](void* data) { static_cast<PipeWireSource*>(data)->process(); };
            return e;
        }();
        pw_stream_add_listener(m_stream, &m_listener, &events, this);

        std::uint8_t buffer[1024];
        spa_pod_builder builder = SPA_POD_BUILDER_INIT(buffer, sizeof buffer);
        const spa_rectangle size{width, height};
        // A frame rate of 0/1 declares a variable rate, which suits buffers sent on demand; the
        // maximum is negotiable from 1 to 30 per second.
        const spa_fraction variable{0, 1}, fastest{30, 1}, slowest{1, 1};
        const spa_pod* format = static_cast<const spa_pod*>(spa_pod_builder_add_object(
            &builder, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat, SPA_FORMAT_mediaType, SPA_POD_Id(SPA_MEDIA_TYPE_video),
            SPA_FORMAT_mediaSubtype, SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw), SPA_FORMAT_VIDEO_format, SPA_POD_Id(SPA_VIDEO_FORMAT_BGRx),
            SPA_FORMAT_VIDEO_size, SPA_POD_Rectangle(&size), SPA_FORMAT_VIDEO_framerate, SPA_POD_Fraction(&variable),
            SPA_FORMAT_VIDEO_maxFramerate, SPA_POD_CHOICE_RANGE_Fraction(&fastest, &slowest, &fastest)));
        // DRIVER lets this stream start graph cycles itself, which pw_stream_trigger_process()
        // relies on. MAP_BUFFERS maps the memory, so process() can write through `data`.
        if (pw_stream_connect(m_stream, PW_DIRECTION_OUTPUT, PW_ID_ANY,
                              pw_stream_flags(PW_STREAM_FLAG_DRIVER | PW_STREAM_FLAG_MAP_BUFFERS), &format, 1) < 0)
            return;
        // The loop's descriptor becomes readable when PipeWire has work, so waiting in Qt's event
        // loop also moves the connection and negotiation along.
        m_notifier = std::make_unique<QSocketNotifier>(pw_loop_get_fd(m_loop), QSocketNotifier::Read);
        QObject::connect(m_notifier.get(), &QSocketNotifier::activated, [this] { iterate(); });
        iterate();
    }

    ~PipeWireSource()
    {
        // The notifier goes first because it watches the loop's descriptor and its handler
        // iterates the loop. The rest is released in reverse order of creation, each object before
        // the one it depends on.
        m_notifier.reset();
        if (m_stream) {
            spa_hook_remove(&m_listener);
            pw_stream_destroy(m_stream);
        }
        if (m_core)
            pw_core_disconnect(m_core);
        if (m_context)
            pw_context_destroy(m_context);
        if (m_loop) {
            pw_loop_leave(m_loop);
            pw_loop_destroy(m_loop);
        }
    }
    PipeWireSource(const PipeWireSource&) = delete;
    PipeWireSource& operator=(const PipeWireSource&) = delete;

    // The node a consumer connects to, once PipeWire gave it one (0 before).
    std::uint32_t node() const { return m_stream ? pw_stream_get_node_id(m_stream) : 0; }
    // Whether a consumer is linked and buffers flow (within `timeout` ms).
    bool waitForStreaming(int timeout = 10000)
    {
        return QTest::qWaitFor([&] { return m_streaming; }, timeout);
    }
    // Sends one buffer; false when the consumer has taken none back in time.
    bool send(const Buffer& buffer, int timeout = 5000)
    {
        // On a timeout the request stays queued, so a later send() delivers it before its own.
        m_pending.push_back(buffer);
        return QTest::qWaitFor([&] {
            // Triggered again on each poll, since a cycle that finds no free buffer leaves the
            // request in the queue.
            if (!m_pending.empty())
                pw_stream_trigger_process(m_stream);
            iterate();
            return m_pending.empty();
        }, timeout);
    }

private:
    void iterate()
    {
        // A timeout of 0 never blocks; the loop repeats until nothing more is dispatched or an
        // error comes back.
        while (pw_loop_iterate(m_loop, 0) > 0) {
        }
    }

    void paramChanged(std::uint32_t id, const spa_pod* param)
    {
        // A null param means the format was cleared, which leaves nothing to lay out buffers for.
        if (id != SPA_PARAM_Format || !param)
            return;
        std::uint8_t buffer[1024];
        spa_pod_builder builder = SPA_POD_BUILDER_INIT(buffer, sizeof buffer);
        // Room for both headers and the pointer's pixels, 16 * 16 * 4 = 1024 bytes; process()
        // fills exactly this layout.
        const int cursorMeta = int(sizeof(spa_meta_cursor) + sizeof(spa_meta_bitmap)) + cursorSide * cursorSide * 4;
        const spa_pod* params[2];
        // Four buffers by default, 2 to 8 accepted, each a single block of 320 * 240 * 4 = 307200
        // bytes with rows of 1280. The data types are a bit mask, hence the shifts.
        params[0] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
            &builder, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers, SPA_PARAM_BUFFERS_buffers, SPA_POD_CHOICE_RANGE_Int(4, 2, 8),
            SPA_PARAM_BUFFERS_blocks, SPA_POD_Int(1), SPA_PARAM_BUFFERS_size, SPA_POD_Int(width * height * 4),
            SPA_PARAM_BUFFERS_stride, SPA_POD_Int(width * 4), SPA_PARAM_BUFFERS_dataType,
            SPA_POD_CHOICE_FLAGS_Int((1 << SPA_DATA_MemFd) | (1 << SPA_DATA_MemPtr))));
        params[1] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
            &builder, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type, SPA_POD_Id(SPA_META_Cursor),
            SPA_PARAM_META_size, SPA_POD_Int(cursorMeta)));
        pw_stream_update_params(m_stream, params, 2);
    }

    void process()
    {
        // A cycle with no request takes no buffer, so the consumer gets nothing the test did not
        // ask for.
        if (m_pending.empty())
            return;
        pw_buffer* buffer = pw_stream_dequeue_buffer(m_stream);
        // All buffers are still with the consumer: return before popping, so the request survives
        // for the next trigger.
        if (!buffer)
            return;
        const Buffer wanted = m_pending.front();
        m_pending.pop_front();
        spa_data& plane = buffer->buffer->datas[0];
        if (wanted.picture && plane.data) {
            std::memset(plane.data, grey, std::size_t(width) * height * 4);
            plane.chunk->offset = 0;
            plane.chunk->size = width * height * 4;
            plane.chunk->stride = width * 4;
        } else {
            plane.chunk->size = 0;
        }
        plane.chunk->flags = SPA_CHUNK_FLAG_NONE;
        // Null when the buffer carries no cursor metadata; the picture is then sent without a
        // pointer.
        if (auto* cursor = static_cast<spa_meta_cursor*>(
                spa_buffer_find_meta_data(buffer->buffer, SPA_META_Cursor, sizeof(spa_meta_cursor)))) {
            // As compositors do: the hot spot only with the image, id 0 for a pointer outside.
            *cursor = {};
            if (wanted.pointer) {
                cursor->id = 1;
                cursor->position = {wanted.pointer->first, wanted.pointer->second};
                if (wanted.image) {
                    cursor->hotspot = {hotSpot, hotSpot};
                    // Offsets chain: the bitmap header is counted from the start of the cursor
                    // structure, the pixels from the start of the bitmap header. Without an image
                    // this offset stays 0 from the reset above, which tells the consumer that no
                    // new image came.
                    cursor->bitmap_offset = sizeof(spa_meta_cursor);
                    auto* bitmap = SPA_PTROFF(cursor, cursor->bitmap_offset, spa_meta_bitmap);
                    bitmap->format = SPA_VIDEO_FORMAT_RGBA;
                    bitmap->size = {cursorSide, cursorSide};
                    bitmap->stride = cursorSide * 4;
                    bitmap->offset = sizeof(spa_meta_bitmap);
                    auto* pixels = SPA_PTROFF(bitmap, bitmap->offset, std::uint8_t);
                    for (int i = 0; i < cursorSide * cursorSide; ++i) {
                        pixels[i * 4] = 0xff;
                        pixels[i * 4 + 1] = 0;
                        pixels[i * 4 + 2] = 0;
                        pixels[i * 4 + 3] = 0xff;
                    }
                }
            }
        }
        pw_stream_queue_buffer(m_stream, buffer);
    }

    pw_loop* m_loop = nullptr;
    pw_context* m_context = nullptr;
    pw_core* m_core = nullptr;
    pw_stream* m_stream = nullptr;
    // Linked into the stream's listener list, so it must stay at a fixed address until removed;
    // copying the object is disabled above.
    spa_hook m_listener{};
    std::unique_ptr<QSocketNotifier> m_notifier;
    std::deque<Buffer> m_pending;
    bool m_streaming = false;
};
