// The tray menu built from states of the agent, read back through its actions: which items, in
// which order, with which texts, and what each one does.
#include "MacKivoAgent/tray/TrayMenu.h"

#include "TrayTestSupport.h"
#include "support/Printing.h"

#include <QApplication>
#include <QSignalSpy>
#include <QTest>

using namespace KivoWire;
using namespace MacKivo;
using TrayTest::describe;
using TrayTest::findAction;

namespace {

using Status = AgentServer::Status;

// Every call draws a fresh random id, so two rows with the same name still differ. A test that
// expects an id has to keep the row it was given, as `actions()` does with `anna`.
DeviceRow device(const char* name, bool connected)
{
    return DeviceRow{QUuid::createUuid(), name, Date::now(), connected};
}

ClaudeSession session(const char* id, const char* cwd, ClaudeSession::State state)
{
    ClaudeSession session;
    session.id = id;
    session.cwd = cwd;
    session.state = state;
    return session;
}

// The state the rows start from: port 47811, no devices, no sessions and no start error. Each
// address may be missing, which is what decides the network lines; a test then changes only the
// fields it is about.
MenuState listening(std::optional<std::string> tailscale, std::optional<std::string> lan)
{
    MenuState state;
    state.status = Status{Status::listening{47811}};
    state.tailscaleAddress = std::move(tailscale);
    state.lanAddress = std::move(lan);
    // `tail()` counts on this backend: its line "Nothing to grant on X11" holds only while a test
    // leaves it in place.
    state.screenBackend = QStringLiteral("X11");
    return state;
}

// Everything from the Claude Code hooks item on, when nothing there is special.
QStringList tail(bool openAtLogin = false)
{
    // The list begins without a divider, so the items expected before it bring their own "---"
    // where one belongs. The login check is the one part that varies, and it must agree with the
    // state's `openAtLogin`.
    return {"button Claude Code Hooks\u2026", "header Permissions", "text Nothing to grant on X11", "---",
            QStringLiteral("check Open at Login %1").arg(openAtLogin ? "on" : "off"), "button Show Log",
            "button Quit Nimbrel Agent (Ctrl+Q)"};
}

} // namespace

// QTest keeps the values of a data column by their meta type, so both types are declared for
// `addColumn` and `QFETCH`. The macro has to stand at global scope, outside the unnamed namespace.
Q_DECLARE_METATYPE(MacKivo::MenuState)
Q_DECLARE_METATYPE(MacKivo::ScreenPermission)

class tst_TrayMenu : public QObject {
    Q_OBJECT

private slots:
    void items_data()
    {
        QTest::addColumn<MenuState>("state");
        QTest::addColumn<QStringList>("expected");

        // The local address stays set although nothing listens: the first line then names no
        // address, while the line about the network is still expected.
        MenuState stopped = listening(std::nullopt, std::string("192.168.1.20"));
        stopped.status = Status{Status::stopped{}};
        QTest::newRow("not listening yet") << stopped
            << QStringList{"text Not listening", "text Local network only (Tailscale is off)", "---", "text No paired devices",
                           "button Pair a Device\u2026", "---"} + tail();

        QTest::newRow("tailscale: no network line") << listening("100.101.102.103", "192.168.1.20")
            << QStringList{"text Listening on 100.101.102.103:47811", "---", "text No paired devices",
                           "button Pair a Device\u2026", "---"} + tail();
        QTest::newRow("local network only") << listening(std::nullopt, "192.168.1.20")
            << QStringList{"text Listening on 192.168.1.20:47811", "text Local network only (Tailscale is off)", "---",
                           "text No paired devices", "button Pair a Device\u2026", "---"} + tail();
        // With neither address there is nothing to put before the port, so the port is named
        // alone.
        QTest::newRow("no network") << listening(std::nullopt, std::nullopt)
            << QStringList{"text Listening on port 47811", "text Not on a network", "---", "text No paired devices",
                           "button Pair a Device\u2026", "---"} + tail();

        // The status and `startError` carry different texts on purpose: the menu is expected to
        // show the second in full and "Address in use" not at all.
        MenuState failed = listening("100.101.102.103", std::nullopt);
        failed.status = Status{Status::failed{"Address in use"}};
        failed.startError = QStringLiteral("Couldn't listen on port 47811: The bound address is already in use");
        QTest::newRow("start error") << failed
            << QStringList{"text Not listening (error)", "text Couldn't listen on port 47811: The bound address is already in use",
                           "button Try Again", "---", "text No paired devices", "button Pair a Device\u2026", "---"} + tail();

        // Devices in list order; a name is shown as it is, its ampersand not taken for a mnemonic,
        // its control characters made visible.
        MenuState devices = listening("100.101.102.103", std::nullopt);
        // The connected mark belongs to the submenu's title only; the Forget button inside repeats
        // the bare name. The line break in the last name must come out as a backslash and an n,
        // keeping the item on one line.
        devices.devices = {device("Anna's iPhone", false), device("Tom & Jerry", true), device("Evil\nname", false)};
        devices.openAtLogin = true;
        QTest::newRow("devices, one connected") << devices
            << QStringList{"text Listening on 100.101.102.103:47811", "---", "header Paired Devices",
                           "menu Anna's iPhone [button Forget Anna's iPhone]",
                           "menu Tom && Jerry \u2014 connected [button Forget Tom && Jerry]",
                           "menu Evil\\nname [button Forget Evil\\nname]",
                           "button Pair a Device\u2026", "---"} + tail(true);

        // A session is named by the last folder of its path, so "/home/ada/src/orbit" reads
        // "orbit" and "/srv/web" reads "web"; the ids appear nowhere. The hooks button follows the
        // sessions with no divider between.
        MenuState claude = listening("100.101.102.103", std::nullopt);
        claude.sessions = {session("s1", "/home/ada/src/orbit", ClaudeSession::State::needsPermission),
                           session("s2", "/home/ada/src/atlas", ClaudeSession::State::waiting),
                           session("s3", "/srv/web", ClaudeSession::State::working),
                           session("s4", "/home/ada/notes", ClaudeSession::State::ready)};
        QTest::newRow("claude sessions") << claude
            << QStringList{"text Listening on 100.101.102.103:47811", "---", "text No paired devices", "button Pair a Device\u2026",
                           "---", "header Claude Code", "text orbit \u2014 needs permission", "text atlas \u2014 waiting for you",
                           "text web \u2014 working", "text notes \u2014 ready"} + tail();
    }
    void items()
    {
        QFETCH(MenuState, state);
        QFETCH(QStringList, expected);
        // No callbacks are given, as nothing is clicked in this test.
        TrayMenu menu({});
        menu.show(state);
        QCOMPARE(describe(menu.menu()), expected);
        // Built again from the same state, it is the same menu (nothing is left of the last one).
        menu.show(state);
        QCOMPARE(describe(menu.menu()), expected);
    }

    // What each screen backend has the desktop allow, under "Permissions" between the hooks item
    // and the divider: a line, and a button to ask where the desktop has not allowed it yet.
    void permissions_data()
    {
        QTest::addColumn<QString>("backend");
        QTest::addColumn<ScreenPermission>("permission");
        QTest::addColumn<QStringList>("expected");
        const auto row = [](const char* name, const char* backend, ScreenPermission permission, QStringList lines) {
            QTest::newRow(name) << QString(backend) << permission << lines;
        };
        row("X11", "X11", ScreenPermission::nothingToGrant, {"text Nothing to grant on X11"});
        // The line is not simply the backend's name put in: "GNOME remote desktop" is shortened to
        // "GNOME".
        row("GNOME", "GNOME remote desktop", ScreenPermission::nothingToGrant, {"text Nothing to grant on GNOME"});
        row("portal, allowed", "desktop portal", ScreenPermission::granted, {"text Screen sharing allowed"});
        row("portal, pending or refused", "desktop portal", ScreenPermission::notGranted,
            {"text Screen sharing not allowed yet", "button Allow Screen Sharing\u2026"});
        // While the dialog is open the button is gone, so the menu offers no second request.
        row("portal, dialog open", "desktop portal", ScreenPermission::asking,
            {"text Waiting for the desktop to allow screen sharing\u2026"});
        row("no graphical session", "none", ScreenPermission::nothingToGrant, {"text No screen to share: no graphical session"});
    }
    void permissions()
    {
        QFETCH(QString, backend);
        QFETCH(ScreenPermission, permission);
        QFETCH(QStringList, expected);
        MenuState state = listening("100.101.102.103", std::nullopt);
        state.screenBackend = backend;
        state.screenPermission = permission;
        TrayMenu menu({});
        menu.show(state);
        const QStringList items = describe(menu.menu());
        // The header splits the list in three: what precedes it, the row's own lines, and the
        // rest. With two expected lines and the header at 6, they are items 7 and 8 and the rest
        // starts at 9. A surplus permission line would shift into the rest and fail there.
        const qsizetype header = items.indexOf("header Permissions");
        QCOMPARE(items.mid(0, header), (QStringList{"text Listening on 100.101.102.103:47811", "---", "text No paired devices",
                                                    "button Pair a Device\u2026", "---", "button Claude Code Hooks\u2026"}));
        QCOMPARE(items.mid(header + 1, expected.size()), expected);
        QCOMPARE(items.mid(header + 1 + expected.size()),
                 (QStringList{"---", "check Open at Login off", "button Show Log", "button Quit Nimbrel Agent (Ctrl+Q)"}));
    }

    // Each button does its own thing, once the click is over; Ctrl+Q works while the menu is open.
    void actions()
    {
        // The callbacks all write here, so one list shows which of them ran, how often and with
        // what argument.
        QStringList calls;
        TrayMenu::Actions actions;
        actions.retry = [&] { calls << "retry"; };
        actions.forget = [&](QUuid id) { calls << "forget " + id.toString(); };
        actions.openPairing = [&] { calls << "pairing"; };
        actions.openClaude = [&] { calls << "claude"; };
        actions.setOpenAtLogin = [&](bool on) { calls << QStringLiteral("open at login %1").arg(on); };
        actions.openLog = [&] { calls << "log"; };
        actions.askScreenPermission = [&] { calls << "ask for the screen"; };
        actions.quit = [&] { calls << "quit"; };
        TrayMenu menu(actions);
        MenuState state = listening("100.101.102.103", std::nullopt);
        // The status still says listening: the start error alone is enough to bring up "Try
        // Again".
        state.startError = QStringLiteral("Couldn't listen on port 47811: busy");
        const DeviceRow anna = device("Anna", true);
        state.devices = {anna};
        // The button "Allow Screen Sharing…" exists only for a portal that has not granted yet, so
        // both fields are needed for its click below.
        state.screenBackend = QStringLiteral("desktop portal");
        state.screenPermission = ScreenPermission::notGranted;
        menu.show(state);

        // Paired by index with `expected`. Quit is left out because the shortcut at the end covers
        // it. "Open at Login" starts unchecked, so its click asks for on, recorded as 1.
        const QStringList clicks{"Try Again", "Forget Anna", "Pair a Device\u2026", "Claude Code Hooks\u2026",
                                 "Allow Screen Sharing\u2026", "Open at Login", "Show Log"};
        const QStringList expected{"retry", "forget " + anna.id.toString(), "pairing", "claude", "ask for the screen",
                                   "open at login 1", "log"};
        for (int i = 0; i < clicks.size(); ++i) {
            // Looked up anew in each round, since `show()` may have replaced the actions; the
            // search also enters submenus, where "Forget Anna" sits.
            QAction* action = findAction(menu.menu(), clicks[i]);
            QVERIFY2(action, qPrintable(clicks[i]));
            action->trigger();
            // Nothing has returned to the event loop yet, so a callback called straight from the
            // trigger would already be in the list.
            QVERIFY2(calls.isEmpty(), "the work starts after the click");
            // The click may rebuild the menu under the action being triggered.
            menu.show(state);
            // Waiting here runs the event loop, which lets the postponed call arrive even though
            // the menu has been rebuilt since.
            QTRY_COMPARE(calls, QStringList{expected[i]});
            // Without this the next round's check for an empty list would fail on this round's
            // entry.
            calls.clear();
        }

        // `popup()` returns at once, where `exec()` would block the test; the key is sent only
        // after the window is exposed.
        menu.menu()->popup(QPoint(10, 10));
        QVERIFY(QTest::qWaitForWindowExposed(menu.menu()));
        QTest::keyClick(menu.menu(), Qt::Key_Q, Qt::ControlModifier);
        QTRY_COMPARE(calls, QStringList{"quit"});
    }
};

// Menus are widgets and need a QApplication, so the main without a GUI that other tests use would
// not do.
QTEST_MAIN(tst_TrayMenu)
#include "tst_TrayMenu.moc"
