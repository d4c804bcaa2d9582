// The focused element's role from AT-SPI: a Qt window (input_probe) on a private Xvfb with its
// accessibility on, in a private D-Bus session where the accessibility bus starts on demand; a
// phone's clicks through the screen service on a Qt window that only the desktop's accessibility
// switch brings onto that bus, and on a GTK one (gtk_probe.py), which joins it regardless; and the
// answer without any session bus.
#include "MacKivoAgent/platform/AccessibilitySwitch.h"
#include "MacKivoAgent/screen/InputInjector.h"

#include "support/AccessibilityBus.h"
#include "support/PrivateX11.h"
#include "support/ScreenPhones.h"

#include <QElapsedTimer>
#include <QFuture>
#include <QMap>
#include <QProcess>
#include <QRect>
#include <QTest>
#include <QtConcurrent>

#include <QCoroTask>

using namespace MacKivo;
using X11Test::PrivateX11;

namespace {

// Asked as the screen service asks: from a worker thread.
bool textFocused() { return QtConcurrent::run(&InputInjector::isTextFocused).result(); }

// A window with a text field and a push button on the private X server (input_probe or
// gtk_probe.py): where its parts are, and which took the keyboard focus, from what it prints.
class Probe {
public:
    Probe(const QString& program, const QStringList& arguments)
    {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert("QT_QPA_PLATFORM", "xcb");
        // Only the desktop's switch decides whether a Qt window joins the accessibility bus.
        environment.remove("QT_LINUX_ACCESSIBILITY_ALWAYS_ON");
        environment.remove("NO_AT_BRIDGE");
        environment.insert("ASAN_OPTIONS", "detect_leaks=0");
        m_process.setProcessEnvironment(environment);
        m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_process.start(program, arguments);
    }
    ~Probe()
    {
        m_process.closeWriteChannel();
        if (!m_process.waitForFinished(10000))
            m_process.kill();
    }

    // Shown, active, the field focused.
    [[nodiscard]] bool waitReady() { return waitLine("ready"); }
    [[nodiscard]] bool waitLine(const QByteArray& line)
    {
        return QTest::qWaitFor([&] {
            read();
            return m_lines.contains(line);
        }, 20000);
    }
    QRect part(const QString& name) const { return m_parts.value(name); }
    // What it said so far is not waited for again.
    void forgetLines()
    {
        read();
        m_lines.clear();
    }

private:
    void read()
    {
        m_output += m_process.readAllStandardOutput();
        for (qsizetype end = m_output.indexOf('\n'); end >= 0; end = m_output.indexOf('\n')) {
            const QByteArray line = m_output.left(end);
            m_output.remove(0, end + 1);
            m_lines << line;
            const QList<QByteArray> words = line.split(' ');
            if (words.size() == 6 && words[0] == "geometry")
                m_parts[QString::fromLatin1(words[1])] = QRect(words[2].toInt(), words[3].toInt(), words[4].toInt(), words[5].toInt());
        }
    }

    QProcess m_process;
    QByteArray m_output;
    QList<QByteArray> m_lines;
    QMap<QString, QRect> m_parts;
};

} // namespace

class tst_TextFocus : public QObject {
    Q_OBJECT

private slots:
    // Run inside a private session bus (tests/with-dbus.sh).
    void focusedElement()
    {
        QVERIFY2(!qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS"), "needs a session bus");
        PrivateX11 x;
        QVERIFY(x.ready());
        // Nothing accessible runs yet.
        QVERIFY(!textFocused());

        QProcess probe;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert("QT_QPA_PLATFORM", "xcb");
        environment.insert("QT_LINUX_ACCESSIBILITY_ALWAYS_ON", "1");
        environment.insert("ASAN_OPTIONS", "detect_leaks=0");
        probe.setProcessEnvironment(environment);
        probe.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        probe.start(QStringLiteral(INPUT_PROBE_PATH), QStringList{});
        QVERIFY(probe.waitForStarted(10000));
        QByteArray output;
        const auto waitLine = [&](const QByteArray& line) {
            return QTest::qWaitFor([&] {
                output += probe.readAllStandardOutput();
                return output.contains(line + '\n');
            }, 20000);
        };
        QVERIFY(waitLine("ready"));

        // The text field has focus.
        QVERIFY(QTest::qWaitFor([] { return textFocused(); }, 20000));

        // A push button does not take text.
        output.clear();
        probe.write("focus button\n");
        QVERIFY(waitLine("focus button"));
        QVERIFY(QTest::qWaitFor([] { return !textFocused(); }, 10000));
        QTest::qWait(300);
        QVERIFY(!textFocused());

        output.clear();
        probe.write("focus field\n");
        QVERIFY(waitLine("focus field"));
        QVERIFY(QTest::qWaitFor([] { return textFocused(); }, 10000));

        probe.closeWriteChannel();
        QVERIFY(probe.waitForFinished(10000));
        // The application is gone: nothing has focus.
        QVERIFY(QTest::qWaitFor([] { return !textFocused(); }, 10000));
    }

    // A phone streams the display and clicks the button, then the field; each click is answered
    // with textFocus. The Qt window was started without its own accessibility forced on, so it is
    // seen only when the desktop's switch was on before it started; GTK is seen either way.
    void aPhonesClickOnATextField_data()
    {
        QTest::addColumn<QString>("program");
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<bool>("switchOn");
        QTest::addColumn<bool>("fieldSeen");
        const QString qt = QStringLiteral(INPUT_PROBE_PATH);
        const QStringList gtk{QStringLiteral(GTK_PROBE_PATH)};
        QTest::newRow("Qt, accessibility on") << qt << QStringList() << true << true;
        QTest::newRow("Qt, accessibility off") << qt << QStringList() << false << false;
        QTest::newRow("GTK, accessibility off") << "/usr/bin/python3" << gtk << false << true;
    }
    void aPhonesClickOnATextField()
    {
        using namespace ScreenTest;
        QFETCH(QString, program);
        QFETCH(QStringList, arguments);
        QFETCH(bool, switchOn);
        QFETCH(bool, fieldSeen);
        QVERIFY2(!qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS"), "needs a session bus");
        QVERIFY(AccessibilityTest::setSwitch(false));
        PrivateX11 x(1280, 720);
        QVERIFY(x.ready());
        AccessibilitySwitch accessibility;
        if (switchOn)
            QVERIFY(QCoro::waitFor(accessibility.hold()).has_value());
        Probe probe(program, arguments);
        QVERIFY(probe.waitReady());

        ScreenService::Options options;
        options.lockMonitor = std::make_shared<ScreenLockMonitor>();
        Agent agent(options);
        QVERIFY(agent.connect());
        const Phone& phone = agent.phones[0];
        phone.send(start(firstDisplay(phone)));
        QVERIFY(QTest::qWaitFor([&] { return agent.service->sessionCount() == 1; }, 15000));

        // The answer to a click on a part, once the window has surely taken the click: the part is
        // clicked until it has the focus, and the answer to the click after that counts.
        const auto answerToClicking = [&](const QString& name) -> std::optional<bool> {
            const QRect part = probe.part(name);
            const double fx = (part.x() + part.width() / 2.0) / x.width(), fy = (part.y() + part.height() / 2.0) / x.height();
            const auto click = [&] {
                phone.clear();
                phone.input(InputEvent{InputEvent::button{InputEvent::MouseButton::left, true, fx, fy, 1}});
                phone.input(InputEvent{InputEvent::button{InputEvent::MouseButton::left, false, fx, fy, 1}});
                return QTest::qWaitFor([&] { return phone.screen<ScreenMessage::textFocus>().size() == 1; }, 10000);
            };
            probe.forgetLines();
            if (!click() || !probe.waitLine("focus " + name.toLatin1()) || !click())
                return std::nullopt;
            return phone.screen<ScreenMessage::textFocus>().front()._0;
        };
        QCOMPARE(answerToClicking("button"), std::optional(false));
        QCOMPARE(answerToClicking("field"), std::optional(fieldSeen));
        QCoro::waitFor(accessibility.release());
        QCOMPARE(AccessibilityTest::switchState(), std::optional(false));
    }

    // No session bus at all: the answer is false, without waiting for anything.
    void noBus()
    {
        qunsetenv("DBUS_SESSION_BUS_ADDRESS");
        QElapsedTimer timer;
        timer.start();
        QVERIFY(!textFocused());
        QVERIFY(!textFocused());
        qInfo("answered in %lld ms", timer.elapsed());
    }
};

QTEST_GUILESS_MAIN(tst_TextFocus)
#include "tst_TextFocus.moc"
