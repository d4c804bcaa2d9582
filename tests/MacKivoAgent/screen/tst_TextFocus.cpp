// The focused element's role from AT-SPI: a Qt window (input_probe) on a private Xvfb with its
// accessibility on, in a private D-Bus session where the accessibility bus starts on demand; and
// the answer without any session bus.
#include "MacKivoAgent/screen/InputInjector.h"

#include "support/PrivateX11.h"

#include <QElapsedTimer>
#include <QFuture>
#include <QProcess>
#include <QTest>
#include <QtConcurrent>

using namespace MacKivo;
using X11Test::PrivateX11;

namespace {

// Asked as the screen service asks: from a worker thread.
bool textFocused() { return QtConcurrent::run(&InputInjector::isTextFocused).result(); }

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
