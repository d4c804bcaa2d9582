#pragma once

#include "MacKivoAgent/tray/TrayMenu.h"

#include <QCoroTask>
#include <QObject>
#include <QPointer>

#include <functional>
#include <optional>

class QSystemTrayIcon;

namespace MacKivo {

class AgentModel;
class ClaudeHooksWindow;
class LogWindow;
class PairingWindow;

// The agent on a desktop: the tray icon and its menu, and the three windows the menu opens, each at
// most once (opening it again brings it forward).
//
// The menu is rebuilt whenever the model, its server or the Claude service says that something it
// shows has changed. The icon is a phone, with waves while a phone is connected. Without a tray
// host the icon waits, invisible, and appears when a host does; everything else works as without a
// display.
class TrayController : public QObject {
    Q_OBJECT

public:
    // `quit` ends the agent (the menu's last item).
    TrayController(AgentModel& model, std::function<void()> quit, QObject* parent = nullptr);
    ~TrayController() override;

    QSystemTrayIcon* trayIcon() const { return m_trayIcon; }
    TrayMenu& menu() { return m_menu; }
    // The state the menu shows now.
    MenuState menuState() const;
    bool showsConnectedIcon() const { return m_connectedIcon; }
    // Whether the icon is drawn for a dark panel (light marks).
    bool drawsForDarkPanel() const { return m_darkPanel; }

    // The windows, opened or brought forward.
    PairingWindow* openPairing();
    ClaudeHooksWindow* openClaude();
    LogWindow* openLog();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    // Whether the tray behind the icon is dark, from its pixels where the icon shows none; nothing
    // while the icon is not in a tray that Qt draws it in itself (XEmbed).
    std::optional<bool> panelIsDark() const;
    void rebuild();
    void updateIcon();
    void forget(QUuid device);
    // Asks the desktop to allow screen sharing (where it asks at all), the menu following.
    static QCoro::Task<> askScreenPermission(QPointer<TrayController> self);

    QPointer<AgentModel> m_model;
    std::function<void()> m_quit;
    TrayMenu m_menu;
    QSystemTrayIcon* m_trayIcon;
    bool m_connectedIcon = false;
    bool m_darkPanel = false;
    bool m_iconShown = false;
    bool m_rebuildPending = false;
    QPointer<PairingWindow> m_pairing;
    QPointer<ClaudeHooksWindow> m_claude;
    QPointer<LogWindow> m_log;
};

} // namespace MacKivo
