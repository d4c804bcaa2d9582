/*
 * Turns hook messages from a Unix socket into a session list for phones and pushes for ntfy. The
 * socket callback queues each message to the main thread, where receiveHook() feeds m_tracker,
 * publish() copies the ordered sessions to m_sessions and sends them to m_subscribers, and
 * notify() may post the changed session. Pane lookups and the prune timer also alter the tracker
 * and end in publish(). Once stop() has set m_stopped, later frames, hook messages and lookup
 * results are dropped.
 */
#include "MacKivoAgent/claude/ClaudeService.h"

#include "MacKivoAgent/platform/Paths.h"
#include "MacKivoAgent/tools/CommandRunner.h"
#include "MacKivoAgent/tools/Tmux.h"

#include "KivoWire/coding/Message.h"
#include "KivoWire/coding/Overloaded.h"

#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QSettings>

namespace MacKivo {

using KivoWire::Channel;
using KivoWire::ClaudeMessage;
using KivoWire::ClaudeSession;
using KivoWire::PeerLink;

namespace {

QSettings settings() { return QSettings(Paths::settingsFile(), QSettings::IniFormat); }

// A text that may quote the address with every secret part of it masked.
QString withoutSecrets(QString text, const QUrl& url)
{
    // Both forms are needed because a text may quote either: the password p@ss is p%40ss when
    // encoded. Empty parts are skipped, since replacing an empty string would put *** between all
    // the characters.
    for (const QString& secret : {url.password(QUrl::FullyDecoded), url.password(QUrl::FullyEncoded),
                                  url.userName(QUrl::FullyDecoded), url.userName(QUrl::FullyEncoded),
                                  url.query(QUrl::FullyDecoded), url.query(QUrl::FullyEncoded)})
        if (!secret.isEmpty())
            text.replace(secret, QStringLiteral("***"));
    return text;
}

} // namespace

ClaudeService::ClaudeService() : ClaudeService(Options{}) {}

ClaudeService::ClaudeService(Options options) : m_options(std::move(options))
{
    if (m_options.socketPath.isEmpty())
        m_options.socketPath = HookInstaller::hookSocket();
    const QSettings stored = settings();
    m_ntfyURL = stored.value("ntfyURL").toString();
    // An INI file gives the value back as text, so it is compared as text: "false" turns the
    // option off, while "0" is not recognised and leaves it on.
    const QVariant away = stored.value("ntfyOnlyWhenAway");
    // Anything but a stored boolean reads as the default, on.
    m_ntfyOnlyWhenAway = !(away.isValid() && (away.toString() == "false" || away.toString() == "true")) || away.toBool();
    m_pruneTimer.setInterval(m_options.pruneInterval);
    connect(&m_pruneTimer, &QTimer::timeout, this, &ClaudeService::prune);
}

// The socket thread ends before any member goes: it calls back into this object.
ClaudeService::~ClaudeService() { m_server.reset(); }

std::vector<Channel> ClaudeService::channels() const { return {Channel::claude}; }

void ClaudeService::start()
{
    QPointer self(this);
    // The callback runs on the socket's thread, so it does no more than queue a copy of the
    // message; the tracker and the session list stay with the main thread.
    auto server = std::make_unique<UnixSocketServer>(m_options.socketPath, [self](QByteArray message) {
        // One step per message, in arrival order, on the main thread.
        QMetaObject::invokeMethod(self.data(), [self, message] {
            if (self)
                self->receiveHook(message);
        }, Qt::QueuedConnection);
    });
    // A failure here is not fatal: m_server stays empty and the error is kept for receiverError(),
    // while phones can still subscribe and pushes can still be tested.
    if (auto started = server->start(); !started) {
        const KivoWire::Text::LogLine error("Couldn't listen for Claude Code hooks: %1", started.error());
        m_receiverError = error.text();
        log(error);
    } else {
        m_server = std::move(server);
    }
    m_pruneTimer.start();
}

void ClaudeService::stop()
{
    // Set first, because messages already queued and lookups already waiting can still resume
    // after the socket is closed; they check this flag and leave.
    m_stopped = true;
    m_pruneTimer.stop();
    m_server.reset();
    m_subscribers.clear();
    // Pane lookups and comparisons under way end now.
    CommandRunner::endAll();
}

QCoro::Task<> ClaudeService::whenStopped() { return CommandRunner::allEnded(); }

void ClaudeService::receive(const std::shared_ptr<PeerLink>& link, const KivoWire::Frame& frame)
{
    if (m_stopped)
        return;
    if (auto message = KivoWire::decodeMessage<ClaudeMessage>(frame))
        handle(*message, link);
}

void ClaudeService::handle(const ClaudeMessage& message, const std::shared_ptr<PeerLink>& link)
{
    std::visit(KivoWire::overloaded{
        [&](const ClaudeMessage::subscribe&) {
            // A phone gets the current list at once instead of waiting for the next event.
            // Subscribing again adds no second entry but is answered again.
            m_subscribers.insert(link);
            link->send(ClaudeMessage{ClaudeMessage::sessions{m_sessions}}, Channel::claude);
        },
        [](const ClaudeMessage::sessions&) {}, // only the agent sends these
    }, message.value);
}

void ClaudeService::peerGone(const std::shared_ptr<PeerLink>& link) { m_subscribers.erase(link); }

void ClaudeService::receiveHook(const QByteArray& message)
{
    if (m_stopped)
        return;
    const auto event = KivoWire::decodeJSON<KivoWire::ClaudeHookEvent>(message);
    if (!event) {
        log("Ignored a Claude hook message that didn't parse");
        return;
    }
    const auto changed = m_tracker.apply(*event, KivoWire::Date::now());
    // The pane is looked up only while the session has no tmux name yet, which spares a tmux run
    // on later events. The publish() below does not wait for it; the lookup publishes again when
    // it ends.
    if (event->tmuxPane && !event->tmuxPane->empty()) {
        const auto known = m_tracker.sessions.find(event->event.sessionID);
        if (known == m_tracker.sessions.end() || !known->second.tmuxSession)
            lookUpTmuxSession(*event->tmuxPane);
    }
    publish();
    if (changed && needsUser(changed->state))
        notify(*changed);
}

// The pane is taken by value because the coroutine outlives the event it came from.
QCoro::Task<> ClaudeService::lookUpTmuxSession(std::string pane)
{
    QPointer self(this);
    const auto name = co_await Tmux::sessionName(QString::fromStdString(pane));
    if (!self || self->m_stopped)
        co_return;
    // A failed lookup and one that finds no name both reach the tracker as no session.
    const std::optional<std::string> found = name && *name ? std::optional((*name)->toStdString()) : std::nullopt;
    self->m_tracker.assignTmuxSession(found, pane);
    self->publish();
}

void ClaudeService::publish()
{
    auto ordered = m_tracker.orderedSessions();
    // The signal is held back when the list is the same, but subscribers are sent it on each call.
    if (ordered != m_sessions) {
        m_sessions = std::move(ordered);
        emit sessionsChanged();
    }
    for (const auto& link : m_subscribers)
        link->send(ClaudeMessage{ClaudeMessage::sessions{m_sessions}}, Channel::claude);
}

void ClaudeService::prune()
{
    // With the default options a session expires after 21600 seconds (6 hours) but is looked at
    // every 10 minutes, so it can stay listed up to 10 minutes longer.
    m_tracker.prune(KivoWire::Date::now(), m_options.maxAge);
    publish();
}

void ClaudeService::setNtfyURL(const QString& url)
{
    // Kept as typed, even when it is no usable address: push() checks it at each use.
    m_ntfyURL = url;
    settings().setValue("ntfyURL", url);
    emit ntfyChanged();
}

void ClaudeService::setNtfyOnlyWhenAway(bool onlyWhenAway)
{
    m_ntfyOnlyWhenAway = onlyWhenAway;
    settings().setValue("ntfyOnlyWhenAway", onlyWhenAway);
    emit ntfyChanged();
}

QString ClaudeService::menuLine(const ClaudeSession& session)
{
    const char* state = "ready";
    switch (session.state) {
    case ClaudeSession::State::ready: state = "ready"; break;
    case ClaudeSession::State::working: state = "working"; break;
    case ClaudeSession::State::needsPermission: state = "needs permission"; break;
    case ClaudeSession::State::waiting: state = "waiting for you"; break;
    }
    return QString::fromStdString(session.projectName()) + QStringLiteral(" \u2014 ") + QString::fromLatin1(state);
}

QString ClaudeService::maskedURL(const QString& url)
{
    const QUrl parsed(url.trimmed());
    return withoutSecrets(url, parsed);
}

std::optional<QUrl> ClaudeService::ntfyAddress(const QString& text)
{
    // Spaces and tabs around the address do not count.
    qsizetype first = 0, last = text.size();
    // For a space, four letters and a tab, first ends at 1 and last at 5, so mid(1, 4) takes the
    // letters. In a blank text the two meet and the empty URL is refused below.
    while (first < last && (text[first] == ' ' || text[first] == '\t'))
        ++first;
    while (last > first && (text[last - 1] == ' ' || text[last - 1] == '\t'))
        --last;
    const QUrl url(text.mid(first, last - first), QUrl::StrictMode);
    if (!url.isValid() || (url.scheme() != "http" && url.scheme() != "https") || url.host().isEmpty())
        return std::nullopt;
    return url;
}

void ClaudeService::notify(const ClaudeSession& session)
{
    // The check sits here and not in push(), so that a test notification goes out even with a
    // phone connected.
    if (m_ntfyOnlyWhenAway && hasConnectedPhones())
        return;
    push(session, {});
}

void ClaudeService::push(const ClaudeSession& session, std::function<void(const NtfyAnswer&)> answered)
{
    // Without a usable address, answered runs before push() returns; otherwise it runs later, from
    // the reply's finished signal.
    const std::optional<QUrl> url = ntfyAddress(m_ntfyURL);
    if (!url) {
        if (answered)
            answered(std::unexpected(m_ntfyURL.trimmed().isEmpty() ? QStringLiteral("No ntfy address is set")
                                                                    : QStringLiteral("The ntfy address isn't an http or https address")));
        return;
    }
    const bool permission = session.state == ClaudeSession::State::needsPermission;
    QNetworkRequest request(url->adjusted(QUrl::RemoveUserInfo));
    // Credentials in the address go with the request itself: a server may answer 403 at once
    // rather than ask for them with a 401.
    if (!url->userInfo().isEmpty()) {
        const QString credentials = url->userName(QUrl::FullyDecoded) + ':' + url->password(QUrl::FullyDecoded);
        request.setRawHeader("Authorization", "Basic " + credentials.toUtf8().toBase64());
    }
    request.setTransferTimeout(int(m_options.ntfyTimeout.count()));
    request.setRawHeader("Title", permission ? "Claude needs permission" : "Claude is waiting");
    request.setRawHeader("Priority", permission ? "high" : "default");
    request.setRawHeader("Tags", "robot");
    request.setRawHeader("Click", "mackivo://claude/" + QByteArray::fromStdString(session.id));
    std::string body = session.projectName();
    // The detail goes before the last message; with neither, the body is the project name alone.
    if (const auto& text = session.detail ? session.detail : session.lastMessage)
        body += ": " + *text;
    QNetworkReply* reply = m_network.post(request, QByteArray::fromStdString(body));
    connect(reply, &QNetworkReply::finished, this, [this, reply, url = *url, answered = std::move(answered)] {
        reply->deleteLater();
        const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
        // A status means the server answered, so even a 403 reaches answered as a number, besides
        // being logged. The error branch is for requests that got no HTTP answer, such as a
        // timeout before one came.
        if (status.isValid()) {
            if (status.toInt() < 200 || status.toInt() > 299)
                log("ntfy answered %1", status.toInt());
            if (answered)
                answered(status.toInt());
            return;
        }
        const QString error = withoutSecrets(reply->errorString(), url);
        log("ntfy failed: %1", error);
        if (answered)
            answered(std::unexpected("ntfy failed: " + KivoWire::Text::visibleText(error.toStdString())));
    });
}

QCoro::Task<std::expected<HookInstaller::SettingsChange, QString>> ClaudeService::previewChange(bool install)
{
    co_return co_await HookInstaller::previewChange(install);
}

QCoro::Task<std::expected<HookInstaller::SettingsChange, QString>> ClaudeService::applyChange(bool install)
{
    QPointer self(this);
    // The script names this service's socket.
    auto change = co_await HookInstaller::applyChange(install, m_options.socketPath);
    // self guards only the logging: the files are changed by now, so the caller gets the result
    // even if the service is gone.
    if (change && self) {
        if (install)
            self->log("Installed Claude Code hooks");
        else
            self->log("Removed Claude Code hooks");
    }
    co_return change;
}

void ClaudeService::sendTestNotification(std::function<void(const NtfyAnswer&)> answered)
{
    // Built by hand and kept out of the tracker, so it does not show up in the session list.
    ClaudeSession session;
    session.id = "test";
    session.cwd = "Nimbrel";
    session.state = ClaudeSession::State::waiting;
    session.detail = "Test notification from Nimbrel Agent";
    session.updatedAt = KivoWire::Date::now();
    push(session, std::move(answered));
}

} // namespace MacKivo
