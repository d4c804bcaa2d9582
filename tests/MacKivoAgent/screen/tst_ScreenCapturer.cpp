// The screen capturer: its rules as tables, then real captures of a private Xvfb display with
// openbox, the stream decoded by FFmpeg's own tools.
#include "MacKivoAgent/screen/ScreenCapturer.h"

#include "support/PrivateX11.h"
#include "support/VideoDecoding.h"

#include <QCoroTask>
#include <QElapsedTimer>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <mutex>

using namespace KivoWire;
using namespace MacKivo;
using X11Test::PrivateX11;
using X11Test::TestWindow;
using VideoTest::Decoded;
using VideoTest::decode;

Q_DECLARE_METATYPE(KivoWire::ScreenSource)

namespace {

using Source = ScreenSource;

// Every packet a capturer delivered, each with the capturer's counts when it came (read on the
// capture thread, where packets are delivered): whether a picture is of a change on screen or the
// last picture again (a refresh, a keyframe on request), and how often the capture thread had
// woken to find nothing changed.
//
// A window manager may still draw a moment after a window shows (its frame, the focus), and one
// paint of a test window is two requests the capture may see apart: a test counts the pictures
// after the last change, never the changes. It waits for a still stream by the capture thread's
// own clock: wake-ups after the last packet that found nothing, more than the still-screen
// refresh's longest gap apart. Its timers run on that thread in due order, so a refresh (or any
// packet) due before them would have come first.
class Recorder {
public:
    // Wake-ups at 30 fps, at least 0.5 s: above the refresh's 0.25 s and 0.08 s gaps.
    static constexpr std::uint64_t stillWakeUps = 15;

    void attach(ScreenCapturer& capturer)
    {
        capturer.output = [this, &capturer](VideoPacket packet) {
            const ScreenCapturer::Statistics counts = capturer.statistics();
            std::lock_guard lock(m_mutex);
            m_packets.push_back(std::move(packet));
            m_counts.push_back(counts);
        };
        capturer.stopped = [this](QString reason) {
            std::lock_guard lock(m_mutex);
            m_stops.push_back(reason);
        };
    }
    std::vector<VideoPacket> packets() const
    {
        std::lock_guard lock(m_mutex);
        return m_packets;
    }
    std::vector<QString> stops() const
    {
        std::lock_guard lock(m_mutex);
        return m_stops;
    }
    std::vector<VideoPacket::picture> pictures() const
    {
        std::vector<VideoPacket::picture> list;
        for (const auto& packet : packets())
            if (const auto* picture = std::get_if<VideoPacket::picture>(&packet.value))
                list.push_back(*picture);
        return list;
    }
    std::size_t count() const
    {
        std::lock_guard lock(m_mutex);
        return m_packets.size();
    }
    bool waitForPictures(std::size_t n, int ms = 10000) const
    {
        return QTest::qWaitFor([&] { return pictures().size() >= n; }, ms);
    }

    // The changes on screen the capturer had captured by the last packet.
    std::uint64_t changes() const
    {
        std::lock_guard lock(m_mutex);
        return m_counts.empty() ? 0 : m_counts.back().capturedFrames;
    }
    // The pictures after the last picture of a change: the last picture again.
    std::size_t repeatsSinceChange() const
    {
        std::lock_guard lock(m_mutex);
        std::vector<std::uint64_t> changes; // by each picture
        for (std::size_t i = 0; i < m_packets.size(); ++i)
            if (std::holds_alternative<VideoPacket::picture>(m_packets[i].value))
                changes.push_back(m_counts[i].capturedFrames);
        std::size_t repeats = 0;
        while (repeats + 1 < changes.size() && changes[changes.size() - 1 - repeats] == changes[changes.size() - 2 - repeats])
            ++repeats;
        return repeats;
    }
    // Waits until at least `changes` changes are in pictures and the stream is still.
    bool waitUntilStill(const ScreenCapturer& capturer, std::uint64_t changes = 1, int ms = 30000) const
    {
        return QTest::qWaitFor([&] {
            const std::uint64_t idle = capturer.statistics().idleTicks;
            std::lock_guard lock(m_mutex);
            return !m_counts.empty() && m_counts.back().capturedFrames >= changes
                && idle >= m_counts.back().idleTicks + stillWakeUps;
        }, ms);
    }

private:
    mutable std::mutex m_mutex;
    std::vector<VideoPacket> m_packets;
    std::vector<ScreenCapturer::Statistics> m_counts; // one per packet
    std::vector<QString> m_stops;
};

// A failed result's description, for a test message (QVERIFY2 evaluates it in any case).
template <class Result>
QByteArray why(const Result& result)
{
    return result ? QByteArray() : result.error().description().toUtf8();
}

bool near(Decoded::Pixel pixel, std::uint32_t colour, int tolerance = 24)
{
    return std::abs(pixel.r - int(colour >> 16)) <= tolerance && std::abs(pixel.g - int((colour >> 8) & 0xff)) <= tolerance
        && std::abs(pixel.b - int(colour & 0xff)) <= tolerance;
}

QByteArray describe(Decoded::Pixel p) { return QByteArray::number(p.r) + "," + QByteArray::number(p.g) + "," + QByteArray::number(p.b); }

ShareableContent::Window window(std::uint32_t id, std::optional<std::string> app, std::optional<std::string> bundle,
                                std::optional<std::string> title, double w = 400, double h = 300, bool onScreen = true,
                                int layer = 0)
{
    return {id, std::move(title), std::move(app), std::move(bundle), {0, 0, w, h}, onScreen, layer};
}

} // namespace

class tst_ScreenCapturer : public QObject {
    Q_OBJECT

private slots:
    // ---- The rules --------------------------------------------------------------------------

    void outputSize_data()
    {
        QTest::addColumn<qint64>("maxWidth");
        QTest::addColumn<qint64>("maxHeight");
        QTest::addColumn<double>("width");
        QTest::addColumn<double>("height");
        QTest::addColumn<double>("scale");
        QTest::addColumn<qint64>("outWidth");
        QTest::addColumn<qint64>("outHeight");
        QTest::newRow("scale 2 into 1920x1080") << qint64(1920) << qint64(1080) << 1512.0 << 982.0 << 2.0 << qint64(1662) << qint64(1080);
        QTest::newRow("3840 ceiling") << qint64(10000) << qint64(10000) << 2560.0 << 1440.0 << 2.0 << qint64(3840) << qint64(2160);
        QTest::newRow("limits 0") << qint64(0) << qint64(0) << 1920.0 << 1080.0 << 1.0 << qint64(2) << qint64(2);
        QTest::newRow("negative limits") << qint64(-5) << qint64(-100000) << 1920.0 << 1080.0 << 1.0 << qint64(2) << qint64(2);
        QTest::newRow("never enlarged") << qint64(4000) << qint64(4000) << 1280.0 << 720.0 << 1.0 << qint64(1280) << qint64(720);
        QTest::newRow("scale below 1 counts as 1") << qint64(4000) << qint64(4000) << 1280.0 << 720.0 << 0.5 << qint64(1280) << qint64(720);
        QTest::newRow("odd sizes round down to even") << qint64(4000) << qint64(4000) << 321.0 << 201.0 << 1.0 << qint64(320) << qint64(200);
        QTest::newRow("height bound") << qint64(1920) << qint64(540) << 1920.0 << 1080.0 << 1.0 << qint64(960) << qint64(540);
        QTest::newRow("empty source") << qint64(1920) << qint64(1080) << 0.0 << 0.0 << 1.0 << qint64(2) << qint64(2);
        QTest::newRow("3 becomes 2") << qint64(3) << qint64(3) << 100.0 << 100.0 << 1.0 << qint64(2) << qint64(2);
    }
    void outputSize()
    {
        QFETCH(qint64, maxWidth);
        QFETCH(qint64, maxHeight);
        QFETCH(double, width);
        QFETCH(double, height);
        QFETCH(double, scale);
        QFETCH(qint64, outWidth);
        QFETCH(qint64, outHeight);
        QCOMPARE(ScreenCapturer::outputSize(maxWidth, maxHeight, width, height, scale),
                 (ScreenCapturer::Size{outWidth, outHeight}));
    }

    void bitRateAndRate_data()
    {
        QTest::addColumn<qint64>("width");
        QTest::addColumn<qint64>("height");
        QTest::addColumn<qint64>("fps");
        QTest::addColumn<qint64>("bitRate");
        QTest::addColumn<int>("rate");
        QTest::newRow("floor") << qint64(100) << qint64(100) << qint64(30) << qint64(2000000) << 30;
        QTest::newRow("ceiling") << qint64(3840) << qint64(2160) << qint64(60) << qint64(20000000) << 60;
        QTest::newRow("1080p30") << qint64(1920) << qint64(1080) << qint64(30) << qint64(6220800) << 30;
        QTest::newRow("fps 0 counts as 1") << qint64(3840) << qint64(2160) << qint64(0) << qint64(2000000) << 1;
        QTest::newRow("fps 120 counts whole, rate 60") << qint64(1280) << qint64(720) << qint64(120) << qint64(11059200) << 60;
        QTest::newRow("negative fps") << qint64(1920) << qint64(1080) << qint64(-3) << qint64(2000000) << 1;
    }
    void bitRateAndRate()
    {
        QFETCH(qint64, width);
        QFETCH(qint64, height);
        QFETCH(qint64, fps);
        QFETCH(qint64, bitRate);
        QFETCH(int, rate);
        QCOMPARE(ScreenCapturer::averageBitRate(width, height, fps), bitRate);
        QCOMPARE(ScreenCapturer::clampedRate(fps), rate);
    }

    void failureTexts()
    {
        using Failure = ScreenCapturer::Failure;
        QCOMPARE(Failure{Failure::encoder{-12902}}.description(), QStringLiteral("The video encoder failed (-12902)."));
        QCOMPARE(Failure{Failure::sourceNotFound{}}.description(),
                 QStringLiteral("That display or window isn't on screen any more."));
    }

    // Display names and numbering, the window filters, the own-window rule and the sort.
    void listing()
    {
        ShareableContent content;
        content.displays = {{7, {0, 0, 1920, 1080}}, {3, {1920, 0, 1280, 1024}}, {9, {0, 1080, 800, 600}}};
        content.mainDisplayID = 7;
        content.windows = {
            window(1, "Zed", "zed", "b"),
            window(2, "Alpha", "alpha", "z"),
            window(3, "Alpha", "alpha", "a"),
            window(4, "Alpha", "alpha", "a"),        // same app and title: stays after 3
            window(5, "Small", "small", "w", 119, 300),
            window(6, "Small", "small", "h", 400, 79),
            window(7, "Edge", "edge", "exactly", 120, 80),
            window(8, "Hidden", "hidden", "x", 400, 300, false),
            window(9, "Dock", "dock", "x", 400, 300, true, 1),
            window(10, "Agent", "nimbrel-agent", "own"),
            window(11, std::nullopt, std::nullopt, std::nullopt),
            window(12, "alpha", "lower", "sorts after upper case"),
        };
        const auto sources = ScreenCapturer::listing(content, std::string("nimbrel-agent"));
        QCOMPARE(sources.displays, (std::vector<DisplayInfo>{{7, "Main Display", 1920, 1080, true},
                                                             {3, "Display 2", 1280, 1024, false},
                                                             {9, "Display 3", 800, 600, false}}));
        std::vector<std::uint32_t> ids;
        for (const auto& w : sources.windows)
            ids.push_back(w.id);
        QCOMPARE(ids, (std::vector<std::uint32_t>{11, 3, 4, 2, 7, 1, 12}));
        QCOMPARE(sources.windows.front(), (WindowInfo{11, "", "", "", 400, 300}));

        // An agent without a bundle identifier leaves out the windows without one instead.
        const auto without = ScreenCapturer::listing(content, std::nullopt);
        QVERIFY(std::ranges::none_of(without.windows, [](const WindowInfo& w) { return w.id == 11; }));
        QVERIFY(std::ranges::any_of(without.windows, [](const WindowInfo& w) { return w.id == 10; }));
    }

    void findingTheSource()
    {
        ShareableContent content;
        content.displays = {{7, {0, 0, 1920, 1080}}};
        content.windows = {
            window(1, "App", "app", "a", 300, 200),
            window(2, "App", "app", "b", 400, 300),
            window(3, "App", "app", "c", 300, 400), // same area as 2: the earlier one wins
            window(4, "App", "app", "d", 2000, 2000, false),
            window(5, "App", "app", "e", 2000, 2000, true, 1),
            window(6, "Off", "off", "x", 400, 300, false),
            window(7, "Dock", "dock", "x", 400, 300, true, 3),
        };
        const auto found = [&](Source source) -> std::optional<std::uint32_t> {
            const auto result = ScreenCapturer::find(content, source);
            if (!result)
                return std::nullopt;
            return result->windowID.value_or(0);
        };
        QCOMPARE(found(Source{Source::display{7}}), std::optional<std::uint32_t>(0));
        QCOMPARE(ScreenCapturer::find(content, Source{Source::display{7}})->target.frame, (ScreenRect{0, 0, 1920, 1080}));
        QCOMPARE(found(Source{Source::display{8}}), std::nullopt);
        QCOMPARE(found(Source{Source::window{1}}), std::optional<std::uint32_t>(1));
        QCOMPARE(found(Source{Source::window{6}}), std::nullopt); // not on screen
        QCOMPARE(found(Source{Source::app{"app"}}), std::optional<std::uint32_t>(2));
        QCOMPARE(found(Source{Source::app{"off"}}), std::nullopt);
        QCOMPARE(found(Source{Source::app{"dock"}}), std::nullopt);
        QCOMPARE(found(Source{Source::app{"App"}}), std::nullopt); // the bundle identifier, exactly
    }

    // ---- Without a display --------------------------------------------------------------------

    void headless()
    {
        const QByteArray previous = qgetenv("DISPLAY");
        qunsetenv("DISPLAY");
        const auto listed = QCoro::waitFor(ScreenCapturer::sources());
        ScreenCapturer capturer;
        const auto started = QCoro::waitFor(capturer.start(Source{Source::display{1}}, 1920, 1080, 30));
        if (!previous.isNull())
            qputenv("DISPLAY", previous);
        QVERIFY(!listed && !started);
        QVERIFY(listed.error().description().contains("no graphical session"));
        QCOMPARE(started.error(), listed.error());
    }

    // ---- A real X server ----------------------------------------------------------------------

    void initTestCase()
    {
        m_x = std::make_unique<PrivateX11>();
        QVERIFY2(m_x->ready(), "Xvfb with openbox did not come up");
        m_x->paintRoot(background);
        // The pointer out of the way: the bottom-right corner.
        m_x->movePointer(m_x->width() - 1, m_x->height() - 1);
    }
    void cleanupTestCase() { m_x.reset(); }

    void sourcesOfTheSession()
    {
        TestWindow small(*m_x, {.title = "tiny", .instance = "tiny", .className = "Tiny", .width = 100, .height = 100});
        TestWindow hidden(*m_x, {.title = "hidden", .instance = "hid", .className = "Hid"});
        TestWindow own(*m_x, {.title = "Nimbrel", .instance = "nimbrel-agent", .className = "Nimbrel-agent"});
        TestWindow b(*m_x, {.title = "Zürich — 東京", .instance = "editor", .className = "Editor", .width = 400, .height = 300});
        TestWindow a(*m_x, {.title = "Notes", .instance = "editor", .className = "Editor", .width = 240, .height = 160});
        TestWindow latin(*m_x, {.title = "caf\xe9", .instance = "old", .className = "Aold", .latin1TitleOnly = true});
        for (TestWindow* w : {&small, &hidden, &own, &b, &a, &latin})
            QVERIFY(w->waitShown());
        QVERIFY(hidden.minimise());

        const auto sources = QCoro::waitFor(ScreenCapturer::sources());
        QVERIFY2(sources, why(sources));
        QCOMPARE(sources->displays.size(), std::size_t(1));
        const DisplayInfo& display = sources->displays.front();
        QCOMPARE(display.name, std::string("Main Display"));
        QVERIFY(display.isMain);
        QCOMPARE(display.width, double(m_x->width()));
        QCOMPARE(display.height, double(m_x->height()));
        QCOMPARE(sources->windows,
                 (std::vector<WindowInfo>{{latin.id(), "café", "Aold", "old", 320, 200},
                                          {a.id(), "Notes", "Editor", "editor", 240, 160},
                                          {b.id(), "Zürich — 東京", "Editor", "editor", 400, 300}}));
    }

    // A known picture through the whole path: the first packet a format, the first picture a
    // keyframe, High profile at the output size, the colours where they belong.
    void knownPictureDecodes()
    {
        TestWindow w(*m_x, {.title = "colours", .x = 200, .y = 160, .width = 400, .height = 240, .left = red, .right = blue});
        QVERIFY(w.waitShown());
        const auto [wx, wy] = w.position();
        const auto sources = QCoro::waitFor(ScreenCapturer::sources());
        QVERIFY(sources);
        ScreenCapturer capturer;
        Recorder recorder;
        recorder.attach(capturer);
        const auto started = QCoro::waitFor(capturer.start(Source{Source::display{sources->displays.front().id}}, 640, 640, 30));
        QVERIFY2(started, why(started));
        QCOMPARE(started->width, 640);
        QCOMPARE(started->height, 360);
        QCOMPARE(started->windowID, std::nullopt);
        QCOMPARE(started->frame, (ScreenRect{0, 0, double(m_x->width()), double(m_x->height())}));
        QVERIFY(recorder.waitForPictures(1));
        // A change of the window alone: only its rectangle is fetched and converted again.
        const std::uint64_t changes = recorder.changes();
        w.paint(yellow);
        QVERIFY(recorder.waitUntilStill(capturer, changes + 1));
        QVERIFY(QCoro::waitFor(capturer.stop()));

        const auto packets = recorder.packets();
        const auto* format = std::get_if<VideoPacket::format>(&packets.front().value);
        QVERIFY2(format, "the first packet is not a format");
        QCOMPARE(format->width, 640);
        QCOMPARE(format->height, 360);
        QCOMPARE(format->parameterSets.size(), std::size_t(2));
        QCOMPARE(format->parameterSets[0].at(0) & 0x1f, 7); // SPS
        QCOMPARE(format->parameterSets[1].at(0) & 0x1f, 8); // PPS
        QVERIFY(recorder.pictures().front().isKeyframe);

        const auto decoded = decode(packets);
        QVERIFY(decoded);
        QCOMPARE(decoded->width, 640);
        QCOMPARE(decoded->height, 360);
        QCOMPARE(decoded->profile, QStringLiteral("High"));
        QCOMPARE(decoded->colours, QStringLiteral("smpte170m/tv"));
        QVERIFY(!decoded->frames.empty());
        // Half size: the window's halves and the background at their scaled places; then the
        // whole window in its new colour, and nothing around it.
        const auto check = [&](std::size_t frame, int x, int y, std::uint32_t colour) {
            const auto pixel = decoded->at(frame, x / 2, y / 2);
            QVERIFY2(near(pixel, colour), describe(pixel) + " at " + QByteArray::number(x) + "," + QByteArray::number(y)
                                              + " of picture " + QByteArray::number(qsizetype(frame)));
        };
        check(0, wx + 100, wy + 120, red);
        check(0, wx + 300, wy + 120, blue);
        check(0, 40, 40, background);
        check(0, m_x->width() - 80, 200, background);
        const std::size_t last = decoded->frames.size() - 1;
        QVERIFY(last > 0);
        for (const auto& [x, y] : {std::pair{wx + 4, wy + 4}, {wx + 200, wy + 120}, {wx + 395, wy + 235}})
            check(last, x, y, yellow);
        for (const auto& [x, y] : {std::pair{wx - 8, wy + 120}, {wx + 408, wy + 120}, {wx + 200, wy + 248}, {40, 40}})
            check(last, x, y, background);
    }

    // A keyframe on request, right after a format; the still-screen refresh: exactly four more
    // pictures after the last change, then nothing.
    void keyframesAndStillScreen()
    {
        TestWindow w(*m_x, {.title = "still", .x = 100, .y = 100, .width = 300, .height = 200});
        QVERIFY(w.waitShown());
        ScreenCapturer capturer;
        Recorder recorder;
        recorder.attach(capturer);
        QVERIFY(QCoro::waitFor(capturer.start(Source{Source::window{w.id()}}, 4000, 4000, 30)));
        // The first picture, a keyframe, and four refreshes, then silence.
        QVERIFY(recorder.waitUntilStill(capturer));
        auto pictures = recorder.pictures();
        QVERIFY(pictures[0].isKeyframe);
        QCOMPARE(recorder.repeatsSinceChange(), std::size_t(4));
        for (std::size_t i = 1; i < pictures.size(); ++i)
            QVERIFY2(!pictures[i].isKeyframe, "a refresh is no keyframe");
        // About 80 ms apart (the refreshes are timed on the host clock).
        for (std::size_t i = pictures.size() - 3; i < pictures.size(); ++i)
            QVERIFY(pictures[i].timestamp - pictures[i - 1].timestamp >= 60000);

        // A change: its picture, then its four refreshes.
        const std::uint64_t changes = recorder.changes();
        w.paint(yellow);
        QVERIFY(recorder.waitUntilStill(capturer, changes + 1));
        QCOMPARE(recorder.repeatsSinceChange(), std::size_t(4));

        // A keyframe on request, with a format right before it: on a still screen the last picture
        // again, at once.
        const std::size_t before = recorder.count();
        capturer.requestKeyframe();
        QVERIFY(recorder.waitForPictures(recorder.pictures().size() + 1, 5000));
        const auto packets = recorder.packets();
        QVERIFY(std::holds_alternative<VideoPacket::format>(packets[before].value));
        const auto* keyframe = std::get_if<VideoPacket::picture>(&packets[before + 1].value);
        QVERIFY2(keyframe && keyframe->isKeyframe, "no keyframe after the request");
        QCOMPARE(recorder.repeatsSinceChange(), std::size_t(5));
        QCOMPARE(std::ranges::count_if(packets, [](const VideoPacket& p) { return std::holds_alternative<VideoPacket::format>(p.value); }),
                 2);
        // A change after it is a picture of its own.
        const std::uint64_t requested = recorder.changes();
        w.paint(red);
        QVERIFY(recorder.waitUntilStill(capturer, requested + 1));
        QVERIFY(QCoro::waitFor(capturer.stop()));

        // The whole stream decodes, the last pictures in the last colour.
        const auto decoded = decode(recorder.packets());
        QVERIFY(decoded);
        QCOMPARE(int(decoded->frames.size()), int(recorder.pictures().size()));
        QVERIFY(near(decoded->at(decoded->frames.size() - 1, 150, 100), red));
    }

    // Without requests, a keyframe comes at least every maximumKeyframeInterval of stream time
    // (not of frame count: a still screen encodes few pictures). Changes come at most ten a
    // second, till the third keyframe, each in at most two pictures: fewer than 25 pictures
    // between two keyframes, where keyframes by frame count (30 fps) would leave 29.
    void keyframeInterval()
    {
        TestWindow w(*m_x, {.title = "busy", .x = 100, .y = 100, .width = 200, .height = 120});
        QVERIFY(w.waitShown());
        ScreenCapturer::Options options;
        options.maximumKeyframeInterval = std::chrono::seconds(1);
        ScreenCapturer capturer(options);
        Recorder recorder;
        recorder.attach(capturer);
        QVERIFY(QCoro::waitFor(capturer.start(Source{Source::window{w.id()}}, 4000, 4000, 30)));
        const auto keyframes = [&] {
            return std::ranges::count_if(recorder.pictures(), [](const VideoPacket::picture& p) { return p.isKeyframe; });
        };
        QElapsedTimer clock;
        clock.start();
        for (int i = 0; keyframes() < 3; ++i) {
            QVERIFY2(clock.elapsed() < 60000, "no third keyframe");
            w.paint(i % 2 ? red : blue);
            QTest::qWait(100);
        }
        QVERIFY(QCoro::waitFor(capturer.stop()));
        const auto packets = recorder.packets();
        std::vector<std::uint64_t> times;
        std::size_t between = 0;
        for (std::size_t i = 0; i < packets.size(); ++i) {
            const auto* picture = std::get_if<VideoPacket::picture>(&packets[i].value);
            if (!picture)
                continue;
            if (!picture->isKeyframe) {
                QVERIFY2(++between < 25, "a keyframe by frame count, not by time");
                continue;
            }
            QVERIFY(i > 0 && std::holds_alternative<VideoPacket::format>(packets[i - 1].value));
            times.push_back(picture->timestamp);
            between = 0;
        }
        QVERIFY2(times.size() >= 3, QByteArray::number(qsizetype(times.size())));
        for (std::size_t i = 1; i < times.size(); ++i)
            QVERIFY(times[i] - times[i - 1] >= 950000);
    }

    // A window source follows the window: resized to twice its width, the whole window is in the
    // picture (scaled into the stream's size), not a crop of it.
    void windowSourceFollowsTheWindow()
    {
        TestWindow w(*m_x, {.title = "grows", .x = 60, .y = 80, .width = 320, .height = 200, .left = red, .right = blue});
        QVERIFY(w.waitShown());
        ScreenCapturer capturer;
        Recorder recorder;
        recorder.attach(capturer);
        const auto started = QCoro::waitFor(capturer.start(Source{Source::window{w.id()}}, 4000, 4000, 30));
        QVERIFY(started);
        QCOMPARE(started->width, 320);
        QCOMPARE(started->height, 200);
        QCOMPARE(started->windowID, std::optional<std::uint32_t>(w.id()));
        QVERIFY(recorder.waitForPictures(1));
        const std::uint64_t changes = recorder.changes();
        QVERIFY(w.resize(640, 200));
        QVERIFY(recorder.waitUntilStill(capturer, changes + 1));
        QVERIFY(QCoro::waitFor(capturer.stop()));
        const auto decoded = decode(recorder.packets());
        QVERIFY(decoded);
        QCOMPARE(decoded->width, 320);
        const std::size_t last = decoded->frames.size() - 1;
        QVERIFY2(near(decoded->at(last, 40, 100), red), describe(decoded->at(last, 40, 100)));
        QVERIFY2(near(decoded->at(last, 280, 100), blue), describe(decoded->at(last, 280, 100)));

        // Its end ends the stream by itself, with a reason.
        ScreenCapturer second;
        Recorder watcher;
        watcher.attach(second);
        QVERIFY(QCoro::waitFor(second.start(Source{Source::window{w.id()}}, 4000, 4000, 30)));
        w.destroy();
        QVERIFY(QTest::qWaitFor([&] { return !watcher.stops().empty(); }, 5000));
        QCOMPARE(watcher.stops().front(), QStringLiteral("The shared window was closed."));
        QVERIFY(QCoro::waitFor(second.stop()));
    }

    // An application is its largest window on screen; a minimised one does not count.
    void appSourceTakesTheLargestWindow()
    {
        TestWindow small(*m_x, {.title = "small", .instance = "twins", .x = 40, .y = 40, .width = 200, .height = 120});
        TestWindow large(*m_x, {.title = "large", .instance = "twins", .x = 300, .y = 40, .width = 300, .height = 200});
        TestWindow hidden(*m_x, {.title = "hidden", .instance = "twins", .x = 40, .y = 300, .width = 600, .height = 300});
        for (TestWindow* w : {&small, &large, &hidden})
            QVERIFY(w->waitShown());
        QVERIFY(hidden.minimise());
        ScreenCapturer capturer;
        const auto started = QCoro::waitFor(capturer.start(Source{Source::app{"twins"}}, 4000, 4000, 30));
        QVERIFY2(started, why(started));
        QCOMPARE(started->windowID, std::optional<std::uint32_t>(large.id()));
        QCOMPARE(started->width, 300);
        QCOMPARE(started->height, 200);
        QVERIFY(QCoro::waitFor(capturer.stop()));
    }

    // A second start stops the first stream: from then on only the new one delivers, and the
    // first one's refreshes never come. After stop nothing comes at all.
    void restartAndStop()
    {
        TestWindow w(*m_x, {.title = "second", .x = 500, .y = 300, .width = 200, .height = 120});
        QVERIFY(w.waitShown());
        const auto sources = QCoro::waitFor(ScreenCapturer::sources());
        QVERIFY(sources);
        ScreenCapturer capturer;
        Recorder recorder;
        recorder.attach(capturer);
        QVERIFY(QCoro::waitFor(capturer.start(Source{Source::display{sources->displays.front().id}}, 1280, 720, 30)));
        QVERIFY(recorder.waitForPictures(1));
        // Restarted while the first stream's refreshes are pending.
        const std::size_t beforeRestart = recorder.count();
        const std::uint64_t firstChanges = recorder.changes();
        QVERIFY(QCoro::waitFor(capturer.start(Source{Source::window{w.id()}}, 4000, 4000, 30)));
        QVERIFY(recorder.waitUntilStill(capturer, firstChanges + 1));
        // The new stream from its format on (the old one delivers until the restart).
        const auto packets = recorder.packets();
        const auto begins = std::find_if(packets.begin() + qsizetype(beforeRestart), packets.end(), [](const VideoPacket& p) {
            const auto* format = std::get_if<VideoPacket::format>(&p.value);
            return format && format->width == 200;
        });
        std::vector<VideoPacket> second(begins, packets.end());
        QVERIFY(second.size() >= 2);
        // Only the new stream: its keyframe first, four refreshes after its last change, and
        // nothing of the old one (which would not decode as part of it).
        const auto* first = std::get_if<VideoPacket::picture>(&second[1].value);
        QVERIFY(first && first->isKeyframe);
        QCOMPARE(recorder.repeatsSinceChange(), std::size_t(4));
        const auto pictures = std::ranges::count_if(second, [](const VideoPacket& p) { return std::holds_alternative<VideoPacket::picture>(p.value); });
        const auto decoded = decode(second);
        QVERIFY(decoded);
        QCOMPARE(decoded->width, 200);
        QCOMPARE(qsizetype(decoded->frames.size()), qsizetype(pictures));

        // Stopped, the change is never captured: another stream on the capture thread sees it
        // and goes still again, by which time a stream still running would have delivered.
        QVERIFY(QCoro::waitFor(capturer.stop()));
        const std::size_t atStop = recorder.count();
        ScreenCapturer other;
        Recorder watcher;
        watcher.attach(other);
        QVERIFY(QCoro::waitFor(other.start(Source{Source::window{w.id()}}, 4000, 4000, 30)));
        QVERIFY(watcher.waitUntilStill(other));
        const std::uint64_t seen = watcher.changes();
        w.paint(blue);
        QVERIFY(watcher.waitUntilStill(other, seen + 1));
        QVERIFY(QCoro::waitFor(other.stop()));
        QCOMPARE(recorder.count(), atStop);
    }

    // The pointer is in the picture, and moving it alone is a change.
    void cursorIsDrawnAndFollowed()
    {
        const auto sources = QCoro::waitFor(ScreenCapturer::sources());
        QVERIFY(sources);
        m_x->movePointer(300, 200);
        ScreenCapturer capturer;
        Recorder recorder;
        recorder.attach(capturer);
        QVERIFY(QCoro::waitFor(capturer.start(Source{Source::display{sources->displays.front().id}}, 4000, 4000, 30)));
        QVERIFY(recorder.waitUntilStill(capturer));
        const std::uint64_t changes = recorder.changes();
        m_x->movePointer(900, 500);
        QVERIFY(recorder.waitUntilStill(capturer, changes + 1));
        QVERIFY(QCoro::waitFor(capturer.stop()));
        m_x->movePointer(m_x->width() - 1, m_x->height() - 1);

        const auto decoded = decode(recorder.packets());
        QVERIFY(decoded);
        // Something other than the background just below and right of the hot spot.
        const auto drawnAt = [&](std::size_t frame, int x, int y) {
            for (int dy = 0; dy < 12; ++dy)
                for (int dx = 0; dx < 8; ++dx)
                    if (!near(decoded->at(frame, x + dx, y + dy), background, 60))
                        return true;
            return false;
        };
        QVERIFY(drawnAt(0, 300, 200));
        QVERIFY(!drawnAt(0, 900, 500));
        const std::size_t last = decoded->frames.size() - 1;
        QVERIFY(drawnAt(last, 900, 500));
        QVERIFY2(!drawnAt(last, 300, 200), "the cursor left a trace where it was");
    }

    // A capturer dropped at any point of its start, or while it streams, ends quietly: nothing is
    // delivered afterwards and nothing touches it (the sanitizers watch).
    void droppedWhileStarting()
    {
        const auto sources = QCoro::waitFor(ScreenCapturer::sources());
        QVERIFY(sources);
        const Source display{Source::display{sources->displays.front().id}};
        auto delivered = std::make_shared<std::atomic<int>>(0);
        for (const int ms : {0, 1, 5, 20, 60, 200}) {
            auto* capturer = new ScreenCapturer;
            capturer->output = [delivered](VideoPacket) { ++*delivered; };
            auto task = capturer->start(display, 1280, 720, 30);
            QTest::qWait(ms);
            delete capturer;
        }
        // The capture thread ends the dropped ones in turn before it starts this one; it streams
        // until still, by which time one of them still running would have delivered.
        ScreenCapturer clock;
        Recorder recorder;
        recorder.attach(clock);
        QVERIFY(QCoro::waitFor(clock.start(display, 1280, 720, 30)));
        const int afterwards = *delivered;
        QVERIFY(recorder.waitUntilStill(clock));
        QVERIFY(QCoro::waitFor(clock.stop()));
        QCOMPARE(int(*delivered), afterwards);
    }

    void sourceNotFound_data()
    {
        QTest::addColumn<Source>("source");
        QTest::newRow("display") << Source{Source::display{123456}};
        QTest::newRow("window") << Source{Source::window{0x7fffff}};
        QTest::newRow("app") << Source{Source::app{"no.such.app"}};
    }
    void sourceNotFound()
    {
        QFETCH(Source, source);
        ScreenCapturer capturer;
        const auto started = QCoro::waitFor(capturer.start(source, 1920, 1080, 30));
        QVERIFY(!started);
        QCOMPARE(started.error(), ScreenCapturer::Failure{ScreenCapturer::Failure::sourceNotFound{}});
    }

private:
    static constexpr std::uint32_t background = 0x3050a0;
    static constexpr std::uint32_t red = 0xd02020;
    static constexpr std::uint32_t blue = 0x2040e0;
    static constexpr std::uint32_t yellow = 0xe0e020;
    std::unique_ptr<PrivateX11> m_x;
};

QTEST_GUILESS_MAIN(tst_ScreenCapturer)
#include "tst_ScreenCapturer.moc"
