// Remote-desktop sessions through the desktop portal, against a stand-in portal on a private
// session bus (tests/with-dbus.sh): the steps and their arguments, the restore token that spares the
// second dialog, consent that takes longer than the phone waits, refusals and failures, input, and
// both ends of a session's life.
#include "MacKivoAgent/platform/wayland/PortalRemoteDesktop.h"

#include "support/StandInPortal.h"

#include <QCoroTask>
#include <QDBusConnectionInterface>
#include <QDBusReply>
#include <QElapsedTimer>
#include <QRegularExpression>
#include <QSettings>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <thread>
#include <QtConcurrent>

#include <unistd.h>

using namespace MacKivo;
using namespace MacKivo::Wayland;
using PortalTest::StandInPortal;
using namespace std::chrono_literals;

namespace {

const QString consentText = QStringLiteral("Allow Nimbrel Agent to share the screen when your desktop asks, then try again.");

using Opened = std::expected<OpenedSession, SessionError>;

CaptureStream::Target display(double x, double y, double width = 1920, double height = 1080)
{
    CaptureStream::Target target;
    target.frame = ScreenRect{x, y, width, height};
    return target;
}

Opened openOn(PortalRemoteDesktop& desktop, const CaptureStream::Target& target)
{
    return QCoro::waitFor(desktop.open(target));
}

bool activatable(const QString& name)
{
    const QDBusReply<QStringList> names = QDBusConnection::sessionBus().interface()->activatableServiceNames();
    return names.isValid() && names.value().contains(name);
}

QString describe(const Opened& opened)
{
    return opened ? QStringLiteral("a session") : QStringLiteral("error: ") + opened.error().text;
}

// A settings file of its own for every test, and options that do not keep the test waiting.
struct Fixture {
    QTemporaryDir folder;
    PortalRemoteDesktop::Options options;

    Fixture()
    {
        options.settingsFile = folder.filePath(QStringLiteral("agent.conf"));
        options.consentWait = 300ms;
        options.answerWait = 5s;
    }
    QString savedToken() const
    {
        return QSettings(options.settingsFile, QSettings::IniFormat).value(QStringLiteral("screenRestoreToken")).toString();
    }
};

} // namespace

class tst_PortalRemoteDesktop : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() { QVERIFY2(!qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS"), "needs a private session bus (with-dbus.sh)"); }

    // The screens Qt knows (the offscreen platform has one), also from another thread.
    void shareableContent()
    {
        PortalRemoteDesktop desktop(Fixture().options);
        QCOMPARE(desktop.name(), QStringLiteral("desktop portal"));
        const auto content = desktop.shareableContent();
        QVERIFY(content);
        const QRect geometry = QGuiApplication::primaryScreen()->geometry();
        QCOMPARE(content->displays.size(), std::size_t(QGuiApplication::screens().size()));
        QCOMPARE(content->displays[0].id, 1u);
        QCOMPARE(content->displays[0].frame, (ScreenRect{double(geometry.x()), double(geometry.y()), double(geometry.width()), double(geometry.height())}));
        QCOMPARE(content->mainDisplayID, std::optional<std::uint32_t>(1));
        QVERIFY(content->windows.empty());
        const auto fromWorker = QtConcurrent::run([&desktop] { return desktop.shareableContent(); });
        while (!fromWorker.isFinished())
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QVERIFY(fromWorker.result());
        QCOMPARE(fromWorker.result()->displays[0].frame, content->displays[0].frame);

        // With the main loop not running (the agent exiting), the other thread gets an answer all
        // the same: that the displays are unknown.
        std::optional<std::expected<ShareableContent, ScreenPlatformError>> late;
        std::thread worker([&] { late = desktop.shareableContent(); });
        worker.join();
        QVERIFY(late && !*late);
        QCOMPARE(late->error().description, "The displays are unknown: the agent's main thread did not answer.");
        QCoreApplication::processEvents(); // the queued call, run at last, finds no one waiting
    }

    void grantedAtOnce_data()
    {
        QTest::addColumn<CaptureStream::Target>("target");
        QTest::addColumn<uint>("cursorModes");
        QTest::addColumn<bool>("renamesRequests");
        QTest::addColumn<uint>("node");
        QTest::addColumn<ScreenRect>("frame");
        QTest::addColumn<QVariant>("cursorMode");

        QTest::newRow("second display") << display(1920, 0, 1280, 1024) << 3u << false << 51u << ScreenRect{1920, 0, 1280, 1024} << QVariant(2u);
        QTest::newRow("unknown origin: the first stream") << display(5000, 0) << 3u << false << 50u << ScreenRect{0, 0, 1920, 1080} << QVariant(2u);
        QTest::newRow("no embedded cursor offered") << display(0, 0) << 1u << false << 50u << ScreenRect{0, 0, 1920, 1080} << QVariant();
        QTest::newRow("cursor as metadata offered") << display(0, 0) << 7u << false << 50u << ScreenRect{0, 0, 1920, 1080} << QVariant(4u);
        QTest::newRow("portal names its own requests") << display(0, 0) << 3u << true << 50u << ScreenRect{0, 0, 1920, 1080} << QVariant(2u);
    }
    // Every step with the portal's argument types; the stream at the target's origin; a working
    // PipeWire remote; the token kept.
    void grantedAtOnce()
    {
        QFETCH(CaptureStream::Target, target);
        QFETCH(uint, cursorModes);
        QFETCH(bool, renamesRequests);
        Fixture fixture;
        StandInPortal portal;
        QVERIFY(portal.isRegistered());
        portal.streams = {{50, {0, 0}, {1920, 1080}}, {51, {1920, 0}, {1280, 1024}}};
        portal.cursorModes = cursorModes;
        portal.renamesRequests = renamesRequests;
        PortalRemoteDesktop desktop(fixture.options);

        const Opened opened = openOn(desktop, target);
        QVERIFY2(opened, qPrintable(describe(opened)));
        const std::shared_ptr<RemoteDesktopSession> session = opened->session;
        QTEST(session->node(), "node");
        QTEST(session->frame(), "frame");

        QCOMPARE(portal.sessions.size(), 1);
        QCOMPARE(portal.dialogs, 1);
        QCOMPARE(portal.deviceOptions.size(), 1);
        QCOMPARE(portal.deviceOptions[0].value("types"), QVariant(3u));
        QCOMPARE(portal.deviceOptions[0].value("persist_mode"), QVariant(2u));
        QVERIFY(!portal.deviceOptions[0].contains("restore_token"));
        QCOMPARE(portal.sourceOptions.size(), 1);
        QCOMPARE(portal.sourceOptions[0].value("types"), QVariant(1u));
        QCOMPARE(portal.sourceOptions[0].value("multiple"), QVariant(true));
        QTEST(portal.sourceOptions[0].value("cursor_mode"), "cursorMode");
        // The capture draws the pointer exactly when the portal was asked for it as metadata.
        QCOMPARE(session->cursorMode() == CursorMode::metadata, portal.sourceOptions[0].value("cursor_mode") == QVariant(4u));
        QCOMPARE(fixture.savedToken(), QStringLiteral("token1"));

        // Each call hands out a descriptor of its own for the portal's remote.
        const int remote = session->openPipeWireRemote();
        const int again = session->openPipeWireRemote();
        QVERIFY(remote >= 0 && again >= 0 && remote != again);
        QCOMPARE(::write(remote, "pw", 2), ssize_t(2));
        ::close(remote);
        ::close(again);
        QCOMPARE(portal.remotePeers.size(), std::size_t(1));
        char received[2] = {};
        QCOMPARE(::read(portal.remotePeers[0], received, 2), ssize_t(2));
        QCOMPARE(QByteArray(received, 2), QByteArray("pw"));
    }

    // The token of the first start spares the second dialog, and is replaced by the new one.
    void restoreTokenSparesTheDialog()
    {
        Fixture fixture;
        StandInPortal portal;
        PortalRemoteDesktop desktop(fixture.options);

        Opened first = openOn(desktop, display(0, 0));
        QVERIFY2(first, qPrintable(describe(first)));
        first = Opened();
        QTRY_COMPARE(portal.closedSessions.size(), 1);
        QCOMPARE(fixture.savedToken(), QStringLiteral("token1"));

        const Opened second = openOn(desktop, display(0, 0));
        QVERIFY2(second, qPrintable(describe(second)));
        QCOMPARE(portal.deviceOptions.size(), 2);
        QCOMPARE(portal.deviceOptions[1].value("restore_token"), QVariant(QStringLiteral("token1")));
        QCOMPARE(portal.deviceOptions[1].value("persist_mode"), QVariant(2u));
        QCOMPARE(portal.starts, 2);
        QCOMPARE(portal.dialogs, 1);
        QCOMPARE(fixture.savedToken(), QStringLiteral("token2"));
    }

    void consentTakesLonger_data()
    {
        QTest::addColumn<std::chrono::milliseconds>("keepGranted");
        QTest::addColumn<bool>("adopted");
        QTest::newRow("next request takes the allowed session") << std::chrono::milliseconds(5min) << true;
        QTest::newRow("allowed session unused: closed") << std::chrono::milliseconds(50ms) << false;
    }
    // The dialog stays open: needsPermission at once while the main thread runs on, no second
    // dialog meanwhile, and the session the user then allows serves the next request.
    void consentTakesLonger()
    {
        QFETCH(std::chrono::milliseconds, keepGranted);
        QFETCH(bool, adopted);
        Fixture fixture;
        fixture.options.keepGranted = keepGranted;
        StandInPortal portal;
        portal.consent = StandInPortal::Consent::wait;
        portal.streams = {{50, {0, 0}, {1920, 1080}}, {51, {1920, 0}, {1280, 1024}}};
        PortalRemoteDesktop desktop(fixture.options);

        int ticks = 0;
        QTimer ticker;
        connect(&ticker, &QTimer::timeout, [&ticks] { ++ticks; });
        ticker.start(10);
        const Opened waiting = openOn(desktop, display(0, 0));
        ticker.stop();
        QVERIFY(!waiting);
        QCOMPARE(waiting.error().text, consentText);
        QVERIFY(waiting.error().needsPermission);
        QVERIFY(portal.startPending());
        QVERIFY2(ticks >= 5, qPrintable(QStringLiteral("the timer fired %1 times during a 300 ms wait").arg(ticks)));

        // Asked again while the dialog is open: no new request.
        const Opened again = openOn(desktop, display(0, 0));
        QVERIFY(!again);
        QCOMPARE(again.error().text, consentText);
        QVERIFY(again.error().needsPermission);
        QCOMPARE(portal.sessions.size(), 1);
        QCOMPARE(portal.starts, 1);

        portal.answerStart(0);
        QTRY_COMPARE(fixture.savedToken(), QStringLiteral("token1"));
        if (!adopted) {
            QTRY_COMPARE(portal.closedSessions, QStringList{portal.sessions[0]});
            // A new session, started without a dialog by the token the allowed one left.
            const Opened fresh = openOn(desktop, display(0, 0));
            QVERIFY2(fresh, qPrintable(describe(fresh)));
            QCOMPARE(portal.sessions.size(), 2);
            QCOMPARE(portal.dialogs, 1);
            return;
        }
        const Opened later = openOn(desktop, display(1920, 0));
        QVERIFY2(later, qPrintable(describe(later)));
        QCOMPARE(later->session->node(), 51u);
        QCOMPARE(later->session->frame(), (ScreenRect{1920, 0, 1280, 1024}));
        QCOMPARE(portal.sessions.size(), 1);
        QCOMPARE(portal.starts, 1);
        QVERIFY(portal.closedSessions.isEmpty());
    }

    // The backend going away while the dialog is open ends the portal's session.
    void destroyedWhileAsking()
    {
        Fixture fixture;
        StandInPortal portal;
        portal.consent = StandInPortal::Consent::wait;
        auto desktop = std::make_unique<PortalRemoteDesktop>(fixture.options);
        const Opened waiting = openOn(*desktop, display(0, 0));
        QVERIFY(!waiting && waiting.error().needsPermission);
        desktop.reset();
        QTRY_COMPARE(portal.closedSessions, QStringList{portal.sessions.value(0)});
    }

    void refused_data()
    {
        QTest::addColumn<StandInPortal::Consent>("consent");
        QTest::newRow("cancelled by the user") << StandInPortal::Consent::refuse;
        QTest::newRow("dialog failed") << StandInPortal::Consent::fail;
        QTest::newRow("cancelled after a while") << StandInPortal::Consent::wait;
    }
    // A start that did not happen asks for permission; the next request asks the user again.
    void refused()
    {
        QFETCH(StandInPortal::Consent, consent);
        Fixture fixture;
        StandInPortal portal;
        portal.consent = consent;
        PortalRemoteDesktop desktop(fixture.options);

        const Opened opened = openOn(desktop, display(0, 0));
        QVERIFY(!opened);
        QCOMPARE(opened.error().text, consentText);
        QVERIFY(opened.error().needsPermission);
        if (consent == StandInPortal::Consent::wait)
            portal.answerStart(1);
        QTRY_COMPARE(portal.closedSessions, QStringList{portal.sessions[0]});
        QVERIFY(fixture.savedToken().isEmpty());

        portal.consent = StandInPortal::Consent::grant;
        const Opened retried = openOn(desktop, display(0, 0));
        QVERIFY2(retried, qPrintable(describe(retried)));
        QCOMPARE(portal.dialogs, 2);
    }

    void failures_data()
    {
        QTest::addColumn<QString>("setup");
        QTest::addColumn<QString>("text");
        QTest::newRow("no portal on the bus") << "none"
                                              << "This desktop offers no screen sharing to other programs: the desktop portal isn't running.";
        QTest::newRow("portal without remote desktop or screen cast") << "noRemoteDesktopNorScreenCast"
                                                                      << "This desktop's portal offers no remote desktop: the screen can't be shared with the pointer and keyboard.";
        QTest::newRow("sources refused by the portal") << "failSources" << "The desktop portal could not share the screen: SelectSources was refused";
        QTest::newRow("no streams") << "noStreams" << "The desktop portal could not share the screen: it shared no screen";
    }
    // Failures that permission cannot mend: a plain error with what went wrong, nothing left open.
    void failures()
    {
        QFETCH(QString, setup);
        if (setup == QLatin1String("none") && activatable(PortalTest::service))
            QSKIP("this bus would start the desktop portal installed here");
        Fixture fixture;
        std::optional<StandInPortal> portal;
        if (setup != QLatin1String("none")) {
            portal.emplace();
            portal->offersRemoteDesktop = setup != QLatin1String("noRemoteDesktopNorScreenCast");
            portal->offersScreenCast = setup != QLatin1String("noRemoteDesktopNorScreenCast");
            if (setup == QLatin1String("failSources"))
                portal->failingRequests = QStringList{"SelectSources"};
            if (setup == QLatin1String("noStreams"))
                portal->streams.clear();
        }
        PortalRemoteDesktop desktop(fixture.options);
        const Opened opened = openOn(desktop, display(0, 0));
        QVERIFY(!opened);
        QTEST(opened.error().text, "text");
        QVERIFY(!opened.error().needsPermission);
        if (portal && !portal->sessions.isEmpty())
            QTRY_COMPARE(portal->closedSessions, portal->sessions);
    }

    void screenCastWithoutRemoteDesktop_data()
    {
        QTest::addColumn<bool>("offersRemoteDesktop");
        QTest::addColumn<uint>("deviceTypes");
        QTest::newRow("no RemoteDesktop interface") << false << 7u;
        QTest::newRow("RemoteDesktop without devices") << true << 0u;
        QTest::newRow("RemoteDesktop without a pointer") << true << 1u;
    }
    // A portal that takes no input shares the screen through a screen-cast session of its own,
    // persisted through its sources: the token spares the second dialog. Input goes to the
    // compositor's virtual devices, never to the portal; with no Wayland display here, there are
    // none, and the log says so once per session.
    void screenCastWithoutRemoteDesktop()
    {
        QFETCH(bool, offersRemoteDesktop);
        QFETCH(uint, deviceTypes);
        Fixture fixture;
        StandInPortal portal;
        portal.offersRemoteDesktop = offersRemoteDesktop;
        portal.deviceTypes = deviceTypes;
        portal.streams = {{50, {0, 0}, {1920, 1080}}, {51, {1920, 0}, {1280, 1024}}};
        PortalRemoteDesktop desktop(fixture.options);
        const QRegularExpression inputOff(QStringLiteral("remote input is off"));

        QTest::ignoreMessage(QtWarningMsg, inputOff);
        Opened first = openOn(desktop, display(1920, 0, 1280, 1024));
        QVERIFY2(first, qPrintable(describe(first)));
        QCOMPARE(first->session->node(), 51u);
        QCOMPARE(first->session->frame(), (ScreenRect{1920, 0, 1280, 1024}));
        QVERIFY(!first->session->typesAnyCharacter());
        QCOMPARE(portal.sessionInterfaces, QStringList{"org.freedesktop.portal.ScreenCast"});
        QVERIFY(portal.deviceOptions.isEmpty());
        QCOMPARE(portal.sourceOptions.size(), 1);
        QCOMPARE(portal.sourceOptions[0].value("types"), QVariant(1u));
        QCOMPARE(portal.sourceOptions[0].value("persist_mode"), QVariant(2u));
        QVERIFY(!portal.sourceOptions[0].contains("restore_token"));
        QCOMPARE(fixture.savedToken(), QStringLiteral("token1"));
        const int remote = first->session->openPipeWireRemote();
        QVERIFY(remote >= 0);
        ::close(remote);

        // Input is not the portal's: nothing reaches it (the calls after it arrive, it does not).
        first->session->pointerMotion(10, 10);
        first->session->pointerButton(0x110, true);
        first->session->keyboardKeysym(0x61, true);
        first = Opened();
        QTRY_COMPARE(portal.closedSessions.size(), 1);

        QTest::ignoreMessage(QtWarningMsg, inputOff);
        const Opened second = openOn(desktop, display(0, 0));
        QVERIFY2(second, qPrintable(describe(second)));
        QCOMPARE(portal.sourceOptions.size(), 2);
        QCOMPARE(portal.sourceOptions[1].value("restore_token"), QVariant(QStringLiteral("token1")));
        QCOMPARE(portal.sourceOptions[1].value("persist_mode"), QVariant(2u));
        QCOMPARE(portal.starts, 2);
        QCOMPARE(portal.dialogs, 1);
        QCOMPARE(fixture.savedToken(), QStringLiteral("token2"));
        QVERIFY(portal.inputs.isEmpty());
    }

    // Input reaches the portal in order, with the portal's types, for the session's stream.
    void inputInOrder()
    {
        Fixture fixture;
        StandInPortal portal;
        portal.streams = {{77, {0, 0}, {1920, 1080}}};
        PortalRemoteDesktop desktop(fixture.options);
        const Opened opened = openOn(desktop, display(0, 0));
        QVERIFY2(opened, qPrintable(describe(opened)));
        RemoteDesktopSession& session = *opened->session;

        session.pointerMotion(10.5, 20);
        session.pointerButton(0x110, true);
        session.pointerButton(0x110, false);
        session.pointerAxisDiscrete(RemoteDesktopSession::Axis::vertical, 3);
        session.pointerAxisDiscrete(RemoteDesktopSession::Axis::horizontal, -2);
        session.keyboardKeysym(0x61, true);
        session.keyboardKeysym(0xff0d, false);

        const QList<StandInPortal::Call> expected{
            {"NotifyPointerMotionAbsolute", "oa{sv}udd", {77u, 10.5, 20.0}},
            {"NotifyPointerButton", "oa{sv}iu", {0x110, 1u}},
            {"NotifyPointerButton", "oa{sv}iu", {0x110, 0u}},
            {"NotifyPointerAxisDiscrete", "oa{sv}ui", {0u, 3}},
            {"NotifyPointerAxisDiscrete", "oa{sv}ui", {1u, -2}},
            {"NotifyKeyboardKeysym", "oa{sv}iu", {0x61, 1u}},
            {"NotifyKeyboardKeysym", "oa{sv}iu", {0xff0d, 0u}},
        };
        QTRY_COMPARE(portal.inputs.size(), expected.size());
        for (qsizetype i = 0; i < expected.size(); ++i) {
            const StandInPortal::Call& got = portal.inputs[i];
            QCOMPARE(got.member, expected[i].member);
            QCOMPARE(got.signature, expected[i].signature);
            QCOMPARE(got.arguments, expected[i].arguments);
        }
    }

    void endedByPortal_data()
    {
        QTest::addColumn<bool>("portalLeaves");
        QTest::newRow("session closed") << false;
        QTest::newRow("portal left the bus") << true;
    }
    // The portal ending the session emits closed() once; the session then sends nothing more.
    void endedByPortal()
    {
        QFETCH(bool, portalLeaves);
        Fixture fixture;
        StandInPortal portal;
        PortalRemoteDesktop desktop(fixture.options);
        Opened opened = openOn(desktop, display(0, 0));
        QVERIFY2(opened, qPrintable(describe(opened)));
        QSignalSpy closed(opened->session.get(), &RemoteDesktopSession::closed);

        if (portalLeaves)
            portal.leaveBus();
        else
            portal.closeSession(portal.sessions[0]);
        QTRY_COMPARE(closed.size(), 1);
        opened->session->pointerMotion(1, 1);
        opened = Opened();
        QTest::qWait(100);
        QCOMPARE(closed.size(), 1);
        QVERIFY(portal.inputs.isEmpty());
        QVERIFY(portal.closedSessions.isEmpty());
    }

    // Dropping the last holder closes the portal's session; a granted later start (after the phone
    // had been told to wait) is kept even if nobody else holds it.
    void droppingTheSessionClosesIt()
    {
        Fixture fixture;
        StandInPortal portal;
        PortalRemoteDesktop desktop(fixture.options);
        Opened opened = openOn(desktop, display(0, 0));
        QVERIFY2(opened, qPrintable(describe(opened)));
        std::shared_ptr<RemoteDesktopSession> other = opened->session;
        opened = Opened();
        QTest::qWait(50);
        QVERIFY(portal.closedSessions.isEmpty());
        other.reset();
        QTRY_COMPARE(portal.closedSessions, QStringList{portal.sessions[0]});
    }
};

QTEST_MAIN(tst_PortalRemoteDesktop)
#include "tst_PortalRemoteDesktop.moc"
