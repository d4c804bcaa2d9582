// The tray icon on a real X server (Xvfb with openbox): without a tray host the agent runs on with
// no icon, and when a host (trayer) starts later the icon appears in it.
#include "MacKivoAgent/tray/TrayController.h"
#include "MacKivoAgent/tray/TrayIcons.h"

#include "TrayTestSupport.h"
#include "support/PrivateX11.h"
#include "support/ServiceHarness.h"

#include <QApplication>
#include <QProcess>
#include <QScreen>
#include <QSystemTrayIcon>
#include <QTest>

#include <csignal>
#include <sys/prctl.h>

using namespace MacKivo;

class tst_TrayHost : public QObject {
    Q_OBJECT

private slots:
    void iconAppearsWithALateTrayHost()
    {
        QVERIFY(!QSystemTrayIcon::isSystemTrayAvailable());
        ServiceTest::Harness agent({});
        TrayController tray(*agent.model, {});
        QVERIFY(tray.trayIcon()->isVisible());
        QVERIFY(tray.trayIcon()->geometry().isEmpty());
        // Everything else works as without a display.
        QVERIFY(agent.connect());
        QTRY_VERIFY(tray.showsConnectedIcon());

        QProcess trayer;
        trayer.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGTERM); });
        trayer.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        trayer.start("trayer", {"--edge", "top", "--align", "right", "--widthtype", "pixel", "--width", "120", "--heighttype",
                                "pixel", "--height", "32", "--tint", "0x303030", "--transparent", "true", "--alpha", "0"});
        QVERIFY(trayer.waitForStarted(10000));
        QTRY_VERIFY_WITH_TIMEOUT(QSystemTrayIcon::isSystemTrayAvailable(), 20000);
        QTRY_VERIFY_WITH_TIMEOUT(!tray.trayIcon()->geometry().isEmpty(), 20000);
        const QRect icon = tray.trayIcon()->geometry();
        QVERIFY2(QGuiApplication::primaryScreen()->geometry().contains(icon), qPrintable(QString("%1,%2 %3x%4").arg(icon.x()).arg(icon.y()).arg(icon.width()).arg(icon.height())));

        // The tray is dark: the icon takes light marks.
        QTRY_VERIFY(tray.drawsForDarkPanel());
        QCOMPARE(tray.trayIcon()->icon().pixmap(22, 22).toImage(), TrayIcons::icon(true, true).pixmap(22, 22).toImage());
        // A picture of the panel with the icon in it, once it has been drawn.
        QTest::qWait(500);
        const QRect panel = QRect(icon.topLeft() - QPoint(16, 4), QSize(icon.width() + 32, icon.height() + 8))
                                .intersected(QGuiApplication::primaryScreen()->geometry());
        const QPixmap shot = QGuiApplication::primaryScreen()->grabWindow(0, panel.x(), panel.y(), panel.width(), panel.height());
        QDir().mkpath(QStringLiteral(NIMBREL_SCREENSHOTS));
        shot.scaled(shot.size() * 4, Qt::KeepAspectRatio, Qt::FastTransformation).save(NIMBREL_SCREENSHOTS "/tray-icon.png");

        trayer.terminate();
        trayer.waitForFinished(5000);
    }
};

int main(int argc, char** argv)
{
    // A display of its own, and no session bus: the icon goes to an XEmbed tray.
    X11Test::PrivateX11 x;
    if (!x.ready()) {
        std::fprintf(stderr, "no private X server\n");
        return 1;
    }
    qputenv("QT_QPA_PLATFORM", "xcb");
    qunsetenv("DBUS_SESSION_BUS_ADDRESS");
    QApplication app(argc, argv);
    app.setQuitOnLastWindowClosed(false);
    tst_TrayHost test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_TrayHost.moc"
