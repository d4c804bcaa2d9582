// Click to picture at 1280x720 on a private Xvfb with openbox: what a person at the phone waits for,
// from touching the screen to seeing what the touch changed. click_probe, a Qt program of its own,
// fills the screen with a new colour at each mouse press.
//   Ours     a phone in another process (this program with --phone) connected to the agent in this
//            process over loopback TLS streams the display at 30 fps, presses at the middle of the
//            screen (the input channel), decodes the H.264 it receives with libavcodec and times
//            each press from sending it to the first decoded picture showing the new colour.
//   ffmpeg   the baseline in the same run: ffmpeg -f x11grab -framerate 30 ... -c:v libx264 -preset
//            ultrafast -tune zerolatency, as MPEG-TS over loopback TCP to this process, which
//            decodes it with libavcodec; the press injected with XTest by this process.
//   Floor    what no path avoids, timed directly in the same run: the press reaching the probe and
//            its repaint (XTest press to the probe's paint done), one capture (MIT-SHM GetImage of
//            the screen), one conversion to I420, one encode (the agent's encoder, a whole-screen
//            change) and one decode of that picture.
// NIMBREL_CLICK_BENCH_PRESSES presses per path (default 200), each 100-400 ms (at random) after the
// last one's picture. Per path: median and p99 in milliseconds, the ratios to the floor and ours to
// ffmpeg, and where our time goes (medians): send -> probe's press (wire, routing, injection), press
// -> paint done (the probe), paint -> capture (waiting for the capture), capture -> the phone's
// receipt (fetch, conversion, encoding, sending), receipt -> decoded.
//
// The same on GNOME (BM_ClickToPicture_GNOME): a headless Mutter at 1280x720 with PipeWire, the probe
// fullscreen as a Wayland client of it, the agent's screen service on its remote desktop (a picture
// of Mutter's screencast stream, input through the same session). The backend is chosen once per
// process, so this runs in a child (this program with --gnome <presses>, in a D-Bus session of its
// own, with a home of its own) that prints the figures. ffmpeg's x11grab has no counterpart on
// Wayland here, so the floor is the only baseline:
//   Floor    the press reaching the probe and its repaint (a press through a remote-desktop session
//            of Mutter's to the probe's commit), one capture (the commit to the picture out of a bare
//            PipeWire stream of the screen, converted to I420: Mutter repaints at its own frame
//            clock, which no path avoids), one encode and one decode, as on X11.
#include "bench/support/BenchAgent.h"
#include "bench/support/BenchRun.h"
#include "bench/support/ClickColours.h"
#include "MacKivoAgent/platform/ScreenCapture.h"
#include "MacKivoAgent/screen/ScreenCapturer.h"
#include "MacKivoAgent/screen/ScreenService.h"

#include "KivoWire/coding/Uuid.h"
#include "KivoWire/endpoints/PhoneClient.h"
#include "KivoWire/screen/InputEvent.h"
#include "KivoWire/screen/ScreenMessage.h"
#include "KivoWire/screen/VideoPacket.h"
#include "KivoWire/transport/SecureTransport.h"
#include "MacKivoAgent/platform/wayland/WaylandScreen.h"
#include "support/HeadlessGnome.h"
#include "support/PrivateX11.h"

#include <QElapsedTimer>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <libyuv/convert_from_argb.h>
#include <xcb/shm.h>
#include <xcb/xtest.h>
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/prctl.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace KivoWire;
using namespace MacKivo;
using BenchRun::fail;
using BenchRun::runUntil;
using BenchRun::waitForChild;
using BenchRun::say;

namespace {

constexpr int screenWidth = 1280;
constexpr int screenHeight = 720;
constexpr int fps = 30;
constexpr int pressTimeoutMs = 5000;

int presses()
{
    const int count = qEnvironmentVariableIntValue("NIMBREL_CLICK_BENCH_PRESSES");
    return count > 0 ? count : 200;
}

std::uint64_t now() { return hostClockMicroseconds(); }

// The pause before a press: 100-400 ms.
int pauseMs(std::mt19937& random) { return std::uniform_int_distribution<int>(100, 400)(random); }

// ---- Decoding ----------------------------------------------------------------------------------

// libavcodec's H.264 decoder as a player with low latency runs it: one thread, a picture out for
// each picture in.
class Decoder {
public:
    Decoder()
    {
        const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
        m_context = avcodec_alloc_context3(codec);
        m_context->thread_count = 1;
        m_context->flags |= AV_CODEC_FLAG_LOW_DELAY;
        if (avcodec_open2(m_context, codec, nullptr) < 0)
            fail(QStringLiteral("no H.264 decoder"));
        m_frame = av_frame_alloc();
        m_packet = av_packet_alloc();
    }
    ~Decoder()
    {
        av_packet_free(&m_packet);
        av_frame_free(&m_frame);
        avcodec_free_context(&m_context);
    }
    Decoder(const Decoder&) = delete;
    Decoder& operator=(const Decoder&) = delete;

    // Decodes Annex B bytes; `picture` sees each picture that comes out.
    template <class Picture>
    void decode(const std::uint8_t* data, std::size_t size, Picture picture)
    {
        m_buffer.assign(data, data + size);
        m_buffer.resize(size + AV_INPUT_BUFFER_PADDING_SIZE, 0);
        m_packet->data = m_buffer.data();
        m_packet->size = int(size);
        if (avcodec_send_packet(m_context, m_packet) < 0)
            return;
        while (avcodec_receive_frame(m_context, m_frame) == 0) {
            picture(m_frame);
            av_frame_unref(m_frame);
        }
    }

private:
    AVCodecContext* m_context = nullptr;
    AVFrame* m_frame = nullptr;
    AVPacket* m_packet = nullptr;
    std::vector<std::uint8_t> m_buffer;
};

bool shows(const AVFrame* frame, std::uint32_t rgb)
{
    if (frame->format != AV_PIX_FMT_YUV420P && frame->format != AV_PIX_FMT_YUVJ420P)
        return false;
    const std::uint8_t* const planes[3] = {frame->data[0], frame->data[1], frame->data[2]};
    const int strides[3] = {frame->linesize[0], frame->linesize[1], frame->linesize[2]};
    return ClickColours::shows(rgb, planes, strides, frame->width, frame->height);
}

// ---- The phone (a child process) ---------------------------------------------------------------

// --phone <agent id> <port> <device id> <key hex> <display id> <presses before> <presses> <seed>:
// streams the display, presses `presses` times, each once the picture shows the last one's colour
// and a pause has passed, and writes for each press
//   press <n> <sent> <picture's capture time> <received> <decoded>
// (microseconds of the monotonic clock) on standard output, or "failed <reason>".
int phone(const QStringList& arguments)
{
    int argc = 1;
    char name[] = "phone";
    char* argv[] = {name, nullptr};
    QCoreApplication app(argc, argv);
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    const PairedAgent agent{QUuid(arguments[0]), "Bench computer", "127.0.0.1", std::uint16_t(arguments[1].toUInt()),
                            QByteArray::fromHex(arguments[3].toLatin1())};
    const std::uint32_t display = arguments[4].toUInt();
    const std::int64_t first = arguments[5].toLongLong();
    const std::int64_t last = first + arguments[6].toLongLong();
    std::mt19937 random(arguments[7].toUInt());

    PhoneClient client(QUuid(arguments[2]), "Bench phone");
    Decoder decoder;
    QByteArray parameterSets;
    bool streaming = false;
    std::int64_t sent = first;  // presses sent
    std::int64_t shown = first; // presses whose colour was seen
    std::uint64_t sentAt = 0;
    QStringList lines;
    QString failure;
    const auto finish = [&](const QString& why) {
        failure = why;
        app.exit(1);
    };

    QTimer pause;
    pause.setSingleShot(true);
    QTimer deadline;
    deadline.setSingleShot(true);
    QObject::connect(&deadline, &QTimer::timeout, [&] {
        finish(streaming ? QStringLiteral("press %1 was not seen within %2 ms").arg(sent).arg(pressTimeoutMs)
                         : QStringLiteral("no picture of the probe"));
    });
    QObject::connect(&pause, &QTimer::timeout, [&] {
        ++sent;
        sentAt = now();
        client.send(InputEvent{InputEvent::button{InputEvent::MouseButton::left, true, 0.5, 0.5, 1}}, Channel::input);
        client.send(InputEvent{InputEvent::button{InputEvent::MouseButton::left, false, 0.5, 0.5, 1}}, Channel::input);
        deadline.start(pressTimeoutMs);
    });

    client.onFrame = [&](const Frame& frame) {
        const std::uint64_t received = now();
        if (frame.channel != Channel::video) {
            if (auto message = decodeMessage<ScreenMessage>(frame))
                if (const auto* stopped = std::get_if<ScreenMessage::stopped>(&message->value))
                    finish(QStringLiteral("the stream stopped: %1").arg(QString::fromStdString(stopped->reason.value_or(""))));
            return;
        }
        const auto packet = VideoPacket::fromFrame(frame);
        if (!packet)
            return finish(QStringLiteral("a video frame that is no packet"));
        if (std::holds_alternative<VideoPacket::format>(packet->value)) {
            parameterSets = packet->annexB();
            return;
        }
        const std::uint64_t captured = std::get<VideoPacket::picture>(packet->value).timestamp;
        const QByteArray bytes = std::exchange(parameterSets, QByteArray()) + packet->annexB();
        decoder.decode(reinterpret_cast<const std::uint8_t*>(bytes.constData()), std::size_t(bytes.size()), [&](const AVFrame* picture) {
            if (shown == sent && streaming)
                return; // the pause before the next press
            if (!shows(picture, ClickColours::after(sent)))
                return;
            deadline.stop();
            if (!streaming) {
                streaming = true;
            } else {
                shown = sent;
                lines << QStringLiteral("press %1 %2 %3 %4 %5").arg(sent).arg(sentAt).arg(captured).arg(received).arg(now());
            }
            if (sent == last)
                return app.quit();
            pause.start(pauseMs(random));
        });
    };
    client.onConnected = [&] {
        client.send(ScreenMessage{ScreenMessage::start{ScreenSource{ScreenSource::display{display}}, screenWidth,
                                                        screenHeight, fps}},
                    Channel::screen);
        deadline.start(20000);
    };
    client.connect(agent);
    const int status = app.exec();
    client.disconnect();
    for (const QString& line : lines)
        std::printf("%s\n", qPrintable(line));
    if (status != 0)
        std::printf("failed %s\n", qPrintable(failure));
    std::fflush(stdout);
    return status;
}

// ---- The probe, and the fixture: the X server, the probe, an XTest connection -----------------

struct ProbePress {
    std::uint64_t pressed = 0; // the probe's press event
    std::uint64_t painted = 0; // its paint done
};

std::string self() { return QCoreApplication::applicationFilePath().toStdString(); }

// click_probe on the display `environment` names, shown fullscreen, and what it says of each press.
class Probe {
public:
    explicit Probe(const QProcessEnvironment& environment)
    {
        m_process.setProcessEnvironment(environment);
        m_process.setStandardErrorFile(QProcess::nullDevice());
        m_process.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGTERM); });
        QObject::connect(&m_process, &QProcess::readyReadStandardOutput, [this] { read(); });
        m_process.start(QStringLiteral(CLICK_PROBE_PATH), {});
        runUntil([&] { return m_ready || m_process.state() == QProcess::NotRunning; }, 20, QStringLiteral("the probe's window"));
        if (!m_ready)
            fail(QStringLiteral("the probe did not show"));
    }
    ~Probe()
    {
        m_process.kill();
        m_process.waitForFinished(5000);
    }
    Probe(const Probe&) = delete;
    Probe& operator=(const Probe&) = delete;

    // The probe's word on press `n`, once it has come.
    ProbePress press(std::int64_t n)
    {
        runUntil([&] { return m_presses.count(n) > 0; }, 10, QStringLiteral("the probe's report of press %1").arg(n));
        return m_presses[n];
    }
    // Whether press `n` has been reported.
    bool reported(std::int64_t n) const { return m_presses.count(n) > 0; }
    std::int64_t pressesSoFar() const { return m_presses.empty() ? 0 : m_presses.rbegin()->first; }

private:
    void read()
    {
        while (m_process.canReadLine()) {
            const QList<QByteArray> words = m_process.readLine().trimmed().split(' ');
            if (words.value(0) == "ready")
                m_ready = true;
            else if (words.value(0) == "painted" && words.size() == 4)
                m_presses[words[1].toLongLong()] = {words[2].toULongLong(), words[3].toULongLong()};
        }
    }

    QProcess m_process;
    bool m_ready = false;
    std::map<std::int64_t, ProbePress> m_presses;
};

struct Fixture {
    Fixture() : x(screenWidth, screenHeight)
    {
        if (!x.ready())
            fail(QStringLiteral("Xvfb with openbox did not come up"));
        x.movePointer(screenWidth / 2, screenHeight / 2);
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert("QT_QPA_PLATFORM", "xcb");
        probe = std::make_unique<Probe>(environment);
        injector = xcb_connect(nullptr, nullptr);
        if (xcb_connection_has_error(injector))
            fail(QStringLiteral("no X connection for XTest"));
        root = xcb_setup_roots_iterator(xcb_get_setup(injector)).data->root;
    }
    ~Fixture()
    {
        xcb_disconnect(injector);
        probe.reset();
    }

    // A click where the pointer is, through XTest on a connection of this process.
    void click()
    {
        xcb_test_fake_input(injector, XCB_BUTTON_PRESS, 1, XCB_CURRENT_TIME, root, 0, 0, 0);
        xcb_test_fake_input(injector, XCB_BUTTON_RELEASE, 1, XCB_CURRENT_TIME, root, 0, 0, 0);
        xcb_flush(injector);
    }

    X11Test::PrivateX11 x;
    std::unique_ptr<Probe> probe;
    xcb_connection_t* injector = nullptr;
    xcb_window_t root = 0;
    // Why the GNOME run cannot be made here, if it cannot.
    QString gnomeMissing = [] {
        for (const char* program : {"dbus-run-session", "pipewire", "wireplumber", "mutter"})
            if (QStandardPaths::findExecutable(QString::fromLatin1(program)).isEmpty())
                return QStringLiteral("%1 is not installed").arg(QString::fromLatin1(program));
        return QString();
    }();
};
Fixture* fixture = nullptr;

// ---- Figures -----------------------------------------------------------------------------------

double ms(std::uint64_t from, std::uint64_t to) { return to >= from ? double(to - from) / 1000.0 : -double(from - to) / 1000.0; }

struct Stages {
    std::vector<double> total, toPress, toPaint, toCapture, toReceipt, toDecode;
};

double p50(const std::vector<double>& values) { return values.empty() ? 0 : BenchRun::percentile(values, 0.5); }
double p99(const std::vector<double>& values) { return values.empty() ? 0 : BenchRun::percentile(values, 0.99); }

// ---- Ours: the phone over the wire -------------------------------------------------------------

Stages runOurs(Probe& probe, int count)
{
    const auto sources = QCoro::waitFor(ScreenCapturer::sources());
    if (!sources || sources->displays.empty())
        fail(QStringLiteral("no display to share"));
    const PairedDevice device{QUuid::createUuid(), "Bench phone", SecureTransport::makeKey(), Date::now()};
    auto model = BenchRun::startAgent({device}, {std::make_shared<ScreenService>()});
    const std::int64_t before = probe.pressesSoFar();
    QProcess child;
    child.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGTERM); });
    child.start(QString::fromStdString(self()),
                {"--phone", QString::fromStdString(uuidText(model->server().agentID())), QString::number(*model->server().listeningPort()),
                 QString::fromStdString(uuidText(device.id)), QString::fromLatin1(device.key.toHex()), QString::number(sources->displays.front().id),
                 QString::number(before), QString::number(count), QString::number(7)});
    QByteArray output;
    QObject::connect(&child, &QProcess::readyReadStandardOutput, [&] { output += child.readAllStandardOutput(); });
    waitForChild(child, count * (pressTimeoutMs / 1000 + 1) + 60, QStringLiteral("the phone's presses"));
    output += child.readAllStandardOutput();
    QCoro::waitFor(model->stop());

    Stages stages;
    for (const QByteArray& line : output.split('\n')) {
        if (line.startsWith("failed "))
            fail(QStringLiteral("the phone: %1").arg(QString::fromUtf8(line.mid(7))));
        const QList<QByteArray> w = line.split(' ');
        if (w.value(0) != "press" || w.size() != 6)
            continue;
        const std::int64_t n = w[1].toLongLong();
        const std::uint64_t sent = w[2].toULongLong(), captured = w[3].toULongLong(), received = w[4].toULongLong(),
                            decoded = w[5].toULongLong();
        const ProbePress press = probe.press(n);
        stages.total.push_back(ms(sent, decoded));
        stages.toPress.push_back(ms(sent, press.pressed));
        stages.toPaint.push_back(ms(press.pressed, press.painted));
        stages.toCapture.push_back(ms(press.painted, captured));
        stages.toReceipt.push_back(ms(captured, received));
        stages.toDecode.push_back(ms(received, decoded));
    }
    if (int(stages.total.size()) != count)
        fail(QStringLiteral("the phone timed %1 presses of %2").arg(stages.total.size()).arg(count));
    return stages;
}

// ---- ffmpeg: x11grab and libx264 as MPEG-TS over loopback TCP ----------------------------------

// What the reading thread saw of the press it was told to wait for.
struct Awaited {
    std::mutex mutex;
    std::uint32_t colour = 0;
    bool waiting = false;
    std::uint64_t received = 0, decoded = 0;
};

int readSocket(void* opaque, std::uint8_t* buffer, int size)
{
    const int fd = *static_cast<int*>(opaque);
    while (true) {
        const ssize_t got = ::read(fd, buffer, std::size_t(size));
        if (got > 0)
            return int(got);
        if (got == 0)
            return AVERROR_EOF;
        if (errno != EINTR)
            return AVERROR(errno);
    }
}

// Demuxes and decodes the stream on `fd` until it ends; each picture showing the awaited colour
// answers the wait.
void readStream(int fd, Awaited& awaited, std::atomic<bool>& failed)
{
    constexpr int bufferSize = 4096;
    auto* buffer = static_cast<std::uint8_t*>(av_malloc(bufferSize));
    int descriptor = fd;
    AVIOContext* io = avio_alloc_context(buffer, bufferSize, 0, &descriptor, &readSocket, nullptr, nullptr);
    AVFormatContext* format = avformat_alloc_context();
    format->pb = io;
    // Packets as they come: no probing ahead, no parser waiting for the next picture to end this one.
    format->flags |= AVFMT_FLAG_NOBUFFER | AVFMT_FLAG_NOPARSE | AVFMT_FLAG_NOFILLIN;
    format->probesize = 32;
    if (avformat_open_input(&format, nullptr, av_find_input_format("mpegts"), nullptr) < 0) {
        failed = true;
        avio_context_free(&io);
        return;
    }
    Decoder decoder;
    AVPacket* packet = av_packet_alloc();
    while (av_read_frame(format, packet) >= 0) {
        const std::uint64_t received = now();
        if (packet->stream_index < int(format->nb_streams)
            && format->streams[packet->stream_index]->codecpar->codec_type == AVMEDIA_TYPE_VIDEO) {
            decoder.decode(packet->data, std::size_t(packet->size), [&](const AVFrame* picture) {
                std::lock_guard lock(awaited.mutex);
                if (awaited.waiting && shows(picture, awaited.colour)) {
                    awaited.waiting = false;
                    awaited.received = received;
                    awaited.decoded = now();
                }
            });
        }
        av_packet_unref(packet);
    }
    av_packet_free(&packet);
    avformat_close_input(&format);
    av_freep(&io->buffer);
    avio_context_free(&io);
}

Stages runFfmpeg(int count)
{
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener, 1) != 0
        || ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        fail(QStringLiteral("no loopback socket for ffmpeg"));
    const int port = ntohs(address.sin_port);

    QProcess ffmpeg;
    ffmpeg.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGTERM); });
    QByteArray errors;
    QObject::connect(&ffmpeg, &QProcess::readyReadStandardError, [&] { errors += ffmpeg.readAllStandardError(); });
    const QStringList arguments{"-hide_banner", "-loglevel", "error", "-f", "x11grab", "-framerate", QString::number(fps),
                            "-video_size", QStringLiteral("%1x%2").arg(screenWidth).arg(screenHeight), "-i",
                            QString::fromLocal8Bit(qgetenv("DISPLAY")), "-pix_fmt", "yuv420p", "-c:v", "libx264", "-preset",
                            "ultrafast", "-tune", "zerolatency", "-flush_packets", "1", "-omit_video_pes_length", "0", "-f",
                            "mpegts", QStringLiteral("tcp://127.0.0.1:%1?tcp_nodelay=1").arg(port)};
    ffmpeg.start(QStringLiteral("ffmpeg"), arguments);
    pollfd waiting{listener, POLLIN, 0};
    bool connected = false;
    runUntil([&] {
        connected = ::poll(&waiting, 1, 0) > 0;
        return connected || ffmpeg.state() == QProcess::NotRunning;
    }, 20, QStringLiteral("ffmpeg's connection"));
    const int fd = connected ? ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC) : -1;
    ::close(listener);
    if (fd < 0)
        fail(QStringLiteral("ffmpeg did not connect: %1").arg(QString::fromUtf8(errors.right(400))));

    Awaited awaited;
    std::atomic<bool> failed{false};
    std::thread reader(readStream, fd, std::ref(awaited), std::ref(failed));
    const auto cleanUp = [&] {
        ffmpeg.kill();
        ffmpeg.waitForFinished(5000);
        ::shutdown(fd, SHUT_RDWR);
        reader.join();
        ::close(fd);
    };
    std::mt19937 random(11);
    Stages stages;
    try {
        // The first picture of the probe, then each press.
        std::int64_t n = fixture->probe->pressesSoFar();
        const auto await = [&](std::uint32_t colour) {
            std::lock_guard lock(awaited.mutex);
            awaited.colour = colour;
            awaited.waiting = true;
        };
        const auto seen = [&] {
            std::lock_guard lock(awaited.mutex);
            return !awaited.waiting;
        };
        await(ClickColours::after(n));
        runUntil([&] { return seen() || failed; }, 20, QStringLiteral("ffmpeg's first picture"));
        for (int i = 0; i < count; ++i) {
            BenchRun::runFor(pauseMs(random));
            ++n;
            await(ClickColours::after(n));
            const std::uint64_t sent = now();
            fixture->click();
            runUntil([&] { return seen() || failed; }, pressTimeoutMs / 1000, QStringLiteral("ffmpeg's picture of press %1").arg(n));
            if (failed)
                fail(QStringLiteral("ffmpeg's stream could not be read"));
            const ProbePress probe = fixture->probe->press(n);
            std::lock_guard lock(awaited.mutex);
            stages.total.push_back(ms(sent, awaited.decoded));
            stages.toPress.push_back(ms(sent, probe.pressed));
            stages.toPaint.push_back(ms(probe.pressed, probe.painted));
            stages.toReceipt.push_back(ms(probe.painted, awaited.received));
            stages.toDecode.push_back(ms(awaited.received, awaited.decoded));
        }
    } catch (...) {
        cleanUp();
        throw;
    }
    cleanUp();
    return stages;
}

// ---- The floor ---------------------------------------------------------------------------------

struct Floor {
    std::vector<double> repaint, capture, convert, encode, decode;
    double sum() const { return p50(repaint) + p50(capture) + p50(convert) + p50(encode) + p50(decode); }
};

VideoImage filled(std::uint32_t rgb)
{
    VideoImage image(screenWidth, screenHeight);
    const ClickColours::Yuv yuv = ClickColours::yuvOf(rgb);
    std::fill(image.y(), image.u(), std::uint8_t(yuv.y));
    std::fill(image.u(), image.v(), std::uint8_t(yuv.u));
    std::fill(image.v(), image.planes.data() + image.planes.size(), std::uint8_t(yuv.v));
    return image;
}

void measureCoding(Floor& floor, int count);

Floor runFloor(int count)
{
    Floor floor;
    std::mt19937 random(13);
    // The press reaching the probe and its repaint.
    for (int i = 0; i < count; ++i) {
        BenchRun::runFor(pauseMs(random) / 4);
        const std::int64_t n = fixture->probe->pressesSoFar() + 1;
        const std::uint64_t sent = now();
        fixture->click();
        floor.repaint.push_back(ms(sent, fixture->probe->press(n).painted));
    }

    // One capture of the whole screen through MIT-SHM, and its conversion.
    xcb_connection_t* c = fixture->injector;
    const std::size_t bytes = std::size_t(screenWidth) * screenHeight * 4;
    const int id = ::shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
    auto* pixels = static_cast<std::uint8_t*>(::shmat(id, nullptr, 0));
    const xcb_shm_seg_t segment = xcb_generate_id(c);
    std::free(xcb_request_check(c, xcb_shm_attach_checked(c, segment, std::uint32_t(id), 0)));
    ::shmctl(id, IPC_RMID, nullptr);
    VideoImage image(screenWidth, screenHeight);
    for (int i = 0; i < count; ++i) {
        std::uint64_t started = now();
        std::free(xcb_shm_get_image_reply(c, xcb_shm_get_image(c, fixture->root, 0, 0, screenWidth, screenHeight, ~0u,
                                                               XCB_IMAGE_FORMAT_Z_PIXMAP, segment, 0), nullptr));
        floor.capture.push_back(ms(started, now()));
        started = now();
        libyuv::ARGBToI420(pixels, screenWidth * 4, image.y(), screenWidth, image.u(), screenWidth / 2, image.v(),
                           screenWidth / 2, screenWidth, screenHeight);
        floor.convert.push_back(ms(started, now()));
    }
    xcb_shm_detach(c, segment);
    xcb_flush(c);
    ::shmdt(pixels);
    measureCoding(floor, count);
    return floor;
}

// One encode of a whole-screen change with the agent's encoder, and one decode of it, `count` times.
void measureCoding(Floor& floor, int count)
{
    VideoEncoder::Settings settings;
    settings.width = screenWidth;
    settings.height = screenHeight;
    settings.averageBitRate = ScreenCapturer::averageBitRate(screenWidth, screenHeight, fps);
    settings.expectedFrameRate = fps;
    settings.clockRate = fps;
    auto encoder = VideoEncoder::create(settings);
    if (!encoder)
        fail(QStringLiteral("no encoder (%1)").arg(encoder.error()));
    Decoder decoder;
    std::uint64_t time = now();
    for (int i = 0; i <= count; ++i) {
        const VideoImage picture = filled(ClickColours::after(i));
        std::uint64_t started = now();
        const auto sample = (*encoder)->encode(picture, time += 33333, i == 0);
        const double encoded = ms(started, now());
        if (!sample)
            fail(QStringLiteral("the encoder gave nothing"));
        QByteArray stream;
        if (i == 0)
            stream = VideoPacket{VideoPacket::format{screenWidth, screenHeight, sample->format->parameterSets}}.annexB();
        stream += VideoPacket{VideoPacket::picture{sample->isKeyframe, sample->presentationTime, sample->data}}.annexB();
        bool right = false;
        started = now();
        decoder.decode(reinterpret_cast<const std::uint8_t*>(stream.constData()), std::size_t(stream.size()),
                       [&](const AVFrame* decoded) { right = shows(decoded, ClickColours::after(i)); });
        const double decodedMs = ms(started, now());
        if (!right)
            fail(QStringLiteral("the floor's picture %1 did not decode to its colour").arg(i));
        // The keyframe is not the change a click makes.
        if (i > 0) {
            floor.encode.push_back(encoded);
            floor.decode.push_back(decodedMs);
        }
    }
}

// ---- The floor on GNOME -----------------------------------------------------------------------

// The press through a remote-desktop session of Mutter's to the probe's commit, and the commit to
// the first picture showing the new colour out of a bare PipeWire stream of the screen (Mutter's
// screencast, converted to I420 by the capture), `count` times.
void measureGnomeRepaintAndCapture(Probe& probe, Floor& floor, int count)
{
    const auto remote = Wayland::mutterRemoteDesktop();
    const auto content = remote->shareableContent();
    if (!content)
        fail(QStringLiteral("no shareable content: %1").arg(QString::fromStdString(content.error().description)));
    if (content->displays.empty())
        fail(QStringLiteral("no display to capture"));
    CaptureStream::Target target;
    target.frame = content->displays.front().frame;
    auto opening = remote->open(target);
    const auto opened = QCoro::waitFor(opening);
    if (!opened)
        fail(QStringLiteral("no remote-desktop session: %1").arg(opened.error().text));
    target.session = opened->session;
    target.pipeWireNode = opened->session->node();

    std::atomic<std::uint32_t> awaited{0};
    std::atomic<bool> waiting{false};
    std::atomic<std::uint64_t> seenAt{0};
    std::atomic<bool> ended{false};
    CaptureStream::Callbacks callbacks;
    callbacks.frame = [&](CaptureStream::FrameStatus status, std::shared_ptr<const VideoImage> picture, std::uint64_t) {
        if (status != CaptureStream::FrameStatus::complete || !picture || !waiting)
            return;
        const std::uint8_t* const planes[3] = {picture->y(), picture->u(), picture->v()};
        const int strides[3] = {picture->width, picture->width / 2, picture->width / 2};
        if (ClickColours::shows(awaited, planes, strides, picture->width, picture->height)) {
            seenAt = now();
            waiting = false;
        }
    };
    callbacks.didStop = [&](QString) { ended = true; };
    CaptureStream::Configuration configuration;
    configuration.width = screenWidth;
    configuration.height = screenHeight;
    // As often as Mutter repaints (60 Hz): the stream's own pacing is no part of the floor.
    configuration.minimumFrameInterval = std::chrono::microseconds(1000000 / 60);
    auto stream = Wayland::startCapture(target, configuration, std::move(callbacks));
    if (!stream)
        fail(QStringLiteral("no PipeWire stream: %1").arg(QString::fromStdString(stream.error().description)));

    const auto session = opened->session;
    session->pointerMotion(screenWidth / 2, screenHeight / 2);
    const auto await = [&](std::int64_t presses) {
        awaited = ClickColours::after(presses);
        waiting = true;
    };
    await(probe.pressesSoFar());
    runUntil([&] { return !waiting || ended; }, 20, QStringLiteral("the bare stream's first picture"));
    std::mt19937 random(13);
    for (int i = 0; i < count && !ended; ++i) {
        BenchRun::runFor(pauseMs(random) / 4);
        const std::int64_t n = probe.pressesSoFar() + 1;
        await(n);
        const std::uint64_t sent = now();
        session->pointerButton(0x110, true); // BTN_LEFT
        session->pointerButton(0x110, false);
        runUntil([&] { return (!waiting && probe.reported(n)) || ended; }, pressTimeoutMs / 1000,
                 QStringLiteral("the bare stream's picture of press %1").arg(n));
        const ProbePress press = probe.press(n);
        floor.repaint.push_back(ms(sent, press.painted));
        floor.capture.push_back(ms(press.painted, seenAt));
    }
    stream->reset();
    if (ended)
        fail(QStringLiteral("the bare stream stopped by itself"));
}

// ---- The comparison ----------------------------------------------------------------------------

void sayOurs(const Stages& ours)
{
    say(QStringLiteral("  ours (phone over loopback TLS)   p50 %1  p99 %2  max %3")
            .arg(p50(ours.total), 0, 'f', 1).arg(p99(ours.total), 0, 'f', 1)
            .arg(*std::ranges::max_element(ours.total), 0, 'f', 1));
    say(QStringLiteral("    medians: send->probe's press %1, press->paint done %2, paint->capture %3, "
                       "capture->phone's receipt %4, receipt->decoded %5")
            .arg(p50(ours.toPress), 0, 'f', 2).arg(p50(ours.toPaint), 0, 'f', 2).arg(p50(ours.toCapture), 0, 'f', 2)
            .arg(p50(ours.toReceipt), 0, 'f', 2).arg(p50(ours.toDecode), 0, 'f', 2));
    say(QStringLiteral("    p99s:    send->probe's press %1, press->paint done %2, paint->capture %3, "
                       "capture->phone's receipt %4, receipt->decoded %5")
            .arg(p99(ours.toPress), 0, 'f', 2).arg(p99(ours.toPaint), 0, 'f', 2).arg(p99(ours.toCapture), 0, 'f', 2)
            .arg(p99(ours.toReceipt), 0, 'f', 2).arg(p99(ours.toDecode), 0, 'f', 2));
}

void BM_ClickToPicture(benchmark::State& state)
{
    const int count = presses();
    for (auto _ : state) {
        const Stages ours = runOurs(*fixture->probe, count);
        const Stages ffmpeg = runFfmpeg(count);
        const Floor floor = runFloor(std::min(count, 50));
        const double floorMs = floor.sum();

        state.counters["ours_p50_ms"] = p50(ours.total);
        state.counters["ours_p99_ms"] = p99(ours.total);
        state.counters["ffmpeg_p50_ms"] = p50(ffmpeg.total);
        state.counters["ffmpeg_p99_ms"] = p99(ffmpeg.total);
        state.counters["floor_ms"] = floorMs;
        state.counters["ours_vs_floor_p50"] = p50(ours.total) / floorMs;
        state.counters["ours_vs_ffmpeg_p50"] = p50(ours.total) / p50(ffmpeg.total);
        state.counters["ours_vs_ffmpeg_p99"] = p99(ours.total) / p99(ffmpeg.total);

        say(QStringLiteral("X11 1280x720, %1 presses per path; milliseconds from the press sent to the first decoded picture "
                           "showing its colour").arg(count));
        sayOurs(ours);
        say(QStringLiteral("  ffmpeg x11grab + libx264 (mpegts/tcp)   p50 %1  p99 %2  max %3")
                .arg(p50(ffmpeg.total), 0, 'f', 1).arg(p99(ffmpeg.total), 0, 'f', 1)
                .arg(*std::ranges::max_element(ffmpeg.total), 0, 'f', 1));
        say(QStringLiteral("    medians: send->probe's press %1, press->paint done %2, paint->receipt %3, receipt->decoded %4")
                .arg(p50(ffmpeg.toPress), 0, 'f', 2).arg(p50(ffmpeg.toPaint), 0, 'f', 2)
                .arg(p50(ffmpeg.toReceipt), 0, 'f', 2).arg(p50(ffmpeg.toDecode), 0, 'f', 2));
        say(QStringLiteral("  floor %1 = XTest press->probe's paint done %2 + capture %3 + conversion %4 + encode %5 + decode %6 (medians of %7)")
                .arg(floorMs, 0, 'f', 2).arg(p50(floor.repaint), 0, 'f', 2).arg(p50(floor.capture), 0, 'f', 2)
                .arg(p50(floor.convert), 0, 'f', 2).arg(p50(floor.encode), 0, 'f', 2).arg(p50(floor.decode), 0, 'f', 2)
                .arg(floor.repaint.size()));
        say(QStringLiteral("  ratios: ours/floor p50 %1; ours/ffmpeg p50 %2, p99 %3; gap to the floor p50 %4 ms, p99 %5 ms")
                .arg(p50(ours.total) / floorMs, 0, 'f', 2).arg(p50(ours.total) / p50(ffmpeg.total), 0, 'f', 2)
                .arg(p99(ours.total) / p99(ffmpeg.total), 0, 'f', 2).arg(p50(ours.total) - floorMs, 0, 'f', 1)
                .arg(p99(ours.total) - floorMs, 0, 'f', 1));
        state.SetLabel("X11");
    }
}

// --gnome <presses>: the GNOME run, in a D-Bus session of its own (dbus-run-session). Prints its
// figures as lines to show, then "figures <name>=<value> ..." for the counters, or "failed <reason>".
int gnomeRun(int count)
{
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    int argc = 1;
    char name[] = "bench_ClickToPicture";
    char* argv[] = {name, nullptr};
    QCoreApplication app(argc, argv);
    // Interrupted, it still ends its desktop and removes its folders.
    const auto wake = BenchRun::catchSignals();
    try {
        // A home of its own: neither the user's agent settings (which may name a backend) nor the
        // desktop's state files are used or touched.
        QTemporaryDir home;
        if (!home.isValid())
            fail(QStringLiteral("no temporary folder"));
        qputenv("HOME", home.path().toUtf8());
        for (const auto& [variable, folder] : {std::pair{"XDG_CONFIG_HOME", "/.config"}, std::pair{"XDG_DATA_HOME", "/.local/share"},
                                               std::pair{"XDG_CACHE_HOME", "/.cache"}, std::pair{"XDG_STATE_HOME", "/.local/state"}})
            qputenv(variable, (home.path() + folder).toUtf8());

        HeadlessGnome gnome(false, QStringLiteral("%1x%2").arg(screenWidth).arg(screenHeight));
        if (!gnome.ready() || !gnome.waitForServices()) {
            const QStringList said = gnome.output("mutter").trimmed().split('\n');
            fail(QStringLiteral("the headless GNOME desktop did not come up: ") + said.mid(said.size() - 3).join(" | "));
        }
        if (screenBackendName() != QLatin1String("GNOME remote desktop"))
            fail(QStringLiteral("the screen service would use %1").arg(screenBackendName()));
        Probe probe(gnome.clientEnvironment());

        const Stages ours = runOurs(probe, count);
        Floor floor;
        measureGnomeRepaintAndCapture(probe, floor, std::min(count, 50));
        measureCoding(floor, std::min(count, 50));
        const double floorMs = floor.sum();

        say(QStringLiteral("GNOME (headless Mutter, PipeWire) 1280x720, %1 presses; milliseconds from the press sent to the first "
                           "decoded picture showing its colour").arg(count));
        sayOurs(ours);
        say(QStringLiteral("  ffmpeg: not measured: x11grab has no Wayland counterpart here (the floor is the baseline)"));
        say(QStringLiteral("  floor %1 = the session's press->probe's commit %2 + capture %3 (commit->picture out of a bare PipeWire "
                           "stream, in I420) + encode %4 + decode %5 (medians of %6)")
                .arg(floorMs, 0, 'f', 2).arg(p50(floor.repaint), 0, 'f', 2).arg(p50(floor.capture), 0, 'f', 2)
                .arg(p50(floor.encode), 0, 'f', 2).arg(p50(floor.decode), 0, 'f', 2).arg(floor.repaint.size()));
        say(QStringLiteral("    p99s:    press->commit %1, capture %2")
                .arg(p99(floor.repaint), 0, 'f', 2).arg(p99(floor.capture), 0, 'f', 2));
        say(QStringLiteral("  ratios: ours/floor p50 %1, p99 %2; gap to the floor p50 %3 ms, p99 %4 ms")
                .arg(p50(ours.total) / floorMs, 0, 'f', 2).arg(p99(ours.total) / floorMs, 0, 'f', 2)
                .arg(p50(ours.total) - floorMs, 0, 'f', 1).arg(p99(ours.total) - floorMs, 0, 'f', 1));
        say(QStringLiteral("figures ours_p50_ms=%1 ours_p99_ms=%2 floor_ms=%3")
                .arg(p50(ours.total)).arg(p99(ours.total)).arg(floorMs));
    } catch (const BenchRun::Failure& failure) {
        say(QStringLiteral("failed %1").arg(QString::fromStdString(failure.what())));
        return 1;
    }
    return 0;
}

void BM_ClickToPicture_GNOME(benchmark::State& state)
{
    const int count = presses();
    for (auto _ : state) {
        if (!fixture->gnomeMissing.isEmpty()) {
            say(QStringLiteral("GNOME (headless Mutter): not measured: %1").arg(fixture->gnomeMissing));
            state.SetLabel(QStringLiteral("not measured: %1").arg(fixture->gnomeMissing).toStdString());
            continue;
        }
        QProcess child;
        QByteArray output, errors;
        QObject::connect(&child, &QProcess::readyReadStandardOutput, [&] { output += child.readAllStandardOutput(); });
        QObject::connect(&child, &QProcess::readyReadStandardError, [&] { errors += child.readAllStandardError(); });
        child.start(QStringLiteral("dbus-run-session"), {"--", QString::fromStdString(self()), "--gnome", QString::number(count)});
        // The desktop's start (up to 30 s), the presses, the floor.
        waitForChild(child, count * (pressTimeoutMs / 1000 + 1) + 120, QStringLiteral("the GNOME run"));
        output += child.readAllStandardOutput();
        errors += child.readAllStandardError();
        QString failure = QStringLiteral("no figures");
        for (const QByteArray& line : output.split('\n')) {
            if (line.startsWith("failed ")) {
                failure = QString::fromUtf8(line.mid(7));
                break;
            }
            if (line.startsWith("figures ")) {
                for (const QByteArray& field : line.mid(8).split(' ')) {
                    const qsizetype equals = field.indexOf('=');
                    state.counters[field.left(equals).toStdString()] = field.mid(equals + 1).toDouble();
                }
                failure.clear();
            } else if (!line.isEmpty()) {
                say(QString::fromUtf8(line));
            }
        }
        if (!failure.isEmpty()) {
            if (!errors.trimmed().isEmpty())
                std::fprintf(stderr, "%s\n", errors.right(2000).constData());
            say(QStringLiteral("GNOME (headless Mutter): not measured: %1").arg(failure));
            const std::string why = failure.toStdString();
            state.SkipWithError(why.c_str());
            continue;
        }
        state.counters["ours_vs_floor_p50"] = state.counters["ours_p50_ms"] / state.counters["floor_ms"];
        state.SetLabel("GNOME");
    }
}

} // namespace

BENCHMARK(BM_ClickToPicture)->Iterations(1)->Unit(benchmark::kMillisecond);
// Its own process (a child): the screen backend is chosen once per process.
BENCHMARK(BM_ClickToPicture_GNOME)->Iterations(1)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv)
{
    if (argc == 10 && std::string(argv[1]) == "--phone") {
        QStringList arguments;
        for (int i = 2; i < argc; ++i)
            arguments << QString::fromLocal8Bit(argv[i]);
        return phone(arguments);
    }
    if (argc == 3 && std::string(argv[1]) == "--gnome")
        return gnomeRun(std::atoi(argv[2]));
    return BenchRun::main(argc, argv, "bench_ClickToPicture", fixture);
}
