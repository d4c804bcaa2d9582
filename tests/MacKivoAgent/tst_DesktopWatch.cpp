// When an agent that started without a display takes up a desktop session: the service manager's
// environment and the display as the watch sees them, each a stand-in the test sets.
#include "MacKivoAgent/DesktopWatch.h"

#include <QSignalSpy>
#include <QTest>

#include <atomic>
#include <memory>

using namespace MacKivo;
using namespace std::chrono_literals;

class tst_DesktopWatch : public QObject {
    Q_OBJECT

    struct World {
        std::optional<QStringList> managerEnvironment;
        bool displayAnswers = false;
        bool busy = false;
        QStringList log;
    };

    static DesktopWatch::Options options(std::shared_ptr<World> world)
    {
        DesktopWatch::Options options;
        options.interval = 10ms;
        options.managerEnvironment = [world] { return world->managerEnvironment; };
        options.displayAnswers = [world] { return world->displayAnswers; };
        options.busy = [world] { return world->busy; };
        options.log = [world](const KivoWire::Text::LogLine& line) { world->log << line.text(); };
        return options;
    }

private slots:
    void init()
    {
        // The agent's own environment: started without a display.
        for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "XAUTHORITY", "XDG_SESSION_TYPE", "XDG_CURRENT_DESKTOP", "XDG_SESSION_DESKTOP"})
            qunsetenv(name);
    }

    // What the service manager holds, and whether the agent takes it up: only the display variables
    // go, and only a display the agent lacked or that now answers.
    void takesUpADisplay_data()
    {
        QTest::addColumn<std::optional<QStringList>>("environment");
        QTest::addColumn<QByteArray>("ownDisplay");
        QTest::addColumn<bool>("answers");
        QTest::addColumn<QStringList>("takenUp");
        const QStringList none;
        QTest::newRow("no service manager") << std::optional<QStringList>() << QByteArray() << true << none;
        QTest::newRow("no display yet") << std::optional<QStringList>(QStringList{"PATH=/usr/bin", "XDG_SESSION_TYPE=tty"})
                                        << QByteArray() << true << none;
        QTest::newRow("an X11 desktop")
            << std::optional<QStringList>(QStringList{"PATH=/usr/bin", "XAUTHORITY=/run/user/1000/xauth", "DISPLAY=:1", "XDG_SESSION_TYPE=x11"})
            << QByteArray() << false << QStringList{"DISPLAY=:1", "XAUTHORITY=/run/user/1000/xauth", "XDG_SESSION_TYPE=x11"};
        QTest::newRow("a Wayland desktop")
            << std::optional<QStringList>(QStringList{"WAYLAND_DISPLAY=wayland-0", "XDG_CURRENT_DESKTOP=GNOME", "DISPLAY="})
            << QByteArray() << false << QStringList{"WAYLAND_DISPLAY=wayland-0", "XDG_CURRENT_DESKTOP=GNOME"};
        QTest::newRow("the display the agent had, still silent")
            << std::optional<QStringList>(QStringList{"DISPLAY=:1"}) << QByteArray(":1") << false << none;
        QTest::newRow("the display the agent had, answering now")
            << std::optional<QStringList>(QStringList{"DISPLAY=:1"}) << QByteArray(":1") << true << QStringList{"DISPLAY=:1"};
        QTest::newRow("another display than the agent had")
            << std::optional<QStringList>(QStringList{"DISPLAY=:2"}) << QByteArray(":1") << false << QStringList{"DISPLAY=:2"};
    }
    void takesUpADisplay()
    {
        QFETCH(std::optional<QStringList>, environment);
        QFETCH(QByteArray, ownDisplay);
        QFETCH(bool, answers);
        QFETCH(QStringList, takenUp);
        if (!ownDisplay.isEmpty())
            qputenv("DISPLAY", ownDisplay);
        auto world = std::make_shared<World>();
        world->managerEnvironment = environment;
        world->displayAnswers = answers;
        // Counted on the watch's worker thread.
        auto looks = std::make_shared<std::atomic<int>>(0);
        DesktopWatch::Options watching = options(world);
        watching.managerEnvironment = [world, looks] {
            ++*looks;
            return world->managerEnvironment;
        };
        DesktopWatch watch(watching);
        QSignalSpy appeared(&watch, &DesktopWatch::desktopAppeared);
        if (takenUp.isEmpty()) {
            // Several looks, and nothing taken up.
            QTRY_VERIFY(*looks >= 3);
            QVERIFY(appeared.isEmpty());
            QVERIFY(world->log.isEmpty());
            return;
        }
        QTRY_COMPARE(appeared.size(), 1);
        QCOMPARE(appeared.front().front().toStringList(), takenUp);
        QCOMPARE(world->log, QStringList{"A desktop session started: the agent starts again on its display"});
        // Said once: the watch has stopped.
        QVERIFY(!watch.isWatching());
    }

    // A terminal or a build under way holds the desktop back (said once), until it has ended.
    void waitsForTheWorkUnderWay()
    {
        auto world = std::make_shared<World>();
        world->managerEnvironment = QStringList{"DISPLAY=:3"};
        world->busy = true;
        DesktopWatch watch(options(world));
        QSignalSpy appeared(&watch, &DesktopWatch::desktopAppeared);
        QTRY_VERIFY(!world->log.isEmpty());
        QCOMPARE(world->log, QStringList{"A desktop session started: the agent takes it up once no terminal or build is running"});
        QVERIFY(appeared.isEmpty());
        world->busy = false;
        QTRY_COMPARE(appeared.size(), 1);
        QCOMPARE(world->log.size(), 2);
        QCOMPARE(world->log.back(), "A desktop session started: the agent starts again on its display");
    }
};

QTEST_GUILESS_MAIN(tst_DesktopWatch)
#include "tst_DesktopWatch.moc"
