// Screen sharing on a Wayland desktop, as phones use it: a headless GNOME (Mutter with PipeWire)
// started by the test, a Qt window filling its screen, and an agent whose screen service shares it
// through GNOME's remote desktop, or, when the settings say so, through the desktop portal (here a
// stand-in that hands out a real Mutter stream, as a portal backend would).
#include "MacKivoAgent/platform/Paths.h"
#include "MacKivoAgent/platform/ScreenCapture.h"
#include "MacKivoAgent/platform/wayland/WaylandScreen.h"
#include "MacKivoAgent/screen/ScreenService.h"

#include "support/HeadlessGnome.h"
#include "support/InputProbe.h"
#include "support/PipeWireSource.h"
#include "support/ScreenPhones.h"
#include "support/StandInPortal.h"
#include "support/VideoDecoding.h"

#include <QDBusObjectPath>
#include <QGuiApplication>
#include <QScopeGuard>
#include <QSettings>
#include <QTest>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

using namespace KivoWire;
using namespace MacKivo;
using namespace ScreenTest;
using PortalTest::StandInPortal;

namespace {

HeadlessGnome* desktop = nullptr;

// input_probe filling the desktop's screen.
InputProbe* probe = nullptr;
// The probe's pad, as it said at start (a test may clear what it said).
QRect padAtStart;

bool near(const VideoTest::Decoded::Pixel& pixel, int r, int g, int b)
{
    return std::abs(pixel.r - r) < 24 && std::abs(pixel.g - g) < 24 && std::abs(pixel.b - b) < 24;
}

// The stream's last picture decodes at 1280 x 720 and shows the probe's pad (blue) where it is.
void checkPictureShowsThePad(const Phone& phone)
{
    const auto decoded = VideoTest::decode(phone.video());
    QVERIFY(decoded);
    QCOMPARE(decoded->width, 1280);
    QCOMPARE(decoded->height, 720);
    QVERIFY(!decoded->frames.empty());
    const QRect pad = probe->geometry("pad");
    QVERIFY(pad.isValid());
    const QPoint centre = pad.center() * 1280 / 1920;
    const auto pixel = decoded->at(decoded->frames.size() - 1, centre.x(), centre.y());
    QVERIFY2(near(pixel, 0x20, 0x40, 0xc0), qPrintable(QStringLiteral("%1 %2 %3").arg(pixel.r).arg(pixel.g).arg(pixel.b)));
}

// Waits until the stream's newest picture passes `check` (the stream is decoded again whenever
// packets came), within `timeout` ms.
template <class Check>
bool waitForPicture(const Phone& phone, Check check, int timeout = 10000)
{
    std::size_t seen = 0;
    return QTest::qWaitFor([&] {
        const auto packets = phone.video();
        if (packets.size() == seen)
            return false;
        seen = packets.size();
        const auto decoded = VideoTest::decode(packets);
        return decoded && !decoded->frames.empty() && check(*decoded, decoded->frames.size() - 1);
    }, timeout);
}

// A session whose stream is a PipeWireSource, the pointer beside its pictures.
class SourceSession final : public Wayland::RemoteDesktopSession {
public:
    explicit SourceSession(std::uint32_t node) : m_node(node) {}
    int openPipeWireRemote() override { return -1; }
    std::uint32_t node() const override { return m_node; }
    ScreenRect frame() const override { return {0, 0, PipeWireSource::width, PipeWireSource::height}; }
    void pointerMotion(double, double) override {}
    void pointerButton(int, bool) override {}
    void pointerAxisDiscrete(Axis, int) override {}
    void keyboardKeysym(std::uint32_t, bool) override {}
    Wayland::CursorMode cursorMode() const override { return Wayland::CursorMode::metadata; }

private:
    std::uint32_t m_node;
};

class NodeReceiver : public QObject {
    Q_OBJECT
public slots:
    void deliver(uint announced) { node = announced; }

public:
    std::uint32_t node = 0;
};

// A stream of Mutter's own, on a D-Bus connection of its own, as a portal backend would record the
// monitor the user picked: its PipeWire node.
class MutterRecording {
public:
    MutterRecording() : m_bus(QDBusConnection::connectToBus(QDBusConnection::SessionBus, QStringLiteral("recording")))
    {
        const auto call = [this](const QString& path, const QString& interface, const QString& method,
                                 const QVariantList& arguments) {
            auto message = QDBusMessage::createMethodCall("org.gnome.Mutter.ScreenCast", path, interface, method);
            message.setArguments(arguments);
            return m_bus.call(message, QDBus::Block, 5000);
        };
        const QDBusMessage session = call("/org/gnome/Mutter/ScreenCast", "org.gnome.Mutter.ScreenCast", "CreateSession",
                                          {QVariantMap()});
        m_session = session.arguments().value(0).value<QDBusObjectPath>().path();
        QVariantMap properties{{"cursor-mode", uint(1)}};
        const QDBusMessage stream = call(m_session, "org.gnome.Mutter.ScreenCast.Session", "RecordMonitor",
                                         {QStringLiteral("Meta-0"), properties});
        const QString streamPath = stream.arguments().value(0).value<QDBusObjectPath>().path();
        m_bus.connect("org.gnome.Mutter.ScreenCast", streamPath, "org.gnome.Mutter.ScreenCast.Stream",
                      "PipeWireStreamAdded", &m_receiver, SLOT(deliver(uint)));
        call(m_session, "org.gnome.Mutter.ScreenCast.Session", "Start", {});
        (void)QTest::qWaitFor([&] { return m_receiver.node != 0; }, 5000);
    }
    ~MutterRecording()
    {
        m_bus.call(QDBusMessage::createMethodCall("org.gnome.Mutter.ScreenCast", m_session,
                                                  "org.gnome.Mutter.ScreenCast.Session", "Stop"));
        QDBusConnection::disconnectFromBus(QStringLiteral("recording"));
    }
    std::uint32_t node() const { return m_receiver.node; }

private:
    QDBusConnection m_bus;
    QString m_session;
    NodeReceiver m_receiver;
};

// A connection to the desktop's PipeWire daemon, as a portal hands it out.
int connectToPipeWire()
{
    const QByteArray path = QFile::encodeName(desktop->runtimeDirectory() + "/pipewire-0");
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.constData(), std::size_t(path.size()));
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// An agent whose settings choose the portal, and a stand-in portal that hands out a stream of
// Mutter's on this desktop's PipeWire, as a portal backend would.
struct PortalAgent {
    PortalAgent()
    {
        QSettings(Paths::settingsFile(), QSettings::IniFormat).setValue("screenBackend", "portal");
        portal.streams = {{recording.node(), {0, 0}, {1920, 1080}}};
        portal.pipeWireRemote = [] { return connectToPipeWire(); };
    }
    // Whether Mutter's stream and the portal are there, and the first phone connected.
    bool connect() { return recording.node() != 0 && portal.isRegistered() && agent.connect(); }

    Agent agent; // first: its home holds the settings
    MutterRecording recording;
    StandInPortal portal;
};

} // namespace

class tst_WaylandScreen : public QObject {
    Q_OBJECT

private slots:
    void initTestCase()
    {
        QVERIFY2(desktop->ready() && desktop->waitForServices(), qPrintable(desktop->output("mutter")));
        probe = new InputProbe(desktop->clientEnvironment());
        QVERIFY2(probe->waitFor("ready"), qPrintable(probe->lines.join('\n')));
        QCOMPARE(probe->geometry("pad").isValid(), true);
        padAtStart = probe->geometry("pad");
    }

    void cleanupTestCase() { delete probe; }

    // GNOME's remote desktop: the monitor as the only display, a stream of the desktop without a
    // dialog, a still screen sending nothing, and input reaching a window.
    void gnomeSharesTheScreenAndTakesInput()
    {
        Agent agent;
        QVERIFY(agent.connect());
        QCOMPARE(screenBackendName(), QStringLiteral("GNOME remote desktop"));
        const Phone& phone = agent.phones[0];

        const auto sources = askSources(phone);
        QVERIFY(sources);
        QCOMPARE(sources->displays.size(), std::size_t(1));
        QCOMPARE(sources->displays[0].width, 1920.0);
        QCOMPARE(sources->displays[0].height, 1080.0);
        QVERIFY(sources->windows.empty());

        phone.send(start(sources->displays[0].id));
        QVERIFY(QTest::qWaitFor([&] { return phone.screen<ScreenMessage::started>().size() == 1; }, 15000));
        QCOMPARE(phone.screen<ScreenMessage::started>().front().width, 1280);
        QVERIFY(QTest::qWaitFor([&] { return phone.video().size() >= 2; }, 10000));
        const auto first = phone.video();
        QVERIFY(std::holds_alternative<VideoPacket::format>(first[0].value));
        QVERIFY(isKeyframe(first[1]));
        // The refreshes of a still screen are over within half a second.
        QTest::qWait(1000);
        checkPictureShowsThePad(phone);

        // Still: nothing more.
        phone.clear();
        QTest::qWait(1000);
        QCOMPARE(phone.video().size(), std::size_t(0));

        // The pointer to the pad's centre, then a click.
        probe->input = [&phone](const InputEvent& event) { phone.input(event); };
        const auto forget = qScopeGuard([] { probe->input = nullptr; });
        QVERIFY2(probe->click(probe->geometry("pad").center(), InputEvent::MouseButton::left, 1), qPrintable(probe->lines.join('\n')));

        // Text: the keymap's characters at any level, in order; one it lacks is left out, and
        // nothing stays held.
        // (The headless desktop's seat has no keyboard until the session's own appears: the first
        // keys go while the window learns of it. A desktop with a keyboard has one from the start.)
        probe->tell("focus field");
        QVERIFY(probe->waitFor("focus field"));
        for (int i = 0; i < 10 && !probe->lineStarting("text "); ++i) {
            phone.input(InputEvent{InputEvent::text{"x"}});
            QTest::qWait(500);
        }
        QVERIFY(probe->lineStarting("text "));
        probe->tell("clear");
        QVERIFY(probe->waitFor("text"));
        phone.input(InputEvent{InputEvent::text{"Hi 5é!"}});
        phone.input(InputEvent{InputEvent::text{"a"}});
        QVERIFY2(probe->waitFor(InputProbe::textLine("Hi 5!a"), 5000), qPrintable(probe->lines.join('\n')));
        QCOMPARE(agent.logCount(QString::fromLatin1(ScreenService::untypableText)), 1);
        // The text shown changed the picture: it was sent.
        QVERIFY(QTest::qWaitFor([&] { return !phone.video().empty(); }, 5000));
        // Characters of the layout's other levels and named keysyms type too; the lack is told once.
        probe->lines.clear();
        probe->tell("clear");
        QVERIFY(probe->waitFor("text"));
        phone.input(InputEvent{InputEvent::text{"~{|}é"}});
        QVERIFY2(probe->waitFor(InputProbe::textLine("~{|}"), 5000), qPrintable(probe->lines.join('\n')));
        QCOMPARE(agent.logCount(QString::fromLatin1(ScreenService::untypableText)), 1);

        phone.send(ScreenMessage{ScreenMessage::stop{}});
        QVERIFY(QTest::qWaitFor([&] { return agent.service->sessionCount() == 0; }, 5000));
    }

    // The pointer shows in the pictures where the phone put it, and moving it alone (over a window
    // that does not change) brings a new picture with it there and no trace where it was.
    void gnomeShowsThePointerWhereThePhoneMovedIt()
    {
        Agent agent;
        QVERIFY(agent.connect());
        const Phone& phone = agent.phones[0];
        phone.send(start(firstDisplay(phone)));
        QVERIFY(QTest::qWaitFor([&] { return phone.screen<ScreenMessage::started>().size() == 1; }, 15000));
        QVERIFY(QTest::qWaitFor([&] { return phone.video().size() >= 2; }, 10000));

        // Two places on the pad, far enough apart that the pointer at one leaves the other blue.
        const QRect pad = padAtStart;
        QVERIFY(pad.width() >= 200 && pad.height() >= 100);
        const QPoint places[] = {pad.topLeft() + QPoint(pad.width() / 4, pad.height() / 3),
                                 pad.topLeft() + QPoint(pad.width() * 3 / 4, pad.height() / 3)};
        // Something other than the pad's blue just below and right of the hot spot (in the picture,
        // scaled from 1920 x 1080 to 1280 x 720).
        const auto drawnAt = [](const VideoTest::Decoded& decoded, std::size_t frame, QPoint place) {
            const QPoint at = place * 1280 / 1920;
            for (int dy = 0; dy < 12; ++dy)
                for (int dx = 0; dx < 8; ++dx)
                    if (!near(decoded.at(frame, at.x() + dx, at.y() + dy), 0x20, 0x40, 0xc0))
                        return true;
            return false;
        };
        for (int i = 0; i < 2; ++i) {
            const QPoint here = places[i], there = places[1 - i];
            phone.input(InputEvent{InputEvent::move{(here.x() + 0.25) / 1920, (here.y() + 0.25) / 1080}});
            QVERIFY2(waitForPicture(phone, [&](const VideoTest::Decoded& decoded, std::size_t last) {
                         return drawnAt(decoded, last, here) && !drawnAt(decoded, last, there);
                     }),
                     qPrintable(QStringLiteral("no picture with the pointer at %1,%2 alone").arg(here.x()).arg(here.y())));
        }

        phone.send(ScreenMessage{ScreenMessage::stop{}});
        QVERIFY(QTest::qWaitFor([&] { return agent.service->sessionCount() == 0; }, 5000));
    }

    // The pointer as a compositor sends it beside its pictures, buffer by buffer: drawn with its hot
    // spot where it is; a buffer that only moves it (no picture) still brings a new picture, without
    // a trace where it was; moved without its image it keeps image and hot spot; outside the
    // picture it is gone.
    void pointerMetadataIsDrawn()
    {
        PipeWireSource source;
        QVERIFY(QTest::qWaitFor([&] { return source.node() != 0 && source.node() != PW_ID_ANY; }, 5000));
        CaptureStream::Target target;
        target.session = std::make_shared<SourceSession>(source.node());
        target.pipeWireNode = source.node();
        std::vector<VideoImage> pictures;
        CaptureStream::Callbacks callbacks;
        callbacks.frame = [&](CaptureStream::FrameStatus status, std::shared_ptr<const VideoImage> image, std::uint64_t) {
            if (status == CaptureStream::FrameStatus::complete)
                pictures.push_back(*image); // a copy: the stream goes on drawing into its own
        };
        CaptureStream::Configuration configuration;
        configuration.width = PipeWireSource::width;
        configuration.height = PipeWireSource::height;
        auto stream = Wayland::startCapture(target, configuration, std::move(callbacks));
        QVERIFY(stream);
        QVERIFY(source.waitForStreaming());

        // The pointer's image is red; a 2 x 2 block of the picture is red in its chroma only when the
        // whole block is covered.
        const auto redAt = [](const VideoImage& image, QPoint at) {
            return image.v()[std::size_t(at.y() / 2) * (image.width / 2) + at.x() / 2] > 200;
        };
        const int hot = PipeWireSource::hotSpot;
        struct Step {
            const char* what;
            PipeWireSource::Buffer buffer;
            std::vector<QPoint> red, notRed;
        };
        const auto corner = [hot](int x, int y) { return QPoint(x - hot, y - hot); };
        const Step steps[] = {
            {"a picture, the pointer with its image", {true, std::pair{100, 100}, true}, {corner(100, 100)},
             {corner(100, 100) - QPoint(2, 2)}},
            {"the pointer alone moved", {false, std::pair{200, 150}, false}, {corner(200, 150)},
             {corner(200, 150) - QPoint(2, 2), QPoint(106, 106)}},
            {"the pointer outside", {false, std::nullopt, false}, {}, {QPoint(206, 156)}},
            {"back in, the same image", {false, std::pair{50, 60}, false}, {corner(50, 60), QPoint(60, 70)},
             {corner(50, 60) - QPoint(2, 2)}},
        };
        for (const Step& step : steps) {
            const std::size_t before = pictures.size();
            QVERIFY2(source.send(step.buffer), step.what);
            QVERIFY2(QTest::qWaitFor([&] { return pictures.size() > before; }, 5000), step.what);
            const VideoImage& last = pictures.back();
            for (const QPoint& at : step.red)
                QVERIFY2(redAt(last, at), qPrintable(QStringLiteral("%1: not drawn at %2,%3").arg(step.what).arg(at.x()).arg(at.y())));
            for (const QPoint& at : step.notRed)
                QVERIFY2(!redAt(last, at), qPrintable(QStringLiteral("%1: drawn at %2,%3").arg(step.what).arg(at.x()).arg(at.y())));
        }
    }

    // The portal: the first stream asks the user (here: allowed at once) and keeps the restore
    // token; the next one hands it back. The stream decodes, and input goes to the portal.
    void portalSharesAfterOneConsent()
    {
        PortalAgent shared;
        StandInPortal& portal = shared.portal;
        QVERIFY(shared.connect());
        QCOMPARE(screenBackendName(), QStringLiteral("desktop portal"));
        const Phone& phone = shared.agent.phones[0];
        const std::uint32_t id = firstDisplay(phone);
        QVERIFY(id != 0);

        for (int round = 0; round < 2; ++round) {
            phone.clear();
            phone.send(start(id));
            QVERIFY(QTest::qWaitFor([&] { return phone.screen<ScreenMessage::started>().size() == 1; }, 15000));
            QVERIFY(QTest::qWaitFor([&] { return phone.video().size() >= 2; }, 10000));
            QTest::qWait(800);
            checkPictureShowsThePad(phone);
            phone.input(InputEvent{InputEvent::move{0.5, 0.5}});
            QVERIFY(QTest::qWaitFor([&] { return !portal.inputs.isEmpty(); }, 5000));
            QCOMPARE(portal.inputs.back().member, QStringLiteral("NotifyPointerMotionAbsolute"));
            portal.inputs.clear();
            phone.send(ScreenMessage{ScreenMessage::stop{}});
            QVERIFY(QTest::qWaitFor([&] { return shared.agent.service->sessionCount() == 0; }, 5000));
            QVERIFY(QTest::qWaitFor([&] { return portal.closedSessions.size() == round + 1; }, 5000));
        }
        QCOMPARE(portal.starts, 2);
        QCOMPARE(portal.dialogs, 1);
    }

    // A portal without remote desktop (as on wlroots desktops): a screen-cast session streams the
    // screen all the same. GNOME offers no virtual pointer or keyboard, so input is left out, and
    // the log says so once.
    void portalScreenCastOnlyStreamsWithoutInput()
    {
        static QStringList warnings;
        static QtMessageHandler previous = nullptr;
        warnings.clear();
        previous = qInstallMessageHandler([](QtMsgType type, const QMessageLogContext& context, const QString& text) {
            if (type == QtWarningMsg)
                warnings << text;
            previous(type, context, text);
        });
        const auto restore = qScopeGuard([] { qInstallMessageHandler(previous); });
        PortalAgent shared;
        StandInPortal& portal = shared.portal;
        portal.offersRemoteDesktop = false;
        QVERIFY(shared.connect());
        QCOMPARE(screenBackendName(), QStringLiteral("desktop portal"));
        const Phone& phone = shared.agent.phones[0];
        phone.send(start(firstDisplay(phone)));
        QVERIFY(QTest::qWaitFor([&] { return phone.screen<ScreenMessage::started>().size() == 1; }, 15000));
        QVERIFY(QTest::qWaitFor([&] { return phone.video().size() >= 2; }, 10000));
        QCOMPARE(portal.sessionInterfaces, QStringList{"org.freedesktop.portal.ScreenCast"});
        QCOMPARE(portal.sourceOptions.value(0).value("persist_mode"), QVariant(2u));
        const QString inputOff = QStringLiteral(
            "the compositor offers no virtual pointer or keyboard (zwlr_virtual_pointer_v1, zwp_virtual_keyboard_v1): remote input is off");
        QCOMPARE(warnings.count(inputOff), 1);
        // Input goes nowhere, and the stream runs on.
        phone.input(InputEvent{InputEvent::move{0.5, 0.5}});
        phone.input(InputEvent{InputEvent::text{"x"}});
        phone.send(ScreenMessage{ScreenMessage::stop{}});
        QVERIFY(QTest::qWaitFor([&] { return shared.agent.service->sessionCount() == 0; }, 5000));
        QVERIFY(portal.inputs.isEmpty());
        QCOMPARE(warnings.count(inputOff), 1);
    }

    // A refused consent: the phone is asked to allow it, and no stream starts.
    void portalRefusedAsksThePhoneForPermission()
    {
        Agent agent;
        StandInPortal portal;
        QVERIFY(portal.isRegistered());
        portal.consent = StandInPortal::Consent::refuse;
        QVERIFY(agent.connect());
        const Phone& phone = agent.phones[0];
        phone.send(start(firstDisplay(phone)));
        QVERIFY(QTest::qWaitFor([&] { return !phone.screen<ScreenMessage::needsPermission>().empty(); }, 10000));
        QCOMPARE(phone.screen<ScreenMessage::needsPermission>().front().message,
                 std::string("Allow Nimbrel Agent to share the screen when your desktop asks, then try again."));
        QVERIFY(phone.screen<ScreenMessage::started>().empty());
        QCOMPARE(agent.service->sessionCount(), std::size_t(0));
    }

    // A new start that waits for the user's consent leaves the phone's running stream running:
    // pictures and input go on, and nothing tells the phone it stopped.
    void consentPendingKeepsTheRunningStream()
    {
        PortalAgent shared;
        StandInPortal& portal = shared.portal;
        QVERIFY(shared.connect());
        const Phone& phone = shared.agent.phones[0];
        const std::uint32_t id = firstDisplay(phone);
        phone.send(start(id));
        QVERIFY(QTest::qWaitFor([&] { return phone.screen<ScreenMessage::started>().size() == 1; }, 15000));
        QVERIFY(QTest::qWaitFor([&] { return !phone.video().empty(); }, 10000));

        // The kept permission is gone: the desktop asks again, and the user does not answer.
        QSettings(Paths::settingsFile(), QSettings::IniFormat).remove("screenRestoreToken");
        portal.consent = StandInPortal::Consent::wait;
        phone.send(start(id, 20));
        QVERIFY(QTest::qWaitFor([&] { return !phone.screen<ScreenMessage::needsPermission>().empty(); }, 10000));
        QVERIFY(portal.startPending());
        QVERIFY(phone.screen<ScreenMessage::stopped>().empty());
        QCOMPARE(shared.agent.service->sessionCount(), std::size_t(1));
        QVERIFY(portal.closedSessions.isEmpty());
        portal.inputs.clear();
        phone.input(InputEvent{InputEvent::move{0.25, 0.25}});
        QVERIFY(QTest::qWaitFor([&] { return !portal.inputs.isEmpty(); }, 5000));
        phone.clear();
        phone.send(ScreenMessage{ScreenMessage::requestKeyframe{}});
        QVERIFY(QTest::qWaitFor([&] { return !phone.video().empty(); }, 10000));

        // The user allows it: the next start takes the kept session in place of the running one.
        portal.answerStart(0);
        phone.clear();
        phone.send(start(id));
        QVERIFY(QTest::qWaitFor([&] { return phone.screen<ScreenMessage::started>().size() == 1; }, 15000));
        QCOMPARE(shared.agent.service->sessionCount(), std::size_t(1));
        QVERIFY(QTest::qWaitFor([&] { return portal.closedSessions.size() == 1; }, 5000));
        phone.send(ScreenMessage{ScreenMessage::stop{}});
        QVERIFY(QTest::qWaitFor([&] { return shared.agent.service->sessionCount() == 0; }, 5000));
    }
};

int main(int argc, char** argv)
{
    return runOnDesktop<tst_WaylandScreen>(argc, argv, desktop);
}
#include "tst_WaylandScreen.moc"
