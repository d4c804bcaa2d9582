// Screen sharing through KDE Plasma's own desktop portal: a headless KWin with PipeWire,
// xdg-desktop-portal and its KDE backend, started by the test (tests/support/HeadlessKwin.h),
// input_probe filling its screen, and an agent that picks the portal by itself (there are no GNOME
// services here). What the agent asks the portal and what KDE answers is read off the bus.
//
// KWin's virtual output never hands pictures to a screen stream (it records only when an output
// says its content changed, which only its GPU backends do), so no video is checked here: the
// stream's PipeWire link and its format are, and input is, in the window.
#include "MacKivoAgent/platform/Paths.h"
#include "MacKivoAgent/platform/ScreenCapture.h"
#include "MacKivoAgent/platform/wayland/WaylandScreen.h"
#include "MacKivoAgent/screen/ScreenService.h"

#include "support/HeadlessKwin.h"
#include "support/InputProbe.h"
#include "support/ScreenPhones.h"

#include <QGuiApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLoggingCategory>
#include <QRegularExpression>
#include <QSettings>
#include <QTest>

#include <mutex>

using namespace KivoWire;
using namespace MacKivo;
using namespace ScreenTest;

namespace {

HeadlessKwin* desktop = nullptr;

using B = InputEvent::MouseButton;

// The screen's developer log ("nimbrel.screen", switched on by main) from when it is installed, as
// it was written on any thread.
struct DeveloperLog {
    static QStringList lines()
    {
        const std::lock_guard guard(lock);
        return written;
    }
    // The first line matching the pattern, once it was written (within 10 s).
    static QRegularExpressionMatch waitFor(const QRegularExpression& pattern)
    {
        QRegularExpressionMatch found;
        (void)QTest::qWaitFor([&] {
            for (const QString& line : lines())
                if (found = pattern.match(line); found.hasMatch())
                    return true;
            return false;
        }, 10000);
        return found;
    }
    static void install()
    {
        previous = qInstallMessageHandler([](QtMsgType type, const QMessageLogContext& context, const QString& text) {
            if (context.category && QLatin1String(context.category) == QLatin1String("nimbrel.screen")) {
                const std::lock_guard guard(lock);
                written << text;
            }
            previous(type, context, text);
        });
    }

    static inline std::mutex lock;
    static inline QStringList written;
    static inline QtMessageHandler previous = nullptr;
};

// The portal's side of the bus as busctl monitors it: the calls made to the portal and the answers
// of its requests, one JSON object each (a D-Bus variant is {"type", "data"}).
class PortalTraffic {
public:
    PortalTraffic()
    {
        m_process.setProcessChannelMode(QProcess::MergedChannels);
        QObject::connect(&m_process, &QProcess::readyRead, [this] {
            while (m_process.canReadLine()) {
                const QByteArray line = m_process.readLine().trimmed();
                if (line.startsWith('{'))
                    messages << QJsonDocument::fromJson(line).object();
                else if (line.contains("Monitoring bus message stream"))
                    m_listening = true;
            }
        });
        m_process.start("busctl", {"--user", "monitor", "--json=short",
                                   "--match", "type=method_call,destination=org.freedesktop.portal.Desktop",
                                   "--match", "type=signal,interface=org.freedesktop.portal.Request"});
    }
    ~PortalTraffic()
    {
        m_process.terminate();
        if (!m_process.waitForFinished(3000))
            m_process.kill();
    }

    bool waitUntilListening() { return QTest::qWaitFor([&] { return m_listening; }, 10000); }

    // The calls of this method, in order.
    QList<QJsonObject> calls(const QString& member) const
    {
        QList<QJsonObject> found;
        for (const QJsonObject& message : messages)
            if (message["type"] == "method_call" && message["member"] == member)
                found << message;
        return found;
    }
    // The options (the last argument, an a{sv}) of a call.
    static QJsonObject options(const QJsonObject& call) { return call["payload"].toObject()["data"].toArray().last().toObject(); }
    static QJsonValue option(const QJsonObject& call, const QString& name) { return options(call)[name].toObject()["data"]; }
    // The portal's answer to a request made with this call (its response code and results), once
    // it came (within 10 s).
    std::optional<std::pair<int, QJsonObject>> answer(const QJsonObject& call)
    {
        // The request's path: the caller's unique name without its colon, dots as underscores.
        const QString sender = call["sender"].toString().mid(1).replace('.', '_');
        const QString path = QStringLiteral("/org/freedesktop/portal/desktop/request/%1/%2").arg(sender, option(call, "handle_token").toString());
        std::optional<std::pair<int, QJsonObject>> found;
        (void)QTest::qWaitFor([&] {
            for (const QJsonObject& message : messages)
                if (message["member"] == "Response" && message["path"] == path) {
                    const QJsonArray data = message["payload"].toObject()["data"].toArray();
                    found = std::pair{data[0].toInt(), data[1].toObject()};
                    return true;
                }
            return false;
        }, 10000);
        return found;
    }

    QList<QJsonObject> messages;

private:
    QProcess m_process;
    bool m_listening = false;
};

QString said(const InputProbe& probe) { return probe.lines.join('\n') + '\n' + desktop->output(); }

} // namespace

class tst_KdePortal : public QObject {
    Q_OBJECT

private slots:
    void initTestCase()
    {
        if (const QString missing = HeadlessKwin::missing(); !missing.isEmpty())
            QSKIP(qPrintable(missing));
        QVERIFY2(!qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS"), "needs a private session bus (with-dbus.sh)");
        // (Over Qt Test's own handler, which it puts in place when it starts.)
        DeveloperLog::install();
        QVERIFY2(desktop->ready(), qPrintable(desktop->output()));
        m_traffic = std::make_unique<PortalTraffic>();
        QVERIFY2(m_traffic->waitUntilListening(), "busctl monitor did not start");
        QVERIFY2(desktop->startPortal(), qPrintable(desktop->output()));

        m_probe = std::make_unique<InputProbe>(desktop->clientEnvironment());
        QVERIFY2(m_probe->waitFor("ready"), qPrintable(said(*m_probe)));
        QVERIFY(m_probe->geometry("pad").isValid());
        m_probe->input = [this](const InputEvent& event) { m_agent->phones[0].input(event); };

        m_agent = std::make_unique<Agent>();
        QVERIFY(m_agent->connect());
    }

    void cleanupTestCase()
    {
        m_agent.reset();
        m_probe.reset();
        m_traffic.reset();
    }

    // A phone's start: the agent chose the portal, asks KDE for a remote-desktop session with the
    // keyboard and pointer, consent kept until revoked, the monitors with the pointer beside the
    // pictures (KDE offers that), and KDE starts it without a dialog: one stream of the whole
    // output, without a position (taken as the display's origin) and without a restore token (so
    // none is kept). The phone gets `started` at its size.
    void startIsAcceptedWithTheAgentsOptions()
    {
        QCOMPARE(screenBackendName(), QStringLiteral("desktop portal"));
        const Phone& phone = m_agent->phones[0];
        const auto sources = askSources(phone);
        QVERIFY(sources);
        QCOMPARE(sources->displays.size(), std::size_t(1));
        QCOMPARE(sources->displays[0].width, 1920.0);
        QCOMPARE(sources->displays[0].height, 1080.0);

        phone.send(start(sources->displays[0].id));
        QVERIFY2(QTest::qWaitFor([&] { return phone.screen<ScreenMessage::started>().size() == 1; }, 20000),
                 qPrintable(DeveloperLog::lines().join('\n') + '\n' + desktop->output()));
        QCOMPARE(phone.screen<ScreenMessage::started>().front().width, 1280);
        QCOMPARE(phone.screen<ScreenMessage::started>().front().height, 720);
        QVERIFY(phone.screen<ScreenMessage::stopped>().empty());

        // The last call of the start read off the bus means every call before it was.
        QVERIFY(QTest::qWaitFor([&] { return !m_traffic->calls("OpenPipeWireRemote").isEmpty(); }, 10000));
        QCOMPARE(m_traffic->calls("OpenPipeWireRemote").size(), 1);
        const auto created = m_traffic->calls("CreateSession");
        QCOMPARE(created.size(), 1);
        QCOMPARE(created[0]["interface"].toString(), QStringLiteral("org.freedesktop.portal.RemoteDesktop"));

        const auto devices = m_traffic->calls("SelectDevices");
        QCOMPARE(devices.size(), 1);
        QCOMPARE(PortalTraffic::option(devices[0], "types").toInt(), 1 | 2); // keyboard, pointer
        QCOMPARE(PortalTraffic::option(devices[0], "persist_mode").toInt(), 2); // until revoked
        QVERIFY(!PortalTraffic::options(devices[0]).contains("restore_token"));
        QCOMPARE(m_traffic->answer(devices[0]).value_or(std::pair{-1, QJsonObject()}).first, 0);

        const auto sourcesChosen = m_traffic->calls("SelectSources");
        QCOMPARE(sourcesChosen.size(), 1);
        QCOMPARE(PortalTraffic::option(sourcesChosen[0], "types").toInt(), 1); // monitors
        QCOMPARE(PortalTraffic::option(sourcesChosen[0], "multiple").toBool(), true);
        QCOMPARE(PortalTraffic::option(sourcesChosen[0], "cursor_mode").toInt(), 4); // metadata
        QVERIFY(!PortalTraffic::options(sourcesChosen[0]).contains("persist_mode"));
        QCOMPARE(m_traffic->answer(sourcesChosen[0]).value_or(std::pair{-1, QJsonObject()}).first, 0);

        const auto starts = m_traffic->calls("Start");
        QCOMPARE(starts.size(), 1);
        QCOMPARE(starts[0]["interface"].toString(), QStringLiteral("org.freedesktop.portal.RemoteDesktop"));
        const auto started = m_traffic->answer(starts[0]);
        QVERIFY(started);
        QCOMPARE(started->first, 0);
        const QJsonObject results = started->second;
        QCOMPARE(results["devices"].toObject()["data"].toInt(), 1 | 2);
        QVERIFY(!results.contains("restore_token"));
        const QJsonArray streams = results["streams"].toObject()["data"].toArray();
        QCOMPARE(streams.size(), 1);
        const QJsonObject properties = streams[0].toArray()[1].toObject();
        QCOMPARE(properties["size"].toObject()["data"].toArray(), (QJsonArray{1920, 1080}));
        QVERIFY(!properties.contains("position"));
        QVERIFY(!QSettings(Paths::settingsFile(), QSettings::IniFormat).contains("screenRestoreToken"));
    }

    // The agent's capture stream links to KWin's stream through the portal's PipeWire remote: it
    // reaches the streaming state with a format both sides agreed on, at the output's size.
    void captureLinksToKwinWithAFormat()
    {
        const auto streaming = DeveloperLog::waitFor(QRegularExpression("^PipeWire stream: streaming"));
        QVERIFY2(streaming.hasMatch(), qPrintable(DeveloperLog::lines().join('\n') + '\n' + desktop->output()));
        const auto format = DeveloperLog::waitFor(QRegularExpression("^PipeWire format (\\d+) (\\d+) x (\\d+)$"));
        QVERIFY2(format.hasMatch(), qPrintable(DeveloperLog::lines().join('\n')));
        // One of the formats the capture offers: SPA_VIDEO_FORMAT_RGBx 7, BGRx 8, RGBA 11, BGRA 12.
        QVERIFY2(QList<int>({7, 8, 11, 12}).contains(format.captured(1).toInt()), qPrintable(format.captured(0)));
        QCOMPARE(format.captured(2).toInt(), 1920);
        QCOMPARE(format.captured(3).toInt(), 1080);
        QCOMPARE(m_agent->service->sessionCount(), std::size_t(1));
    }

    void clickLandsWhereThePhonePoints_data() { InputProbe::clickCases(); }
    // Absolute motion on the stream lands on the pixel the phone points at, and the button follows
    // it there.
    void clickLandsWhereThePhonePoints()
    {
        QFETCH(B, button);
        QFETCH(int, qtButton);
        QFETCH(QPointF, within);
        QVERIFY2(m_probe->click(m_probe->pointIn("pad", within), button, qtButton), qPrintable(said(*m_probe)));
    }

    // ASCII at both levels of the layout types exactly and in order, across two messages, with
    // nothing left out.
    void asciiTextArrives()
    {
        QVERIFY(m_probe->focusEmptyField());
        const QString first = QStringLiteral("Hello, World! 42");
        QVERIFY2(m_probe->type(first, first), qPrintable(said(*m_probe)));
        const QString more = QStringLiteral(" ~{|}_\"<>?");
        QVERIFY2(m_probe->type(more, first + more), qPrintable(said(*m_probe)));
        QCOMPARE(m_agent->logCount(QString::fromLatin1(ScreenService::untypableText)), 0);
    }

    // Characters KWin's layout has no key for are left out, and the agent says so once for the
    // stream; the text around them arrives in order.
    void charactersTheLayoutLacksAreLeftOutAndTold()
    {
        const auto keysyms = Wayland::keymapKeysyms();
        QVERIFY2(keysyms, "KWin's keymap could not be read");
        QString lacking;
        for (const char32_t c : std::u32string(U"€éßŝ"))
            if (!keysyms->contains(Wayland::keysymForCharacter(c)))
                lacking += QString::fromUcs4(&c, 1);
        QVERIFY2(!lacking.isEmpty(), "the layout has every candidate character");
        QVERIFY(keysyms->contains(Wayland::keysymForCharacter(U'z')));

        QVERIFY(m_probe->focusEmptyField());
        const QString untypable = QString::fromLatin1(ScreenService::untypableText);
        QVERIFY2(m_probe->type("a" + lacking + "b", "ab"), qPrintable(said(*m_probe)));
        QCOMPARE(m_agent->logCount(untypable), 1);
        QVERIFY2(m_probe->type(lacking + "c", "abc"), qPrintable(said(*m_probe)));
        QCOMPARE(m_agent->logCount(untypable), 1);
        // Nothing else reached the field on the way.
        const QStringList typed{InputProbe::textLine("a"), InputProbe::textLine("ab"), InputProbe::textLine("abc")};
        for (const QString& line : m_probe->lines)
            QVERIFY2(!line.startsWith("text ") || typed.contains(line), qPrintable(line));
    }

    // The phone's stop ends the stream and closes the session on the portal's side.
    void stopClosesThePortalSession()
    {
        const Phone& phone = m_agent->phones[0];
        QCOMPARE(m_agent->service->sessionCount(), std::size_t(1));
        const auto created = m_traffic->answer(m_traffic->calls("CreateSession").value(0));
        QVERIFY(created);
        const QString handle = created->second["session_handle"].toObject()["data"].toString();
        QVERIFY(!handle.isEmpty());
        phone.send(ScreenMessage{ScreenMessage::stop{}});
        QVERIFY(QTest::qWaitFor([&] { return m_agent->service->sessionCount() == 0; }, 5000));
        QVERIFY2(QTest::qWaitFor([&] {
                     const auto closes = m_traffic->calls("Close");
                     return std::any_of(closes.begin(), closes.end(), [&](const QJsonObject& call) { return call["path"] == handle; });
                 }, 5000),
                 qPrintable(handle));
    }

private:
    std::unique_ptr<PortalTraffic> m_traffic;
    std::unique_ptr<InputProbe> m_probe;
    std::unique_ptr<Agent> m_agent;
};

// The desktop first: the application is one of its Wayland clients, as the agent is on a desktop
// (where KWin cannot run, offscreen, to say why the tests are skipped).
int main(int argc, char** argv)
{
    HeadlessKwin kwin;
    desktop = &kwin;
    qputenv("QT_QPA_PLATFORM", kwin.ready() ? "wayland" : "offscreen");
    QLoggingCategory::setFilterRules(QStringLiteral("nimbrel.screen.debug=true"));
    QGuiApplication app(argc, argv);
    tst_KdePortal test;
    return QTest::qExec(&test, argc, argv);
}
#include "tst_KdePortal.moc"
