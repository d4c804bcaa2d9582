// Remote input on a wlroots desktop: a headless Sway started by the test (tests/support/HeadlessSway.h),
// input_probe filling its screen, and a screen-cast session of a stand-in portal that offers no
// remote desktop (as wlroots' portal backend does), so that the agent's input device drives Sway's
// virtual pointer and keyboard. Where a GPU render node is there, also the real
// xdg-desktop-portal-wlr: a stream from it, and input beside it.
#include "MacKivoAgent/platform/Paths.h"
#include "MacKivoAgent/platform/ScreenCapture.h"
#include "MacKivoAgent/platform/wayland/PortalRemoteDesktop.h"
#include "MacKivoAgent/platform/wayland/WaylandScreen.h"
#include "MacKivoAgent/screen/InputInjector.h"

#include "support/HeadlessSway.h"
#include "support/InputProbe.h"
#include "support/ScreenPhones.h"
#include "support/StandInPortal.h"

#include <QCoroTask>
#include <QDBusConnectionInterface>
#include <QGuiApplication>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>

using namespace KivoWire;
using namespace MacKivo;
using namespace MacKivo::Wayland;
using PortalTest::StandInPortal;
using namespace std::chrono_literals;

namespace {

HeadlessSway* desktop = nullptr;

using B = InputEvent::MouseButton;

// Qt's key and modifier values as the probe reports them.
constexpr int qtShift = 0x02000000;
constexpr int qtControl = 0x04000000;

} // namespace

class tst_WlrVirtualInput : public QObject {
    Q_OBJECT

private slots:
    // The session first: the seat has no keyboard (so the window no keyboard focus) until the
    // virtual keyboard is there.
    void initTestCase()
    {
        QVERIFY2(desktop->ready(), qPrintable(desktop->output()));
        QVERIFY2(!qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS"), "needs a private session bus (with-dbus.sh)");
        m_portal = std::make_unique<StandInPortal>();
        QVERIFY(m_portal->isRegistered());
        m_portal->offersRemoteDesktop = false;
        PortalRemoteDesktop::Options options;
        options.settingsFile = m_folder.filePath("agent.conf");
        m_remote = std::make_unique<PortalRemoteDesktop>(options);
        CaptureStream::Target target;
        target.frame = ScreenRect{0, 0, 1920, 1080};
        auto opened = QCoro::waitFor(m_remote->open(target));
        QVERIFY2(opened, qPrintable(opened ? QString() : opened.error().text));
        m_session = opened->session;
        QCOMPARE(m_portal->sessionInterfaces, QStringList{"org.freedesktop.portal.ScreenCast"});
        QVERIFY(m_session->typesAnyCharacter());
        addLiveSession(m_session);
        m_injector = std::make_unique<InputInjector>(m_session->frame(), inputDevice());
        m_injector->onUntypableText([this] { m_untypable = true; });

        m_probe = std::make_unique<InputProbe>(desktop->clientEnvironment());
        QVERIFY2(m_probe->waitFor("ready"), qPrintable(m_probe->lines.join('\n') + desktop->output()));
        QVERIFY(m_probe->geometry("pad").isValid());
        m_probe->input = [this](const InputEvent& event) { m_injector->post(event); };
    }

    void cleanupTestCase()
    {
        m_probe.reset();
        m_injector.reset();
        m_session.reset();
        m_remote.reset();
        m_portal.reset();
    }

    void clickLandsWhereThePhonePoints_data() { InputProbe::clickCases(); }
    // Absolute motion lands on the pixel the phone points at (the output's extent maps it), and the
    // button follows it there.
    void clickLandsWhereThePhonePoints()
    {
        QFETCH(B, button);
        QFETCH(int, qtButton);
        QFETCH(QPointF, within);
        QVERIFY2(m_probe->click(m_probe->pointIn("pad", within), button, qtButton), qPrintable(m_probe->lines.join('\n')));
    }

    // Any character types exactly, those the layout lacks too ("é€ß"), in order with the layout's
    // own at both levels; a character typed before keeps its key, and nothing is left out.
    void typesEveryCharacter()
    {
        QVERIFY(m_probe->focusEmptyField());
        const QString first = QStringLiteral("Hé€ß! 5");
        QVERIFY2(m_probe->type(first, first), qPrintable(m_probe->lines.join('\n')));
        const QString more = QStringLiteral("€aé~ŝ");
        QVERIFY2(m_probe->type(more, first + more), qPrintable(m_probe->lines.join('\n')));
        QVERIFY(!m_untypable);
    }

    void keyCodesGoThroughTheLayout_data()
    {
        QTest::addColumn<int>("code");
        QTest::addColumn<int>("modifiers");
        QTest::addColumn<QString>("seen");
        QTest::newRow("a") << 0x00 << 0 << QStringLiteral("key %1 0").arg(int(Qt::Key_A));
        QTest::newRow("shift a") << 0x00 << int(KeyModifiers::shift.rawValue) << QStringLiteral("key %1 %2").arg(int(Qt::Key_A)).arg(qtShift);
        QTest::newRow("command a: Control") << 0x00 << int(KeyModifiers::command.rawValue) << QStringLiteral("key %1 %2").arg(int(Qt::Key_A)).arg(qtControl);
        QTest::newRow("shift 1") << 0x12 << int(KeyModifiers::shift.rawValue) << QStringLiteral("key %1 %2").arg(int(Qt::Key_Exclam)).arg(qtShift);
        QTest::newRow("return") << 0x24 << 0 << QStringLiteral("key %1 0").arg(int(Qt::Key_Return));
    }
    // Keys the phone names by key code are the layout's keys, with exactly the modifiers it holds
    // (the keyboard tells the compositor its modifiers itself), also after text has put keysyms on
    // spare keycodes.
    void keyCodesGoThroughTheLayout()
    {
        QFETCH(int, code);
        QFETCH(int, modifiers);
        QFETCH(QString, seen);
        QVERIFY(m_probe->focusEmptyField());
        const KeyModifiers held{std::uint8_t(modifiers)};
        m_injector->post(InputEvent{InputEvent::key{std::uint16_t(code), true, held}});
        m_injector->post(InputEvent{InputEvent::key{std::uint16_t(code), false, held}});
        QVERIFY2(m_probe->waitFor(seen, 5000), qPrintable(m_probe->lines.join('\n')));
        // Nothing stays held: a plain key afterwards comes without modifiers.
        m_injector->post(InputEvent{InputEvent::key{0x0b, true, {}}}); // b
        m_injector->post(InputEvent{InputEvent::key{0x0b, false, {}}});
        QVERIFY2(m_probe->waitFor(QStringLiteral("key %1 0").arg(int(Qt::Key_B)), 5000), qPrintable(m_probe->lines.join('\n')));
    }

    // The real xdg-desktop-portal-wlr on a Sway that renders with the GPU: the stream starts and
    // video arrives; input reaches a window through the virtual devices. It casts only DMA-BUF
    // buffers, which wlroots offers only with a render node.
    void realPortalStreams()
    {
        if (QDir("/dev/dri").entryList({"renderD*"}, QDir::System).isEmpty())
            QSKIP("no GPU render node (/dev/dri/renderD*): xdg-desktop-portal-wlr cannot cast without DMA-BUF buffers");
        for (const char* program : {"/usr/libexec/xdg-desktop-portal-wlr", "/usr/libexec/xdg-desktop-portal"})
            if (!QFile::exists(program))
                QSKIP(qPrintable(QStringLiteral("%1 is not installed").arg(program)));
        HeadlessSway::Options options;
        options.renderer = QStringLiteral("gles2");
        HeadlessSway gpu(options);
        QVERIFY2(gpu.ready(), qPrintable(gpu.output()));

        // PipeWire, then the portal's wlr backend, then the portal (in this order: the portal's first
        // activation of its backend can hang otherwise), all for this desktop.
        QProcessEnvironment environment = gpu.clientEnvironment();
        environment.remove("QT_QPA_PLATFORM");
        QTemporaryDir config;
        QDir(config.path()).mkpath("xdg-desktop-portal-wlr");
        QFile chooser(config.filePath("xdg-desktop-portal-wlr/config"));
        QVERIFY(chooser.open(QIODevice::WriteOnly));
        chooser.write("[screencast]\nchooser_type=none\noutput_name=HEADLESS-1\n");
        chooser.close();
        environment.insert("XDG_CONFIG_HOME", config.path());
        std::vector<std::unique_ptr<QProcess>> services;
        const auto run = [&](const QString& program, const QString& waitsFor) {
            auto process = std::make_unique<QProcess>();
            process->setProcessEnvironment(environment);
            process->setProcessChannelMode(QProcess::ForwardedChannels);
            process->start(program, {});
            services.push_back(std::move(process));
            return waitsFor.isEmpty() || QTest::qWaitFor([&] {
                return waitsFor.startsWith('/') ? QFile::exists(waitsFor)
                                                : QDBusConnection::sessionBus().interface()->isServiceRegistered(waitsFor).value();
            }, 15000);
        };
        QVERIFY(run("pipewire", gpu.runtimeDirectory() + "/pipewire-0"));
        QVERIFY(run("wireplumber", QString()));
        QVERIFY(run("/usr/libexec/xdg-desktop-portal-wlr", "org.freedesktop.impl.portal.desktop.wlr"));
        QVERIFY(run("/usr/libexec/xdg-desktop-portal", "org.freedesktop.portal.Desktop"));

        m_portal.reset(); // the stand-in leaves the name to the real portal
        ScreenTest::Agent agent;
        QSettings(Paths::settingsFile(), QSettings::IniFormat).setValue("screenBackend", "portal");
        QVERIFY(agent.connect());
        QCOMPARE(screenBackendName(), QStringLiteral("desktop portal"));
        const ScreenTest::Phone& phone = agent.phones[0];
        phone.send(ScreenTest::start(ScreenTest::firstDisplay(phone)));
        QVERIFY(QTest::qWaitFor([&] { return phone.screen<ScreenMessage::started>().size() == 1; }, 15000));
        QVERIFY(QTest::qWaitFor([&] { return phone.video().size() >= 2; }, 10000));

        InputProbe probe(gpu.clientEnvironment());
        QVERIFY2(probe.waitFor("ready"), qPrintable(probe.lines.join('\n')));
        probe.input = [&](const InputEvent& event) { phone.input(event); };
        const QPoint at = probe.geometry("pad").center();
        probe.sendClick(at, B::left);
        QVERIFY2(probe.waitFor(InputProbe::buttonLine("press", 1, at), 5000), qPrintable(probe.lines.join('\n')));
        phone.send(ScreenMessage{ScreenMessage::stop{}});
        QVERIFY(QTest::qWaitFor([&] { return agent.service->sessionCount() == 0; }, 5000));
        for (auto it = services.rbegin(); it != services.rend(); ++it) {
            (*it)->terminate();
            if (!(*it)->waitForFinished(5000))
                (*it)->kill();
        }
    }

private:
    QTemporaryDir m_folder;
    std::unique_ptr<StandInPortal> m_portal;
    std::unique_ptr<PortalRemoteDesktop> m_remote;
    std::shared_ptr<RemoteDesktopSession> m_session;
    std::unique_ptr<InputInjector> m_injector;
    std::unique_ptr<InputProbe> m_probe;
    bool m_untypable = false;
};

int main(int argc, char** argv)
{
    return runOnDesktop<tst_WlrVirtualInput>(argc, argv, desktop);
}
#include "tst_WlrVirtualInput.moc"
