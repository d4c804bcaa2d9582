#pragma once
// What the screen capturer needs from the display server and the video encoder. The capturer's
// rules (which source, what size, when to encode, which packets) live in MacKivoAgent/screen/; the
// implementations here only list, capture and encode. On Linux: X11 through xcb (platform/linux/),
// or on a Wayland desktop the compositor's remote-desktop session and its PipeWire stream
// (platform/wayland/), chosen once at start; H.264 through libavcodec with libx264.

#include <QByteArray>
#include <QCoroTask>
#include <QString>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class QObject;
class QThread;

namespace MacKivo {

namespace Wayland {
class RemoteDesktopSession;
}

// A rectangle in points of the global display space, origin at the top-left corner of the main
// display (on X11: root-window pixels).
struct ScreenRect {
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;
    bool operator==(const ScreenRect&) const = default;
};

// Everything that can be shared right now, in the display server's order.
struct ShareableContent {
    struct Display {
        std::uint32_t id = 0;
        ScreenRect frame;
    };
    struct Window {
        std::uint32_t id = 0;
        std::optional<std::string> title;
        // The owning application, when it is known: its name and bundle identifier.
        std::optional<std::string> appName;
        std::optional<std::string> bundleID;
        ScreenRect frame;
        bool onScreen = false;
        // 0 for ordinary application windows; anything else (docks, menus, panels...) is not.
        int layer = 0;
    };
    std::vector<Display> displays;
    std::optional<std::uint32_t> mainDisplayID;
    std::vector<Window> windows;
    // Points to pixels; 1 on X11.
    double scale = 1;
};

// A failure of the display server or the encoder, with the text for the user. `needsPermission`:
// the desktop has not (yet) let the agent share the screen; the text says what to do.
struct ScreenPlatformError {
    std::string description;
    bool needsPermission = false;
};

// One picture in planar 4:2:0 (I420): the luma plane then the two chroma planes, each row of a
// plane packed (strides = width, width / 2). Width and height are even.
struct VideoImage {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> planes;

    VideoImage(int w, int h) : width(w), height(h), planes(std::size_t(w) * h * 3 / 2) {}
    std::uint8_t* y() { return planes.data(); }
    std::uint8_t* u() { return planes.data() + std::size_t(width) * height; }
    std::uint8_t* v() { return u() + std::size_t(width / 2) * (height / 2); }
    const std::uint8_t* y() const { return planes.data(); }
    const std::uint8_t* u() const { return planes.data() + std::size_t(width) * height; }
    const std::uint8_t* v() const { return u() + std::size_t(width / 2) * (height / 2); }
};

// Microseconds of the monotonic clock: the host clock of every presentation time.
std::uint64_t hostClockMicroseconds();

// Time spent per stage, summed over a stream's life (for the benchmark and the developer log).
struct CaptureCounters {
    std::uint64_t ticks = 0;         // paced wake-ups
    std::uint64_t frames = 0;        // complete frames delivered
    std::uint64_t idleNanoseconds = 0; // wake-ups that found nothing changed
    std::uint64_t grabNanoseconds = 0;
    std::uint64_t convertNanoseconds = 0;
    std::uint64_t grabbedPixels = 0;
};

// A running capture of one source on the capture thread, paced at the configured interval. Every
// wake-up delivers either a complete frame (something changed, or it is the first one) or an idle
// status (nothing changed: nothing was grabbed or converted). Created, used and destroyed on the
// capture thread.
class CaptureStream {
public:
    enum class FrameStatus { complete, idle };

    struct Target {
        // A display's rectangle, or a window followed wherever it moves and however it resizes.
        std::optional<std::uint32_t> windowID;
        ScreenRect frame;
        // On Wayland (set by prepareCapture): the compositor's session sharing the source, kept
        // open while the target is held, and its PipeWire stream: the remote (a descriptor, -1 for
        // the user's PipeWire daemon) and the node.
        std::shared_ptr<Wayland::RemoteDesktopSession> session;
        std::shared_ptr<const int> pipeWireRemote;
        std::uint32_t pipeWireNode = 0;
    };
    struct Configuration {
        int width = 0; // the output size in pixels, even
        int height = 0;
        std::chrono::microseconds minimumFrameInterval{33333};
        bool showsCursor = true;
    };
    struct Callbacks {
        // A wake-up's outcome; for a complete frame the picture (at the output size) and its
        // presentation time in host-clock microseconds. The picture stays valid while referenced.
        std::function<void(FrameStatus, std::shared_ptr<const VideoImage>, std::uint64_t)> frame;
        // The stream ended by itself (window closed, display server gone); called once.
        std::function<void(QString)> didStop;
    };

    virtual ~CaptureStream() = default;
    virtual CaptureCounters counters() const = 0;

    // Starts capturing on the calling thread, which must be the capture thread.
    static std::expected<std::unique_ptr<CaptureStream>, ScreenPlatformError>
    start(const Target& target, const Configuration& configuration, Callbacks callbacks);
};

// The display server's shareable content: displays, and windows with desktop windows left out.
// Blocks for a few round trips; fails without a graphical session.
std::expected<ShareableContent, ScreenPlatformError> shareableContent();

// Whether a display server answers: the agent then runs on the desktop (tray, screen, clipboard).
bool hasGraphicalSession();
// Whether a display server answers now, asked again at each call (hasGraphicalSession keeps the
// answer of the agent's start). Any thread.
bool displayAnswers();

// The Qt platform for the agent's own windows and clipboard. On a Wayland desktop: "xcb" where its
// X11 server (Xwayland) answers, since a Wayland program sees the clipboard only while it has the
// keyboard focus, and the compositor shares the X11 clipboard with Wayland programs both ways;
// "wayland" without one. Elsewhere empty (Qt's own choice).
QByteArray desktopPlatform();

// What a capture of `target` needs from the display server before it starts: nothing on X11; on
// Wayland the compositor's session sharing it, which may wait for the user's consent. Main thread,
// never blocking it.
QCoro::Task<std::expected<CaptureStream::Target, ScreenPlatformError>> prepareCapture(CaptureStream::Target target);

// Which facilities serve the screen, chosen once at start: "X11", "GNOME remote desktop",
// "desktop portal", or "none" without a graphical session.
QString screenBackendName();

// What the desktop has to allow before the screen is shared and input taken. X11 and GNOME's own
// services ask no one; the desktop portal asks once, and the restore token it hands out (kept in
// the settings as `screenRestoreToken`) is its consent: without one the consent is pending or was
// refused. `asking`: the desktop's dialog is open for askScreenPermission().
enum class ScreenPermission { nothingToGrant, granted, notGranted, asking };
// Reads the settings only: main thread, never blocking it.
ScreenPermission screenPermission();
// Asks the desktop again, where it asks at all: a session through the portal (the desktop shows
// its dialog), closed as soon as it has started; its restore token stays kept. Done when the
// desktop has answered or the portal's wait for the dialog ran out (a later answer is still kept).
// Main thread, never blocking it.
QCoro::Task<ScreenPermission> askScreenPermission();

// Where a window lies now, in global display coordinates; nothing when it is gone or there is no
// graphical session. A couple of round trips on a connection kept for the calling thread.
std::optional<ScreenRect> windowFrame(std::uint32_t windowID);

// An H.264 encoder producing the length-prefixed (AVCC) form with 4-byte lengths. Used on one
// thread at a time.
class VideoEncoder {
public:
    struct Settings {
        int width = 0;
        int height = 0;
        std::int64_t averageBitRate = 0;
        // The requested rate, unchanged (may be 0 or above 60), and the rate the encoder's clock
        // runs at (1...60).
        std::int64_t expectedFrameRate = 0;
        int clockRate = 30;
        std::chrono::seconds maximumKeyframeInterval{10};
    };
    // The stream's format: picture size and parameter sets (SPS, then PPS) without start codes.
    struct Format {
        int width = 0;
        int height = 0;
        std::vector<QByteArray> parameterSets;
        bool operator==(const Format&) const = default;
    };
    struct Sample {
        std::shared_ptr<const Format> format;
        bool isKeyframe = false;
        std::uint64_t presentationTime = 0; // microseconds, as given to encode
        QByteArray data;                    // 4-byte length-prefixed NAL units
    };

    virtual ~VideoEncoder() = default;
    // Encodes one picture; a forced keyframe is an IDR picture. Nothing when the encoder rejected
    // the picture or gave no output for it.
    virtual std::optional<Sample> encode(const VideoImage& image, std::uint64_t presentationTime,
                                         bool forceKeyframe) = 0;
    virtual std::uint64_t encodeNanoseconds() const = 0;

    // A new encoder, or the encoder library's status code when it could not be made.
    static std::expected<std::unique_ptr<VideoEncoder>, std::int32_t> create(const Settings& settings);
};

// The "mackivo.capture" thread shared by every screen stream, started on first use.
QThread* captureThread();

} // namespace MacKivo
