// The tray on a running agent: the menu following the model (start errors, phones that connect
// and are forgotten, Claude Code sessions), the icon, and the three windows: pairing with a real
// phone and the code read back by zbarimg, the Claude Code hooks against a temporary home, the log.
#include "MacKivoAgent/PairingTexts.h"
#include "MacKivoAgent/claude/ClaudeService.h"
#include "MacKivoAgent/tray/ClaudeHooksWindow.h"
#include "MacKivoAgent/tray/LogWindow.h"
#include "MacKivoAgent/tray/PairingWindow.h"
#include "MacKivoAgent/tray/ScreenFit.h"
#include "MacKivoAgent/tray/TrayController.h"
#include "MacKivoAgent/tray/TrayIcons.h"

#include "TrayTestSupport.h"
#include "support/Printing.h"
#include "support/ServiceHarness.h"
#include "support/WireTestSupport.h"

#include "KivoWire/coding/Message.h"
#include "KivoWire/coding/Uuid.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QDialog>
#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProcess>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QSignalSpy>
#include <QSystemTrayIcon>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QVBoxLayout>
#include <QTest>

using namespace KivoWire;
using namespace MacKivo;
using namespace std::chrono_literals;
using TrayTest::describe;
using TrayTest::findAction;

namespace {

// What zbarimg reads in a picture: the decoded texts, one per code.
QStringList decodeQR(const QImage& image)
{
    QTemporaryDir dir;
    const QString path = dir.filePath("code.png");
    if (!image.save(path))
        return {};
    QProcess zbar;
    zbar.start("zbarimg", {"--raw", "-q", path});
    if (!zbar.waitForFinished(30000))
        return {};
    return QString::fromUtf8(zbar.readAllStandardOutput()).split('\n', Qt::SkipEmptyParts);
}

QByteArray hook(const char* session, const char* name, const char* cwd)
{
    return QByteArray("{\"tmux_pane\":\"\",\"event\":{\"session_id\":\"") + session + "\",\"hook_event_name\":\"" + name
        + "\",\"cwd\":\"" + cwd + "\"}}\n";
}

template <class T>
T* child(QWidget* window, const char* name)
{
    T* found = window->findChild<T*>(QString::fromLatin1(name));
    if (!found)
        qWarning("no %s", name);
    return found;
}

// Pairs a phone through an open invitation, as the phone application does after scanning.
bool pairPhone(const PairingLink& link, const QUuid& id, const std::string& name)
{
    auto phone = WireTest::connectClient(link.port, link.preSharedKey());
    if (!QTest::qWaitFor([&] { return phone.recorder->isReady(); }, 10000))
        return false;
    phone.connection->send(ControlMessage{ControlMessage::hello{Hello{protocolVersion, id, name, Hello::Role::phone}}});
    phone.connection->send(ControlMessage{ControlMessage::pairRequest{PairRequest{id, name}}});
    return QTest::qWaitFor([&] { return phone.recorder->isClosed(); }, 10000);
}

// Whether a phone gets through the TLS handshake on `port` with `key`.
bool phoneGetsIn(std::uint16_t port, const PreSharedKey& key)
{
    auto phone = WireTest::connectClient(port, key);
    // Either way the answer is the state it ended in.
    (void)QTest::qWaitFor([&] { return phone.recorder->isReady() || phone.recorder->isClosed(); }, 10000);
    const bool ready = phone.recorder->isReady();
    phone.connection->close();
    return ready;
}

} // namespace

class tst_TrayWindows : public QObject {
    Q_OBJECT

    std::shared_ptr<ClaudeService> claude;
    std::unique_ptr<QTemporaryDir> claudeFolder;
    std::unique_ptr<ServiceTest::Harness> agent;
    std::unique_ptr<TrayController> tray;
    int quits = 0;

    void makeAgent()
    {
        claudeFolder = std::make_unique<QTemporaryDir>();
        ClaudeService::Options options;
        options.socketPath = claudeFolder->filePath("claude.sock");
        claude = std::make_shared<ClaudeService>(options);
        agent = std::make_unique<ServiceTest::Harness>(std::vector<std::shared_ptr<Service>>{claude});
        tray = std::make_unique<TrayController>(*agent->model, [this] { ++quits; });
        QVERIFY(QTest::qWaitFor([&] { return agent->model->server().listeningPort().has_value(); }, 10000));
    }

    QStringList menu() const { return describe(tray->menu().menu()); }

private slots:
    void init() { quits = 0; }
    void cleanup()
    {
        tray.reset();
        agent.reset();
        claude.reset();
    }

    // A busy port: the error and "Try Again" under "Not listening (error)"; once the port is free,
    // Try Again listens and both go.
    void startErrorAndTryAgain()
    {
        QTcpServer holder;
        QVERIFY(holder.listen(QHostAddress::Any, 0));
        const auto port = holder.serverPort();
        TestHome home;
        auto backend = std::make_shared<ServiceTest::MemoryBackend>();
        auto options = ServiceTest::agentOptions(backend, {}, {}, std::make_shared<ServiceTest::RecordingLog>(), "Test computer");
        options.port = port;
        options.retryDelay = 1h; // only Try Again tries again
        AgentModel model(std::move(options));
        TrayController controller(model, {});
        QTRY_VERIFY(model.startError().has_value());
        QStringList items = describe(controller.menu().menu());
        QCOMPARE(items.value(0), QStringLiteral("text Not listening (error)"));
        QVERIFY2(items.value(1).startsWith(QStringLiteral("text Couldn't listen on port %1: ").arg(port)), qPrintable(items.value(1)));
        QCOMPARE(items.value(2), QStringLiteral("button Try Again"));

        holder.close();
        findAction(controller.menu().menu(), "Try Again")->trigger();
        // (The server says it listens before the model drops the old error: the menu settles after both.)
        QTRY_VERIFY(describe(controller.menu().menu()).value(0).contains(QString::number(port))
                    && describe(controller.menu().menu()).filter("Try Again").isEmpty());
        items = describe(controller.menu().menu());
        QVERIFY2(items.value(0).startsWith("text Listening on "), qPrintable(items.value(0)));
        QVERIFY(items.filter("Try Again").isEmpty());
        QVERIFY(items.filter("Couldn't listen").isEmpty());
        QCoro::waitFor(model.stop());
    }

    // The icon and the device's submenu follow the phone's connection; Forget removes the device,
    // and its key opens nothing afterwards.
    void connectedPhoneAndForget()
    {
        makeAgent();
        const bool dark = TrayIcons::paletteIsDark();
        const auto picture = [](const QIcon& icon) { return icon.pixmap(22, 22).toImage(); };
        QVERIFY(!tray->showsConnectedIcon());
        QCOMPARE(picture(tray->trayIcon()->icon()), picture(TrayIcons::icon(false, dark)));
        QVERIFY(menu().contains("menu Phone [button Forget Phone]"));

        QVERIFY(agent->connect());
        QTRY_VERIFY(menu().contains(QStringLiteral("menu Phone \u2014 connected [button Forget Phone]")));
        QVERIFY(tray->showsConnectedIcon());
        QCOMPARE(picture(tray->trayIcon()->icon()), picture(TrayIcons::icon(true, dark)));
        QVERIFY(picture(TrayIcons::icon(true, dark)) != picture(TrayIcons::icon(false, dark)));

        // Leaving and coming back.
        agent->phone.connection->close();
        QTRY_VERIFY(!tray->showsConnectedIcon());
        QCOMPARE(picture(tray->trayIcon()->icon()), picture(TrayIcons::icon(false, dark)));
        QTRY_VERIFY(menu().contains("menu Phone [button Forget Phone]"));
        QVERIFY(agent->connect());
        QTRY_VERIFY(tray->showsConnectedIcon());

        const auto port = *agent->model->server().listeningPort();
        findAction(tray->menu().menu(), "Forget Phone")->trigger();
        QTRY_VERIFY(agent->phone.recorder->isClosed());
        QTRY_VERIFY(menu().contains("text No paired devices"));
        QVERIFY(menu().filter("Phone").isEmpty());
        QVERIFY(agent->model->server().devices().empty());
        QTRY_VERIFY(!tray->showsConnectedIcon());
        QVERIFY(!phoneGetsIn(port, PreSharedKey{uuidText(agent->device.id), agent->device.key}));
    }

    // The Claude Code sessions as they change, one line each, in the service's order.
    void claudeSessions()
    {
        makeAgent();
        QVERIFY(menu().filter("Claude Code").size() == 1); // the hooks item alone
        claude->receiveHook(hook("s1", "SessionStart", "/home/ada/src/orbit"));
        claude->receiveHook(hook("s2", "UserPromptSubmit", "/home/ada/src/atlas"));
        QTRY_VERIFY(menu().contains("header Claude Code"));
        QVERIFY(menu().contains(QStringLiteral("text orbit \u2014 ready")));
        QVERIFY(menu().contains(QStringLiteral("text atlas \u2014 working")));
        claude->receiveHook(hook("s1", "PermissionRequest", "/home/ada/src/orbit"));
        claude->receiveHook(hook("s2", "Stop", "/home/ada/src/atlas"));
        QTRY_VERIFY(menu().contains(QStringLiteral("text orbit \u2014 needs permission")));
        QVERIFY(menu().contains(QStringLiteral("text atlas \u2014 waiting for you")));
        const QStringList items = menu();
        QCOMPARE(items.indexOf("header Claude Code") + 1, items.indexOf(QStringLiteral("text orbit \u2014 needs permission")));
        QCOMPARE(items.indexOf(QStringLiteral("text atlas \u2014 waiting for you")) + 1, items.indexOf("button Claude Code Hooks\u2026"));
    }

    // Open at Login shows the login item and switches it; Quit is passed on; the menu as a picture.
    void openAtLoginQuitAndPicture()
    {
        makeAgent();
        QVERIFY(menu().contains("check Open at Login off"));
        findAction(tray->menu().menu(), "Open at Login")->trigger();
        QTRY_VERIFY(agent->model->openAtLogin());
        QVERIFY(menu().contains("check Open at Login on"));
        QVERIFY(QFile::exists(qEnvironmentVariable("XDG_CONFIG_HOME") + "/autostart/nimbrel-agent.desktop"));
        findAction(tray->menu().menu(), "Open at Login")->trigger();
        QTRY_VERIFY(!agent->model->openAtLogin());
        QVERIFY(menu().contains("check Open at Login off"));

        QVERIFY(agent->connect());
        claude->receiveHook(hook("s1", "Stop", "/home/ada/src/orbit"));
        QTRY_VERIFY(menu().contains(QStringLiteral("text orbit \u2014 waiting for you")));
        QMenu* popup = tray->menu().menu();
        popup->popup(QPoint(20, 20));
        QVERIFY(QTest::qWaitForWindowExposed(popup));
        TrayTest::saveScreenshot(popup, "menu");
        QTest::keyClick(popup, Qt::Key_Q, Qt::ControlModifier);
        QTRY_COMPARE(quits, 1);
    }

    // Each window exists once: opening it again brings the same one forward.
    // Every window fits the free area of a 1024×768 screen, the smallest it must work on, and each
    // of its controls can be scrolled into view; the pictures of them at that size are kept.
    void windowsFitASmallScreen()
    {
        makeAgent();
        const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
        QVERIFY2(area.width() <= 1024 && area.height() <= 768, qPrintable(QString("%1x%2").arg(area.width()).arg(area.height())));
        const std::vector<QPointer<QWidget>> windows{tray->openPairing(), tray->openClaude(), tray->openLog()};
        for (QWidget* window : windows) {
            QVERIFY(window);
            QVERIFY(QTest::qWaitForWindowExposed(window));
            QVERIFY2(area.contains(window->frameGeometry()), qPrintable(window->objectName()));
            auto* scroll = window->findChild<QScrollArea*>("scroll");
            for (auto* button : window->findChildren<QAbstractButton*>()) {
                if (!button->isVisibleTo(window))
                    continue;
                if (scroll)
                    scroll->ensureWidgetVisible(button);
                const QRect shown(button->mapTo(window, QPoint(0, 0)), button->size());
                QVERIFY2(window->rect().contains(shown), qPrintable(window->objectName() + ": " + button->text()));
            }
            QDir().mkpath(QStringLiteral(NIMBREL_SCREENSHOTS));
            window->grab().save(QStringLiteral(NIMBREL_SCREENSHOTS "/window-%1-small-screen.png").arg(window->objectName()));
        }

        // Content taller than the screen (a long diff, large fonts) scrolls, and grows the window
        // only as far as the screen allows when it grows after the window is shown.
        QDialog tall;
        auto* content = new QWidget;
        auto* layout = new QVBoxLayout(content);
        layout->setSizeConstraint(QLayout::SetFixedSize);
        auto* filler = new QWidget(content);
        filler->setFixedSize(600, 300);
        layout->addWidget(filler);
        auto* last = new QPushButton(QStringLiteral("Last"), content);
        layout->addWidget(last);
        setScrollingContent(tall, content);
        tall.move(area.topLeft() + QPoint(0, 400)); // opened low, as a window manager may
        tall.show();
        QVERIFY(QTest::qWaitForWindowExposed(&tall));
        keepOnScreen(tall);
        filler->setFixedSize(600, 2000);
        QTRY_VERIFY(tall.height() > 300);
        QTRY_VERIFY2(area.contains(tall.frameGeometry()), qPrintable(QString("%1,%2 %3x%4").arg(tall.frameGeometry().x()).arg(tall.frameGeometry().y())
                                                                   .arg(tall.frameGeometry().width()).arg(tall.frameGeometry().height())));
        auto* scroll = tall.findChild<QScrollArea*>("scroll");
        scroll->ensureWidgetVisible(last);
        QVERIFY(tall.rect().contains(QRect(last->mapTo(&tall, QPoint(0, 0)), last->size())));
    }

    void windowsAreSingle()
    {
        makeAgent();
        QPointer<LogWindow> log = tray->openLog();
        QVERIFY(log);
        QCOMPARE(tray->openLog(), log.data());
        QPointer<ClaudeHooksWindow> claudeWindow = tray->openClaude();
        QCOMPARE(tray->openClaude(), claudeWindow.data());
        QPointer<PairingWindow> pairing = tray->openPairing();
        QCOMPARE(tray->openPairing(), pairing.data());
        QTRY_COMPARE(pairing->state(), PairingWindow::State::open);
        const PairingLink first = *pairing->invitation();
        // Closed, it is gone; opened again it is a new one with a new invitation.
        log->close();
        pairing->close();
        QTRY_VERIFY(!log && !pairing);
        QVERIFY(tray->openLog());
        pairing = tray->openPairing();
        QTRY_COMPARE(pairing->state(), PairingWindow::State::open);
        QVERIFY(pairing->invitation()->secret != first.secret);
    }

    // The log window shows the recent log and each new line as it is logged.
    void logWindowFollows()
    {
        makeAgent();
        LogWindow* window = tray->openLog();
        QVERIFY(QTest::qWaitForWindowExposed(window));
        QCOMPARE(window->text()->toPlainText(), agent->model->recentLog().join('\n'));
        QVERIFY(window->text()->isReadOnly());
        QVERIFY(window->text()->textInteractionFlags() & Qt::TextSelectableByMouse);
        QVERIFY(QFontInfo(window->text()->font()).fixedPitch());
        for (int i = 0; i < 40; ++i)
            agent->model->log(QStringLiteral("line %1 of many").arg(i));
        QTRY_VERIFY(window->text()->toPlainText().endsWith("line 39 of many"));
        QScrollBar* bar = window->text()->verticalScrollBar();
        QCOMPARE(bar->value(), bar->maximum());
        // A reader further up stays there.
        bar->setValue(0);
        agent->model->log("one more line");
        QTRY_VERIFY(window->text()->toPlainText().endsWith("one more line"));
        QCOMPARE(bar->value(), 0);
        // No more lines than the model keeps.
        for (int i = 0; i < AgentModel::recentLogLimit; ++i)
            agent->model->log(QStringLiteral("filler %1").arg(i));
        QCOMPARE(window->text()->toPlainText(), agent->model->recentLog().join('\n'));
        bar->setValue(bar->maximum());
        TrayTest::saveScreenshot(window, "log");
    }

    // Opening shows "Opening…", then the code (which reads as the link); "Copy Link" leaves the link
    // alone on the clipboard; a phone that pairs turns the window to "Paired with …", and Return
    // (Done) closes it.
    void pairingWindowStates()
    {
        makeAgent();
        PairingWindow* window = tray->openPairing();
        QPointer guard(window);
        // "Opening…" until the invitation is there (which may be at once).
        QCOMPARE(child<QWidget>(window, "close")->isVisibleTo(window), window->state() == PairingWindow::State::opening);
        QTRY_COMPARE(window->state(), PairingWindow::State::open);
        QVERIFY(QTest::qWaitForWindowExposed(window));
        const PairingLink link = *window->invitation();
        QCOMPARE(agent->model->server().pairing(), link);

        // The code: 240 × 240 on a white square 8 wider each side, and read back it is the link.
        const QPixmap code = child<QLabel>(window, "code")->pixmap();
        QCOMPARE(code.deviceIndependentSize().toSize(), QSize(256, 256));
        QCOMPARE(decodeQR(code.toImage()), QStringList{link.urlText()});
        QCOMPARE(decodeQR(window->grab().toImage()), QStringList{link.urlText()});
        // Sharp: nothing but black and white inside the padding.
        const QImage inside = code.toImage().copy(QRect(QPoint(8, 8) * code.devicePixelRatio(), QSize(240, 240) * code.devicePixelRatio()));
        for (int y = 0; y < inside.height(); ++y)
            for (int x = 0; x < inside.width(); ++x) {
                const QRgb pixel = inside.pixel(x, y) & 0xffffff;
                if (pixel != 0 && pixel != 0xffffff)
                    QFAIL(qPrintable(QStringLiteral("a grey pixel at %1,%2").arg(x).arg(y)));
            }
        TrayTest::saveScreenshot(window, "pairing");

        QGuiApplication::clipboard()->setText("something else");
        QTest::mouseClick(child<QPushButton>(window, "copyLink"), Qt::LeftButton);
        QCOMPARE(QGuiApplication::clipboard()->text(), link.urlText());

        const std::size_t before = agent->model->server().devices().size();
        QVERIFY(pairPhone(link, QUuid::createUuid(), "Anna's iPhone"));
        QTRY_COMPARE(window->state(), PairingWindow::State::paired);
        QCOMPARE(agent->model->server().devices().size(), before + 1);
        QCOMPARE(child<QLabel>(window, "pairedText")->text(), QStringLiteral("Paired with Anna's iPhone"));
        TrayTest::saveScreenshot(window, "pairing-paired");
        QTest::keyClick(window, Qt::Key_Return);
        QTRY_VERIFY(!guard);
    }

    // An invitation withdrawn elsewhere (or expired) leaves the window at "Opening…" with "Close".
    void withdrawnElsewhere()
    {
        makeAgent();
        QPointer<PairingWindow> window = tray->openPairing();
        QTRY_COMPARE(window->state(), PairingWindow::State::open);
        agent->model->closePairing();
        QCOMPARE(window->state(), PairingWindow::State::opening);
        auto* close = child<QPushButton>(window, "close");
        QVERIFY(close->isVisibleTo(window));
        QVERIFY(!child<QWidget>(window, "code")->isVisibleTo(window));
        QTest::mouseClick(close, Qt::LeftButton);
        QTRY_VERIFY(!window);
    }

    // However the window closes, the invitation goes with it: its port takes no phone afterwards.
    void closingWithdraws_data()
    {
        QTest::addColumn<QString>("how");
        QTest::newRow("Escape") << "escape";
        QTest::newRow("Cancel") << "cancel";
        QTest::newRow("close button") << "close";
    }
    void closingWithdraws()
    {
        QFETCH(QString, how);
        makeAgent();
        QPointer<PairingWindow> window = tray->openPairing();
        QTRY_COMPARE(window->state(), PairingWindow::State::open);
        QVERIFY(QTest::qWaitForWindowExposed(window));
        const PairingLink link = *window->invitation();
        QVERIFY(phoneGetsIn(link.port, link.preSharedKey()));
        if (how == "escape")
            QTest::keyClick(window, Qt::Key_Escape);
        else if (how == "cancel")
            QTest::mouseClick(child<QPushButton>(window, "cancel"), Qt::LeftButton);
        else
            window->close();
        QTRY_VERIFY(!window);
        QVERIFY(!agent->model->server().pairing());
        QVERIFY(!phoneGetsIn(link.port, link.preSharedKey()));
    }

    // A window closed at once, its invitation opened or still being opened, leaves none open.
    void closedAtOnce()
    {
        makeAgent();
        QPointer<PairingWindow> window = tray->openPairing();
        window->close();
        QTRY_VERIFY(!window);
        QTest::qWait(500);
        QVERIFY(!agent->model->server().pairing());
    }

    // The hint says how far a phone can reach this computer.
    void reachabilityHint_data()
    {
        QTest::addColumn<QStringList>("addresses");
        QTest::addColumn<QString>("hint");
        QTest::newRow("tailscale") << QStringList{"lo 127.0.0.1", "eth0 192.168.1.20", "tailscale0 100.101.102.103"} << QString();
        QTest::newRow("local network") << QStringList{"lo 127.0.0.1", "eth0 192.168.1.20"} << QString::fromUtf8(PairingTexts::lanOnlyHint);
        QTest::newRow("no network") << QStringList{"lo 127.0.0.1"} << QString::fromUtf8(PairingTexts::offNetworkHint);
    }
    void reachabilityHint()
    {
        QFETCH(QStringList, addresses);
        QFETCH(QString, hint);
        makeAgent();
        PairingWindow::Options options;
        options.interfaces = [addresses] {
            std::vector<InterfaceAddress> list;
            for (const QString& entry : addresses)
                list.push_back(InterfaceAddress::fromText(entry.section(' ', 0, 0).toStdString(), entry.section(' ', 1).toStdString()));
            return std::optional(list);
        };
        PairingWindow window(*agent->model, options);
        window.show();
        QTRY_COMPARE(window.state(), PairingWindow::State::open);
        auto* label = child<QLabel>(&window, "hint");
        QCOMPARE(label->isVisibleTo(&window), !hint.isEmpty());
        if (!hint.isEmpty())
            QCOMPARE(label->text(), hint);
        if (QTest::currentDataTag() == QLatin1String("no network"))
            TrayTest::saveScreenshot(&window, "pairing-no-network");
        window.close();
    }

    // The Claude Code window against a home without settings: the preview, installing, the removal
    // preview, a broken file, and the ntfy controls.
    void claudeWindow()
    {
        makeAgent();
        ClaudeHooksWindow* window = tray->openClaude();
        QSignalSpy updated(window, &ClaudeHooksWindow::updated);
        // Waits for the outcome of what was just done (which may have come at once).
        qsizetype seen = 0;
        const auto settled = [&] {
            const bool came = QTest::qWaitFor([&] { return updated.size() > seen; }, 30000);
            seen = updated.size();
            return came;
        };
        auto* status = child<QLabel>(window, "status");
        QTRY_VERIFY_WITH_TIMEOUT(status->isVisibleTo(window), 30000);
        seen = updated.size();
        auto* diff = child<QPlainTextEdit>(window, "diff");
        auto* apply = child<QPushButton>(window, "apply");
        auto* error = child<QLabel>(window, "error");
        auto* done = child<QLabel>(window, "done");
        QCOMPARE(status->text(), QStringLiteral("Hooks aren't installed."));
        QVERIFY2(diff->toPlainText().contains("+  \"hooks\": {"), qPrintable(diff->toPlainText()));
        QVERIFY(QFontInfo(diff->font()).fixedPitch());
        QCOMPARE(apply->text(), QStringLiteral("Install Hooks"));
        QVERIFY(apply->isEnabled());
        QVERIFY(apply->isDefault());
        QVERIFY(!error->isVisibleTo(window));
        QVERIFY(!done->isVisibleTo(window));
        QVERIFY(QTest::qWaitForWindowExposed(window));
        TrayTest::saveScreenshot(window, "claude");

        // Return in the ntfy field only ends the typing.
        auto* url = child<QLineEdit>(window, "ntfyURL");
        auto* test = child<QPushButton>(window, "test");
        QVERIFY(!test->isEnabled());
        url->setFocus();
        QTest::keyClicks(url, "https://ntfy.example.com/claude");
        QCOMPARE(claude->ntfyURL(), QStringLiteral("https://ntfy.example.com/claude"));
        QVERIFY(test->isEnabled());
        QTest::keyClick(url, Qt::Key_Return);
        QTest::qWait(1000);
        QCOMPARE(updated.size(), seen);
        QVERIFY(!QFile::exists(HookInstaller::settingsFile()));
        url->clear();
        QVERIFY(!test->isEnabled());
        QCOMPARE(claude->ntfyURL(), QString());
        auto* away = child<QCheckBox>(window, "onlyWhenAway");
        QCOMPARE(away->isChecked(), claude->ntfyOnlyWhenAway());
        away->click();
        QCOMPARE(claude->ntfyOnlyWhenAway(), away->isChecked());

        // Return installs (the default button).
        apply->setFocus();
        QTest::keyClick(window, Qt::Key_Return);
        QVERIFY(settled());
        QCOMPARE(done->text(), QStringLiteral("Installed. New Claude Code sessions will report in."));
        QVERIFY(done->isVisibleTo(window));
        QCOMPARE(status->text(), QStringLiteral("Hooks are installed."));
        QCOMPARE(diff->toPlainText(), QStringLiteral("No changes."));
        QVERIFY(!apply->isEnabled());
        QVERIFY(QFile::exists(HookInstaller::settingsFile()));

        QTest::mouseClick(child<QPushButton>(window, "pickRemove"), Qt::LeftButton);
        QCOMPARE(apply->text(), QStringLiteral("Remove Hooks"));
        QVERIFY(settled());
        QVERIFY2(diff->toPlainText().contains("-  \"hooks\": {"), qPrintable(diff->toPlainText()));
        QVERIFY(apply->isEnabled());
        QTest::mouseClick(apply, Qt::LeftButton);
        QVERIFY(settled());
        QCOMPARE(done->text(), QStringLiteral("Removed."));
        QCOMPARE(status->text(), QStringLiteral("Hooks aren't installed."));

        // A file that is not an object: the error in the window, the last preview kept.
        QFile settings(HookInstaller::settingsFile());
        QVERIFY(settings.open(QIODevice::WriteOnly));
        settings.write("[]");
        settings.close();
        QTest::mouseClick(child<QPushButton>(window, "pickInstall"), Qt::LeftButton);
        QVERIFY(settled());
        QCOMPARE(error->text(), QStringLiteral("~/.claude/settings.json isn't a JSON object."));
        QVERIFY(error->isVisibleTo(window));
        QVERIFY(error->palette().color(QPalette::WindowText).red() > 150);
    }

    // A window opened on a broken file shows the error and no preview box.
    void claudeWindowOnBrokenFile()
    {
        makeAgent();
        QVERIFY(QDir().mkpath(QFileInfo(HookInstaller::settingsFile()).absolutePath()));
        QFile settings(HookInstaller::settingsFile());
        QVERIFY(settings.open(QIODevice::WriteOnly));
        settings.write("[1, 2]");
        settings.close();
        ClaudeHooksWindow* window = tray->openClaude();
        QTRY_VERIFY_WITH_TIMEOUT(child<QLabel>(window, "error")->isVisibleTo(window), 30000);
        QVERIFY(!child<QPlainTextEdit>(window, "diff")->isVisibleTo(window));
        QVERIFY(!child<QLabel>(window, "status")->isVisibleTo(window));
        QCOMPARE(child<QLabel>(window, "error")->text(), QStringLiteral("~/.claude/settings.json isn't a JSON object."));
    }
};

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    // Closing a window must not end the agent.
    app.setQuitOnLastWindowClosed(false);
    tst_TrayWindows test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_TrayWindows.moc"
