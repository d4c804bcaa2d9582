/*
 * Takes a snapshot of the agent's state, words it as menu lines and builds the tray menu from it.
 * MenuState::read gathers the values and its line methods turn them into text without asking the
 * model again. TrayMenu::show then throws away the old items and adds new ones. A click travels
 * from the item through a zero-delay timer to the matching callback in Actions, so a callback may
 * lead to another show without pulling an item from under its own signal.
 */
#include "TrayMenu.h"

#include "MacKivoAgent/AdvertisedAddress.h"
#include "MacKivoAgent/AgentModel.h"
#include "MacKivoAgent/claude/ClaudeService.h"

#include "KivoWire/coding/Text.h"

#include <QKeyEvent>
#include <QKeySequence>
#include <QMenu>
#include <QTimer>

namespace MacKivo {

using namespace KivoWire;

MenuState MenuState::read(const AgentModel& model)
{
    MenuState state;
    state.status = model.server().status();
    state.startError = model.startError();
    // The namespace is spelled out because the members of the same name would otherwise hide these
    // functions.
    state.tailscaleAddress = MacKivo::tailscaleAddress();
    state.lanAddress = MacKivo::lanAddress();
    state.devices = model.deviceRows();
    if (const auto* claude = model.service<ClaudeService>())
        state.sessions = claude->sessions();
    state.readPermissions();
    state.openAtLogin = model.openAtLogin();
    return state;
}

void MenuState::readPermissions()
{
    screenBackend = screenBackendName();
    screenPermission = MacKivo::screenPermission();
}

QString MenuState::permissionsLine() const
{
    switch (screenPermission) {
    case ScreenPermission::granted: return QStringLiteral("Screen sharing allowed");
    case ScreenPermission::notGranted: return QStringLiteral("Screen sharing not allowed yet");
    case ScreenPermission::asking: return QStringLiteral("Waiting for the desktop to allow screen sharing\u2026");
    // With nothing to grant, the backend's name decides the wording below; a backend not named
    // there gets the general line at the end.
    case ScreenPermission::nothingToGrant: break;
    }
    // An X11 client may capture the screen and send input without anyone's consent; GNOME's own
    // remote desktop asks no one either.
    if (screenBackend == QLatin1String("X11"))
        return QStringLiteral("Nothing to grant on X11");
    if (screenBackend == QLatin1String("GNOME remote desktop"))
        return QStringLiteral("Nothing to grant on GNOME");
    if (screenBackend == QLatin1String("none"))
        return QStringLiteral("No screen to share: no graphical session");
    return QStringLiteral("Nothing to grant on this desktop");
}

// While a request is pending the state is `asking`, so the button is gone and the menu cannot
// start a second request.
bool MenuState::asksForScreenPermission() const { return screenPermission == ScreenPermission::notGranted; }

QString MenuState::statusLine() const
{
    if (const auto* listening = std::get_if<AgentServer::Status::listening>(&status.value)) {
        // The Tailscale address wins over the local one. With neither, the line falls back to the
        // port alone.
        if (const auto& address = tailscaleAddress ? tailscaleAddress : lanAddress)
            return QStringLiteral("Listening on %1:%2").arg(QString::fromStdString(*address)).arg(listening->port);
        return QStringLiteral("Listening on port %1").arg(listening->port);
    }
    if (std::holds_alternative<AgentServer::Status::failed>(status.value))
        return QStringLiteral("Not listening (error)");
    return QStringLiteral("Not listening");
}

std::optional<QString> MenuState::networkLine() const
{
    if (tailscaleAddress)
        return std::nullopt;
    if (lanAddress)
        return QStringLiteral("Local network only (Tailscale is off)");
    return QStringLiteral("Not on a network");
}

// The menu is a widget and this object is not, so it cannot be the menu's parent; the destructor
// deletes the menu instead, and the submenus go with it as its children.
TrayMenu::TrayMenu(Actions actions, QObject* parent)
    : QObject(parent)
    , m_actions(std::move(actions))
    , m_menu(new QMenu)
{
    m_menu->setObjectName(QStringLiteral("trayMenu"));
    m_menu->installEventFilter(this);
}

bool TrayMenu::eventFilter(QObject* watched, QEvent* event)
{
    // Qt finds the shortcuts of a menu's actions only through a window or menu bar holding the menu:
    // in a menu of its own, open, the quit shortcut is seen here.
    if (watched == m_menu && event->type() == QEvent::KeyPress && m_quit) {
        const auto* key = static_cast<QKeyEvent*>(event);
        // The key is compared together with its modifiers, so a plain Q does not match Ctrl+Q.
        // Returning true keeps the menu from handling the same key press again.
        if (QKeySequence(key->keyCombination()) == m_quit->shortcut()) {
            m_menu->close();
            m_quit->trigger();
            return true;
        }
    }
    return QObject::eventFilter(watched, event);
}

TrayMenu::~TrayMenu() { delete m_menu; }

QString TrayMenu::itemText(const QString& text)
{
    // Doubling the ampersand makes Qt draw one instead of underlining the next letter: "R&D"
    // becomes "R&&D" and is shown as "R&D".
    QString shown = Text::visibleText(text.toStdString());
    return shown.replace(QLatin1Char('&'), QLatin1String("&&"));
}

QAction* TrayMenu::addText(const QString& text)
{
    QAction* action = m_menu->addAction(itemText(text));
    action->setEnabled(false);
    return action;
}

QAction* TrayMenu::addButton(const QString& text, std::function<void()> run)
{
    // The text goes in as it is, without itemText, so an ampersand here would mark a mnemonic.
    // Text that comes from outside, such as a device name, has to pass through itemText first.
    QAction* action = m_menu->addAction(text);
    // The work starts once the menu has closed and the click is over: it may change what the menu
    // shows, and so replace this very item.
    connect(action, &QAction::triggered, this, [this, run = std::move(run)] {
        if (run)
            QTimer::singleShot(0, this, run);
    });
    return action;
}

void TrayMenu::addHeader(const QString& text)
{
    QAction* header = addText(text);
    QFont font = header->font();
    font.setBold(true);
    header->setFont(font);
}

void TrayMenu::show(const MenuState& state)
{
    // The old items go once the event loop is back: one of them may be the one being triggered.
    for (QAction* action : m_menu->actions()) {
        m_menu->removeAction(action);
        // Items made by the menu's own addAction are its children and are deleted here. A
        // submenu's item belongs to the submenu and goes with it in the next loop.
        if (action->parent() == m_menu)
            action->deleteLater();
    }
    for (const auto& submenu : std::as_const(m_submenus))
        if (submenu)
            submenu->deleteLater();
    m_submenus.clear();

    addText(state.statusLine());
    if (state.startError) {
        addText(*state.startError);
        addButton(QStringLiteral("Try Again"), m_actions.retry);
    }
    if (const auto network = state.networkLine())
        addText(*network);
    m_menu->addSeparator();

    if (state.devices.empty()) {
        addText(QStringLiteral("No paired devices"));
    } else {
        addHeader(QStringLiteral("Paired Devices"));
        for (const DeviceRow& device : state.devices) {
            const QString name = QString::fromStdString(device.name);
            auto* submenu = new QMenu(itemText(device.connected ? name + QStringLiteral(" \u2014 connected") : name), m_menu);
            m_submenus << submenu;
            // The device's id travels with the item, since names need not be unique; the Forget
            // callback likewise gets the id and not the name.
            submenu->menuAction()->setData(device.id);
            QAction* forget = submenu->addAction(itemText(QStringLiteral("Forget ") + name));
            connect(forget, &QAction::triggered, this, [this, id = device.id] {
                QTimer::singleShot(0, this, [this, id] {
                    if (m_actions.forget)
                        m_actions.forget(id);
                });
            });
            m_menu->addMenu(submenu);
        }
    }
    addButton(QStringLiteral("Pair a Device\u2026"), m_actions.openPairing);
    m_menu->addSeparator();

    if (!state.sessions.empty()) {
        addHeader(QStringLiteral("Claude Code"));
        for (const ClaudeSession& session : state.sessions)
            addText(ClaudeService::menuLine(session))->setData(QString::fromStdString(session.id));
    }
    addButton(QStringLiteral("Claude Code Hooks\u2026"), m_actions.openClaude);
    addHeader(QStringLiteral("Permissions"));
    addText(state.permissionsLine());
    if (state.asksForScreenPermission())
        addButton(QStringLiteral("Allow Screen Sharing\u2026"), m_actions.askScreenPermission);
    m_menu->addSeparator();

    QAction* openAtLogin = m_menu->addAction(QStringLiteral("Open at Login"));
    openAtLogin->setCheckable(true);
    // The tick comes from the state just read. Setting it does not emit `triggered`, so a rebuild
    // never calls setOpenAtLogin by itself; a user's click does, with the new value.
    openAtLogin->setChecked(state.openAtLogin);
    connect(openAtLogin, &QAction::triggered, this, [this](bool checked) {
        QTimer::singleShot(0, this, [this, checked] {
            if (m_actions.setOpenAtLogin)
                m_actions.setOpenAtLogin(checked);
        });
    });
    addButton(QStringLiteral("Show Log"), m_actions.openLog);
    QAction* quit = addButton(QStringLiteral("Quit Nimbrel Agent"), m_actions.quit);
    quit->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q));
    quit->setMenuRole(QAction::QuitRole);
    // Each rebuild makes a new quit item, so the event filter's pointer has to move to it. Before
    // the first show it is null and the filter lets key presses through.
    m_quit = quit;
}

} // namespace MacKivo
