/*
 * Captures a display or window, encodes its pictures and hands them on as format and picture
 * packets. ScreenCapturer passes the stream's work to Queue, which lives on the capture thread and
 * owns the capture and the encoder. start() ends the previous stream, finds and prepares the
 * source, installs the encoder and then lets frames flow, in that order. A frame passes through
 * captured() and encode() to the output callback. A generation number, raised by new frames and by
 * reset(), cancels refreshes meant for an older picture.
 */
#include "MacKivoAgent/screen/ScreenCapturer.h"
#include "MacKivoAgent/screen/Logging.h"
#include "MacKivoAgent/platform/wayland/RemoteDesktop.h"

#include "KivoWire/coding/RunOn.h"

#include <QCoroFuture>
#include <QFuture>
#include <QPointer>
#include <QPromise>
#include <QThread>
#include <QTimer>
#include <QtConcurrent/QtConcurrentRun>

#include <algorithm>
#include <cmath>

namespace MacKivo {

using KivoWire::runOn;
using KivoWire::ScreenSource;
using KivoWire::VideoPacket;

namespace {

// Keeps a missing permission apart from other platform errors, so the caller can tell the two
// cases by type; the text is carried over either way.
ScreenCapturer::Failure platformFailure(const ScreenPlatformError& error)
{
    if (error.needsPermission)
        return {ScreenCapturer::Failure::permission{QString::fromStdString(error.description)}};
    return {ScreenCapturer::Failure::platform{QString::fromStdString(error.description)}};
}

} // namespace

QString ScreenCapturer::Failure::description() const
{
    return std::visit(
        [](const auto& failure) -> QString {
            using T = std::decay_t<decltype(failure)>;
            // The final branch serves both permission and platform failures, so a new alternative
            // without a `text` member needs a branch of its own here.
            if constexpr (std::is_same_v<T, encoder>)
                return QStringLiteral("The video encoder failed (%1).").arg(failure.status);
            else if constexpr (std::is_same_v<T, sourceNotFound>)
                return QStringLiteral("That display or window isn't on screen any more.");
            else
                return failure.text;
        },
        value);
}

// Everything of a stream that lives on the capture thread: the capture, the encoder and the state
// between pictures.
class ScreenCapturer::Queue : public QObject {
public:
    explicit Queue(Options options) : m_options(std::move(options)) {}

    // On the queue, when a stream starts: a new encoder, a keyframe first, no format announced yet.
    std::int32_t install(const VideoEncoder::Settings& settings, std::function<void(VideoPacket)> output,
                         std::function<void(QString)> stopped)
    {
        auto created = VideoEncoder::create(settings);
        // start() reads 0 as success, so a creation error that carries status 0 is turned into -1.
        // The checks come before any member is changed.
        if (!created)
            return created.error() == 0 ? -1 : created.error();
        m_output = std::move(output);
        m_stopped = std::move(stopped);
        m_encoder = std::move(*created);
        m_forceKeyframe = true;
        m_sentFormat.reset();
        return 0;
    }

    std::optional<ScreenPlatformError> startStream(const CaptureStream::Target& target,
                                                   const CaptureStream::Configuration& configuration)
    {
        // The old capture ends before the new one is started. The callbacks below hold a bare
        // `this`, which relies on the stream being owned by this object.
        m_stream.reset();
        auto stream = CaptureStream::start(
            target, configuration,
            {[this](CaptureStream::FrameStatus status, std::shared_ptr<const VideoImage> image,
                    std::uint64_t time) { captured(status, std::move(image), time); },
             [this](QString reason) {
                 qCDebug(lcScreen) << "capture stopped by itself:" << reason;
                 if (m_stopped)
                     m_stopped(reason);
             }});
        if (!stream)
            return stream.error();
        m_stream = std::move(*stream);
        return std::nullopt;
    }

    // On the queue, when a stream stops: the capture ends, the encoder state is reset and pending
    // refreshes become stale.
    bool reset()
    {
        // The counters are saved before the stream is destroyed, since they can't be read
        // afterwards; statistics() thus keeps counting across restarts. The encoder's time is
        // saved below for the same reason.
        if (m_stream) {
            m_finished = add(m_finished, m_stream->counters());
            m_stream.reset();
        }
        if (m_encoder)
            m_encodeNanoseconds += m_encoder->encodeNanoseconds();
        m_encoder.reset();
        m_sentFormat.reset();
        m_forceKeyframe = true;
        m_lastImage.reset();
        // Refresh timers and queued keyframe requests compare the generation they captured with
        // this one, so those still pending do nothing when they run.
        ++m_generation;
        return true;
    }

    // The next picture becomes a keyframe. A still screen has no next picture: the last one is
    // encoded again at once (after the packet being delivered, if any), so that a phone that lost
    // its picture gets a whole one without waiting for the screen to change.
    void requestKeyframe()
    {
        m_forceKeyframe = true;
        // Queued even when already on the capture thread, because the request may come from inside
        // m_output and encode() must not be entered again there. If a new frame takes the flag
        // first, or the generation has moved on, nothing is left to do. Several requests in a row
        // lead to one extra picture: the first clears the flag and the others find it cleared.
        QMetaObject::invokeMethod(this, [this, generation = m_generation] {
            if (m_forceKeyframe && m_generation == generation && m_encoder && m_lastImage)
                encode(*m_lastImage, hostClockMicroseconds());
        }, Qt::QueuedConnection);
    }

    Statistics statistics() const
    {
        // Sums the streams that ended and the running one. Idle ticks are those that brought no
        // frame: 100 ticks with 30 frames give 70.
        const CaptureCounters capture = m_stream ? add(m_finished, m_stream->counters()) : m_finished;
        Statistics s{m_capturedFrames,
                     m_encodedPictures,
                     capture.ticks - capture.frames,
                     capture.idleNanoseconds,
                     capture.grabNanoseconds,
                     capture.convertNanoseconds,
                     m_encodeNanoseconds};
        if (m_encoder)
            s.encodeNanoseconds += m_encoder->encodeNanoseconds();
        return s;
    }

private:
    // A captured frame: idle frames cost nothing; a complete one is encoded, kept for the
    // still-screen refresh and starts its countdown.
    void captured(CaptureStream::FrameStatus status, std::shared_ptr<const VideoImage> image, std::uint64_t time)
    {
        // Without an encoder a frame is dropped, which is why install() has to succeed before
        // startStream() is called.
        if (!m_encoder || status != CaptureStream::FrameStatus::complete || !image)
            return;
        ++m_capturedFrames;
        encode(*image, time);
        // Moved after encoding, as the move empties `image`. Keeping the picture lets refresh()
        // and requestKeyframe() encode it again while the screen is still.
        m_lastImage = std::move(image);
        // A new number for this picture makes the timers of the one before lapse, so refreshing
        // begins once no frame has come for refreshDelay.
        const std::uint64_t generation = ++m_generation;
        QTimer::singleShot(m_options.refreshDelay, this, [this, generation] {
            if (m_generation == generation)
                refresh(generation, m_options.refreshCount);
        });
    }

    // Encodes the still picture again and sets a timer for the next round. With a refreshCount of
    // 3 it is encoded after refreshDelay and then twice more, refreshInterval apart; the fourth
    // call finds 0 remaining and ends the chain.
    void refresh(std::uint64_t generation, int remaining)
    {
        if (remaining <= 0 || m_generation != generation || !m_encoder || !m_lastImage)
            return;
        // Stamped with the current time, since the picture's own capture time was already used
        // when it was first encoded.
        encode(*m_lastImage, hostClockMicroseconds());
        QTimer::singleShot(m_options.refreshInterval, this,
                           [this, generation, remaining] { refresh(generation, remaining - 1); });
    }

    void encode(const VideoImage& image, std::uint64_t time)
    {
        // The flag is cleared before the packets go out, so a keyframe request made while this
        // picture is being delivered sets it again and is not lost.
        const bool keyframe = std::exchange(m_forceKeyframe, false);
        auto sample = m_encoder->encode(image, time, keyframe);
        if (!sample || !sample->format)
            return; // rejected: dropped without a report
        ++m_encodedPictures;
        // The format goes out ahead of the picture that needs it: before a keyframe, for the first
        // picture and when its contents change. The formats are compared by value, so a new object
        // with equal contents is not sent again.
        if (sample->isKeyframe || !m_sentFormat || *sample->format != *m_sentFormat) {
            m_output(VideoPacket{VideoPacket::format{sample->format->width, sample->format->height,
                                                     sample->format->parameterSets}});
            m_sentFormat = sample->format;
        }
        m_output(VideoPacket{VideoPacket::picture{sample->isKeyframe, sample->presentationTime, std::move(sample->data)}});
    }

    Options m_options;
    std::function<void(VideoPacket)> m_output = [](VideoPacket) {};
    std::function<void(QString)> m_stopped;
    std::unique_ptr<CaptureStream> m_stream;
    std::unique_ptr<VideoEncoder> m_encoder;
    bool m_forceKeyframe = true;
    std::shared_ptr<const VideoEncoder::Format> m_sentFormat;
    std::shared_ptr<const VideoImage> m_lastImage;
    // Names the current still picture; work put off for later runs if this is unchanged.
    std::uint64_t m_generation = 0;
    std::uint64_t m_capturedFrames = 0;
    std::uint64_t m_encodedPictures = 0;
    CaptureCounters m_finished; // of the streams that ended
    // Time spent by encoders already destroyed; statistics() adds the current one's.
    std::uint64_t m_encodeNanoseconds = 0;

    static CaptureCounters add(CaptureCounters a, const CaptureCounters& b)
    {
        a.ticks += b.ticks;
        a.frames += b.frames;
        a.idleNanoseconds += b.idleNanoseconds;
        a.grabNanoseconds += b.grabNanoseconds;
        a.convertNanoseconds += b.convertNanoseconds;
        a.grabbedPixels += b.grabbedPixels;
        return a;
    }
};

ScreenCapturer::ScreenCapturer(Options options, QObject* parent)
    : QObject(parent), m_options(std::move(options)), m_queue(new Queue(m_options))
{
    // The queue is made without a parent because Qt can't move an object that has one to another
    // thread; the destructor therefore deletes it by hand.
    m_queue->moveToThread(captureThread());
}

ScreenCapturer::~ScreenCapturer()
{
    // The stream and the encoder end on their own thread; nothing is delivered after that.
    Queue* queue = m_queue;
    // Calls already queued for this object run before this one, so the queue is deleted after
    // them. The lambda holds the queue pointer and not `this`, which is gone by the time it runs.
    QMetaObject::invokeMethod(queue, [queue] {
        queue->reset();
        delete queue;
    });
}

QCoro::Task<std::expected<ScreenCapturer::StartResult, ScreenCapturer::Failure>>
ScreenCapturer::start(ScreenSource source, std::int64_t maxWidth, std::int64_t maxHeight, std::int64_t fps)
{
    // The capturer may be dropped while this waits: then it ends without touching it again.
    QPointer<ScreenCapturer> self(this);
    const auto gone = [] { return std::unexpected(Failure{Failure::platform{QStringLiteral("The capture was ended.")}}); };
    // Ends a running stream first, so the queue holds no old encoder, picture or pending refresh
    // when the new one is installed.
    co_await stop();
    if (!self)
        co_return gone();

    // Listing displays and windows runs on a pool thread, so the calling thread stays free
    // meanwhile.
    const auto content = co_await QtConcurrent::run(&shareableContent);
    if (!self)
        co_return gone();
    if (!content)
        co_return std::unexpected(platformFailure(content.error()));
    const auto found = find(*content, source);
    if (!found)
        co_return std::unexpected(Failure{Failure::sourceNotFound{}});
    const Size size = outputSize(maxWidth, maxHeight, found->target.frame.width, found->target.frame.height, content->scale);
    // Between 1 and 60, which also keeps the frame interval below from dividing by zero.
    const int rate = clampedRate(fps);

    // On Wayland the compositor's session for the source (which may wait for the user's consent).
    auto preparing = prepareCapture(found->target);
    const auto prepared = co_await preparing;
    if (!self)
        co_return gone();
    if (!prepared)
        co_return std::unexpected(platformFailure(prepared.error()));
    // Where the stream's source lies: the session's word for it where there is one.
    const ScreenRect frame = prepared->session ? prepared->session->frame() : found->target.frame;
    // Runs once the source is prepared and before the first frame is captured; the stream waits
    // for it to finish.
    if (beforeStreaming) {
        auto makingWay = beforeStreaming();
        co_await makingWay;
        if (!self)
            co_return gone();
    }

    CaptureStream::Configuration configuration;
    configuration.width = int(size.width);
    configuration.height = int(size.height);
    // Whole microseconds, the fraction dropped: 60 frames a second give 16666, 30 give 33333.
    configuration.minimumFrameInterval = std::chrono::microseconds(1000000 / rate);
    configuration.showsCursor = true;

    VideoEncoder::Settings settings;
    settings.width = int(size.width);
    settings.height = int(size.height);
    settings.averageBitRate = averageBitRate(size.width, size.height, fps);
    settings.expectedFrameRate = fps;
    settings.clockRate = rate;
    settings.maximumKeyframeInterval = m_options.maximumKeyframeInterval;
    qCDebug(lcScreen) << "starting" << size.width << "x" << size.height << "at" << rate << "fps," << settings.averageBitRate
                      << "bit/s";

    // (Named first: GCC 12 destroys a lambda written inside a co_await expression twice.)
    auto install = [queue = m_queue, settings, output = output, stopped = stopped] {
        return queue->install(settings, output, stopped);
    };
    const std::int32_t status = co_await runOn(m_queue, std::move(install));
    if (!self)
        co_return gone();
    if (status != 0)
        co_return std::unexpected(Failure{Failure::encoder{status}});

    auto startStream = [queue = m_queue, target = *prepared, configuration] {
        return queue->startStream(target, configuration);
    };
    const auto error = co_await runOn(m_queue, std::move(startStream));
    if (!self)
        co_return gone();
    if (error)
        co_return std::unexpected(platformFailure(*error));
    // Set last, so a start that failed or was abandoned on the way leaves it false.
    m_streaming = true;
    co_return StartResult{size.width, size.height, frame, found->windowID};
}

QCoro::Task<std::expected<void, ScreenCapturer::Failure>> ScreenCapturer::stop()
{
    // Cleared at once, before the capture thread has finished. Stopping with no stream running
    // does no harm, which start() relies on, and the result is never an error.
    m_streaming = false;
    const auto resetting = [queue = m_queue] { return queue->reset(); };
    co_await runOn(m_queue, resetting);
    co_return std::expected<void, Failure>{};
}

void ScreenCapturer::requestKeyframe()
{
    QMetaObject::invokeMethod(m_queue, [queue = m_queue] { queue->requestKeyframe(); });
}

// The returned function calls the queue directly, without changing threads, so it has to be called
// on the capture thread, as from within the output callback. Use requestKeyframe() elsewhere.
std::function<void()> ScreenCapturer::keyframeRequester() const
{
    // The queue outlives every packet it delivers: it is deleted on the capture thread, after them.
    return [queue = m_queue] { queue->requestKeyframe(); };
}

ScreenCapturer::Statistics ScreenCapturer::statistics() const
{
    // A blocking call to one's own thread would deadlock, so on the capture thread the numbers are
    // read directly. From elsewhere the call below waits, which keeps the local variable alive
    // while the lambda fills it.
    if (QThread::currentThread() == m_queue->thread())
        return m_queue->statistics();
    Statistics statistics;
    QMetaObject::invokeMethod(
        m_queue, [&statistics, queue = m_queue] { statistics = queue->statistics(); }, Qt::BlockingQueuedConnection);
    return statistics;
}

QCoro::Task<std::expected<ScreenCapturer::Sources, ScreenCapturer::Failure>> ScreenCapturer::sources(Options options)
{
    const auto content = co_await QtConcurrent::run(&shareableContent);
    if (!content)
        co_return std::unexpected(platformFailure(content.error()));
    co_return listing(*content, options.agentBundleID);
}

// Scales the source's pixel size down to fit both limits, keeping its proportions and not
// enlarging it. With limits of 1920 by 1080, a 1440 by 900 window at scale 2 has 2880 by 1800
// pixels; the factor is min(1, 0.667, 0.6) = 0.6 and the result 1728 by 1080, if maximumDimension
// is no smaller than the limits.
ScreenCapturer::Size ScreenCapturer::outputSize(std::int64_t maxWidth, std::int64_t maxHeight, double pointWidth,
                                               double pointHeight, double scale)
{
    const double s = scale > 1 ? scale : 1;
    const double pw = pointWidth * s;
    const double ph = pointHeight * s;
    const double limitW = std::min(double(maxWidth), maximumDimension);
    const double limitH = std::min(double(maxHeight), maximumDimension);
    const double factor = std::min({1.0, limitW / std::max(pw, 1.0), limitH / std::max(ph, 1.0)});
    const auto whole = [](double value) -> std::int64_t {
        // Dropping the fraction, then down to an even number; anything below 3 is 2.
        const double truncated = std::trunc(value);
        // Written as a negation so that NaN also ends up as 2. A value of 1279.9 becomes 1279,
        // then 1278.
        if (!(truncated >= 3))
            return 2;
        const auto n = std::int64_t(truncated);
        return n - (n % 2);
    };
    return {whole(pw * factor), whole(ph * factor)};
}

std::int64_t ScreenCapturer::averageBitRate(std::int64_t width, std::int64_t height, std::int64_t fps)
{
    // A tenth of a bit per pixel, kept between 2 and 20 million: 1280 by 720 at 30 gives 2764800,
    // while 640 by 480 at 30 gives 921600 and is raised to 2000000. Multiplying as doubles avoids
    // integer overflow.
    const double rate = double(width) * double(height) * double(std::max<std::int64_t>(fps, 1)) * 0.1;
    return std::int64_t(std::clamp(rate, 2000000.0, 20000000.0));
}

// Clamped before narrowing to int, so a huge request can't wrap around: 0 becomes 1 and 120
// becomes 60.
int ScreenCapturer::clampedRate(std::int64_t fps) { return int(std::clamp<std::int64_t>(fps, 1, 60)); }

ScreenCapturer::Sources ScreenCapturer::listing(const ShareableContent& content,
                                                 const std::optional<std::string>& agentBundleID)
{
    Sources sources;
    int number = 0;
    for (const auto& display : content.displays) {
        // The main display is counted too, so when it comes first the next one is "Display 2".
        ++number;
        const bool isMain = content.mainDisplayID && display.id == *content.mainDisplayID;
        sources.displays.push_back({display.id, isMain ? std::string("Main Display") : "Display " + std::to_string(number),
                                    display.frame.width, display.frame.height, isMain});
    }
    for (const auto& window : content.windows) {
        // Offers on-screen windows of layer 0 that are at least 120 by 80, edges included.
        if (!window.onScreen || window.layer != 0 || window.frame.width < 120 || window.frame.height < 80
            || window.bundleID == agentBundleID)
            continue;
        sources.windows.push_back({window.id, window.title.value_or(""), window.appName.value_or(""),
                                   window.bundleID.value_or(""), window.frame.width, window.frame.height});
    }
    // Sorted by application, then title; windows equal in both keep the order the platform gave
    // them.
    std::ranges::stable_sort(sources.windows, [](const KivoWire::WindowInfo& a, const KivoWire::WindowInfo& b) {
        return std::tie(a.appName, a.title) < std::tie(b.appName, b.title);
    });
    return sources;
}

std::optional<ScreenCapturer::Found> ScreenCapturer::find(const ShareableContent& content, const ScreenSource& source)
{
    const auto target = [](std::optional<std::uint32_t> windowID, const ScreenRect& frame) {
        CaptureStream::Target target;
        target.windowID = windowID;
        target.frame = frame;
        return target;
    };
    const auto window = [&target](const ShareableContent::Window& w) { return Found{target(w.id, w.frame), w.id}; };
    return std::visit(
        [&](const auto& wanted) -> std::optional<Found> {
            using T = std::decay_t<decltype(wanted)>;
            if constexpr (std::is_same_v<T, ScreenSource::display>) {
                for (const auto& display : content.displays)
                    if (display.id == wanted.id)
                        return Found{target(std::nullopt, display.frame), std::nullopt};
            } else if constexpr (std::is_same_v<T, ScreenSource::window>) {
                // A window asked for by its id needs to be on screen but is not held to
                // listing()'s layer and size limits.
                for (const auto& w : content.windows)
                    if (w.onScreen && w.id == wanted.id)
                        return window(w);
            } else {
                const ShareableContent::Window* largest = nullptr;
                for (const auto& w : content.windows) {
                    if (!w.onScreen || w.layer != 0 || w.bundleID != wanted.bundleID)
                        continue;
                    // The largest area wins, and on a tie the earlier window stays: 800 by 600
                    // (480000) beats 1000 by 400 (400000). The pointer refers into `content`, and
                    // the result copies what it needs.
                    if (!largest || w.frame.width * w.frame.height > largest->frame.width * largest->frame.height)
                        largest = &w;
                }
                if (largest)
                    return window(*largest);
            }
            // Nothing matched; start() reports this as sourceNotFound.
            return std::nullopt;
        },
        source.value);
}

} // namespace MacKivo
