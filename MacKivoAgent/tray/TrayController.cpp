#include "TrayController.h"

#include "MacKivoAgent/AgentModel.h"
#include "MacKivoAgent/claude/ClaudeService.h"
#include "MacKivoAgent/tray/ClaudeHooksWindow.h"
#include "MacKivoAgent/tray/LogWindow.h"
#include "MacKivoAgent/tray/PairingWindow.h"
#include "MacKivoAgent/tray/ScreenFit.h"
#include "MacKivoAgent/tray/TrayIcons.h"

#include <QApplication>
#include <QCursor>
#include <QScreen>
#include <QTimer>
#include <QMenu>
#include <QSystemTrayIcon>

namespace MacKivo {

using namespace KivoWire;

namespace {

// Shows a window of its own kind, made once: opening it again brings the same one forward.
template <class Window, class Make>
Window* bringForward(QPointer<Window>& window, Make make)
{
    if (!window) {
        window = make();
        if (!window)
            return nullptr;
        window->setAttribute(Qt::WA_DeleteOnClose);
    }
    window->show();
    keepOnScreen(*window); // where the window manager put it, or where it was left
    window->raise();
    window->activateWindow();
    return window;
}

} // namespace

TrayController::TrayController(AgentModel& model, std::function<void()> quit, QObject* parent)
    : QObject(parent)
    , m_model(&model)
    , m_quit(std::move(quit))
    , m_menu(TrayMenu::Actions{
          .retry = [this] { if (m_model) m_model->start(); },
          .forget = [this](QUuid device) { forget(device); },
          .openPairing = [this] { openPairing(); },
          .openClaude = [this] { openClaude(); },
          .setOpenAtLogin = [this](bool on) { if (m_model) (void)m_model->setOpenAtLogin(on); },
          .openLog = [this] { openLog(); },
          .askScreenPermission = [this] { askScreenPermission(this); },
          .quit = [this] { if (m_quit) m_quit(); },
      })
    , m_trayIcon(new QSystemTrayIcon(this))
{
    const AgentServer& server = model.server();
    for (const auto signal : {&AgentServer::statusChanged, &AgentServer::devicesChanged, &AgentServer::connectedChanged})
        connect(&server, signal, this, &TrayController::rebuild);
    connect(&server, &AgentServer::connectedChanged, this, &TrayController::updateIcon);
    connect(&model, &AgentModel::startErrorChanged, this, &TrayController::rebuild);
    connect(&model, &AgentModel::openAtLoginChanged, this, &TrayController::rebuild);
    if (auto* claude = model.service<ClaudeService>())
        connect(claude, &ClaudeService::sessionsChanged, this, &TrayController::rebuild);
    // What no signal tells (the addresses, the desktop switching the login item) is read afresh as
    // the menu opens.
    connect(m_menu.menu(), &QMenu::aboutToShow, this, &TrayController::rebuild);
    connect(m_menu.menu(), &QMenu::aboutToShow, this, &TrayController::updateIcon);

    m_trayIcon->setContextMenu(m_menu.menu());
    connect(m_trayIcon, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
        // A plain click opens the menu too, as it does in a menu bar.
        if (reason == QSystemTrayIcon::Trigger)
            m_menu.menu()->popup(QCursor::pos());
    });
    // The icon's own window in an XEmbed tray, shown when a tray takes it: the moment to see the
    // tray's colour.
    qApp->installEventFilter(this);
    rebuild();
    updateIcon();
    // Shown whether or not a tray is there now: Qt puts the icon in one that appears later.
    m_trayIcon->show();
}

TrayController::~TrayController()
{
    for (QWidget* window : std::initializer_list<QWidget*>{m_pairing, m_claude, m_log})
        delete window;
}

MenuState TrayController::menuState() const { return m_model ? MenuState::read(*m_model) : MenuState{}; }

void TrayController::rebuild()
{
    if (!m_model)
        return;
    const MenuState state = menuState();
    m_menu.show(state);
    m_trayIcon->setToolTip(QStringLiteral("Nimbrel Agent\n") + state.statusLine());
}

bool TrayController::eventFilter(QObject* watched, QEvent* event)
{
    if (event->type() == QEvent::Show && watched->isWidgetType()
        && qstrcmp(watched->metaObject()->className(), "QSystemTrayIconSys") == 0)
        QTimer::singleShot(200, this, &TrayController::updateIcon);
    return QObject::eventFilter(watched, event);
}

std::optional<bool> TrayController::panelIsDark() const
{
    const QRect icon = m_trayIcon->geometry();
    QScreen* screen = icon.isEmpty() ? nullptr : QGuiApplication::screenAt(icon.center());
    if (!screen)
        return std::nullopt;
    // The icon's corner: the pictures leave it empty.
    const QImage corner = screen->grabWindow(0, icon.x(), icon.y(), 1, 1).toImage();
    if (corner.isNull())
        return std::nullopt;
    return QColor(corner.pixel(0, 0)).lightness() < 128;
}

void TrayController::updateIcon()
{
    if (!m_model)
        return;
    const bool connected = !m_model->server().connected().empty();
    const bool dark = panelIsDark().value_or(TrayIcons::paletteIsDark());
    if (m_iconShown && connected == m_connectedIcon && dark == m_darkPanel)
        return;
    m_iconShown = true;
    m_connectedIcon = connected;
    m_darkPanel = dark;
    m_trayIcon->setIcon(TrayIcons::icon(connected, dark));
}

QCoro::Task<> TrayController::askScreenPermission(QPointer<TrayController> self)
{
    // The menu says that the desktop is asking, then what it answered.
    auto asking = MacKivo::askScreenPermission();
    self->rebuild();
    co_await asking;
    if (self)
        self->rebuild();
}

void TrayController::forget(QUuid id)
{
    if (!m_model)
        return;
    for (const PairedDevice& device : m_model->server().devices()) {
        if (device.id == id) {
            m_model->removeDevice(device);
            return;
        }
    }
}

PairingWindow* TrayController::openPairing()
{
    return bringForward(m_pairing, [this]() -> PairingWindow* { return m_model ? new PairingWindow(*m_model) : nullptr; });
}

ClaudeHooksWindow* TrayController::openClaude()
{
    return bringForward(m_claude, [this]() -> ClaudeHooksWindow* {
        auto* claude = m_model ? m_model->service<ClaudeService>() : nullptr;
        return claude ? new ClaudeHooksWindow(*claude) : nullptr;
    });
}

LogWindow* TrayController::openLog()
{
    return bringForward(m_log, [this]() -> LogWindow* { return m_model ? new LogWindow(*m_model) : nullptr; });
}

} // namespace MacKivo
