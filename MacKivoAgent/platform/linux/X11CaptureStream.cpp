// Capture of a display or a window on X11, paced on the "mackivo.capture" thread:
//  - XDamage (raw rectangles on the root window) says what changed since the last wake-up; an
//    unchanged source with an unmoved cursor is an idle frame: nothing is grabbed or converted.
//  - The X connection is watched on the capture thread: damage wakes the pacer at once (a change
//    after a still period is taken as it happens, not at the next tick), within the rate it allows.
//  - Only the changed rectangle is fetched (MIT-SHM GetImage, plain GetImage without MIT-SHM) into a
//    copy of the source kept between frames, and only that rectangle is converted (and scaled) into
//    the I420 picture, which is also kept: a small change costs little however large the screen.
//  - The cursor (XFixes) is blended into the picture (CursorOverlay); the area it covered before is
//    converted again from the cursor-free copy.
#include "MacKivoAgent/platform/ScreenCapture.h"
#include "MacKivoAgent/platform/linux/CapturePacing.h"
#include "MacKivoAgent/platform/linux/CursorOverlay.h"
#include "MacKivoAgent/platform/linux/PictureConverter.h"
#include "MacKivoAgent/platform/linux/X11Connection.h"
#include "MacKivoAgent/screen/Logging.h"

#include <QSocketNotifier>

#include <xcb/damage.h>
#include <xcb/shm.h>
#include <xcb/xfixes.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <ctime>

#include <sys/ipc.h>
#include <sys/shm.h>

namespace MacKivo {

namespace {

using X11::own;
using Clock = CaptureClock;

using Box = PixelBox;

class X11CaptureStream final : public CaptureStream {
public:
    X11CaptureStream(std::unique_ptr<X11::Connection> connection, const Target& target, const Configuration& configuration,
                     Callbacks callbacks)
        : m_x(std::move(connection)), m_target(target), m_configuration(configuration), m_callbacks(std::move(callbacks)),
          m_picture(configuration.width, configuration.height),
          m_pacer(configuration.minimumFrameInterval, [this] {
              ++m_counters.ticks;
              const std::uint64_t frames = m_counters.frames;
              capture();
              // What came while this wake-up read its replies: the notifier may never hear of it.
              if (!m_ended && readEvents() && !m_damaged.empty())
                  m_pacer.poke();
              if (m_ended)
                  return CapturePacer::Wake::ended;
              return m_counters.frames != frames ? CapturePacer::Wake::picture : CapturePacer::Wake::idle;
          })
    {
    }

    ~X11CaptureStream() override
    {
        m_pacer.stop();
        m_notifier.reset();
        if (m_shmSegment != XCB_NONE)
            xcb_shm_detach(m_x->get(), m_shmSegment);
        if (m_damage != XCB_NONE)
            xcb_damage_destroy(m_x->get(), m_damage);
        xcb_flush(m_x->get());
        releaseSharedMemory();
    }

    std::optional<ScreenPlatformError> begin()
    {
        xcb_connection_t* c = m_x->get();
        if (m_x->screen()->root_depth != 24 && m_x->screen()->root_depth != 32)
            return ScreenPlatformError{"The X server's colour depth isn't supported for screen sharing."};
        const auto* damage = xcb_get_extension_data(c, &xcb_damage_id);
        if (!damage || !damage->present)
            return ScreenPlatformError{"The X server lacks the DAMAGE extension that screen sharing needs."};
        m_damageEvent = damage->first_event + XCB_DAMAGE_NOTIFY;
        own(xcb_damage_query_version_reply(c, xcb_damage_query_version(c, 1, 1), nullptr));
        const auto* xfixes = xcb_get_extension_data(c, &xcb_xfixes_id);
        m_hasXFixes = xfixes && xfixes->present;
        if (m_hasXFixes)
            own(xcb_xfixes_query_version_reply(c, xcb_xfixes_query_version(c, 4, 0), nullptr));
        const auto* shm = xcb_get_extension_data(c, &xcb_shm_id);
        m_hasShm = shm && shm->present;

        m_damage = xcb_generate_id(c);
        xcb_damage_create(c, m_damage, m_x->root(), XCB_DAMAGE_REPORT_LEVEL_RAW_RECTANGLES);
        if (m_target.windowID) {
            // Its destruction ends the stream.
            const std::uint32_t mask = XCB_EVENT_MASK_STRUCTURE_NOTIFY;
            xcb_change_window_attributes(c, *m_target.windowID, XCB_CW_EVENT_MASK, &mask);
        }
        xcb_flush(c);
        m_notifier = std::make_unique<QSocketNotifier>(xcb_get_file_descriptor(c), QSocketNotifier::Read);
        QObject::connect(m_notifier.get(), &QSocketNotifier::activated, [this] {
            if (readEvents() && !m_damaged.empty())
                m_pacer.poke();
        });
        m_pacer.start();
        return std::nullopt;
    }

    CaptureCounters counters() const override { return m_counters; }

private:
    void end(const QString& reason)
    {
        qCDebug(lcScreen) << "capture ends:" << reason;
        m_ended = true;
        m_pacer.stop();
        if (m_notifier)
            m_notifier->setEnabled(false);
        if (m_callbacks.didStop)
            m_callbacks.didStop(reason);
    }

    void idle()
    {
        if (m_callbacks.frame)
            m_callbacks.frame(FrameStatus::idle, nullptr, 0);
    }

    void capture()
    {
        xcb_connection_t* c = m_x->get();
        const auto started = Clock::now();

        // The questions of this wake-up go out together.
        xcb_xfixes_get_cursor_image_cookie_t cursorCookie{};
        if (m_configuration.showsCursor && m_hasXFixes)
            cursorCookie = xcb_xfixes_get_cursor_image(c);
        xcb_get_geometry_cookie_t geometryCookie{};
        xcb_translate_coordinates_cookie_t positionCookie{};
        if (m_target.windowID) {
            geometryCookie = xcb_get_geometry(c, *m_target.windowID);
            positionCookie = xcb_translate_coordinates(c, *m_target.windowID, m_x->root(), 0, 0);
        }

        // Where the source is now, in root coordinates.
        Box source{int(std::lround(m_target.frame.x)), int(std::lround(m_target.frame.y)),
                   int(std::lround(m_target.frame.width)), int(std::lround(m_target.frame.height))};
        if (m_target.windowID) {
            auto geometry = own(xcb_get_geometry_reply(c, geometryCookie, nullptr));
            auto position = own(xcb_translate_coordinates_reply(c, positionCookie, nullptr));
            if (!geometry || !position) {
                if (cursorCookie.sequence)
                    std::free(xcb_xfixes_get_cursor_image_reply(c, cursorCookie, nullptr));
                return end(m_x->failed() ? QStringLiteral("The connection to the X server was lost.")
                                         : QStringLiteral("The shared window was closed."));
            }
            source = {position->dst_x, position->dst_y, geometry->width, geometry->height};
        }
        // The cursor in source coordinates.
        std::optional<CursorOverlay::Cursor> cursor;
        if (cursorCookie.sequence) {
            if (auto reply = own(xcb_xfixes_get_cursor_image_reply(c, cursorCookie, nullptr))) {
                cursor.emplace();
                cursor->x = reply->x - reply->xhot - source.x;
                cursor->y = reply->y - reply->yhot - source.y;
                // The picture is read again only when the cursor changed.
                const auto& shown = m_overlay.cursor();
                if (shown && shown->image && m_cursorSerial == reply->cursor_serial && shown->image->width == reply->width
                    && shown->image->height == reply->height) {
                    cursor->image = shown->image;
                } else {
                    const std::uint32_t* image = xcb_xfixes_get_cursor_image_cursor_image(reply.get());
                    cursor->image = std::make_shared<const CursorImage>(CursorImage{
                        reply->width, reply->height,
                        std::vector<std::uint32_t>(image, image + xcb_xfixes_get_cursor_image_cursor_image_length(reply.get()))});
                    m_cursorSerial = reply->cursor_serial;
                }
            }
        }

        // What changed on screen since the last wake-up.
        if (!readEvents())
            return;
        const Box damaged = std::exchange(m_damaged, Box{});

        // In source coordinates from here on.
        const bool resized = source.w != m_sourceSize.w || source.h != m_sourceSize.h;
        if (resized && !prepareSource(source.w, source.h))
            return end(QStringLiteral("The X server's shared memory could not be used for screen sharing."));
        const Box screen{0, 0, m_x->screen()->width_in_pixels, m_x->screen()->height_in_pixels};
        const Box visible = (source & screen).moved(-source.x, -source.y);
        Box dirty = damaged.moved(-source.x, -source.y);
        if (m_first || resized || source.x != m_sourcePosition.x || source.y != m_sourcePosition.y) {
            dirty = {0, 0, source.w, source.h};
            // What is off screen now is black, not what was there before the move.
            if (!resized && !(visible == Box{0, 0, source.w, source.h}))
                std::memset(sourcePixels(), 0, sourceBytes());
        }
        m_sourcePosition = {source.x, source.y, 0, 0};
        dirty = (dirty | m_overlay.update(std::move(cursor))) & Box{0, 0, source.w, source.h};
        if (dirty.empty() && !m_first) {
            m_counters.idleNanoseconds += nanosecondsSince(started);
            return idle();
        }
        m_first = false;
        // The cursor is blended over the source, never over its own earlier blend.
        dirty = (dirty | m_overlay.area()) & Box{0, 0, source.w, source.h};

        // Fetch what changed and is on screen.
        const std::uint64_t timestamp = hostClockMicroseconds();
        if (const Box grab = (m_picture.scaling() ? m_picture.grownForScaling(dirty) : dirty.even()) & visible; !grab.empty()) {
            if (!fetch(grab.moved(source.x, source.y), grab))
                return end(QStringLiteral("The connection to the X server was lost."));
            m_counters.grabbedPixels += std::uint64_t(grab.w) * grab.h;
        }
        m_counters.grabNanoseconds += nanosecondsSince(started);

        const auto converting = Clock::now();
        m_picture.convert(sourcePixels(), m_sourceSize.w * 4, dirty);
        m_overlay.draw(*m_picture.image(), m_sourceSize.w, m_sourceSize.h);
        m_counters.convertNanoseconds += nanosecondsSince(converting);
        ++m_counters.frames;
        if (m_callbacks.frame)
            m_callbacks.frame(FrameStatus::complete, m_picture.image(), timestamp);
    }

    // Takes every event the connection holds: damage is added to what changed since the last
    // picture; the shared window's destruction or a lost connection end the stream (false).
    bool readEvents()
    {
        if (m_ended)
            return false;
        xcb_connection_t* c = m_x->get();
        while (xcb_generic_event_t* event = xcb_poll_for_event(c)) {
            const int type = event->response_type & 0x7f;
            if (type == m_damageEvent) {
                const auto* notify = reinterpret_cast<const xcb_damage_notify_event_t*>(event);
                m_damaged = m_damaged | Box{notify->area.x, notify->area.y, notify->area.width, notify->area.height}
                                            .moved(notify->geometry.x, notify->geometry.y);
            } else if (type == XCB_DESTROY_NOTIFY && m_target.windowID
                       && reinterpret_cast<const xcb_destroy_notify_event_t*>(event)->window == *m_target.windowID) {
                std::free(event);
                end(QStringLiteral("The shared window was closed."));
                return false;
            }
            std::free(event);
        }
        if (m_x->failed()) {
            end(QStringLiteral("The connection to the X server was lost."));
            return false;
        }
        return true;
    }

    // The copy of the source: with MIT-SHM the first half of the shared memory (full-width bands are
    // fetched straight into it; other rectangles into the second half, then copied), else memory of
    // its own.
    std::uint8_t* sourcePixels() { return m_hasShm ? m_shm : m_source.data(); }
    std::size_t sourceBytes() const { return std::size_t(std::max(m_sourceSize.w, 1)) * std::max(m_sourceSize.h, 1) * 4; }

    // A source of w x h: the copy (black where the source is off screen), and the shared memory.
    bool prepareSource(int w, int h)
    {
        m_sourceSize = {0, 0, w, h};
        m_picture.setSource(w, h);
        if (m_hasShm && 2 * sourceBytes() > m_shmSize)
            attachSharedMemory(2 * sourceBytes());
        if (m_hasShm) {
            std::memset(m_shm, 0, sourceBytes());
            m_source = {};
        } else {
            m_source.assign(sourceBytes(), 0);
        }
        return true;
    }

    void attachSharedMemory(std::size_t bytes)
    {
        xcb_connection_t* c = m_x->get();
        if (m_shmSegment != XCB_NONE)
            xcb_shm_detach(c, m_shmSegment);
        releaseSharedMemory();
        m_shmId = ::shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
        if (m_shmId < 0) {
            m_hasShm = false;
            return;
        }
        void* address = ::shmat(m_shmId, nullptr, 0);
        if (address == reinterpret_cast<void*>(-1)) {
            ::shmctl(m_shmId, IPC_RMID, nullptr);
            m_shmId = -1;
            m_hasShm = false;
            return;
        }
        m_shm = static_cast<std::uint8_t*>(address);
        m_shmSize = bytes;
        m_shmSegment = xcb_generate_id(c);
        auto error = own(xcb_request_check(c, xcb_shm_attach_checked(c, m_shmSegment, std::uint32_t(m_shmId), 0)));
        // Removed now: it goes once both sides have detached.
        ::shmctl(m_shmId, IPC_RMID, nullptr);
        if (error) {
            m_shmSegment = XCB_NONE;
            releaseSharedMemory();
            m_hasShm = false;
        }
    }

    void releaseSharedMemory()
    {
        if (m_shm)
            ::shmdt(m_shm);
        m_shm = nullptr;
        m_shmSize = 0;
        m_shmId = -1;
        m_shmSegment = XCB_NONE;
    }

    // Copies the screen's `onScreen` rectangle into the source copy at `at`.
    bool fetch(const Box& onScreen, const Box& at)
    {
        xcb_connection_t* c = m_x->get();
        const std::size_t sourceStride = std::size_t(m_sourceSize.w) * 4;
        const std::uint8_t* pixels = nullptr;
        ReplyHolder holder{nullptr, &std::free};
        xcb_generic_error_t* error = nullptr;
        if (m_hasShm) {
            const bool direct = at.x == 0 && onScreen.w == m_sourceSize.w;
            const std::size_t offset = direct ? std::size_t(at.y) * sourceStride : sourceBytes();
            auto reply = own(xcb_shm_get_image_reply(
                c,
                xcb_shm_get_image(c, m_x->root(), std::int16_t(onScreen.x), std::int16_t(onScreen.y),
                                  std::uint16_t(onScreen.w), std::uint16_t(onScreen.h), ~0u, XCB_IMAGE_FORMAT_Z_PIXMAP,
                                  m_shmSegment, std::uint32_t(offset)),
                &error));
            if (!reply) {
                qCDebug(lcScreen) << "shm GetImage failed:" << (error ? int(error->error_code) : -1) << onScreen.x
                                  << onScreen.y << onScreen.w << onScreen.h;
                std::free(error);
                if (m_x->failed())
                    return false;
                // Plain GetImage from now on, the copy in memory of its own.
                m_source.assign(m_shm, m_shm + sourceBytes());
                m_hasShm = false;
                return fetch(onScreen, at);
            }
            if (direct)
                return true;
            pixels = m_shm + offset;
        } else {
            auto reply = own(xcb_get_image_reply(
                c,
                xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, m_x->root(), std::int16_t(onScreen.x), std::int16_t(onScreen.y),
                              std::uint16_t(onScreen.w), std::uint16_t(onScreen.h), ~0u),
                nullptr));
            if (!reply)
                return false;
            pixels = xcb_get_image_data(reply.get());
            holder.reset(reply.release());
        }
        const std::size_t rowBytes = std::size_t(onScreen.w) * 4;
        for (int row = 0; row < onScreen.h; ++row)
            std::memcpy(sourcePixels() + std::size_t(at.y + row) * sourceStride + std::size_t(at.x) * 4,
                        pixels + std::size_t(row) * rowBytes, rowBytes);
        return true;
    }
    using ReplyHolder = std::unique_ptr<void, decltype(&std::free)>;

    std::unique_ptr<X11::Connection> m_x;
    Target m_target;
    Configuration m_configuration;
    Callbacks m_callbacks;
    bool m_ended = false;
    bool m_first = true;
    bool m_hasXFixes = false;
    bool m_hasShm = false;
    int m_damageEvent = -1;
    xcb_damage_damage_t m_damage = XCB_NONE;
    xcb_shm_seg_t m_shmSegment = XCB_NONE;
    int m_shmId = -1;
    std::uint8_t* m_shm = nullptr;
    std::size_t m_shmSize = 0;
    Box m_sourceSize{0, 0, -1, -1};
    Box m_sourcePosition;
    std::vector<std::uint8_t> m_source; // BGRX, the source's size (without MIT-SHM)
    PictureConverter m_picture;
    Box m_damaged; // root coordinates, since the last picture
    CapturePacer m_pacer;
    std::unique_ptr<QSocketNotifier> m_notifier;
    CursorOverlay m_overlay;
    std::uint32_t m_cursorSerial = 0;
    CaptureCounters m_counters;
};

} // namespace

std::expected<std::unique_ptr<CaptureStream>, ScreenPlatformError>
X11::startCapture(const CaptureStream::Target& target, const CaptureStream::Configuration& configuration,
                  CaptureStream::Callbacks callbacks)
{
    auto connection = X11::Connection::open();
    if (!connection)
        return std::unexpected(connection.error());
    auto stream = std::make_unique<X11CaptureStream>(std::move(*connection), target, configuration, std::move(callbacks));
    if (auto error = stream->begin())
        return std::unexpected(*error);
    return stream;
}

} // namespace MacKivo
