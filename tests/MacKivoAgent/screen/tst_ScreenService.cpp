// The screen service through the wire, as phones use it: a running agent on a private X server
// (Xvfb with openbox), with the real clipboard, the lock notices of a private session bus and of a
// stand-in logind on a private system bus, and real capture, encoding and input.
#include "MacKivoAgent/screen/ScreenService.h"

#include "support/InMemory.h"
#include "support/PrivateX11.h"
#include "support/ScreenPhones.h"
#include "support/TestHome.h"
#include "support/VideoDecoding.h"
#include "support/WireTestSupport.h"

#include "KivoWire/coding/FrameDecoder.h"
#include "KivoWire/coding/Message.h"
#include "KivoWire/coding/Uuid.h"

#include <QGuiApplication>
#include <QClipboard>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QSslSocket>
#include <QEventLoop>
#include <QTest>
#include <QThread>

#include <QCoroTask>

#include <sys/prctl.h>

#include <random>

using namespace KivoWire;
using namespace MacKivo;
using ServiceTest::MemoryBackend;
using ServiceTest::RecordingLog;
using ServiceTest::agentOptions;
using X11Test::PrivateX11;
using namespace ScreenTest;

namespace {

constexpr const char* sessionPath = "/org/freedesktop/login1/session/test";

// logind's manager as the agent asks it: every session id is the test session. It answers on a
// thread of its own, since the agent asks with a blocking call from the main thread.
class FakeLogind : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.login1.Manager")
public slots:
    QDBusObjectPath GetSession(const QString&) { return QDBusObjectPath(QString::fromLatin1(sessionPath)); }
};

// A dbus-daemon standing in for the system bus, with logind's name owned by a connection of its own.
class PrivateSystemBus {
public:
    PrivateSystemBus()
    {
        m_daemon.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGTERM); });
        m_daemon.start(QStringLiteral("dbus-daemon"), {"--session", "--nofork", "--print-address=1"});
        if (!m_daemon.waitForStarted(5000) || !m_daemon.waitForReadyRead(5000))
            return;
        address = QString::fromUtf8(m_daemon.readLine().trimmed());
        qputenv("DBUS_SYSTEM_BUS_ADDRESS", address.toUtf8());
        m_thread.start();
        m_logind.moveToThread(&m_thread);
        QDBusConnection logind = QDBusConnection::connectToBus(address, QStringLiteral("logind"));
        ok = logind.registerService(QStringLiteral("org.freedesktop.login1"))
             && logind.registerObject(QStringLiteral("/org/freedesktop/login1"), &m_logind, QDBusConnection::ExportAllSlots);
    }
    ~PrivateSystemBus()
    {
        m_thread.quit();
        m_thread.wait();
        m_daemon.terminate();
        m_daemon.waitForFinished(5000);
    }
    // Lock or Unlock on the test session, from logind or from another sender.
    void emitSession(const char* member, bool fromLogind) const
    {
        auto bus = fromLogind ? QDBusConnection(QStringLiteral("logind"))
                              : QDBusConnection::connectToBus(address, QStringLiteral("impostor"));
        bus.send(QDBusMessage::createSignal(QString::fromLatin1(sessionPath), QStringLiteral("org.freedesktop.login1.Session"),
                                            QString::fromLatin1(member)));
    }

    QString address;
    bool ok = false;

private:
    QProcess m_daemon;
    QThread m_thread;
    FakeLogind m_logind;
};

PrivateX11* display = nullptr;
PrivateSystemBus* systemBus = nullptr;

// A program of the desktop run to its end (X11Test::run); its output, trimmed.
QString run(const QString& program, const QStringList& arguments, const QByteArray& input = {})
{
    return QString::fromUtf8(X11Test::run(program, arguments, input)).trimmed();
}

// Puts text on the clipboard from another program, as a person copying would: xclip goes on in
// the background, holding the text until another program takes the clipboard.
void copyElsewhere(const QByteArray& text) { run("xclip", {"-selection", "clipboard", "-i"}, text); }

// The user's clipboard, counting how often the agent looks at its change counter: once a poll.
class WatchedClipboard : public Clipboard {
public:
    explicit WatchedClipboard(std::shared_ptr<Clipboard> clipboard) : inner(std::move(clipboard)) {}
    std::uint64_t changeCount() const override
    {
        ++looks;
        return inner->changeCount();
    }
    QCoro::Task<std::optional<QString>> text() override { return inner->text(); }
    void setText(const QString& text) override { inner->setText(text); }

    const std::shared_ptr<Clipboard> inner;
    mutable int looks = 0;
};

// Full motion that no encoder can squeeze: a band of noise scrolling across the top of the screen.
class Noise {
public:
    explicit Noise(PrivateX11& x) : m_c(x.connection())
    {
        m_window = xcb_generate_id(m_c);
        const std::uint32_t values[] = {0, 1};
        xcb_create_window(m_c, XCB_COPY_FROM_PARENT, m_window, x.root(), 0, 0, width, height, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                          XCB_COPY_FROM_PARENT, XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT, values);
        xcb_map_window(m_c, m_window);
        m_picture = xcb_generate_id(m_c);
        xcb_create_pixmap(m_c, 24, m_picture, m_window, 2 * width, height);
        m_gc = xcb_generate_id(m_c);
        xcb_create_gc(m_c, m_gc, m_picture, 0, nullptr);
        std::mt19937 random(5);
        std::vector<std::uint32_t> rows(std::size_t(2 * width) * 8);
        for (int y = 0; y < height; y += 8) {
            for (auto& pixel : rows)
                pixel = random() & 0xffffff;
            xcb_put_image(m_c, XCB_IMAGE_FORMAT_Z_PIXMAP, m_picture, m_gc, 2 * width, 8, 0, std::int16_t(y), 0, 24,
                          std::uint32_t(rows.size() * 4), reinterpret_cast<const std::uint8_t*>(rows.data()));
        }
        QObject::connect(&m_timer, &QTimer::timeout, [this] {
            m_offset = (m_offset + 37) % width;
            xcb_copy_area(m_c, m_picture, m_window, m_gc, std::int16_t(m_offset), 0, 0, 0, width, height);
            xcb_flush(m_c);
        });
        m_timer.start(16);
    }
    ~Noise()
    {
        xcb_destroy_window(m_c, m_window);
        xcb_free_pixmap(m_c, m_picture);
        xcb_free_gc(m_c, m_gc);
        xcb_flush(m_c);
    }

private:
    static constexpr int width = 1280;
    static constexpr int height = 360;
    xcb_connection_t* m_c;
    xcb_window_t m_window = 0;
    xcb_pixmap_t m_picture = 0;
    xcb_gcontext_t m_gc = 0;
    QTimer m_timer;
    int m_offset = 0;
};


// The agent's first phone connected and streaming the window; false when it did not get there.
[[nodiscard]] bool streamWindow(Agent& agent, X11Test::TestWindow& window)
{
    if (!window.waitShown() || !agent.connect())
        return false;
    agent.phones[0].send(ScreenMessage{ScreenMessage::start{ScreenSource{ScreenSource::window{window.id()}}, 1280, 720, 30}});
    return QTest::qWaitFor([&] { return agent.service->sessionCount() == 1; }, 15000);
}

} // namespace

class tst_ScreenService : public QObject {
    Q_OBJECT

private slots:
    void initTestCase()
    {
        QVERIFY(display && display->ready());
        QVERIFY(systemBus && systemBus->ok);
    }

    // Without a graphical session, or with one the agent was told to leave alone (--headless).
    void headlessAnswersThatThereIsNoGraphicalSession_data()
    {
        QTest::addColumn<bool>("turnedOff");
        QTest::addColumn<QString>("text");
        QTest::newRow("no display") << false << QString::fromLatin1(ScreenService::noGraphicalSessionText);
        QTest::newRow("--headless") << true << "Screen sharing is off: the agent runs with --headless.";
    }
    void headlessAnswersThatThereIsNoGraphicalSession()
    {
        QFETCH(bool, turnedOff);
        QFETCH(QString, text);
        ScreenService::Options options;
        options.hasDisplay = false;
        options.turnedOff = turnedOff;
        Agent agent(options);
        QVERIFY(agent.connect());
        const Phone& phone = agent.phones[0];
        phone.send(ScreenMessage{ScreenMessage::listSources{}});
        phone.send(startDisplay());
        phone.input(InputEvent{InputEvent::move{0.5, 0.5}});
        phone.send(ScreenMessage{ScreenMessage::shareClipboard{true}});
        QVERIFY(QTest::qWaitFor([&] { return phone.screen<ScreenMessage::stopped>().size() == 2; }, 10000));
        for (const auto& stopped : phone.screen<ScreenMessage::stopped>())
            QCOMPARE(reason(stopped), std::optional(text.toStdString()));
        QVERIFY(!agent.service->isFollowingClipboard());
        QTest::qWait(200);
        QCOMPARE(phone.screen().size(), std::size_t(2));
        QVERIFY(phone.video().empty());
    }

    // sources, start (started, then a format and a keyframe that decode at the announced size), a
    // keyframe on request, the viewing line, and stop ending the video.
    void streamsADisplay()
    {
        Agent agent;
        QVERIFY(agent.connect());
        const Phone& phone = agent.phones[0];
        const std::uint32_t id = firstDisplay(phone);
        QVERIFY(id != 0);

        phone.send(start(id));
        QVERIFY(QTest::qWaitFor([&] { return phone.screen<ScreenMessage::started>().size() == 1; }, 15000));
        const auto started = phone.screen<ScreenMessage::started>().front();
        QCOMPARE(started.source, ScreenSource{ScreenSource::display{id}});
        QCOMPARE(started.width, 1280);
        QCOMPARE(started.height, 720);
        QVERIFY(QTest::qWaitFor([&] { return phone.video().size() >= 2; }, 10000));
        const auto first = phone.video();
        QVERIFY(std::holds_alternative<VideoPacket::format>(first[0].value));
        QVERIFY(isKeyframe(first[1]));
        const auto decoded = VideoTest::decode(first);
        QVERIFY(decoded);
        QCOMPARE(decoded->width, 1280);
        QCOMPARE(decoded->height, 720);
        QCOMPARE(agent.logCount(QStringLiteral("Pad is viewing the screen (1280×720)")), 1);

        // A still screen has gone quiet; a request brings a keyframe.
        QTest::qWait(800);
        phone.clear();
        phone.send(ScreenMessage{ScreenMessage::requestKeyframe{}});
        QVERIFY(QTest::qWaitFor([&] {
            const auto video = phone.video();
            return std::any_of(video.begin(), video.end(), isKeyframe);
        }, 5000));

        phone.send(ScreenMessage{ScreenMessage::stop{}});
        QVERIFY(QTest::qWaitFor([&] { return agent.service->sessionCount() == 0; }, 5000));
        QTest::qWait(200);
        phone.clear();
        display->paintRoot(0x208040);
        QTest::qWait(500);
        QVERIFY(phone.video().empty());
        // A stop without a stream, and a keyframe request without one, answer nothing.
        phone.send(ScreenMessage{ScreenMessage::stop{}});
        phone.send(ScreenMessage{ScreenMessage::requestKeyframe{}});
        QTest::qWait(300);
        QVERIFY(phone.screen().empty());
        QVERIFY(phone.video().empty());
    }

    void failuresAreTheCapturersText()
    {
        Agent agent;
        QVERIFY(agent.connect());
        const Phone& phone = agent.phones[0];
        phone.send(ScreenMessage{ScreenMessage::start{ScreenSource{ScreenSource::window{0x7fffffff}}, 1280, 720, 30}});
        QVERIFY(QTest::qWaitFor([&] { return !phone.screen<ScreenMessage::stopped>().empty(); }, 10000));
        QCOMPARE(reason(phone.screen<ScreenMessage::stopped>().front()),
                 std::optional<std::string>("That display or window isn't on screen any more."));
        QCOMPARE(agent.service->sessionCount(), std::size_t(0));
    }

    // Starts and stops of one phone take turns: however they overlap, the last word holds.
    void startsAndStopsOfAPhoneTakeTurns()
    {
        Agent agent;
        QVERIFY(agent.connect());
        const Phone& phone = agent.phones[0];
        const std::uint32_t id = firstDisplay(phone);
        phone.send(start(id));
        phone.send(start(id, 15));
        phone.send(start(id, 10));
        QVERIFY(QTest::qWaitFor([&] { return phone.screen<ScreenMessage::started>().size() == 3; }, 20000));
        QCOMPARE(agent.service->sessionCount(), std::size_t(1));

        phone.send(start(id));
        phone.send(ScreenMessage{ScreenMessage::stop{}});
        QTest::qWait(1500);
        QCOMPARE(phone.screen<ScreenMessage::started>().size(), std::size_t(4));
        QCOMPARE(agent.service->sessionCount(), std::size_t(0));
    }

    void inputMovesThePointerAndProbesTextFocus()
    {
        Agent agent;
        QVERIFY(agent.connect());
        const Phone& phone = agent.phones[0];
        // Before a stream, input goes nowhere.
        display->movePointer(10, 10);
        phone.input(InputEvent{InputEvent::move{0.5, 0.5}});
        phone.input(InputEvent{InputEvent::button{InputEvent::MouseButton::left, false, 0.5, 0.5, 1}});
        QTest::qWait(400);
        QCOMPARE(run("xdotool", {"getmouselocation"}).section(' ', 0, 1), QStringLiteral("x:10 y:10"));
        QVERIFY(phone.screen<ScreenMessage::textFocus>().empty());

        phone.send(start(firstDisplay(phone)));
        QVERIFY(QTest::qWaitFor([&] { return agent.service->sessionCount() == 1; }, 15000));
        phone.input(InputEvent{InputEvent::move{0.25, 0.75}});
        QVERIFY(QTest::qWaitFor([&] { return run("xdotool", {"getmouselocation"}).section(' ', 0, 1) == "x:320 y:540"; }, 5000));

        // A left release and a Tab release ask; a right release and a Tab press do not.
        using B = InputEvent::MouseButton;
        phone.input(InputEvent{InputEvent::button{B::right, true, 0.9, 0.9, 1}});
        phone.input(InputEvent{InputEvent::button{B::right, false, 0.9, 0.9, 1}});
        phone.input(InputEvent{InputEvent::key{48, true, {}}});
        QTest::qWait(600);
        QVERIFY(phone.screen<ScreenMessage::textFocus>().empty());
        phone.input(InputEvent{InputEvent::key{48, false, {}}});
        QVERIFY(QTest::qWaitFor([&] { return phone.screen<ScreenMessage::textFocus>().size() == 1; }, 5000));
        phone.input(InputEvent{InputEvent::button{B::left, true, 0.9, 0.9, 1}});
        phone.input(InputEvent{InputEvent::button{B::left, false, 0.9, 0.9, 1}});
        QVERIFY(QTest::qWaitFor([&] { return phone.screen<ScreenMessage::textFocus>().size() == 2; }, 5000));
        // Nothing on the desktop takes text.
        QCOMPARE(phone.screen<ScreenMessage::textFocus>().back()._0, false);
    }

    // Input on a shared window follows the window as it moves.
    void inputFollowsAMovingWindow()
    {
        X11Test::TestWindow window(*display, {.title = "moving", .x = 100, .y = 100, .width = 400, .height = 200});
        Agent agent;
        QVERIFY(streamWindow(agent, window));
        const Phone& phone = agent.phones[0];
        const auto pointerAtCentre = [&] {
            const auto [x, y] = window.position();
            return run("xdotool", {"getmouselocation"}).section(' ', 0, 1) == QStringLiteral("x:%1 y:%2").arg(x + 200).arg(y + 100);
        };
        phone.input(InputEvent{InputEvent::move{0.5, 0.5}});
        QVERIFY(QTest::qWaitFor(pointerAtCentre, 5000));

        const auto before = window.position();
        const std::uint32_t to[] = {500, 300};
        xcb_configure_window(display->connection(), window.id(), XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y, to);
        display->sync();
        QVERIFY(QTest::qWaitFor([&] { return window.position() != before; }, 5000));
        QTest::qWait(300);
        phone.input(InputEvent{InputEvent::move{0.5, 0.5}});
        QVERIFY(QTest::qWaitFor(pointerAtCentre, 5000));
    }

    void clipboardFollowing()
    {
        Agent agent;
        QVERIFY(agent.connect(2));
        const Phone& pad = agent.phones[0];
        const Phone& other = agent.phones[1];
        QGuiApplication::clipboard()->clear();
        copyElsewhere("");
        QTest::qWait(300);

        // Following an empty clipboard sends nothing; a copy elsewhere comes within the poll.
        pad.send(ScreenMessage{ScreenMessage::shareClipboard{true}});
        other.send(ScreenMessage{ScreenMessage::shareClipboard{true}});
        QVERIFY(QTest::qWaitFor([&] { return agent.service->isFollowingClipboard(); }, 5000));
        QTest::qWait(700);
        QVERIFY(pad.screen<ScreenMessage::clipboard>().empty());
        copyElsewhere("copied élsewhere");
        for (const Phone* phone : {&pad, &other}) {
            QVERIFY(QTest::qWaitFor([&] { return phone->screen<ScreenMessage::clipboard>().size() == 1; }, 5000));
            QCOMPARE(phone->screen<ScreenMessage::clipboard>().front().text, "copied élsewhere");
        }

        // A phone's text reaches other programs and is sent back to no phone.
        pad.send(ScreenMessage{ScreenMessage::setClipboard{"from the pad ✓"}});
        QVERIFY(QTest::qWaitFor([] { return run("xclip", {"-selection", "clipboard", "-o"}) == "from the pad ✓"; }, 5000));
        QTest::qWait(1200);
        QCOMPARE(pad.screen<ScreenMessage::clipboard>().size(), std::size_t(1));
        QCOMPARE(other.screen<ScreenMessage::clipboard>().size(), std::size_t(1));

        // Too long for a phone: nothing is sent; the next text goes again.
        copyElsewhere(QByteArray(ScreenService::clipboardLimit + 1, 'x'));
        QTest::qWait(1500);
        QCOMPARE(pad.screen<ScreenMessage::clipboard>().size(), std::size_t(1));
        copyElsewhere(QByteArray(ScreenService::clipboardLimit, 'y'));
        QVERIFY(QTest::qWaitFor([&] { return pad.screen<ScreenMessage::clipboard>().size() == 2; }, 10000));
        QCOMPARE(pad.screen<ScreenMessage::clipboard>().back().text.size(), std::size_t(ScreenService::clipboardLimit));

        // Following ends with the last phone that wanted it, by word or by leaving.
        pad.send(ScreenMessage{ScreenMessage::shareClipboard{false}});
        QTest::qWait(300);
        QVERIFY(agent.service->isFollowingClipboard());
        other.peer.connection->close();
        QVERIFY(QTest::qWaitFor([&] { return !agent.service->isFollowingClipboard(); }, 5000));
        copyElsewhere("after");
        QTest::qWait(1200);
        QCOMPARE(pad.screen<ScreenMessage::clipboard>().size(), std::size_t(2));
    }

    // A copy made while no phone followed comes once to the one that starts following: as the
    // current text, and not again from the next poll as a change.
    void clipboardCopiedBeforeFollowing()
    {
        const auto clipboard = std::make_shared<WatchedClipboard>(Clipboard::system());
        ScreenService::Options options;
        options.clipboard = clipboard;
        Agent agent(options);
        QVERIFY(agent.connect());
        const Phone& pad = agent.phones[0];
        const std::uint64_t before = clipboard->inner->changeCount();
        copyElsewhere("copied while nobody followed");
        QVERIFY(QTest::qWaitFor([&] { return clipboard->inner->changeCount() != before; }, 5000));

        pad.send(ScreenMessage{ScreenMessage::shareClipboard{true}});
        QVERIFY(QTest::qWaitFor([&] { return pad.screen<ScreenMessage::clipboard>().size() == 1; }, 5000));
        // A poll has looked since: whatever it sends comes before the next copy does.
        const int looks = clipboard->looks;
        QVERIFY(QTest::qWaitFor([&] { return clipboard->looks > looks; }, 5000));
        copyElsewhere("the next copy");
        const auto texts = [&] {
            QStringList received;
            for (const auto& clipboard : pad.screen<ScreenMessage::clipboard>())
                received << QString::fromStdString(clipboard.text);
            return received;
        };
        QVERIFY(QTest::qWaitFor([&] { return texts().contains("the next copy"); }, 5000));
        QCOMPARE(texts(), QStringList({"copied while nobody followed", "the next copy"}));
    }

    // A shared window that closes ends the phone's stream, which the phone hears, and its session:
    // input no longer goes anywhere, and a new start works.
    void aClosedWindowEndsTheSession()
    {
        X11Test::TestWindow window(*display, {.title = "closing", .x = 100, .y = 100, .width = 400, .height = 200});
        Agent agent;
        QVERIFY(streamWindow(agent, window));
        const Phone& phone = agent.phones[0];
        window.destroy();
        QVERIFY(QTest::qWaitFor([&] { return phone.screen<ScreenMessage::stopped>().size() == 1; }, 5000));
        QCOMPARE(reason(phone.screen<ScreenMessage::stopped>().front()), std::optional<std::string>("The shared window was closed."));
        QVERIFY(QTest::qWaitFor([&] { return agent.service->sessionCount() == 0; }, 5000));
        phone.send(start(firstDisplay(phone)));
        QVERIFY(QTest::qWaitFor([&] { return phone.screen<ScreenMessage::started>().size() == 2; }, 15000));
        QCOMPARE(agent.service->sessionCount(), std::size_t(1));
    }

    // A program that takes the clipboard and never hands its text over: the agent goes on serving
    // phones while it waits for the text, gives up at the deadline, and follows the next copy.
    void aClipboardOwnerThatNeverAnswers()
    {
        Agent agent(ScreenService::Options{.clipboard = Clipboard::system(std::chrono::seconds(5))});
        QVERIFY(agent.connect());
        const Phone& pad = agent.phones[0];
        pad.send(ScreenMessage{ScreenMessage::shareClipboard{true}});
        QVERIFY(QTest::qWaitFor([&] { return agent.service->isFollowingClipboard(); }, 5000));

        xcb_connection_t* c = display->connection();
        const xcb_window_t silent = xcb_generate_id(c);
        xcb_create_window(c, XCB_COPY_FROM_PARENT, silent, display->root(), 0, 0, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY,
                          XCB_COPY_FROM_PARENT, 0, nullptr);
        xcb_set_selection_owner(c, silent, display->atom("CLIPBOARD"), XCB_CURRENT_TIME);
        display->sync();
        QVERIFY(QTest::qWaitFor([&] { return agent.service->isReadingClipboard(); }, 5000));
        pad.send(Channel::control, ControlMessage{ControlMessage::ping{42}});
        const auto ponged = [&] {
            return std::ranges::any_of(pad.peer.recorder->frames, [](const Frame& frame) {
                if (frame.channel != Channel::control)
                    return false;
                const auto message = decodeMessage<ControlMessage>(frame);
                return message && std::holds_alternative<ControlMessage::pong>(message->value);
            });
        };
        QVERIFY(QTest::qWaitFor(ponged, 5000));
        QVERIFY2(agent.service->isReadingClipboard(), "the pong came only once the read was over");
        QVERIFY(QTest::qWaitFor([&] { return !agent.service->isReadingClipboard(); }, 15000));
        QVERIFY(pad.screen<ScreenMessage::clipboard>().empty());

        copyElsewhere("after the silent one");
        QVERIFY(QTest::qWaitFor([&] { return pad.screen<ScreenMessage::clipboard>().size() == 1; }, 5000));
        QCOMPARE(pad.screen<ScreenMessage::clipboard>().front().text, "after the silent one");
        xcb_destroy_window(c, silent);
        xcb_flush(c);
    }

    // Screensaver notices on the session bus pause every stream and resume them.
    void lockPausesEveryStreamAndUnlockResumes()
    {
        Agent agent;
        QVERIFY(agent.connect(2));
        const Phone& pad = agent.phones[0];
        const Phone& other = agent.phones[1];
        const std::uint32_t id = firstDisplay(pad);
        pad.send(start(id));
        other.send(start(id));
        QVERIFY(QTest::qWaitFor([&] { return agent.service->sessionCount() == 2; }, 15000));

        const auto screensaver = [](const char* interface, bool active) {
            run("dbus-send", {"--session", "--type=signal", "/org/freedesktop/ScreenSaver",
                              QString::fromLatin1(interface) + ".ActiveChanged", active ? "boolean:true" : "boolean:false"});
        };
        screensaver("org.freedesktop.ScreenSaver", true);
        QVERIFY(QTest::qWaitFor([&] { return agent.service->isLocked(); }, 5000));
        screensaver("org.gnome.ScreenSaver", true); // already locked: nothing
        for (const Phone* phone : {&pad, &other}) {
            QVERIFY(QTest::qWaitFor([&] { return phone->screen<ScreenMessage::stopped>().size() == 1; }, 5000));
            QCOMPARE(reason(phone->screen<ScreenMessage::stopped>().front()), std::optional<std::string>("Paused while the Mac is locked."));
        }
        QCOMPARE(agent.service->sessionCount(), std::size_t(0));
        QCOMPARE(agent.logCount(QStringLiteral("Screen locked: pausing screen sharing")), 1);

        // start while locked is put aside at once.
        pad.send(start(id, 15));
        QVERIFY(QTest::qWaitFor([&] { return pad.screen<ScreenMessage::stopped>().size() == 2; }, 5000));
        QCOMPARE(reason(pad.screen<ScreenMessage::stopped>().back()), std::optional<std::string>("Paused while the Mac is locked."));

        screensaver("org.gnome.ScreenSaver", false);
        for (const Phone* phone : {&pad, &other})
            QVERIFY(QTest::qWaitFor([&] { return phone->screen<ScreenMessage::started>().size() == 2; }, 15000));
        QCOMPARE(agent.service->sessionCount(), std::size_t(2));
        QCOMPARE(agent.logCount(QStringLiteral("Screen unlocked: resuming screen sharing")), 1);
        screensaver("org.freedesktop.ScreenSaver", false); // already unlocked: nothing
        QTest::qWait(300);
        QCOMPARE(agent.logCount(QStringLiteral("Screen unlocked: resuming screen sharing")), 1);

        // A phone that stops, or leaves, while locked is not restarted.
        screensaver("org.freedesktop.ScreenSaver", true);
        QVERIFY(QTest::qWaitFor([&] { return pad.screen<ScreenMessage::stopped>().size() == 3; }, 5000));
        pad.send(ScreenMessage{ScreenMessage::stop{}});
        other.peer.connection->close();
        QVERIFY(QTest::qWaitFor([&] { return agent.model->server().connected().size() == 1; }, 5000));
        // The answer to a request sent after the stop: the stop has been taken.
        const std::size_t listed = pad.screen<ScreenMessage::sources>().size();
        pad.send(ScreenMessage{ScreenMessage::listSources{}});
        QVERIFY(QTest::qWaitFor([&] { return pad.screen<ScreenMessage::sources>().size() == listed + 1; }, 10000));
        screensaver("org.freedesktop.ScreenSaver", false);
        QVERIFY(QTest::qWaitFor([&] { return !agent.service->isLocked(); }, 5000));
        QTest::qWait(1000);
        QCOMPARE(agent.service->sessionCount(), std::size_t(0));
        QCOMPARE(pad.screen<ScreenMessage::started>().size(), std::size_t(2));
        QCOMPARE(agent.logCount(QStringLiteral("Screen locked: pausing screen sharing")), 2);
        QCOMPARE(agent.logCount(QStringLiteral("Screen unlocked: resuming screen sharing")), 1);
    }

    // logind's Lock and Unlock count only when logind sends them.
    void logindNoticesOnlyFromLogind()
    {
        Agent agent;
        systemBus->emitSession("Lock", false);
        QTest::qWait(500);
        QVERIFY(!agent.service->isLocked());
        systemBus->emitSession("Lock", true);
        QVERIFY(QTest::qWaitFor([&] { return agent.service->isLocked(); }, 5000));
        systemBus->emitSession("Unlock", false);
        QTest::qWait(500);
        QVERIFY(agent.service->isLocked());
        systemBus->emitSession("Unlock", true);
        QVERIFY(QTest::qWaitFor([&] { return !agent.service->isLocked(); }, 5000));
    }

    void aPhoneGoingAwayEndsItsStream()
    {
        Agent agent;
        QVERIFY(agent.connect(2));
        const Phone& pad = agent.phones[0];
        pad.send(start(firstDisplay(pad)));
        pad.send(ScreenMessage{ScreenMessage::shareClipboard{true}});
        QVERIFY(QTest::qWaitFor([&] { return agent.service->sessionCount() == 1 && agent.service->isFollowingClipboard(); }, 15000));
        pad.peer.connection->close();
        QVERIFY(QTest::qWaitFor([&] { return agent.service->sessionCount() == 0 && !agent.service->isFollowingClipboard(); }, 5000));
    }

    // A phone that stops reading: video is dropped rather than queued, the phone's ping is still
    // answered promptly when it reads again, and the stream recovers with a format and a keyframe.
    void aPhoneThatStopsReadingLosesVideoNotTheConnection()
    {
        Agent agent;
        QVERIFY(QTest::qWaitFor([&] { return agent.model->server().listeningPort().has_value(); }, 10000));
        const Phone& pad = agent.phones[0];
        // A bare client whose socket takes no more than a little at a time.
        auto socket = WireTest::bareClient(*agent.model->server().listeningPort(), PreSharedKey{uuidText(pad.device.id), pad.device.key});
        socket->setSocketOption(QAbstractSocket::ReceiveBufferSizeSocketOption, 32 * 1024);
        QVERIFY(QTest::qWaitFor([&] { return socket->isEncrypted(); }, 10000));
        FrameDecoder decoder;
        std::vector<Frame> received;
        const auto readAll = [&] {
            auto frames = decoder.feed(socket->readAll());
            QVERIFY(frames);
            received.insert(received.end(), frames->begin(), frames->end());
        };
        const auto write = [&](Channel channel, const auto& message) {
            socket->write(makeFrame(channel, message)->encoded());
            socket->flush();
        };
        write(Channel::control, ControlMessage{ControlMessage::hello{Hello{protocolVersion, pad.device.id, "Pad", Hello::Role::phone}}});
        QVERIFY(QTest::qWaitFor([&] { return agent.model->server().connected().size() == 1; }, 10000));
        write(Channel::screen, ScreenMessage{ScreenMessage::listSources{}});
        std::uint32_t id = 0;
        QVERIFY(QTest::qWaitFor([&] {
            readAll();
            for (const Frame& frame : received)
                if (auto message = decodeMessage<ScreenMessage>(frame))
                    if (const auto* sources = std::get_if<ScreenMessage::sources>(&message->value); sources && !sources->displays.empty())
                        id = sources->displays.front().id;
            return id != 0;
        }, 10000));
        write(Channel::screen, start(id, 60));
        QVERIFY(QTest::qWaitFor([&] { readAll(); return agent.service->sessionCount() == 1; }, 15000));

        // The screen in full motion while the phone reads nothing, until video has been dropped a while.
        socket->setReadBufferSize(16 * 1024);
        auto noise = std::make_unique<Noise>(*display);
        QVERIFY(QTest::qWaitFor([&] { return agent.service->droppedPackets() > 30; }, 60000));
        write(Channel::control, ControlMessage{ControlMessage::ping{7}});
        noise.reset();

        // Reading again: the pong comes after no more than the high-water mark and the sockets' buffers.
        socket->setReadBufferSize(0);
        received.clear();
        qint64 backlog = 0;
        bool ponged = false;
        QVERIFY(QTest::qWaitFor([&] {
            readAll();
            for (; !ponged && std::size_t(backlog) < received.size(); ++backlog) {
                const Frame& frame = received[std::size_t(backlog)];
                if (frame.channel == Channel::control)
                    if (auto message = decodeMessage<ControlMessage>(frame))
                        ponged = std::holds_alternative<ControlMessage::pong>(message->value);
            }
            return ponged;
        }, 10000));
        qint64 bytesBefore = 0;
        for (qint64 i = 0; i < backlog; ++i)
            bytesBefore += received[std::size_t(i)].encoded().size();
        qInfo() << bytesBefore << "bytes came before the pong";
        QVERIFY2(bytesBefore < 2 * ScreenService::highWaterMark, QByteArray::number(bytesBefore));

        // Recovery: after the backlog, a format and a keyframe, and everything from there decodes.
        display->paintRoot(0x303030);
        std::vector<VideoPacket> video;
        QVERIFY(QTest::qWaitFor([&] {
            readAll();
            video.clear();
            for (const Frame& frame : received)
                if (auto packet = VideoPacket::fromFrame(frame))
                    video.push_back(*packet);
            const auto format = std::find_if(video.begin(), video.end(), [](const VideoPacket& p) {
                return std::holds_alternative<VideoPacket::format>(p.value);
            });
            return format != video.end() && std::find_if(format, video.end(), isKeyframe) != video.end();
        }, 15000));
        const auto format = std::find_if(video.begin(), video.end(), [](const VideoPacket& p) {
            return std::holds_alternative<VideoPacket::format>(p.value);
        });
        QVERIFY(VideoTest::decode({format, video.end()}));
    }
};

int main(int argc, char** argv)
{
    // The X server comes first: the application's connection to it is made when it is created.
    PrivateX11 x(1280, 720);
    display = &x;
    qputenv("QT_QPA_PLATFORM", "xcb");
    QGuiApplication app(argc, argv);
    PrivateSystemBus bus;
    systemBus = &bus;
    tst_ScreenService test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_ScreenService.moc"
