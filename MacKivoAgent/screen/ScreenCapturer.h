#pragma once

#include "MacKivoAgent/platform/ScreenCapture.h"

#include "KivoWire/screen/ScreenMessage.h"
#include "KivoWire/screen/VideoPacket.h"

#include <QCoroTask>
#include <QObject>
#include <QString>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace MacKivo {

// The capturer's timings and identity; the defaults are the product's.
struct ScreenCapturerOptions {
    // The still-screen refresh: the first re-encode this long after the last change, then
    // `refreshCount` - 1 more at `refreshInterval`.
    std::chrono::milliseconds refreshDelay{250};
    std::chrono::milliseconds refreshInterval{80};
    int refreshCount = 4;
    std::chrono::seconds maximumKeyframeInterval{10};
    // The agent's own windows are not offered (WM_CLASS instance = bundle identifier).
    std::optional<std::string> agentBundleID = std::string("nimbrel-agent");
};

// Turns one ScreenSource into a live H.264 stream of VideoPackets for one phone.
//
// Threads: start, stop and sources are tasks of the main thread; requestKeyframe may be called from
// any thread. Capture, encoding, the still-screen refresh and every call of `output` happen on the
// shared "mackivo.capture" thread, one packet at a time, a `format` before the `picture` it
// describes. `output` and `stopped` are read when a stream starts: set them before `start`.
//
// A stream encodes a picture whenever the source changed (and always first), a keyframe first and on
// request; after the last change of a still screen it encodes the last picture again
// `refreshCount` times (0.25, 0.33, 0.41 and 0.49 s after it), then nothing until something changes.
class ScreenCapturer : public QObject {
    Q_OBJECT
public:
    using Options = ScreenCapturerOptions;

    struct Failure {
        struct encoder { std::int32_t status; bool operator==(const encoder&) const = default; };
        struct sourceNotFound { bool operator==(const sourceNotFound&) const = default; };
        // The display server's own error, passed through (no graphical session, lost connection...).
        struct platform { QString text; bool operator==(const platform&) const = default; };
        // The desktop has not let the agent share the screen (yet): what the user can do.
        struct permission { QString text; bool operator==(const permission&) const = default; };
        std::variant<encoder, sourceNotFound, platform, permission> value;

        QString description() const;
        bool operator==(const Failure&) const = default;
    };

    struct StartResult {
        std::int64_t width = 0; // encoded size in pixels
        std::int64_t height = 0;
        ScreenRect frame; // the source's rectangle in global display coordinates
        std::optional<std::uint32_t> windowID;
        bool operator==(const StartResult&) const = default;
    };

    struct Sources {
        std::vector<KivoWire::DisplayInfo> displays;
        std::vector<KivoWire::WindowInfo> windows;
    };

    // Time spent per stage over the capturer's life, for measurements.
    struct Statistics {
        std::uint64_t capturedFrames = 0;
        std::uint64_t encodedPictures = 0;
        std::uint64_t idleTicks = 0; // wake-ups that found nothing changed, and their time
        std::uint64_t idleNanoseconds = 0;
        std::uint64_t grabNanoseconds = 0;
        std::uint64_t convertNanoseconds = 0;
        std::uint64_t encodeNanoseconds = 0;
    };

    explicit ScreenCapturer(Options options = {}, QObject* parent = nullptr);
    ~ScreenCapturer() override;

    // Receives every packet, on the capture thread.
    std::function<void(KivoWire::VideoPacket)> output = [](KivoWire::VideoPacket) {};
    // The capture stopped by itself (the window closed, the display went away), with the reason.
    std::function<void(QString)> stopped = [](QString) {};
    // Awaited on the main thread once the display server has agreed to the capture (a desktop that
    // asks the user has its answer) and before the new stream runs: where another stream makes way.
    std::function<QCoro::Task<>()> beforeStreaming;

    // Stops any running stream, then captures `source` within the phone's limits (clamped here).
    QCoro::Task<std::expected<StartResult, Failure>> start(KivoWire::ScreenSource source, std::int64_t maxWidth,
                                                           std::int64_t maxHeight, std::int64_t fps);
    // Ends the stream and resets the encoder state; pending refreshes become stale.
    QCoro::Task<std::expected<void, Failure>> stop();
    // The next picture handed to the encoder becomes a keyframe; on a still screen the last picture
    // is encoded again at once for it.
    void requestKeyframe();
    // The same for `output`, which runs on the capture thread: the function may be called there
    // while the stream delivers packets, even as the capturer itself is being dropped elsewhere.
    std::function<void()> keyframeRequester() const;
    Statistics statistics() const;

    // The displays and windows that can be shared.
    static QCoro::Task<std::expected<Sources, Failure>> sources(Options options = {});

    // The rules, for the capturer and its tests.
    struct Size {
        std::int64_t width = 0;
        std::int64_t height = 0;
        bool operator==(const Size&) const = default;
    };
    static constexpr double maximumDimension = 3840;
    // The encoded size: the source in pixels, shrunk (never enlarged) into the limits and 3840 x
    // 3840, whole even numbers of at least 2.
    static Size outputSize(std::int64_t maxWidth, std::int64_t maxHeight, double pointWidth, double pointHeight,
                           double scale);
    // w x h x max(fps, 1) x 0.1 bits per second, within 2,000,000...20,000,000.
    static std::int64_t averageBitRate(std::int64_t width, std::int64_t height, std::int64_t fps);
    // fps within 1...60.
    static int clampedRate(std::int64_t fps);
    static Sources listing(const ShareableContent& content, const std::optional<std::string>& agentBundleID);
    struct Found {
        CaptureStream::Target target;
        std::optional<std::uint32_t> windowID;
    };
    static std::optional<Found> find(const ShareableContent& content, const KivoWire::ScreenSource& source);

private:
    class Queue;
    Options m_options;
    Queue* m_queue; // lives on the capture thread
    bool m_streaming = false;
};

} // namespace MacKivo
