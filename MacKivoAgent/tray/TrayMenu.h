#pragma once

#include "MacKivoAgent/AgentStatus.h"
#include "MacKivoAgent/platform/ScreenCapture.h"

#include "KivoWire/claude/ClaudeMessage.h"
#include "KivoWire/endpoints/AgentServer.h"

#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QUuid>

#include <functional>
#include <optional>
#include <string>
#include <vector>

class QAction;
class QMenu;

namespace MacKivo {

class AgentModel;

// Everything the tray menu shows, read from the model at one moment.
struct MenuState {
    KivoWire::AgentServer::Status status;
    std::optional<QString> startError;
    std::optional<std::string> tailscaleAddress;
    std::optional<std::string> lanAddress;
    std::vector<DeviceRow> devices; // in pairing order, with whether each is connected
    std::vector<KivoWire::ClaudeSession> sessions;
    // What serves the screen (screenBackendName()) and what the desktop has to allow for it: one
    // consent covers sharing the screen and taking input.
    QString screenBackend = QStringLiteral("none");
    ScreenPermission screenPermission = ScreenPermission::nothingToGrant;
    bool openAtLogin = false;

    // The model's state now; the Claude sessions when the model runs the Claude service.
    static MenuState read(const AgentModel& model);
    // The permissions part: what this desktop asks of the agent.
    void readPermissions();
    // The line under "Permissions": "Nothing to grant on X11", "Screen sharing allowed"...
    QString permissionsLine() const;
    // Whether the menu offers to ask the desktop (again).
    bool asksForScreenPermission() const;

    // "Listening on 100.101.102.103:47811", "Not listening (error)", "Not listening".
    QString statusLine() const;
    // "Local network only (Tailscale is off)", "Not on a network"; nothing with a Tailscale address.
    std::optional<QString> networkLine() const;
};

// The tray's menu, rebuilt from a MenuState whenever what it shows changes; it holds no state of
// its own. Items that wait for the model (Try Again, Forget) start their work after the menu has
// closed, so the menu may be rebuilt under them.
class TrayMenu : public QObject {
    Q_OBJECT

public:
    // What the items do.
    struct Actions {
        std::function<void()> retry;
        std::function<void(QUuid device)> forget;
        std::function<void()> openPairing;
        std::function<void()> openClaude;
        std::function<void(bool)> setOpenAtLogin;
        std::function<void()> openLog;
        std::function<void()> askScreenPermission;
        std::function<void()> quit;
    };

    explicit TrayMenu(Actions actions, QObject* parent = nullptr);
    ~TrayMenu() override;

    QMenu* menu() const { return m_menu; }
    // Replaces the menu's items with those of `state`.
    void show(const MenuState& state);

    // A text as a menu item shows it: control characters visible, ampersands not taken as mnemonics.
    static QString itemText(const QString& text);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QAction* addText(const QString& text);
    QAction* addButton(const QString& text, std::function<void()> action);
    void addHeader(const QString& text);

    Actions m_actions;
    QMenu* m_menu;
    QList<QPointer<QMenu>> m_submenus;
    QPointer<QAction> m_quit;
};

} // namespace MacKivo
