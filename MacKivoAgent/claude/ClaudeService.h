#pragma once

#include "MacKivoAgent/Service.h"
#include "MacKivoAgent/claude/HookInstaller.h"
#include "MacKivoAgent/claude/UnixSocketServer.h"

#include "KivoWire/claude/ClaudeMessage.h"
#include "KivoWire/claude/ClaudeSessionTracker.h"

#include <QNetworkAccessManager>
#include <QObject>
#include <QTimer>
#include <QUrl>

#include <chrono>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>

namespace MacKivo {

// The Claude Code sessions of this computer (the claude channel): hook events arrive on a Unix socket
// from the hook script, are folded into sessions, go to every subscribed phone, and a session that
// starts waiting for the user is pushed to the ntfy topic the user set. Main thread.
class ClaudeService : public QObject, public Service {
    Q_OBJECT

public:
    struct Options {
        QString socketPath;                              // the support folder's claude.sock when empty
        std::chrono::milliseconds pruneInterval{600000}; // how often sessions are pruned
        double maxAge = 21600;                           // seconds a session lives without events
        std::chrono::milliseconds ntfyTimeout{60000};
    };

    ClaudeService();
    explicit ClaudeService(Options options);
    ~ClaudeService() override;

    std::vector<KivoWire::Channel> channels() const override;
    void receive(const std::shared_ptr<KivoWire::PeerLink>& link, const KivoWire::Frame& frame) override;
    void peerGone(const std::shared_ptr<KivoWire::PeerLink>& link) override;
    void stop() override;
    QCoro::Task<> whenStopped() override;
    // Opens the hook socket and starts pruning.
    void start() override;

    void handle(const KivoWire::ClaudeMessage& message, const std::shared_ptr<KivoWire::PeerLink>& link);
    // One hook message as the script sends it.
    void receiveHook(const QByteArray& message);

    const std::vector<KivoWire::ClaudeSession>& sessions() const { return m_sessions; }
    const std::optional<QString>& receiverError() const { return m_receiverError; }
    QString socketPath() const { return m_options.socketPath; }

    // The ntfy topic address as the user typed it, and whether to push only while no phone is connected.
    QString ntfyURL() const { return m_ntfyURL; }
    void setNtfyURL(const QString& url);
    bool ntfyOnlyWhenAway() const { return m_ntfyOnlyWhenAway; }
    void setNtfyOnlyWhenAway(bool onlyWhenAway);
    // A session as the menu lists it: "project — waiting for you".
    static QString menuLine(const KivoWire::ClaudeSession& session);
    // The address with any user, password and query shown as "***": the only form that is shown or logged.
    static QString maskedURL(const QString& url);
    // The ntfy address a text names: an http or https address, spaces and tabs around it not
    // counting. Nothing for any other text (pushes then go nowhere).
    static std::optional<QUrl> ntfyAddress(const QString& text);
    // What a push came to: the server's HTTP status, or in words why no answer came.
    using NtfyAnswer = std::expected<int, QString>;
    // Pushes a test notification now, whether or not a phone is connected; `answered` (when given)
    // learns the outcome, unless the service is gone by then.
    void sendTestNotification(std::function<void(const NtfyAnswer&)> answered = {});

    // The hook installer: a preview of adding (or removing) the hooks, and the change itself, logged.
    QCoro::Task<std::expected<HookInstaller::SettingsChange, QString>> previewChange(bool install);
    QCoro::Task<std::expected<HookInstaller::SettingsChange, QString>> applyChange(bool install);

signals:
    void sessionsChanged();
    void ntfyChanged();

private:
    void publish();
    void prune();
    // A session that waits for the user, pushed unless only-when-away holds a connected phone back.
    void notify(const KivoWire::ClaudeSession& session);
    // Posts the session to the ntfy address; `answered` (when given) learns what came of it.
    void push(const KivoWire::ClaudeSession& session, std::function<void(const NtfyAnswer&)> answered);
    QCoro::Task<> lookUpTmuxSession(std::string pane);

    Options m_options;
    KivoWire::ClaudeSessionTracker m_tracker;
    std::vector<KivoWire::ClaudeSession> m_sessions;
    std::optional<QString> m_receiverError;
    QString m_ntfyURL;
    bool m_ntfyOnlyWhenAway = true;
    std::set<std::shared_ptr<KivoWire::PeerLink>> m_subscribers; // held until peerGone
    std::unique_ptr<UnixSocketServer> m_server;
    QTimer m_pruneTimer;
    QNetworkAccessManager m_network;
    bool m_stopped = false;
};

} // namespace MacKivo
