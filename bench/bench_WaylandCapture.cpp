// Screen capture and H.264 encoding at 1920x1080, 30 fps requested, through the Wayland path (a
// headless GNOME: Mutter's remote-desktop session and its PipeWire stream) beside the X11 path (Xvfb
// with openbox: MIT-SHM and XDamage) in the same run, on the same content:
//   Desktop   a terminal-sized area (640x384) scrolling a line of "text" at 60 Hz, the rest still
//   Motion    the whole screen: a textured picture scrolled sideways at 60 Hz
// The content is screen_content, a Qt program filling the screen of the display it runs on (through
// xcb on Xvfb, as a Wayland client on Mutter), in a process of its own: its work counts for neither
// side. What it costs the display server to show it counts in the server's figures on both sides.
//
// The backend is chosen once per process, so each path is measured in a child process (this
// program with --path): it starts its display server and the content, runs a capturer for a 2 s
// warm-up and then the measured phase, and reports one line:
//   result cpu=<s> pictures=<n> frames=<n> seconds=<s> server=<name>:<s>,... backend=<name>
// (its own CPU seconds, user + system, over the phase; pictures delivered; frames captured; the
// phase's wall time; the display server's CPU seconds over the phase: Xvfb's, or Mutter's and
// PipeWire's), or "failed <reason>". The Wayland child runs in a D-Bus session of its own
// (dbus-run-session), where the headless GNOME registers its services.
//
// Per case: the agent's CPU seconds, pictures per second and frames captured per second on each
// path, the server's CPU seconds, and the ratios Wayland / X11 of the agent's CPU and of the agent's
// and server's together. Where the Wayland desktop is not installed or does not come up, the row's
// label says so and the X11 figures stand alone.
//
// The pointer: what it costs GNOME to show a moving pointer, with Mutter drawing it into the pictures
// (cursor mode embedded) and with Mutter sending it beside them for the capture to draw (metadata,
// what the agent asks for), in the same run. Nothing but the pointer changes: no content runs, and
// the pointer circles over Mutter's empty stage at 60 Hz, moved through the session as a phone moves
// it. Each mode is a child (--path pointer --content embedded|metadata) capturing the session's
// stream at 1920x1080, 30 fps, without encoding (the encoder's work is the same either way). Per
// mode: Mutter's CPU milliseconds per delivered picture, pictures per second, the capture's CPU
// milliseconds per picture (with the drawing of the pointer); and the ratios metadata / embedded.
// NIMBREL_SCREEN_BENCH_SECONDS shortens the 20 s phases for a quick look.
#include "bench/support/BenchAgent.h"
#include "bench/support/BenchRun.h"
#include "bench/support/ScreenBench.h"
#include "bench/support/ProcessCpu.h"
#include "MacKivoAgent/platform/ScreenCapture.h"
#include "MacKivoAgent/platform/wayland/WaylandScreen.h"
#include "MacKivoAgent/screen/ScreenCapturer.h"

#include "support/HeadlessGnome.h"
#include "support/PrivateX11.h"

#include <QCoroTask>
#include <QElapsedTimer>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <map>
#include <memory>
#include <vector>

#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>

using namespace KivoWire;
using namespace MacKivo;
using BenchRun::childProcess;
using BenchRun::fail;
using BenchRun::processCpuSeconds;
using BenchRun::runUntil;
using BenchRun::waitForChild;

namespace {

using BenchRun::phaseSeconds;
using BenchRun::screenHeight;
using BenchRun::screenWidth;
constexpr int fps = BenchRun::screenFps;
constexpr int warmUpMilliseconds = 2000;

// ---- One path, measured in a child process -----------------------------------------------------

// Runs the event loop for `ms` milliseconds, or until interrupted; false when interrupted.
bool pause(int ms)
{
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    QTimer watch;
    QObject::connect(&watch, &QTimer::timeout, [&] {
        if (BenchRun::interrupted)
            loop.quit();
    });
    watch.start(250);
    loop.exec();
    return !BenchRun::interrupted;
}

int report(const QString& line)
{
    std::printf("%s\n", qPrintable(line));
    std::fflush(stdout);
    return line.startsWith(QLatin1String("result ")) ? 0 : 1;
}

// The display servers a path measures: each one's name and process.
using Servers = std::vector<std::pair<QByteArray, qint64>>;

// What a measured phase costs from when this is made: this process's CPU seconds (user + system),
// the wall time, and each display server's CPU seconds.
class PhaseCost {
public:
    explicit PhaseCost(const Servers& servers) : m_servers(servers)
    {
        for (const auto& server : servers)
            m_serverBefore.push_back(processCpuSeconds(server.second));
        m_cpuBefore = BenchRun::cpuSeconds(RUSAGE_SELF);
        m_wall.start();
    }
    double cpu() const { return BenchRun::cpuSeconds(RUSAGE_SELF) - m_cpuBefore; }
    double elapsed() const { return double(m_wall.nsecsElapsed()) / 1e9; }
    // The first server that has ended, or nothing.
    QString endedServer() const
    {
        for (const auto& [name, pid] : m_servers) {
            const QList<QByteArray> stat = BenchRun::processStat(pid);
            if (stat.isEmpty() || stat.front() == "Z")
                return QString::fromLatin1(name);
        }
        return {};
    }
    // Each server's CPU seconds so far, as "name:seconds" joined by commas.
    QString servers() const
    {
        QStringList cpu;
        for (std::size_t i = 0; i < m_servers.size(); ++i)
            cpu << QStringLiteral("%1:%2").arg(QString::fromLatin1(m_servers[i].first))
                       .arg(processCpuSeconds(m_servers[i].second) - m_serverBefore[i], 0, 'f', 3);
        return cpu.join(',');
    }

private:
    const Servers& m_servers;
    std::vector<double> m_serverBefore;
    double m_cpuBefore = 0;
    QElapsedTimer m_wall;
};

// A pointer circling the screen at 60 Hz over Mutter's empty stage, its session's stream captured
// with the pointer as `mode` says; the desktop is already up.
int measurePointer(Wayland::CursorMode mode, int seconds, const Servers& servers)
{
    const auto remote = Wayland::mutterRemoteDesktop(mode);
    const auto content = remote->shareableContent();
    if (!content)
        return report(QStringLiteral("failed ") + QString::fromStdString(content.error().description));
    if (content->displays.empty())
        return report(QStringLiteral("failed no display to capture"));
    CaptureStream::Target target;
    target.frame = content->displays.front().frame;
    auto opening = remote->open(target);
    const auto opened = QCoro::waitFor(opening);
    if (!opened)
        return report(QStringLiteral("failed ") + opened.error().text);
    target.session = opened->session;
    target.pipeWireNode = opened->session->node();

    std::uint64_t pictures = 0;
    bool ended = false;
    CaptureStream::Callbacks callbacks;
    callbacks.frame = [&](CaptureStream::FrameStatus status, std::shared_ptr<const VideoImage>, std::uint64_t) {
        if (status == CaptureStream::FrameStatus::complete)
            ++pictures;
    };
    callbacks.didStop = [&](QString) { ended = true; };
    CaptureStream::Configuration configuration;
    configuration.width = screenWidth;
    configuration.height = screenHeight;
    configuration.minimumFrameInterval = std::chrono::microseconds(1000000 / fps);
    auto stream = Wayland::startCapture(target, configuration, std::move(callbacks));
    if (!stream)
        return report(QStringLiteral("failed ") + QString::fromStdString(stream.error().description));

    QTimer mover;
    int step = 0;
    const auto session = opened->session;
    QObject::connect(&mover, &QTimer::timeout, [&] {
        const double angle = ++step * 0.05;
        session->pointerMotion(screenWidth / 2 + 400 * std::cos(angle), screenHeight / 2 + 300 * std::sin(angle));
    });
    mover.start(1000 / 60);
    if (!pause(warmUpMilliseconds))
        return report(QStringLiteral("failed interrupted"));

    const std::uint64_t picturesBefore = pictures;
    const std::uint64_t framesBefore = (*stream)->counters().frames;
    const PhaseCost cost(servers);
    if (!pause(seconds * 1000))
        return report(QStringLiteral("failed interrupted"));
    const double cpu = cost.cpu();
    const double elapsed = cost.elapsed();
    if (ended)
        return report(QStringLiteral("failed the capture stopped by itself"));
    if (const QString server = cost.endedServer(); !server.isEmpty())
        return report(QStringLiteral("failed %1 ended during the measurement").arg(server));
    const QString serverCpu = cost.servers();
    const std::uint64_t frames = (*stream)->counters().frames - framesBefore;
    mover.stop();
    stream->reset();
    return report(QStringLiteral("result cpu=%1 pictures=%2 frames=%3 seconds=%4 server=%5 backend=%6")
                      .arg(cpu, 0, 'f', 3)
                      .arg(pictures - picturesBefore)
                      .arg(frames)
                      .arg(elapsed, 0, 'f', 3)
                      .arg(serverCpu)
                      .arg(remote->name()));
}

int measurePath(const QString& path, const QString& content, int seconds)
{
    // Ends with the bench (or dbus-run-session), and the desktop and the content with it.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    int argc = 1;
    char name[] = "bench_WaylandCapture";
    char* argv[] = {name, nullptr};
    QCoreApplication app(argc, argv);
    // Interrupted, it still ends its desktop and removes its folders.
    const auto wake = BenchRun::catchSignals();

    // A home of its own: neither the user's agent settings (which may name a backend) nor the
    // desktop's state files are used or touched.
    QTemporaryDir home;
    if (!home.isValid())
        return report(QStringLiteral("failed no temporary folder"));
    qputenv("HOME", home.path().toUtf8());
    for (const auto& [variable, folder] : {std::pair{"XDG_CONFIG_HOME", "/.config"}, std::pair{"XDG_DATA_HOME", "/.local/share"},
                                           std::pair{"XDG_CACHE_HOME", "/.cache"}, std::pair{"XDG_STATE_HOME", "/.local/state"}})
        qputenv(variable, (home.path() + folder).toUtf8());

    std::unique_ptr<X11Test::PrivateX11> x11;
    std::unique_ptr<HeadlessGnome> gnome;
    QProcessEnvironment contentEnvironment;
    Servers servers;
    if (path == QLatin1String("x11")) {
        x11 = std::make_unique<X11Test::PrivateX11>(screenWidth, screenHeight);
        if (!x11->ready())
            return report(QStringLiteral("failed Xvfb with openbox did not come up"));
        x11->movePointer(screenWidth - 1, screenHeight - 1);
        contentEnvironment = QProcessEnvironment::systemEnvironment();
        contentEnvironment.insert("QT_QPA_PLATFORM", "xcb");
        servers = {{"Xvfb", childProcess("Xvfb")}};
    } else {
        gnome = std::make_unique<HeadlessGnome>(false, QStringLiteral("%1x%2").arg(screenWidth).arg(screenHeight));
        if (!gnome->ready() || !gnome->waitForServices()) {
            const QStringList said = gnome->output("mutter").trimmed().split('\n');
            return report(QStringLiteral("failed the headless GNOME desktop did not come up: ") + said.mid(said.size() - 3).join(" | "));
        }
        contentEnvironment = gnome->clientEnvironment();
        servers = {{"mutter", childProcess("mutter")}, {"pipewire", childProcess("pipewire")}};
    }
    for (const auto& [server, pid] : servers)
        if (pid == 0)
            return report(QStringLiteral("failed no %1 process").arg(QString::fromLatin1(server)));
    if (path == QLatin1String("pointer"))
        return measurePointer(content == QLatin1String("embedded") ? Wayland::CursorMode::embedded : Wayland::CursorMode::metadata,
                              seconds, servers);

    QProcess shown;
    shown.setProcessEnvironment(contentEnvironment);
    shown.setStandardErrorFile(QProcess::nullDevice());
    shown.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGTERM); });
    shown.start(QStringLiteral(SCREEN_CONTENT_PATH), {content});
    QByteArray said;
    if (!X11Test::waitFor([&] {
            said += shown.readAllStandardOutput();
            return said.contains("ready\n") || shown.state() == QProcess::NotRunning || BenchRun::interrupted;
        }, 20000) || !said.contains("ready\n"))
        return report(QStringLiteral("failed the content did not show"));

    // The counters outlive the capturer, whose thread counts into them until it is gone.
    std::atomic<std::uint64_t> pictures{0};
    std::atomic<bool> ended{false};
    ScreenCapturer capturer;
    capturer.output = [&](VideoPacket packet) {
        if (std::holds_alternative<VideoPacket::picture>(packet.value))
            ++pictures;
    };
    capturer.stopped = [&](QString) { ended = true; };
    const auto sources = QCoro::waitFor(ScreenCapturer::sources());
    if (!sources)
        return report(QStringLiteral("failed ") + sources.error().description());
    if (sources->displays.empty())
        return report(QStringLiteral("failed no display to capture"));
    const auto started = QCoro::waitFor(capturer.start(ScreenSource{ScreenSource::display{sources->displays.front().id}},
                                                       screenWidth, screenHeight, fps));
    if (!started)
        return report(QStringLiteral("failed ") + started.error().description());
    if (!pause(warmUpMilliseconds))
        return report(QStringLiteral("failed interrupted"));

    const ScreenCapturer::Statistics statisticsBefore = capturer.statistics();
    const std::uint64_t picturesBefore = pictures;
    const PhaseCost cost(servers);

    // A plain wait: the event loop of this thread sleeps, so this process's CPU time is the capturer's.
    if (!pause(seconds * 1000))
        return report(QStringLiteral("failed interrupted"));

    const double cpu = cost.cpu();
    const double elapsed = cost.elapsed();
    const std::uint64_t delivered = pictures - picturesBefore;
    const std::uint64_t frames = capturer.statistics().capturedFrames - statisticsBefore.capturedFrames;
    if (ended)
        return report(QStringLiteral("failed the capture stopped by itself"));
    if (const QString server = cost.endedServer(); !server.isEmpty())
        return report(QStringLiteral("failed %1 ended during the measurement").arg(server));
    const QString serverCpu = cost.servers();
    (void)QCoro::waitFor(capturer.stop());
    shown.kill();
    shown.waitForFinished(5000);
    return report(QStringLiteral("result cpu=%1 pictures=%2 frames=%3 seconds=%4 server=%5 backend=%6")
                      .arg(cpu, 0, 'f', 3)
                      .arg(delivered)
                      .arg(frames)
                      .arg(elapsed, 0, 'f', 3)
                      .arg(serverCpu)
                      .arg(screenBackendName()));
}

// ---- The comparison ----------------------------------------------------------------------------

struct Fixture {
    std::string self = QCoreApplication::applicationFilePath().toStdString();
    // Why the Wayland path cannot be measured here, if it cannot.
    QString waylandMissing = [] {
        for (const char* program : {"dbus-run-session", "pipewire", "wireplumber", "mutter"})
            if (QStandardPaths::findExecutable(QString::fromLatin1(program)).isEmpty())
                return QStringLiteral("%1 is not installed").arg(QString::fromLatin1(program));
        return QString();
    }();
};
Fixture* fixture = nullptr;

struct PathResult {
    QString problem; // empty when measured
    QString backend;
    double cpu = 0;
    double pictures = 0;
    double picturesPerSecond = 0;
    double framesPerSecond = 0;
    std::map<QString, double> servers; // CPU seconds by name
    double serverCpu() const
    {
        double sum = 0;
        for (const auto& [name, seconds] : servers)
            sum += seconds;
        return sum;
    }
};

PathResult parse(const QByteArray& output)
{
    PathResult result;
    for (const QByteArray& line : output.split('\n')) {
        if (line.startsWith("failed ")) {
            result.problem = QString::fromUtf8(line.mid(7));
            return result;
        }
        if (!line.startsWith("result "))
            continue;
        const qsizetype backend = line.indexOf(" backend=");
        result.backend = QString::fromUtf8(line.mid(backend + 9));
        std::map<QByteArray, QByteArray> values;
        for (const QByteArray& field : line.mid(7, backend - 7).split(' ')) {
            const qsizetype equals = field.indexOf('=');
            values[field.left(equals)] = field.mid(equals + 1);
        }
        const double seconds = values["seconds"].toDouble();
        if (seconds <= 0)
            break;
        result.cpu = values["cpu"].toDouble();
        result.pictures = values["pictures"].toDouble();
        result.picturesPerSecond = values["pictures"].toDouble() / seconds;
        result.framesPerSecond = values["frames"].toDouble() / seconds;
        for (const QByteArray& server : values["server"].split(',')) {
            const qsizetype colon = server.indexOf(':');
            result.servers[QString::fromLatin1(server.left(colon))] = server.mid(colon + 1).toDouble();
        }
        return result;
    }
    result.problem = QStringLiteral("no result");
    return result;
}

// This program with --path in a child process (for Wayland inside a D-Bus session of its own).
PathResult runPath(const QString& path, const QString& content, int seconds)
{
    QStringList arguments{QString::fromStdString(fixture->self), "--path", path, "--content", content, "--seconds",
                          QString::number(seconds)};
    QString program = arguments.takeFirst();
    if (path != QLatin1String("x11")) {
        arguments.prepend(program);
        arguments.prepend(QStringLiteral("--"));
        program = QStringLiteral("dbus-run-session");
    }
    QProcess child;
    child.start(program, arguments);
    QByteArray errors;
    QObject::connect(&child, &QProcess::readyReadStandardError, [&] { errors += child.readAllStandardError(); });
    // Desktop start-up (up to 15 s for the programs and 15 s for the services), content, warm-up.
    waitForChild(child, seconds + 90, QStringLiteral("the %1 measurement").arg(path));
    errors += child.readAllStandardError();
    PathResult result = parse(child.readAllStandardOutput());
    if (!result.problem.isEmpty() && !errors.trimmed().isEmpty())
        std::fprintf(stderr, "%s (%s): %s\n", qPrintable(path), qPrintable(content), errors.right(2000).constData());
    return result;
}

void measure(benchmark::State& state, const QString& content)
{
    const int seconds = phaseSeconds();
    for (auto _ : state) {
        const PathResult x11 = runPath(QStringLiteral("x11"), content, seconds);
        if (!x11.problem.isEmpty())
            fail(QStringLiteral("the X11 path (%1): %2").arg(content, x11.problem));
        if (x11.backend != QLatin1String("X11"))
            fail(QStringLiteral("the X11 measurement used %1").arg(x11.backend));
        state.counters["x11_cpu_s"] = x11.cpu;
        state.counters["x11_pictures_per_s"] = x11.picturesPerSecond;
        state.counters["x11_frames_per_s"] = x11.framesPerSecond;
        state.counters["xvfb_cpu_s"] = x11.serverCpu();

        PathResult wayland;
        if (!fixture->waylandMissing.isEmpty())
            wayland.problem = fixture->waylandMissing;
        else
            wayland = runPath(QStringLiteral("wayland"), content, seconds);
        if (wayland.problem.isEmpty() && wayland.backend != QLatin1String("GNOME remote desktop"))
            wayland.problem = QStringLiteral("the measurement used %1").arg(wayland.backend);
        if (!wayland.problem.isEmpty()) {
            state.SetLabel(QStringLiteral("Wayland not measured: %1").arg(wayland.problem).toStdString());
            continue;
        }
        state.counters["wayland_cpu_s"] = wayland.cpu;
        state.counters["wayland_pictures_per_s"] = wayland.picturesPerSecond;
        state.counters["wayland_frames_per_s"] = wayland.framesPerSecond;
        state.counters["compositor_cpu_s"] = wayland.serverCpu();
        state.counters["mutter_cpu_s"] = wayland.servers["mutter"];
        state.counters["pipewire_cpu_s"] = wayland.servers["pipewire"];
        state.counters["wayland_vs_x11"] = x11.cpu > 0 ? wayland.cpu / x11.cpu : 0;
        const double x11Whole = x11.cpu + x11.serverCpu();
        state.counters["wayland_vs_x11_with_server"] = x11Whole > 0 ? (wayland.cpu + wayland.serverCpu()) / x11Whole : 0;
    }
}

void BM_Desktop(benchmark::State& state) { measure(state, QStringLiteral("desktop")); }
void BM_Motion(benchmark::State& state) { measure(state, QStringLiteral("motion")); }

// The moving pointer, embedded by Mutter (the baseline) and as metadata, in the same run.
void BM_Pointer(benchmark::State& state)
{
    const int seconds = phaseSeconds();
    for (auto _ : state) {
        if (!fixture->waylandMissing.isEmpty()) {
            state.SetLabel(QStringLiteral("Wayland not measured: %1").arg(fixture->waylandMissing).toStdString());
            continue;
        }
        const PathResult embedded = runPath(QStringLiteral("pointer"), QStringLiteral("embedded"), seconds);
        const PathResult metadata = runPath(QStringLiteral("pointer"), QStringLiteral("metadata"), seconds);
        for (const auto* result : {&embedded, &metadata})
            if (!result->problem.isEmpty())
                fail(QStringLiteral("the pointer measurement: %1").arg(result->problem));
        const auto perPicture = [](double seconds, double pictures) { return pictures > 0 ? seconds * 1000 / pictures : 0; };
        const double embeddedMutter = perPicture(embedded.servers.at(QStringLiteral("mutter")), embedded.pictures);
        const double metadataMutter = perPicture(metadata.servers.at(QStringLiteral("mutter")), metadata.pictures);
        const double embeddedCapture = perPicture(embedded.cpu, embedded.pictures);
        const double metadataCapture = perPicture(metadata.cpu, metadata.pictures);
        state.counters["embedded_mutter_ms_per_picture"] = embeddedMutter;
        state.counters["metadata_mutter_ms_per_picture"] = metadataMutter;
        state.counters["embedded_pictures_per_s"] = embedded.picturesPerSecond;
        state.counters["metadata_pictures_per_s"] = metadata.picturesPerSecond;
        state.counters["embedded_capture_ms_per_picture"] = embeddedCapture;
        state.counters["metadata_capture_ms_per_picture"] = metadataCapture;
        state.counters["mutter_metadata_vs_embedded"] = embeddedMutter > 0 ? metadataMutter / embeddedMutter : 0;
        state.counters["capture_metadata_vs_embedded"] = embeddedCapture > 0 ? metadataCapture / embeddedCapture : 0;
    }
}

} // namespace

BENCHMARK(BM_Desktop)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Motion)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Pointer)->Iterations(1)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv)
{
    // --path x11|wayland --content desktop|motion --seconds N, or --path pointer --content embedded|metadata
    if (argc == 7 && std::string(argv[1]) == "--path" && std::string(argv[3]) == "--content"
        && std::string(argv[5]) == "--seconds")
        return measurePath(QString::fromLocal8Bit(argv[2]), QString::fromLocal8Bit(argv[4]), std::atoi(argv[6]));
    return BenchRun::main(argc, argv, "bench_WaylandCapture", fixture);
}
