/*
 * Answers command-line clients over a local socket. The server accepts connections, turns away
 * other users, and gives each remaining client a Session that reads requests line by line, passes
 * them to the model or its Claude service, and writes replies back as lines. Slow work runs in
 * coroutines or a callback, which check that the session still exists before touching its members.
 * All sessions share one model and its one open pairing, so each remembers the invitation it
 * opened and withdraws no other. Unread replies hold back further requests, and an idle timer lets
 * go of clients with nothing under way.
 */
#include "ControlServer.h"

#include "MacKivoAgent/AdvertisedAddress.h"
#include "MacKivoAgent/AgentModel.h"
#include "MacKivoAgent/claude/ClaudeService.h"
#include "MacKivoAgent/cli/ControlProtocol.h"

#include "KivoWire/coding/Overloaded.h"
#include "KivoWire/coding/Text.h"

#include <QLocalSocket>
#include <QLoggingCategory>
#include <QSocketNotifier>
#include <QTimer>

#include <cerrno>
#include <sys/socket.h>
#include <unistd.h>

namespace MacKivo::Cli {

using namespace KivoWire;

// "nimbrel.cli": the command line's conversations with the running agent, off by default.
Q_LOGGING_CATEGORY(lcCli, "nimbrel.cli", QtWarningMsg)

namespace {

// A request line longer than this is not one of ours.
constexpr qint64 maximumRequestLength = 64 * 1024;
// How long a client that is being let go has to read what it was told last.
constexpr std::chrono::seconds closingGrace{5};

} // namespace

// One client connection: reads request lines, writes reply lines, and owns the invitation it opened.
class ControlServer::Session : public QObject {
public:
    // The server is the QObject parent, which is how bufferedReplyBytes() finds the sessions among
    // its children. The idle timer starts here, so a client that connects and never sends a line
    // is let go too.
    Session(AgentModel& model, QLocalSocket* socket, ControlServer& owner)
        : QObject(&owner), m_owner(owner), m_model(&model), m_socket(socket)
    {
        m_socket->setParent(this);
        // Requests wait in the kernel, not here, while a client does not read its replies.
        m_socket->setReadBufferSize(2 * maximumRequestLength);
        connect(m_socket, &QLocalSocket::readyRead, this, &Session::readRequests);
        // readRequests() stops while too many reply bytes are unread. Requests already in the
        // buffer cause no new readyRead, so progress in writing has to start the reading again.
        connect(m_socket, &QLocalSocket::bytesWritten, this, &Session::readRequests);
        connect(m_socket, &QLocalSocket::disconnected, this, &Session::end);
        // This signal reports the end of any pairing on the shared server, so each session hears
        // about the others' invitations too and has to pick out its own.
        connect(&model.server(), &AgentServer::pairingEnded, this, &Session::pairingEnded);
        m_idle.setSingleShot(true);
        m_idle.setInterval(owner.m_idleTimeout);
        connect(&m_idle, &QTimer::timeout, this, &Session::idle);
        m_idle.start();
    }

    ~Session() override { withdrawOwnInvitation(); }

private:
    void send(const Reply& reply)
    {
        // Once the client is being let go nothing more is queued, so a last message must be sent
        // before closeAfterReplies() is called.
        if (m_closing)
            return;
        if (auto line = encodeJSON(reply)) {
            line->append('\n');
            m_socket->write(*line);
        }
    }

    void fail(std::string reason) { send(Reply{Reply::failed{std::move(reason)}}); }

    // Lets the client go once it has what was written to it, or after a grace period.
    void closeAfterReplies()
    {
        // Setting the flag and testing its old value in one step makes a second call do nothing,
        // so there is one grace timer per session.
        if (std::exchange(m_closing, true))
            return;
        qCDebug(lcCli) << "letting a client go;" << m_socket->bytesToWrite() << "reply bytes still to be read";
        m_idle.stop();
        // disconnectFromServer() waits for pending bytes to be written, which may never happen if
        // the client has stopped reading; the abort bounds that wait. With the socket as context,
        // the timer does nothing if the socket is deleted first.
        QTimer::singleShot(closingGrace, m_socket, &QLocalSocket::abort);
        m_socket->disconnectFromServer();
    }

    bool repliesPending() const { return m_socket->bytesToWrite() > maxPendingReplies; }

public:
    qint64 bufferedReplyBytes() const { return m_socket->bytesToWrite(); }

private:

    void readRequests()
    {
        // All three conditions are tested again for each line, because handling the previous one
        // may have closed the session or filled the reply queue.
        while (!m_closing && !repliesPending() && m_socket->canReadLine()) {
            m_idle.start();
            const QByteArray line = m_socket->readLine().trimmed();
            if (line.isEmpty())
                continue;
            auto request = decodeJSON<Request>(line);
            qCDebug(lcCli) << "request" << (request ? line.left(200) : QByteArray("(undecodable)"));
            // A line that cannot be decoded costs the client only an error reply; the connection
            // stays open and the next line is read.
            if (!request) {
                fail("Unrecognised request: " + request.error().description());
                continue;
            }
            handle(std::move(*request));
        }
        // Only a line whose end has not arrived is too long: 65,536 bytes without a newline still
        // wait for more, 65,537 are refused. canReadLine() is asked again because the loop may
        // have stopped for unread replies with complete requests still waiting.
        if (!m_closing && !m_socket->canReadLine() && m_socket->bytesAvailable() > maximumRequestLength) {
            fail("Request too long");
            closeAfterReplies();
        }
    }

    void idle()
    {
        if (m_closing)
            return;
        // The timer is single-shot, so a client that is waiting for a pairing, a log entry or an
        // answer needs it started again to be checked later.
        if (m_invitation || m_opening || m_following || m_working > 0)
            return m_idle.start();
        closeAfterReplies();
    }

    void handle(const Request& request)
    {
        // The coroutine handlers start at once, and dropping their task does not cancel them.
        // Reading goes on while they are suspended, so the answer to a later request can overtake
        // theirs.
        std::visit(overloaded{
                       [this](const Request::status&) { send(Reply{Reply::status{m_model->status()}}); },
                       [this](const Request::devices&) { send(Reply{Reply::devices{m_model->deviceRows()}}); },
                       [this](const Request::pair&) { pair(); },
                       [this](const Request::withdraw&) { withdraw(); },
                       [this](const Request::forget& r) { forget(r.device); },
                       [this](const Request::log& r) { log(r.follow); },
                       [this](const Request::retry&) { retry(); },
                       [this](const Request::autostart& r) { autostart(r.enable); },
                       [this](const Request::hooksPreview& r) { hooks(false, !r.remove); },
                       [this](const Request::hooksApply& r) { hooks(true, r.install); },
                       [this](const Request::claude&) { claude(); },
                       [this](const Request::ntfy&) { ntfy(); },
                       [this](const Request::ntfySet& r) { ntfySet(QString::fromStdString(r.url)); },
                       [this](const Request::ntfyAway& r) {
                           // On null the failure has already been sent by claudeService(), so
                           // there is nothing to add here; the same holds for its other callers.
                           if (auto* service = claudeService()) {
                               service->setNtfyOnlyWhenAway(r.onlyWhenAway);
                               ntfy();
                           }
                       },
                       [this](const Request::ntfyTest&) { ntfyTest(); },
                   },
                   request.value);
    }

    // --- Claude Code -------------------------------------------------------------------------

    // The Claude service, or a failure said to the client.
    ClaudeService* claudeService()
    {
        auto* service = m_model ? m_model->service<ClaudeService>() : nullptr;
        if (!service)
            fail("This agent runs without the Claude Code monitor");
        return service;
    }

    QCoro::Task<> hooks(bool apply, bool install)
    {
        QPointer<ClaudeService> service = claudeService();
        if (!service)
            co_return;
        // If the client leaves during the await, the session is deleted and this pointer turns
        // null. The code after the await must test it before using any member, m_working included.
        QPointer<Session> self(this);
        ++m_working;
        // (Two awaits, not one in each branch of ?: which GCC 12 gets wrong.)
        std::expected<HookInstaller::SettingsChange, QString> change;
        if (apply)
            change = co_await service->applyChange(install);
        else
            change = co_await service->previewChange(install);
        if (!self)
            co_return;
        // Each increment of m_working needs its decrement on every path where the session
        // survives; a count left above zero would keep idle() from ever letting this client go.
        --m_working;
        if (!change)
            fail(change.error().toStdString());
        else if (apply)
            send(Reply{Reply::done{install ? "Installed. New Claude Code sessions will report in." : "Removed."}});
        else
            send(Reply{Reply::hooks{change->isInstalled, change->diff.toStdString()}});
    }

    void claude()
    {
        auto* service = claudeService();
        if (!service)
            return;
        std::vector<std::string> lines;
        for (const auto& session : service->sessions())
            lines.push_back(Text::visibleText(ClaudeService::menuLine(session).toStdString()).toStdString());
        std::optional<std::string> error;
        if (service->receiverError())
            error = service->receiverError()->toStdString();
        send(Reply{Reply::claude{std::move(lines), std::move(error)}});
    }

    void ntfy()
    {
        if (auto* service = claudeService())
            send(Reply{Reply::ntfy{ClaudeService::maskedURL(service->ntfyURL()).toStdString(), service->ntfyOnlyWhenAway()}});
    }

    // An address, or "" for none; anything else is refused and nothing changes.
    void ntfySet(const QString& url)
    {
        auto* service = claudeService();
        if (!service)
            return;
        // A blank address, even one made only of spaces, skips the check, since it is how the
        // setting is cleared.
        if (!url.trimmed().isEmpty() && !ClaudeService::ntfyAddress(url))
            return fail("The ntfy address must be an http:// or https:// address");
        service->setNtfyURL(url);
        // The reply is built from what the service now holds, with the address masked, rather than
        // from the text the client sent.
        ntfy();
    }

    // Answered once the server has: done with its status when it took the push, failed otherwise.
    void ntfyTest()
    {
        auto* service = claudeService();
        if (!service)
            return;
        ++m_working;
        service->sendTestNotification([self = QPointer<Session>(this)](const ClaudeService::NtfyAnswer& answer) {
            if (!self)
                return;
            --self->m_working;
            // There are two kinds of failure: no answer at all, which carries an error text, and
            // an answer outside 200 to 299. So 204 is reported as done, and 404 as failed with its
            // number.
            if (!answer)
                self->fail(answer.error().toStdString());
            else if (*answer >= 200 && *answer <= 299)
                self->send(Reply{Reply::done{"Sent: ntfy answered " + std::to_string(*answer)}});
            else
                self->fail("ntfy answered " + std::to_string(*answer));
        });
    }

    // --- pairing -----------------------------------------------------------------------------

    QCoro::Task<> pair()
    {
        // m_invitation is set only after openPairing() has finished, so m_opening covers the time
        // before that. Without it, a second pair request sent meanwhile would open another
        // invitation.
        if (m_invitation || m_opening) {
            fail("An invitation is already open on this connection");
            co_return;
        }
        m_opening = true;
        QPointer<Session> self(this);
        QPointer<AgentModel> model = m_model;
        const auto link = co_await model->openPairing();
        if (!self) {
            // The client went away while the invitation was being opened: it must not stay open.
            if (link && model && model->server().pairing() == *link)
                model->closePairing();
            co_return;
        }
        m_opening = false;
        if (!model)
            co_return;
        if (!link) {
            fail(link.error().toStdString());
            co_return;
        }
        // The socket can be disconnected while the session still awaits its deferred deletion.
        // end() has then already run, at a time when m_invitation was empty, so it withdrew
        // nothing and the invitation is closed here.
        if (m_socket->state() != QLocalSocket::ConnectedState) {
            if (model->server().pairing() == *link)
                model->closePairing();
            co_return;
        }
        // If the invitation was replaced during the await, pairingEnded() ignored it because
        // m_invitation was not yet set. The client has to be told here or it would wait for
        // nothing.
        if (model->server().pairing() != *link) {
            send(Reply{Reply::closed{"Another invitation replaced this one."}});
            co_return;
        }
        // From here on the invitation belongs to this session: pairingEnded() reports its end, and
        // withdraw(), a disconnect or the destructor takes it back.
        m_invitation = *link;
        send(Reply{Reply::invitation{link->urlText().toStdString(), tailscaleAddress(), lanAddress()}});
    }

    void pairingEnded(const AgentServer::PairingEnd& end)
    {
        if (!m_invitation || end.invitation != *m_invitation)
            return;
        m_invitation.reset();
        std::visit(overloaded{
                       [this](const AgentServer::PairingEnd::paired& p) { send(Reply{Reply::paired{p.device.name}}); },
                       [this](const AgentServer::PairingEnd::replaced&) { send(Reply{Reply::closed{"Another invitation replaced this one."}}); },
                       [this](const AgentServer::PairingEnd::expired&) { send(Reply{Reply::closed{"The invitation expired."}}); },
                       [this](const AgentServer::PairingEnd::withdrawn&) { send(Reply{Reply::closed{"The invitation was withdrawn."}}); },
                   },
                   end.value);
    }

    void withdraw()
    {
        if (!m_invitation) {
            send(Reply{Reply::closed{"No invitation is open."}});
            return;
        }
        withdrawOwnInvitation();
        send(Reply{Reply::closed{"Invitation withdrawn."}});
    }

    // Withdraws the invitation this client opened, if it is still the open one.
    void withdrawOwnInvitation()
    {
        if (!m_invitation)
            return;
        // m_invitation is emptied before the pairing is closed, so a pairingEnded signal that
        // follows finds no match and the client gets one closing reply, not two.
        const PairingLink link = *std::exchange(m_invitation, std::nullopt);
        if (m_model && m_model->server().pairing() == link)
            m_model->closePairing();
    }

    // --- devices and log ---------------------------------------------------------------------

    QCoro::Task<> forget(std::string which)
    {
        const auto& devices = m_model->server().devices();
        // These are copies rather than references into the server's list, because the name is
        // still needed for the reply after the device has been removed.
        std::vector<PairedDevice> matches;
        const QUuid id(QString::fromStdString(which));
        // Text that is not a UUID gives a null id and goes straight to the names. A valid UUID
        // that matches no id is also tried as a name, so a device with such a name can still be
        // found.
        if (!id.isNull())
            std::ranges::copy_if(devices, std::back_inserter(matches), [&](const auto& d) { return d.id == id; });
        if (matches.empty())
            std::ranges::copy_if(devices, std::back_inserter(matches), [&](const auto& d) { return d.name == which; });
        if (matches.empty()) {
            fail("No paired device has the id or name \"" + which + "\"");
            co_return;
        }
        // Names need not be unique. With two devices called "phone", nothing is removed and the
        // client is asked for an id instead.
        if (matches.size() > 1) {
            fail(std::to_string(matches.size()) + " paired devices are named \"" + which + "\"; forget one by its id");
            co_return;
        }
        QPointer<Session> self(this);
        QPointer<AgentModel> model = m_model;
        const PairedDevice device = matches.front();
        ++m_working;
        co_await model->removeDevice(device);
        if (!self)
            co_return;
        --m_working;
        send(Reply{Reply::forgotten{device.name}});
    }

    QCoro::Task<> retry()
    {
        QPointer<Session> self(this);
        QPointer<AgentModel> model = m_model;
        ++m_working;
        co_await model->start();
        if (!self)
            co_return;
        --m_working;
        // The status is sent whether or not the attempt worked; the client reads the outcome from
        // it.
        if (model)
            send(Reply{Reply::status{m_model->status()}});
    }

    void autostart(std::optional<bool> enable)
    {
        // Without a value this is only a question. A refused change is answered with its error
        // alone, and otherwise the state is read back from the model instead of repeating the
        // request.
        if (enable) {
            if (const auto changed = m_model->setOpenAtLogin(*enable); !changed)
                return fail(changed.error().toStdString());
        }
        send(Reply{Reply::autostart{m_model->openAtLogin()}});
    }

    void log(bool follow)
    {
        std::vector<std::string> entries;
        for (const QString& entry : m_model->recentLog())
            entries.push_back(entry.toStdString());
        send(Reply{Reply::log{std::move(entries)}});
        // The recent entries go out before the connection is made, within one call, so new entries
        // follow them in order. A repeated follow request sends the recent log again but must not
        // connect twice, or each new entry would arrive doubled.
        if (follow && !m_following) {
            m_following = true;
            connect(m_model, &AgentModel::logged, this, [this](const QString& entry) {
                if (repliesPending()) {
                    // A follower that does not keep up is let go rather than buffered without end.
                    fail("Stopped following: the log came faster than it was read");
                    closeAfterReplies();
                    return;
                }
                send(Reply{Reply::log{{entry.toStdString()}}});
            });
        }
    }

    void end()
    {
        withdrawOwnInvitation();
        // This runs inside a signal of the socket, which is a child of the session, so deletion
        // has to wait for the event loop. The invitation is withdrawn right away instead of at
        // that later point.
        deleteLater();
    }

    ControlServer& m_owner;
    QPointer<AgentModel> m_model;
    QLocalSocket* m_socket;
    std::optional<PairingLink> m_invitation;
    bool m_opening = false;
    bool m_following = false;
    int m_working = 0;     // requests being answered
    bool m_closing = false; // letting the client go
    QTimer m_idle;
};

ControlServer::ControlServer(AgentModel& model, ControlSocket::Listener listener, std::chrono::milliseconds idleTimeout,
                             QObject* parent)
    : QObject(parent)
    , m_model(&model)
    , m_listener(std::move(listener))
    , m_idleTimeout(idleTimeout)
{
    // The notifier only watches the descriptor; m_listener keeps owning it and has to outlive the
    // notifier.
    m_notifier = new QSocketNotifier(m_listener.descriptor(), QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, &ControlServer::acceptPending);
}

ControlServer::~ControlServer()
{
    // Sessions withdraw their invitations while the model is still there.
    delete m_notifier;
    qDeleteAll(children()); // the sessions

}

qint64 ControlServer::bufferedReplyBytes() const
{
    qint64 total = 0;
    for (const QObject* child : children()) {
        // The notifier is a child as well, so the type is checked. Session has no Q_OBJECT macro,
        // which rules out qobject_cast.
        if (const auto* session = dynamic_cast<const Session*>(child))
            total += session->bufferedReplyBytes();
    }
    return total;
}

void ControlServer::acceptPending()
{
    for (;;) {
        // The loop ends only when accept4 fails, so the listening descriptor must be non-blocking,
        // or the call after the last client would stall the event loop. SOCK_CLOEXEC keeps the
        // connection from being inherited by programs the agent starts.
        const int descriptor = ::accept4(m_listener.descriptor(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (descriptor < 0) {
            // An interrupted call or a client that gave up while queued says nothing about the
            // others waiting, so accepting goes on.
            if (errno == EINTR || errno == ECONNABORTED)
                continue;
            return; // EAGAIN: nothing more waiting (other errors: try again on the next wake-up)
        }
        // The peer's user is checked before a Session exists, so no request from another user is
        // ever read.
        if (!ControlSocket::isSameUser(descriptor)) {
            const auto user = ControlSocket::peerUser(descriptor);
            if (m_model)
                m_model->log("Refused a command-line connection from user %1", user ? QString::number(*user) : QStringLiteral("?"));
            ::close(descriptor);
            continue;
        }
        if (!m_model) {
            ::close(descriptor);
            continue;
        }
        auto* socket = new QLocalSocket;
        // The socket owns the descriptor only once this succeeds; on each earlier or failing path
        // it has to be closed by hand.
        if (!socket->setSocketDescriptor(descriptor)) {
            delete socket;
            ::close(descriptor);
            continue;
        }
        // No pointer is kept: the session becomes a child of this server and deletes itself when
        // its client disconnects.
        new Session(*m_model, socket, *this);
    }
}

} // namespace MacKivo::Cli
