// Screen capture and H.264 encoding of a 1920x1080 Xvfb display at 30 fps requested, beside the
// baseline measured in the same run on the same content:
//   ffmpeg -f x11grab -framerate 30 -video_size 1920x1080 -i :N -pix_fmt yuv420p -c:v libx264
//          -preset ultrafast -tune zerolatency -f null -
// Content, drawn by a child process (this program with --drive) so that its work counts for neither:
//   Desktop   a terminal-sized window (640x384) scrolling a line of "text" at 60 Hz
//   Motion    the whole screen: a textured picture scrolled sideways at 60 Hz
//   Still     nothing changes
// Per case: CPU seconds (user + system) of ffmpeg and of this process while the capturer runs, their
// ratio (goals: Desktop <= 0.6, Motion <= 0.9, Still about 0), the X server's CPU seconds in each
// phase, frames per second (ffmpeg's frames over the wall time; ours: captured frames, refreshes not
// counted), capture-to-packet latency (median and p99, goal: median <= 33 ms) and where a frame's time
// goes (fetch, conversion, encoding). Conversion: libyuv beside libswscale for one 1080p BGRX frame
// into I420, the choice the capturer made.
// The screen service end to end: the same capture through an agent's screen service and the wire
// to a phone in another process that reads and counts every picture: pictures delivered per second
// and this process's CPU seconds (the agent: service, capture, encoding, TLS), beside the capturer
// alone in the same run (goal: the service adds little).
// NIMBREL_SCREEN_BENCH_SECONDS shortens the 20 s phases for a quick look.
#include "bench/support/BenchAgent.h"
#include "bench/support/BenchRun.h"
#include "bench/support/ScreenBench.h"
#include "bench/support/ProcessCpu.h"
#include "MacKivoAgent/screen/ScreenCapturer.h"
#include "MacKivoAgent/screen/ScreenService.h"

#include "KivoWire/coding/Uuid.h"
#include "KivoWire/endpoints/PhoneClient.h"
#include "KivoWire/transport/SecureTransport.h"
#include "support/PrivateX11.h"

#include <QCoroTask>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <libyuv/convert_from_argb.h>
extern "C" {
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <chrono>
#include <cmath>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

// POSIX leaves this declaration to the program. Child::spawn hands the environment on unchanged,
// which is how the content driver finds the display through DISPLAY.
extern char** environ;

using namespace KivoWire;
using namespace MacKivo;
using BenchRun::childProcess;
using BenchRun::fail;
using BenchRun::processCpuSeconds;
using BenchRun::runUntil;

namespace {

using BenchRun::phaseSeconds;
using BenchRun::screenHeight;
using BenchRun::screenWidth;
constexpr int fps = BenchRun::screenFps;

// Seconds and microseconds are summed apart, so no carry is needed: 1.7 s user and 0.6 s system
// give 1 + 1.3 = 2.3.
double cpuSeconds(const rusage& usage)
{
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) + double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// RUSAGE_SELF covers every thread of this process but none of its children, so the driver, ffmpeg
// and the phone stay out of it. The value counts from the process's start; callers subtract an
// earlier reading.
double selfCpu()
{
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return cpuSeconds(usage);
}

// Nearest rank on a sorted copy, so the caller's order is kept. With 600 values and p = 0.99 the
// index is 0.99 * 599 + 0.5 = 593.51, cut to 593; with 4 values the median is index 2, the upper
// of the middle two. No values give 0.
double percentile(std::vector<double> values, double p)
{
    if (values.empty())
        return 0;
    std::ranges::sort(values);
    return values[std::min(values.size() - 1, std::size_t(p * double(values.size() - 1) + 0.5))];
}

// A child process started with posix_spawn; its exact CPU time comes with wait4.
struct Child {
    // -1 stands for no child, either not started or already reaped; stop() then does nothing.
    pid_t pid = -1;
    static Child spawn(const std::vector<std::string>& arguments, const QString& errorFile = {})
    {
        // The pointers borrow the strings in `arguments`, which outlive the spawn call; the new
        // process gets its own copy.
        std::vector<char*> argv;
        for (const auto& a : arguments)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        const std::string errors = errorFile.isEmpty() ? std::string("/dev/null") : errorFile.toStdString();
        // Standard error is the one stream worth keeping: ffmpeg reports its frames there and the
        // phone its counts. An earlier file is emptied, so old numbers cannot be read as new ones.
        posix_spawn_file_actions_addopen(&actions, 2, errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        Child child;
        // The p variant searches PATH, which finds "ffmpeg" by name; the error comes back as the
        // return value, not through errno.
        if (posix_spawnp(&child.pid, argv[0], &actions, nullptr, argv.data(), environ) != 0)
            fail(QStringLiteral("could not start %1").arg(QString::fromStdString(arguments[0])));
        posix_spawn_file_actions_destroy(&actions);
        return child;
    }
    // Waits for the end; the child's CPU seconds.
    double wait()
    {
        int status = 0;
        rusage usage{};
        ::wait4(pid, &status, 0, &usage);
        // Once reaped, the number may be given to another process, so it must not be left for
        // stop() to signal.
        pid = -1;
        return cpuSeconds(usage);
    }
    // The drivers loop for ever and install no handler, so SIGTERM ends them; waiting afterwards
    // leaves no zombie. Calling this on a child that was not started or has been waited for is
    // harmless.
    void stop()
    {
        if (pid > 0) {
            ::kill(pid, SIGTERM);
            wait();
        }
    }
};

// ---- The content driver (a child process) -------------------------------------------------------

using X11Test::own;

// Loops until a signal ends the process. Only a part of the screen changes with each step, the
// case in which a capturer can gain by fetching and encoding less.
void driveDesktop(xcb_connection_t* c, xcb_screen_t* screen)
{
    constexpr int width = 640, height = 384, line = 16;
    const xcb_window_t window = xcb_generate_id(c);
    // The values must stand in the order of the mask bits: background pixel, then
    // override-redirect. Override-redirect keeps the window manager from framing or moving the
    // window, so it stays at 200,200.
    const std::uint32_t values[] = {0x202020, 1};
    xcb_create_window(c, XCB_COPY_FROM_PARENT, window, screen->root, 200, 200, width, height, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, XCB_COPY_FROM_PARENT, XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT,
                      values);
    xcb_map_window(c, window);
    const xcb_gcontext_t gc = xcb_generate_id(c);
    xcb_create_gc(c, gc, window, 0, nullptr);
    // A fixed seed makes each run draw the same sequence of marks.
    std::mt19937 random(7);
    for (std::uint64_t frame = 0;; ++frame) {
        // Scroll up one line, then a new line of character-sized marks.
        xcb_copy_area(c, window, window, gc, 0, line, 0, 0, width, height - line);
        std::uint32_t dark = 0x202020;
        xcb_change_gc(c, gc, XCB_GC_FOREGROUND, &dark);
        // The copy leaves the old last line in place at the bottom, so that strip is cleared
        // before new marks go in.
        const xcb_rectangle_t blank{0, std::int16_t(height - line), width, line};
        xcb_poly_fill_rectangle(c, window, gc, 1, &blank);
        std::vector<xcb_rectangle_t> glyphs;
        // 79 cells of 8 pixels, at x = 4 to 628, about one in five left blank like a space. Marks
        // start at y = 371 and are 6 to 12 high, so they end by 383, inside the 384 rows.
        for (int x = 4; x < width - 8; x += 8)
            if (random() % 5 != 0)
                glyphs.push_back({std::int16_t(x), std::int16_t(height - line + 3), 6, std::uint16_t(6 + random() % 7)});
        // Multiplication binds before the exclusive or, so the ink cycles through 0xc0c0c0,
        // 0xd0d0c0 and 0xe0e0c0, and successive lines differ in colour too.
        std::uint32_t ink = 0xc0c0c0 ^ std::uint32_t(frame % 3) * 0x101000;
        xcb_change_gc(c, gc, XCB_GC_FOREGROUND, &ink);
        xcb_poly_fill_rectangle(c, window, gc, std::uint32_t(glyphs.size()), glyphs.data());
        // Asking for the focus is only a round trip: it flushes the requests and waits until the
        // server has handled them. Without it they would wait in the client's buffer or pile up at
        // a slow server. The reply is allocated by xcb and must be freed.
        std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
        std::this_thread::sleep_for(std::chrono::microseconds(16667));
    }
}

// The picture is uploaded once into a pixmap on the server; after that a frame is a single copy
// within the server. That keeps the driver's own work and its traffic small while the whole screen
// changes.
void driveMotion(xcb_connection_t* c, xcb_screen_t* screen)
{
    constexpr int width = screenWidth * 2, height = screenHeight;
    const xcb_window_t window = xcb_generate_id(c);
    const std::uint32_t values[] = {0, 1};
    xcb_create_window(c, XCB_COPY_FROM_PARENT, window, screen->root, 0, 0, screenWidth, screenHeight, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, XCB_COPY_FROM_PARENT, XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT,
                      values);
    xcb_map_window(c, window);
    // A textured picture twice the screen's width: gradients, stripes and some noise.
    const xcb_pixmap_t picture = xcb_generate_id(c);
    xcb_create_pixmap(c, screen->root_depth, picture, window, width, height);
    const xcb_gcontext_t gc = xcb_generate_id(c);
    xcb_create_gc(c, gc, picture, 0, nullptr);
    std::mt19937 random(11);
    // Eight rows of 3840 pixels make 122,880 bytes, which fits in one core X request (at most
    // 262,140 bytes); the whole picture would not. The 1080 rows divide evenly into 135 bands, so
    // the last one does not run past the pixmap.
    constexpr int band = 8;
    std::vector<std::uint32_t> rows(std::size_t(width) * band);
    for (int y0 = 0; y0 < height; y0 += band) {
        for (int y = 0; y < band; ++y) {
            for (int x = 0; x < width; ++x) {
                const int yy = y0 + y;
                const std::uint32_t r = std::uint32_t((x / 3 + yy / 5) & 0xff);
                // Stripes 40 pixels wide, with five bits of random noise on top, so neighbouring
                // pixels differ even within a stripe.
                const std::uint32_t g = std::uint32_t(((x / 40) % 2 ? 200 : 60) + (random() & 31));
                // The sine stays between 28 and 228, so the value fits a byte without wrapping.
                const std::uint32_t b = std::uint32_t((int(128 + 100 * std::sin(x * 0.01 + yy * 0.02))) & 0xff);
                // Packed as 0x00RRGGBB, the layout of a 24-bit-deep pixel held in 32 bits.
                rows[std::size_t(y) * width + x] = (r << 16) | (std::min<std::uint32_t>(g, 255) << 8) | b;
            }
        }
        xcb_put_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, picture, gc, width, band, 0, std::int16_t(y0), 0, screen->root_depth,
                      std::uint32_t(rows.size() * 4), reinterpret_cast<const std::uint8_t*>(rows.data()));
    }
    for (std::uint64_t frame = 0;; ++frame) {
        // Moves 8 pixels a frame and starts over after 240 frames, about 4 s. The offset stays at
        // or below 1912, so the copied 1920 columns always lie inside the double-width picture.
        const int offset = int(frame * 8 % screenWidth);
        xcb_copy_area(c, picture, window, gc, std::int16_t(offset), 0, 0, 0, screenWidth, screenHeight);
        std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
        std::this_thread::sleep_for(std::chrono::microseconds(16667));
    }
}

// Becomes the content until it is killed. The parent-death signal is requested first, so the
// endless loops also end when the benchmark goes away without calling stop(). Returns 1 without a
// display and 2 for an unknown mode.
int drive(const std::string& mode)
{
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    // xcb_connect returns an object even when it fails, so the error has to be asked for
    // separately.
    xcb_connection_t* c = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(c))
        return 1;
    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    if (mode == "desktop")
        driveDesktop(c, screen);
    else if (mode == "motion")
        driveMotion(c, screen);
    return 2;
}

// ---- The measurements --------------------------------------------------------------------------

struct Fixture {
    // The X server member is built before this body runs, so the checks and the drawing here
    // already have a display to work on.
    Fixture() : x(screenWidth, screenHeight)
    {
        if (!x.ready())
            fail(QStringLiteral("Xvfb with openbox did not come up"));
        x.paintRoot(0x305070);
        // The bottom right corner lies outside the Desktop window, which covers 200 to 840 across
        // and 200 to 584 down.
        x.movePointer(screenWidth - 1, screenHeight - 1);
        server = childProcess("Xvfb");
        // Needs an existing application object. The path is used to start this same program again
        // as the content driver and as the phone.
        self = QCoreApplication::applicationFilePath().toStdString();
    }
    X11Test::PrivateX11 x;
    qint64 server = 0;
    std::string self;
};
// Stays null in the --drive and --phone processes, which return from main before the benchmarks
// run; code used there must not touch it.
Fixture* fixture = nullptr;

// One measured stretch: `cpu` belongs to whoever captures, ffmpeg or this process, and `serverCpu`
// to the X server in the same stretch.
struct Phase {
    double cpu = 0;
    double serverCpu = 0;
    double fps = 0;
};

// Blocks until ffmpeg has ended by itself after `seconds`. The CPU time comes from reaping it, the
// frame count from its log.
Phase runFfmpeg(int seconds)
{
    QTemporaryDir dir;
    const QString log = dir.filePath("ffmpeg.log");
    const double serverBefore = processCpuSeconds(fixture->server);
    QElapsedTimer wall;
    wall.start();
    // The null output discards the encoded video, so no file writing is counted. The other options
    // ask for the same size and rate as runCapturer.
    Child ffmpeg = Child::spawn({"ffmpeg", "-hide_banner", "-f", "x11grab", "-framerate", std::to_string(fps), "-video_size",
                                 std::to_string(screenWidth) + "x" + std::to_string(screenHeight), "-i",
                                 qgetenv("DISPLAY").toStdString(), "-t", std::to_string(seconds), "-pix_fmt", "yuv420p",
                                 "-c:v", "libx264", "-preset", "ultrafast", "-tune", "zerolatency", "-f", "null", "-"},
                                log);
    Phase phase;
    phase.cpu = ffmpeg.wait();
    // Spans ffmpeg's whole life, its start and exit included, so the rate comes out slightly lower
    // than one taken over the capture alone.
    const double elapsed = double(wall.elapsed()) / 1000;
    phase.serverCpu = processCpuSeconds(fixture->server) - serverBefore;
    QFile file(log);
    file.open(QIODevice::ReadOnly);
    const QByteArray text = file.readAll();
    // ffmpeg repeats its progress line as it works; the last one holds the final count.
    const qsizetype at = text.lastIndexOf("frame=");
    if (at < 0)
        fail(QStringLiteral("ffmpeg did not report its frames: %1").arg(QString::fromUtf8(text.right(400))));
    // From "frame=  600 fps= 30" the 12 characters after the equals sign are "  600 fps= 3";
    // trimmed and split at spaces, the first part is 600.
    const qlonglong frames = text.mid(at + 6, 12).trimmed().split(' ').value(0).toLongLong();
    phase.fps = double(frames) / elapsed;
    return phase;
}

// Holds one latency for each encoded picture, in order of arrival, beside the capturer's own
// counters.
struct Ours : Phase {
    std::vector<double> latencyMs;
    ScreenCapturer::Statistics statistics;
};

Ours runCapturer(int seconds)
{
    ScreenCapturer capturer;
    std::mutex mutex;
    std::vector<double> latency;
    // The timestamp and hostClockMicroseconds must come from the same clock for the difference to
    // mean anything. The latency is computed before the lock is taken, so waiting for the lock is
    // not counted in it. Packets other than pictures are passed over.
    capturer.output = [&](VideoPacket packet) {
        if (const auto* picture = std::get_if<VideoPacket::picture>(&packet.value)) {
            const double ms = double(hostClockMicroseconds() - picture->timestamp) / 1000;
            std::lock_guard lock(mutex);
            latency.push_back(ms);
        }
    };
    const auto sources = QCoro::waitFor(ScreenCapturer::sources());
    if (!sources || sources->displays.empty())
        fail(QStringLiteral("no display to capture"));
    // Both readings are taken before the start and compared after the stop, so setting the
    // capturer up and shutting it down count towards its cost.
    const double serverBefore = processCpuSeconds(fixture->server);
    const double before = selfCpu();
    const auto started = QCoro::waitFor(capturer.start(ScreenSource{ScreenSource::display{sources->displays.front().id}},
                                                       screenWidth, screenHeight, fps));
    if (!started)
        fail(started.error().description());
    // A plain wait: the event loop of this thread wakes only to look for an interruption, so the CPU
    // time of this process is the capturer's.
    QEventLoop loop;
    QTimer::singleShot(seconds * 1000, &loop, &QEventLoop::quit);
    QTimer watch;
    QObject::connect(&watch, &QTimer::timeout, [&] {
        if (BenchRun::interrupted)
            loop.quit();
    });
    watch.start(250);
    loop.exec();
    if (BenchRun::interrupted)
        fail(QStringLiteral("interrupted"));
    Ours ours;
    // Read before the stop, so the counters describe the measured seconds and not the shutdown.
    ours.statistics = capturer.statistics();
    (void)QCoro::waitFor(capturer.stop());
    ours.cpu = selfCpu() - before;
    ours.serverCpu = processCpuSeconds(fixture->server) - serverBefore;
    // Refreshes without a change are left out, so a still screen gives a rate near 0 although the
    // capturer keeps its pace; 600 frames in 20 s give 30.
    ours.fps = double(ours.statistics.capturedFrames) / seconds;
    std::lock_guard lock(mutex);
    ours.latencyMs = latency;
    return ours;
}

// ---- The reading phone (a child process) -------------------------------------------------------

// Streams the main display at 1920x1080, 30 fps, for `seconds` and writes "pictures bytes" to stderr.
int phone(const QStringList& arguments)
{
    int argc = 1;
    char name[] = "phone";
    char* argv[] = {name, nullptr};
    QCoreApplication app(argc, argv);
    // The order is fixed by the spawn call in runService: agent ID, port, device ID, key in hex,
    // seconds, display ID. Both ends must change together.
    const PairedAgent agent{QUuid(arguments[0]), "Bench computer", "127.0.0.1", std::uint16_t(arguments[1].toUInt()),
                            QByteArray::fromHex(arguments[3].toLatin1())};
    const int seconds = arguments[4].toInt();
    PhoneClient client(QUuid(arguments[2]), "Bench phone");
    std::uint64_t pictures = 0, bytes = 0;
    bool started = false;
    client.onFrame = [&](const Frame& frame) {
        if (frame.channel == Channel::video) {
            // Bytes are counted for every video packet, pictures only for those whose first byte
            // is the picture tag.
            bytes += std::uint64_t(frame.payload.size());
            if (frame.payload.startsWith(char(VideoPacket::pictureTag)))
                ++pictures;
        } else if (auto message = decodeMessage<ScreenMessage>(frame)) {
            if (std::holds_alternative<ScreenMessage::started>(message->value)) {
                started = true;
                // The seconds run from the agent's answer that the stream has started, so
                // connecting and setting up do not lower the rate.
                QTimer::singleShot(seconds * 1000, &app, &QCoreApplication::quit);
            } else if (const auto* stopped = std::get_if<ScreenMessage::stopped>(&message->value)) {
                // runService quotes this text in its failure message when the exit status is not
                // 0.
                std::fprintf(stderr, "stopped: %s\n", stopped->reason.value_or("").c_str());
                app.exit(1);
            }
        }
    };
    client.onConnected = [&] {
        client.send(ScreenMessage{ScreenMessage::start{ScreenSource{ScreenSource::display{arguments[5].toUInt()}}, screenWidth,
                                                        screenHeight, fps}},
                    Channel::screen);
    };
    client.connect(agent);
    // With 20 s phases this gives up after 40 s, before the parent's own limit of 50 s, so the
    // parent sees exit status 2 and not just a timeout.
    QTimer::singleShot((seconds + 20) * 1000, &app, [&] { app.exit(2); });
    const int status = app.exec();
    if (status == 0 && started)
        std::fprintf(stderr, "%llu %llu\n", static_cast<unsigned long long>(pictures), static_cast<unsigned long long>(bytes));
    return status;
}

struct Delivered {
    double cpu = 0;
    double picturesPerSecond = 0;
    double megabitsPerSecond = 0;
};

// The capture through an agent's screen service to a reading phone in another process.
Delivered runService(int seconds)
{
    const auto sources = QCoro::waitFor(ScreenCapturer::sources());
    if (!sources || sources->displays.empty())
        fail(QStringLiteral("no display to capture"));
    // The key is made here and given to both sides, so the phone connects as an already paired
    // device and no pairing is measured.
    const PairedDevice device{QUuid::createUuid(), "Bench phone", SecureTransport::makeKey(), Date::now()};
    ScreenService::Options options;
    auto model = BenchRun::startAgent({device}, {std::make_shared<ScreenService>(options)});
    QTemporaryDir dir;
    const QString result = dir.filePath("phone.txt");
    // Taken once the agent is up, so its start is not counted; the phone's connection and TLS
    // handshake are.
    const double before = selfCpu();
    Child child = Child::spawn({fixture->self, "--phone", uuidText(model->server().agentID()),
                                std::to_string(*model->server().listeningPort()), uuidText(device.id),
                                device.key.toHex().toStdString(), std::to_string(seconds),
                                std::to_string(sources->displays.front().id)},
                               result);
    // The agent works on this thread's event loop until the phone has had its seconds.
    bool done = false;
    // Keeps -1 if a signal ended the phone, which the check below treats as a failure.
    int status = -1;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&] {
        int raw = 0;
        // WNOHANG returns at once while the phone still runs. A blocking wait would hold up the
        // event loop the agent serves the phone from, and the stream would not move.
        if (::waitpid(child.pid, &raw, WNOHANG) == child.pid) {
            status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
            child.pid = -1;
            done = true;
        }
    });
    poll.start(50);
    runUntil([&] { return done; }, seconds + 30, QStringLiteral("the phone's stream"));
    Delivered delivered;
    // Read before the agent stops, so its shutdown is left out, whereas runCapturer includes the
    // capturer's.
    delivered.cpu = selfCpu() - before;
    QCoro::waitFor(model->stop());
    QFile file(result);
    file.open(QIODevice::ReadOnly);
    const QList<QByteArray> numbers = file.readAll().trimmed().split(' ');
    // A good run leaves exactly two numbers, pictures and bytes; anything else written to standard
    // error makes the result unusable.
    if (status != 0 || numbers.size() != 2)
        fail(QStringLiteral("the phone's stream failed (%1): %2").arg(status).arg(QString::fromUtf8(numbers.join(' '))));
    delivered.picturesPerSecond = numbers[0].toDouble() / seconds;
    // Bytes to megabits: 5,000,000 bytes over 20 s are 40 megabits, so 2 per second.
    delivered.megabitsPerSecond = numbers[1].toDouble() * 8 / 1e6 / seconds;
    return delivered;
}

// The three phases run one after the other beside the same driver, so they see the same kind of
// content and do not compete for the processor.
void measure(benchmark::State& state, const std::string& content)
{
    const int seconds = phaseSeconds();
    for (auto _ : state) {
        // Stays without a process for the Still case; stop() below then has nothing to do.
        Child driver;
        if (!content.empty())
            driver = Child::spawn({fixture->self, "--drive", content});
        // The content is up and moving before either clock starts.
        bool settled = false;
        QTimer::singleShot(1500, [&] { settled = true; });
        runUntil([&] { return settled; }, 10, QStringLiteral("the content's start"));

        const Phase ffmpeg = runFfmpeg(seconds);
        const Ours ours = runCapturer(seconds);
        const Delivered service = runService(seconds);
        driver.stop();

        state.counters["service_cpu_s"] = service.cpu;
        // 0 here means that there was no CPU time to divide by, not that the service was free.
        state.counters["service_vs_capturer"] = ours.cpu > 0 ? service.cpu / ours.cpu : 0;
        state.counters["service_pictures_per_s"] = service.picturesPerSecond;
        // Counts encoded pictures rather than captured frames, because pictures are what the phone
        // counts.
        state.counters["capturer_pictures_per_s"] = double(ours.statistics.encodedPictures) / seconds;
        state.counters["service_mbit_per_s"] = service.megabitsPerSecond;

        state.counters["ffmpeg_cpu_s"] = ffmpeg.cpu;
        state.counters["cpu_s"] = ours.cpu;
        // Below 1 the capturer used less CPU than ffmpeg: 6 s against 12 s give 0.5.
        state.counters["vs_ffmpeg"] = ffmpeg.cpu > 0 ? ours.cpu / ffmpeg.cpu : 0;
        state.counters["ffmpeg_fps"] = ffmpeg.fps;
        state.counters["fps"] = ours.fps;
        // The pacing itself: wake-ups per second, changed or not.
        state.counters["wakeups_per_s"] =
            double(ours.statistics.capturedFrames + ours.statistics.idleTicks) / double(seconds);
        state.counters["xvfb_cpu_s_ffmpeg"] = ffmpeg.serverCpu;
        state.counters["xvfb_cpu_s"] = ours.serverCpu;
        state.counters["latency_median_ms"] = percentile(ours.latencyMs, 0.5);
        state.counters["latency_p99_ms"] = percentile(ours.latencyMs, 0.99);
        // At least 1, since a still screen may yield no frame to divide by. The type is spelled
        // out because std::max needs both arguments alike and the literal is an int.
        const double frames = double(std::max<std::uint64_t>(ours.statistics.capturedFrames, 1));
        state.counters["fetch_ms_per_frame"] = double(ours.statistics.grabNanoseconds) / 1e6 / frames;
        state.counters["convert_ms_per_frame"] = double(ours.statistics.convertNanoseconds) / 1e6 / frames;
        // Divided by pictures, unlike fetching and conversion, which are divided by captured
        // frames.
        state.counters["encode_ms_per_picture"] = double(ours.statistics.encodeNanoseconds) / 1e6
            / double(std::max<std::uint64_t>(ours.statistics.encodedPictures, 1));
        state.counters["pictures"] = double(ours.statistics.encodedPictures);
        // The price in microseconds of a wake-up that found nothing to send.
        state.counters["idle_us_per_tick"] = double(ours.statistics.idleNanoseconds) / 1e3
            / double(std::max<std::uint64_t>(ours.statistics.idleTicks, 1));
    }
}

void BM_Desktop(benchmark::State& state) { measure(state, "desktop"); }
void BM_Motion(benchmark::State& state) { measure(state, "motion"); }
// An empty name starts no driver, so the screen keeps what the fixture painted.
void BM_Still(benchmark::State& state) { measure(state, ""); }

// One 1080p BGRX frame into I420: libyuv beside libswscale.
void BM_Conversion(benchmark::State& state)
{
    std::vector<std::uint8_t> bgrx(std::size_t(screenWidth) * screenHeight * 4);
    std::mt19937 random(3);
    for (auto& byte : bgrx)
        byte = std::uint8_t(random());
    VideoImage image(screenWidth, screenHeight);
    // Equal sizes on both sides leave only the colour conversion and the halving of the chroma
    // planes. BGR0 has the byte order libyuv calls ARGB (blue first in memory), so both libraries
    // can read the same buffer.
    SwsContext* sws = sws_getContext(screenWidth, screenHeight, AV_PIX_FMT_BGR0, screenWidth, screenHeight,
                                     AV_PIX_FMT_YUV420P, SWS_BILINEAR, nullptr, nullptr, nullptr);
    // A single conversion is too short to time well; each result is the mean of 100, from
    // nanoseconds to milliseconds.
    constexpr int rounds = 100;
    for (auto _ : state) {
        QElapsedTimer timer;
        timer.start();
        for (int i = 0; i < rounds; ++i)
            libyuv::ARGBToI420(bgrx.data(), screenWidth * 4, image.y(), screenWidth, image.u(), screenWidth / 2, image.v(),
                               screenWidth / 2, screenWidth, screenHeight);
        const double yuv = double(timer.nsecsElapsed()) / 1e6 / rounds;
        timer.restart();
        const std::uint8_t* source[] = {bgrx.data()};
        const int sourceStride[] = {screenWidth * 4};
        std::uint8_t* target[] = {image.y(), image.u(), image.v()};
        // I420 halves the chroma planes in both directions, hence half the luma stride for U and
        // V, as in the libyuv call above.
        const int targetStride[] = {screenWidth, screenWidth / 2, screenWidth / 2};
        for (int i = 0; i < rounds; ++i)
            sws_scale(sws, source, sourceStride, 0, screenHeight, target, targetStride);
        const double swscale = double(timer.nsecsElapsed()) / 1e6 / rounds;
        state.counters["libyuv_ms"] = yuv;
        state.counters["swscale_ms"] = swscale;
        // Above 1 libyuv is the faster: 1.2 ms against 0.4 ms give 3.
        state.counters["swscale_vs_libyuv"] = swscale / yuv;
    }
    sws_freeContext(sws);
}

} // namespace

// One iteration for each case, because the bodies time themselves and set their counters anew on
// each pass; left to itself the library could repeat a pass that lasts over a minute.
BENCHMARK(BM_Conversion)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Desktop)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Motion)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Still)->Iterations(1)->Unit(benchmark::kMillisecond);

// The child roles are settled first, so a driver or phone does not bring up a display and
// benchmarks of its own.
int main(int argc, char** argv)
{
    if (argc == 3 && std::string(argv[1]) == "--drive")
        return drive(argv[2]);
    // 8 is the program, the switch and the six values runService passes; a value added there needs
    // a new count here.
    if (argc == 8 && std::string(argv[1]) == "--phone") {
        QStringList arguments;
        for (int i = 2; i < argc; ++i)
            arguments << QString::fromLocal8Bit(argv[i]);
        return phone(arguments);
    }
    return BenchRun::main(argc, argv, "bench_ScreenCapture", fixture);
}
