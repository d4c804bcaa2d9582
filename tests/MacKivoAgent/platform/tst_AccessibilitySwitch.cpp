// The desktop's accessibility switch, as at-spi2-core's launcher keeps it in a private D-Bus session
// (tests/with-dbus.sh, which starts the launcher on demand): held on and put back by the facility,
// someone else's change left as they made it, and the real agent holding it while it runs on a
// private X server and putting it back when it is told to stop.
#include "MacKivoAgent/platform/AccessibilitySwitch.h"

#include "support/AccessibilityBus.h"
#include "support/PrivateX11.h"
#include "support/TestHome.h"

#include <QProcess>
#include <QTest>

#include <QCoroTask>

#include <optional>

using namespace MacKivo;
using namespace AccessibilityTest;
using Held = AccessibilitySwitch::Held;
using Holding = std::expected<Held, QString>;

namespace {

constexpr int patience = 30000;

struct Finished {
    int code = -1;
    QString out;
};

// `nimbrel-agent <arguments>` in the current home, to its end.
Finished runAgentCommand(const QStringList& arguments)
{
    QProcess process;
    process.start(QStringLiteral(NIMBREL_AGENT_PATH), arguments);
    if (!process.waitForFinished(patience) || process.exitStatus() != QProcess::NormalExit)
        return {};
    return {process.exitCode(), QString::fromUtf8(process.readAllStandardOutput())};
}

} // namespace

class tst_AccessibilitySwitch : public QObject {
    Q_OBJECT

private slots:
    // On while held; afterwards as it was found.
    void heldOnThenPutBack_data()
    {
        QTest::addColumn<bool>("before");
        QTest::addColumn<Held>("held");
        QTest::newRow("off before") << false << Held::turnedOn;
        QTest::newRow("on before") << true << Held::wasOn;
    }
    void heldOnThenPutBack()
    {
        QFETCH(bool, before);
        QFETCH(Held, held);
        QVERIFY(setSwitch(before));
        {
            AccessibilitySwitch accessibility;
            const auto result = QCoro::waitFor(accessibility.hold());
            QVERIFY2(result, qPrintable(result ? QString() : result.error()));
            QCOMPARE(*result, held);
            QCOMPARE(switchState(), std::optional(true));
            // Holding again changes nothing.
            QCOMPARE(QCoro::waitFor(accessibility.hold()), result);
            QCoro::waitFor(accessibility.release());
            QVERIFY(!accessibility.isHeld());
        }
        QCOMPARE(switchState(), std::optional(before));
        QVERIFY(setSwitch(false));
    }

    // Someone turns it off while the agent holds it: neither a retry nor a later hold overrules
    // them, and the release leaves it off, whether it was off or on when the agent found it.
    void someoneElsesChangeIsKept_data()
    {
        QTest::addColumn<bool>("before");
        QTest::addColumn<Held>("held");
        QTest::newRow("off before") << false << Held::turnedOn;
        QTest::newRow("on before") << true << Held::wasOn;
    }
    void someoneElsesChangeIsKept()
    {
        QFETCH(bool, before);
        QFETCH(Held, held);
        QVERIFY(setSwitch(before));
        AccessibilitySwitch accessibility;
        QCOMPARE(QCoro::waitFor(accessibility.hold()), Holding(held));
        QVERIFY(setSwitch(false));
        accessibility.retry();
        QCOMPARE(QCoro::waitFor(accessibility.hold()), Holding(held));
        QCOMPARE(switchState(), std::optional(false));
        QCoro::waitFor(accessibility.release());
        QCOMPARE(switchState(), std::optional(false));
    }

    // The agent told to stop while it is still turning the switch on (a SIGTERM just after the
    // start): the release waits for the hold and puts the switch back.
    void releasedWhileTheHoldIsUnderWay()
    {
        QVERIFY(setSwitch(false));
        AccessibilitySwitch accessibility;
        std::optional<Holding> held;
        const auto holding = [&]() -> QCoro::Task<> { held = co_await accessibility.hold(); };
        auto task = holding();
        QVERIFY(!held);
        QCoro::waitFor(accessibility.release());
        QVERIFY(held.has_value());
        QCoro::waitFor(std::move(task));
        QCOMPARE(switchState(), std::optional(false));
    }

    // The agent itself on a desktop: on from its start to its stop (SIGTERM), unless
    // `config accessibility off`; then it says so and leaves the switch alone.
    void theAgentHoldsItWhileItRuns_data()
    {
        QTest::addColumn<QString>("setting");
        QTest::newRow("default") << QString();
        QTest::newRow("on") << "on";
        QTest::newRow("off") << "off";
    }
    void theAgentHoldsItWhileItRuns()
    {
        QFETCH(QString, setting);
        QVERIFY(setSwitch(false));
        TestHome home;
        X11Test::PrivateX11 display;
        QVERIFY(display.ready());
        if (!setting.isEmpty()) {
            const Finished stored = runAgentCommand({"config", "accessibility", setting});
            QCOMPARE(stored.code, 0);
            QCOMPARE(stored.out, "accessibility: " + setting + " (the agent uses it from its next start)\n");
        }
        QCOMPARE(runAgentCommand({"config", "accessibility"}).out,
                 setting.isEmpty() ? QStringLiteral("accessibility: on (default)\n") : "accessibility: " + setting + "\n");

        QProcess agent;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert("QT_QPA_PLATFORM", "xcb");
        // Qt's and fontconfig's caches, kept until exit, are not this test's concern.
        environment.insert("ASAN_OPTIONS", "detect_leaks=0");
        agent.setProcessEnvironment(environment);
        agent.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        agent.start(QStringLiteral(NIMBREL_AGENT_PATH), {"--port", "0"});
        QVERIFY(agent.waitForStarted(patience));
        if (setting == "off") {
            QVERIFY(QTest::qWaitFor([] {
                return runAgentCommand({"log"}).out.contains("Accessibility left as it is (config accessibility off)");
            }, patience));
            QCOMPARE(switchState(), std::optional(false));
        } else {
            QVERIFY(QTest::qWaitFor([] { return switchState() == true; }, patience));
            QVERIFY(runAgentCommand({"log"}).out.contains(
                "Accessibility turned on for applications started from now on; it goes off again when the agent stops"));
        }
        agent.terminate();
        QVERIFY(agent.waitForFinished(patience));
        QCOMPARE(agent.exitStatus(), QProcess::NormalExit);
        QCOMPARE(agent.exitCode(), 0);
        QCOMPARE(switchState(), std::optional(false));
    }

    // No session bus: the hold says why, and the agent runs on.
    void noBus()
    {
        qunsetenv("DBUS_SESSION_BUS_ADDRESS");
        AccessibilitySwitch accessibility;
        const auto held = QCoro::waitFor(accessibility.hold());
        QCOMPARE(held, Holding(std::unexpected(QStringLiteral("there is no session bus"))));
        QVERIFY(accessibility.isHeld());
        QCoro::waitFor(accessibility.release());
        QVERIFY(!accessibility.isHeld());
    }
};

QTEST_GUILESS_MAIN(tst_AccessibilitySwitch)
#include "tst_AccessibilitySwitch.moc"
