// The clipboard on a Wayland desktop: a headless GNOME with its X11 server (Xwayland), the agent's
// clipboard that of an X11 program there (as the agent runs on such a desktop), and wl-copy and
// wl-paste as the desktop's Wayland programs. GNOME shares the clipboard between the two worlds.
#include "MacKivoAgent/platform/ScreenCapture.h"

#include "support/HeadlessGnome.h"
#include "support/PrivateX11.h"
#include "support/ScreenPhones.h"

#include <QGuiApplication>
#include <QTest>

using namespace KivoWire;
using namespace MacKivo;
using namespace ScreenTest;

namespace {

HeadlessGnome* desktop = nullptr;

QString run(const QString& program, const QStringList& arguments = {}, const QByteArray& input = {})
{
    return QString::fromUtf8(X11Test::run(program, arguments, input));
}

} // namespace

class tst_WaylandClipboard : public QObject {
    Q_OBJECT

private slots:
    void initTestCase()
    {
        QVERIFY2(desktop->ready() && desktop->waitForServices(), qPrintable(desktop->output("mutter")));
        QCOMPARE(desktopPlatform(), QByteArray("xcb"));
    }

    void followsWaylandProgramsBothWays()
    {
        Agent agent;
        QVERIFY(agent.connect());
        const Phone& phone = agent.phones[0];
        // A stream gives the headless desktop's seat a keyboard (the session's own, made by its
        // first typed character), without which Wayland programs cannot use the clipboard.
        phone.send(start(firstDisplay(phone)));
        QVERIFY(QTest::qWaitFor([&] { return agent.service->sessionCount() == 1; }, 15000));
        phone.input(InputEvent{InputEvent::text{"a"}});
        QTest::qWait(1000);

        phone.send(ScreenMessage{ScreenMessage::shareClipboard{true}});
        QVERIFY(QTest::qWaitFor([&] { return agent.service->isFollowingClipboard(); }, 5000));
        phone.clear();
        run("wl-copy", {"copied in a Wayland program"});
        QVERIFY(QTest::qWaitFor([&] {
            const auto texts = phone.screen<ScreenMessage::clipboard>();
            return !texts.empty() && texts.back().text == "copied in a Wayland program";
        }, 10000));

        phone.send(ScreenMessage{ScreenMessage::setClipboard{"set by the phone"}});
        QVERIFY(QTest::qWaitFor([&] { return run("wl-paste", {"--no-newline"}) == "set by the phone"; }, 10000));
    }
};

// The desktop first; the application is an X11 program of it, as the agent is there.
int main(int argc, char** argv)
{
    HeadlessGnome gnome(true);
    desktop = &gnome;
    qputenv("QT_QPA_PLATFORM", "xcb");
    QGuiApplication app(argc, argv);
    tst_WaylandClipboard test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_WaylandClipboard.moc"
