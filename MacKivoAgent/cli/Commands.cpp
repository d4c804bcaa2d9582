/*
 * Carries out the agent program's terminal commands and turns their outcome into an exit status: 0
 * done, 1 failed, 2 a wrong command line. run() picks the command by name. Most commands hand a
 * request and a reply handler to converse(), which connects to the running agent's control socket,
 * sends one line of JSON and stays in the event loop until the handler calls finish() with the
 * status. log() takes those steps apart, because it must read the journal between connecting and
 * sending. config() never connects: it reads and writes the settings file, from which storedPort()
 * and storedAccessibility() read the same keys.
 */
#include "Commands.h"

#include "MacKivoAgent/AgentModel.h"
#include "MacKivoAgent/PairingTexts.h"
#include "MacKivoAgent/claude/ClaudeService.h"
#include "MacKivoAgent/cli/ControlProtocol.h"
#include "MacKivoAgent/cli/ControlSocket.h"
#include "MacKivoAgent/cli/TerminalQR.h"
#include "MacKivoAgent/platform/Paths.h"

#include "KivoWire/coding/Text.h"
#include "KivoWire/transport/PreSharedKey.h"
#include "KivoWire/coding/Uuid.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QFile>
#include <QLocalSocket>
#include <QSettings>
#include <QSocketNotifier>

#include <algorithm>
#include <csignal>
#include <expected>
#include <cstdio>
#include <sys/socket.h>
#include <unistd.h>

namespace MacKivo::Cli {

namespace {

// Results go to stdout as UTF-8, complaints to stderr through err(). Stdout is fully buffered when
// it is not a terminal, so code that prints and then keeps waiting has to flush it itself;
// finish() does so for a command that ends.
void out(const QString& line)
{
    std::fputs(line.toUtf8().constData(), stdout);
    std::fputc('\n', stdout);
}

void out(const std::string& line) { out(QString::fromStdString(line)); }
void out(const char* line) { out(QString::fromUtf8(line)); }

// The line feed is part of the one string written, so a complaint reaches stderr in a single call.
void err(const QString& line)
{
    std::fputs(("nimbrel-agent: " + line + "\n").toUtf8().constData(), stderr);
}

// A value the command cannot take: one line, status 2.
int refuse(const QString& problem)
{
    err(problem);
    return 2;
}

// SIGINT and SIGTERM become a notifier on the event loop.
int signalPipe[2] = {-1, -1};

// Runs inside a signal handler, where only async-signal-safe calls such as write() are allowed;
// printing or touching Qt objects here could deadlock. It therefore passes one byte to
// signalPipe[1], and the notifier on signalPipe[0] does the real work in the event loop. Both ends
// must be open before the handler is installed.
void onSignal(int signal)
{
    const char byte = char(signal);
    [[maybe_unused]] const auto written = ::write(signalPipe[1], &byte, 1);
}

// One command's conversation with the agent: sends the request and reads replies until `finish`.
class Conversation : public QObject {
public:
    using Handler = std::function<void(Conversation&, const Reply&)>;

    // Only stores its arguments. Nothing is connected or sent before open(), or before
    // connectToAgent() followed by begin().
    Conversation(Request request, Handler handler) : m_request(std::move(request)), m_handler(std::move(handler)) {}

    // Connects and sends the request; false (with the reason said) when no agent answers.
    bool open()
    {
        if (const auto connected = connectToAgent(); !connected) {
            err(connected.error());
            return false;
        }
        begin();
        return true;
    }

    // Connects; the reason when no agent answers.
    std::expected<void, QString> connectToAgent()
    {
        const QString path = Paths::controlSocket();
        // The limit is on bytes, because a socket address holds the encoded path: an "é" in a
        // folder name counts as two in UTF-8. Checking first gives a reason that names the path.
        if (QFile::encodeName(path).size() > ControlSocket::maximumPathLength)
            return std::unexpected("the control socket path is too long: " + path);
        m_socket.connectToServer(path);
        // Blocks for up to 5 s. No event loop runs yet at this point, so waiting for the connected
        // signal would not work.
        if (!m_socket.waitForConnected(5000))
            return std::unexpected("no agent is running (nothing answers at " + path + ")");
        return {};
    }

    // The process at the other end of the connection, as the system tells it.
    std::optional<std::int64_t> agentProcess() const
    {
        // SO_PEERCRED has the kernel name the peer, so the answer does not depend on anything the
        // agent says about itself. A pid of 0 means the process cannot be seen from this pid
        // namespace, and counts as unknown.
        ucred peer{};
        socklen_t length = sizeof peer;
        if (::getsockopt(int(m_socket.socketDescriptor()), SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 || peer.pid <= 0)
            return std::nullopt;
        return peer.pid;
    }

    // Sends the request and reads the replies, once connected.
    void begin()
    {
        // Both signals are connected before the request goes out, so that neither a quick reply
        // nor a quick hang-up is missed.
        connect(&m_socket, &QLocalSocket::readyRead, this, &Conversation::readReplies);
        // A closed connection is a failure only while the command still waits for something; after
        // finish() the status is settled and the hang-up is ignored.
        connect(&m_socket, &QLocalSocket::disconnected, this, [this] {
            if (!m_finished)
                finish(1, "the agent closed the connection (it stopped?)");
        });
        send(m_request);
    }

    // A request is one line of JSON, and the line feed marks its end, just as readReplies()
    // expects of the answers. May be called again during the conversation, as pair() does to
    // withdraw.
    void send(const Request& request)
    {
        if (auto line = KivoWire::encodeJSON(request)) {
            line->append('\n');
            m_socket.write(*line);
            // Pushes the bytes out now: begin() runs before exec(), when no event loop is there
            // yet to write them.
            m_socket.flush();
        }
    }

    // Ends the conversation with the process's exit status. The first call wins and later ones do
    // nothing, so a disconnect after a success cannot turn 0 into 1. QCoreApplication::exit() only
    // stops a loop that is already running, so call this from callbacks within exec(), not from a
    // `setUp`.
    void finish(int code, const QString& complaint = {})
    {
        if (m_finished)
            return;
        m_finished = true;
        if (!complaint.isEmpty())
            err(complaint);
        std::fflush(stdout);
        QCoreApplication::exit(code);
    }

private:
    void readReplies()
    {
        // One readyRead may bring several lines or half of one. Complete lines are handled in
        // turn, and a partial one stays in the socket's buffer until the rest arrives. Once the
        // handler has finished the command, further lines are left unread.
        while (!m_finished && m_socket.canReadLine()) {
            const QByteArray line = m_socket.readLine().trimmed();
            auto reply = KivoWire::decodeJSON<Reply>(line);
            if (!reply) {
                finish(1, "unexpected answer from the agent: " + QString::fromStdString(reply.error().description()));
                return;
            }
            // A failed reply ends the command here with the agent's reason and status 1, before
            // the handler sees it. That is why the handler in pair() needs no case for it.
            if (const auto* failed = std::get_if<Reply::failed>(&reply->value)) {
                finish(1, QString::fromStdString(failed->reason));
                return;
            }
            m_handler(*this, *reply);
        }
    }

    Request m_request;
    Handler m_handler;
    QLocalSocket m_socket;
    bool m_finished = false;
};

// Runs a whole command: connects, sends, and returns the status given to finish(), or 1 at once
// when no agent answers. The conversation lives on this stack frame until the loop ends, so
// handlers may capture the caller's locals by reference.
int converse(Request request, Conversation::Handler handler, const std::function<void(Conversation&)>& setUp = {})
{
    Conversation conversation(std::move(request), std::move(handler));
    if (!conversation.open())
        return 1;
    // Comes after the request is sent but before the loop starts, so no reply is handled until
    // `setUp` has returned.
    if (setUp)
        setUp(conversation);
    return QCoreApplication::exec();
}

// The reply as the one kind the command waits for, or null. On null the conversation has already
// been finished with status 1 and a complaint, so the caller just skips its work and must not
// report again.
template <class Case>
const Case* expect(Conversation& conversation, const Reply& reply)
{
    const auto* value = std::get_if<Case>(&reply.value);
    if (const auto* failed = std::get_if<Reply::failed>(&reply.value))
        conversation.finish(1, QString::fromStdString(failed->reason));
    else if (!value)
        conversation.finish(1, "unexpected answer from the agent");
    return value;
}

void printStatus(const StatusReport& s)
{
    for (const QString& line : s.lines())
        out(line);
}

int status()
{
    // The first status reply ends the command, so this prints a single snapshot.
    return converse(Request{Request::status{}}, [](Conversation& c, const Reply& reply) {
        if (const auto* s = expect<Reply::status>(c, reply)) {
            printStatus(s->_0);
            c.finish(0);
        }
    });
}

// Tries to listen again; succeeds when the agent listens afterwards.
int retry()
{
    return converse(Request{Request::retry{}}, [](Conversation& c, const Reply& reply) {
        if (const auto* s = expect<Reply::status>(c, reply)) {
            printStatus(s->_0);
            // The report is printed either way; the status tells scripts whether it worked. An
            // agent that still has no listening port gives 1 although the request itself was
            // answered.
            c.finish(s->_0.listeningPort ? 0 : 1);
        }
    });
}

// Whether the agent starts at login ("status"), or switches it ("on", "off").
int autostart(const QString& action)
{
    // Left empty for "status", which makes the request a question instead of a switch. A wrong
    // word is refused before connecting, so it gives status 2 even when no agent runs.
    std::optional<bool> enable;
    if (action == "on" || action == "off")
        enable = action == "on";
    else if (action != "status")
        return usageError("autostart takes on, off or status");
    return converse(Request{Request::autostart{enable}}, [](Conversation& c, const Reply& reply) {
        if (const auto* state = expect<Reply::autostart>(c, reply)) {
            out(state->enabled ? "Open at login: on" : "Open at login: off");
            c.finish(0);
        }
    });
}

int devices()
{
    // An empty list is still a success. Its note goes to stderr, so a script that reads stdout
    // gets no lines rather than a sentence it would take for a device.
    return converse(Request{Request::devices{}}, [](Conversation& c, const Reply& reply) {
        if (const auto* list = expect<Reply::devices>(c, reply)) {
            if (list->_0.empty())
                std::fputs("No paired devices.\n", stderr);
            for (const auto& device : list->_0)
                out(device.line());
            c.finish(0);
        }
    });
}

int forget(const QString& which)
{
    return converse(Request{Request::forget{which.toStdString()}}, [](Conversation& c, const Reply& reply) {
        if (const auto* forgotten = expect<Reply::forgotten>(c, reply)) {
            out("Forgot " + KivoWire::Text::visibleText(forgotten->name));
            c.finish(0);
        }
    });
}

// The journal's lines of the agent, then its recent log; without a running agent the journal's
// lines and a note that none runs (status 1, as for every command then). Where the journal cannot
// be read, the recent log alone.
int log(bool follow)
{
    // Until the first reply: what the journal held before the agent took its recent log.
    std::optional<std::vector<AgentJournal::Entry>> journal;
    // Whose journal lines may also be in the recent log. Set only together with `journal`, and
    // used by logLines() to leave out the duplicates.
    std::optional<AgentJournal::Writer> running;
    Conversation conversation(Request{Request::log{follow}}, [&journal, &running, follow](Conversation& c, const Reply& reply) {
        if (const auto* log = expect<Reply::log>(c, reply)) {
            QStringList recent;
            for (const auto& entry : log->entries)
                recent << QString::fromStdString(entry);
            // True for the first reply at most: the exchange empties `journal`, so with --follow
            // the later replies print just their own new entries and the history is not repeated.
            if (journal)
                recent = logLines(*std::exchange(journal, std::nullopt), running, recent);
            for (const QString& line : recent)
                out(line);
            // With --follow the command goes on waiting, and without this flush lines sent to a
            // pipe or file would sit in the buffer.
            std::fflush(stdout);
            if (!follow)
                c.finish(0);
        }
    });
    const auto connected = conversation.connectToAgent();
    if (!connected) {
        const auto entries = AgentJournal::lastEntries(journalLogLimit);
        // A journal that cannot be read counts as an empty one here, which leaves only the
        // connection error to report.
        const QStringList earlier = logLines(entries.value_or(std::vector<AgentJournal::Entry>{}), std::nullopt, {});
        for (const QString& line : earlier)
            out(line);
        // Stdout must be flushed before stderr is written, or "the lines above" could come out
        // below the message.
        std::fflush(stdout);
        if (earlier.isEmpty())
            err(connected.error());
        else
            err(connected.error() + "; the lines above are from its earlier runs, as the journal holds them");
        return 1;
    }
    // The journal is read before the request is sent: every line of the running agent it holds is
    // then one the agent logged before it takes its recent log. Without knowing which process that
    // is, the journal is left unread rather than lines printed twice.
    const auto pid = conversation.agentProcess();
    const std::string boot = AgentJournal::currentBoot();
    if (pid && !boot.empty()) {
        // Asks for more than is shown, because up to recentLogLimit of these entries may be
        // dropped as duplicates of the recent log. With limits of, say, 100 and 20, reading 120
        // still leaves 100 earlier lines after 20 are dropped.
        if (auto entries = AgentJournal::lastEntries(journalLogLimit + AgentModel::recentLogLimit)) {
            journal = std::move(*entries);
            running = AgentJournal::Writer{boot, *pid};
        }
    }
    // Only now does the request go out; moving this above the journal read would let lines logged
    // in between appear twice.
    conversation.begin();
    return QCoreApplication::exec();
}

int pair(bool printLink)
{
    // Set by the first signal. It is captured by reference, which holds because converse() below
    // returns only after the event loop has ended.
    bool withdrawing = false;
    const auto handler = [printLink](Conversation& c, const Reply& reply) {
        // An invitation does not end the command: it is shown, and the conversation stays open
        // until the agent reports that a phone paired or that the invitation was closed.
        if (const auto* invitation = std::get_if<Reply::invitation>(&reply.value)) {
            const QString link = QString::fromStdString(invitation->link);
            // With --print-link the bare link is the first line and is flushed at once, so a
            // program reading the output need not pick it out from around the QR code.
            if (printLink) {
                out(link);
                std::fflush(stdout);
            }
            // The renderer is told whether stdout is a terminal. When it yields no code, the link
            // printed below still lets the phone pair.
            if (const auto code = TerminalQR::render(link.toUtf8(), ::isatty(STDOUT_FILENO) == 1))
                std::fputs(code->toUtf8().constData(), stdout);
            out(link);
            if (const char* hint = PairingTexts::reachabilityHint(invitation->tailscaleAddress, invitation->lanAddress))
                out(hint);
            out(PairingTexts::lifetimeNote);
            std::fflush(stdout);
        } else if (const auto* paired = std::get_if<Reply::paired>(&reply.value)) {
            out("Paired with " + KivoWire::Text::visibleText(paired->name));
            c.finish(0);
        } else if (const auto* closed = std::get_if<Reply::closed>(&reply.value)) {
            c.finish(1, QString::fromStdString(closed->reason));
        } else {
            c.finish(1, "unexpected answer from the agent");
        }
    };
    // The order matters: socket pair, then notifier, then signal handlers, so onSignal() never
    // writes to a descriptor of -1. If the pair cannot be made, the handlers are not installed and
    // Ctrl-C keeps its default effect of ending the process.
    const auto setUp = [&withdrawing](Conversation& c) {
        // Ctrl-C withdraws the invitation; the agent confirms before we go.
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, signalPipe) != 0)
            return;
        auto* notifier = new QSocketNotifier(signalPipe[0], QSocketNotifier::Read, &c);
        QObject::connect(notifier, &QSocketNotifier::activated, &c, [&c, &withdrawing] {
            char byte = 0;
            // Takes one byte per activation. The notifier fires again while bytes remain, so two
            // quick presses of Ctrl-C count as two.
            [[maybe_unused]] const auto got = ::read(signalPipe[0], &byte, 1);
            // The first signal asks the agent to withdraw and keeps waiting, normally for the
            // closed reply, which gives status 1. A second one means the user will not wait for
            // that answer, and ends the command straight away.
            if (withdrawing) {
                c.finish(1, "interrupted");
                return;
            }
            withdrawing = true;
            c.send(Request{Request::withdraw{}});
        });
        struct sigaction action {};
        action.sa_handler = onSignal;
        sigemptyset(&action.sa_mask);
        sigaction(SIGINT, &action, nullptr);
        sigaction(SIGTERM, &action, nullptr);
    };
    return converse(Request{Request::pair{}}, handler, setUp);
}

// `remove` matters to the preview alone; for install and remove the action itself says which way
// to go.
int hooks(const QString& action, bool remove)
{
    if (action == "preview") {
        return converse(Request{Request::hooksPreview{remove}}, [remove](Conversation& c, const Reply& reply) {
            if (const auto* h = expect<Reply::hooks>(c, reply)) {
                out(h->installed ? "The Claude Code hooks are installed." : "The Claude Code hooks are not installed.");
                out(remove ? "Removing them changes ~/.claude/settings.json like this:" : "Installing them changes ~/.claude/settings.json like this:");
                std::fputs(h->diff.c_str(), stdout);
                // A text without a final line feed, such as "No changes.", gets one here so that
                // the shell prompt starts on a new line; a diff that already ends with one gets no
                // second.
                if (!h->diff.empty() && h->diff.back() != '\n')
                    std::fputc('\n', stdout);
                c.finish(0);
            }
        });
    }
    if (action != "install" && action != "remove")
        return usageError("hooks takes preview, install or remove");
    return converse(Request{Request::hooksApply{action == "install"}}, [](Conversation& c, const Reply& reply) {
        if (const auto* done = expect<Reply::done>(c, reply)) {
            out(done->text);
            c.finish(0);
        }
    });
}

int claude()
{
    return converse(Request{Request::claude{}}, [](Conversation& c, const Reply& reply) {
        if (const auto* list = expect<Reply::claude>(c, reply)) {
            // A receiver error is a warning beside the list: the sessions are still printed and
            // the status stays 0.
            if (list->receiverError)
                std::fprintf(stderr, "%s\n", list->receiverError->c_str());
            if (list->sessions.empty())
                std::fputs("No Claude Code sessions.\n", stderr);
            for (const auto& line : list->sessions)
                out(line);
            c.finish(0);
        }
    });
}

int ntfy(const QString& action, const QString& value)
{
    // Shared by the plain query and by the set and away changes, whose reply is the settings too,
    // so a change is answered with what the agent now holds.
    const auto show = [](Conversation& c, const Reply& reply) {
        if (const auto* n = expect<Reply::ntfy>(c, reply)) {
            out("Address: " + (n->url.empty() ? std::string("(none)") : n->url));
            out(std::string("Only when no phone is connected: ") + (n->onlyWhenAway ? "on" : "off"));
            c.finish(0);
        }
    };
    // run() passes an empty string for a missing argument, so `ntfy` alone arrives here with both
    // empty and shows the settings.
    if (action.isEmpty())
        return value.isEmpty() ? converse(Request{Request::ntfy{}}, show) : usageError("ntfy takes set URL, away on|off or test");
    if (action == "set") {
        // "" clears the address.
        if (!value.trimmed().isEmpty() && !ClaudeService::ntfyAddress(value))
            return refuse("ntfy set takes an http:// or https:// address");
        return converse(Request{Request::ntfySet{value.toStdString()}}, show);
    }
    if (action == "away" && (value == "on" || value == "off"))
        return converse(Request{Request::ntfyAway{value == "on"}}, show);
    if (action == "test" && value.isEmpty()) {
        // The agent answers once the server has (or the push failed).
        return converse(Request{Request::ntfyTest{}}, [](Conversation& c, const Reply& reply) {
            if (const auto* done = expect<Reply::done>(c, reply)) {
                out(done->text);
                c.finish(0);
            }
        });
    }
    return usageError("ntfy takes set URL, away on|off or test");
}

// The settings `config` knows, stored in the settings file where the agent reads them when it
// starts: `config` lists them, `config NAME` shows one, `config NAME VALUE` stores it. No agent
// needs to run.
struct Setting {
    // Both what the user types and the key in the settings file. storedPort() and
    // storedAccessibility() spell the same keys out, so a rename has to be made there as well.
    const char* name;
    QString (*defaultValue)();
    // The stored form of a value, or the one-line reason it is not one.
    std::expected<QString, QString> (*check)(const QString& value);
};

// Built on the first call and kept for the life of the process, so references and iterators into
// it, like `found` in config(), stay valid.
const std::vector<Setting>& settingsTable()
{
    static const std::vector<Setting> table{
        {"port", [] { return QString::number(KivoWire::defaultPort); },
         [](const QString& value) -> std::expected<QString, QString> {
             // Stores the number rather than the text typed: "00080" becomes "80".
             if (const auto port = parsePort(value))
                 return QString::number(*port);
             return std::unexpected(QStringLiteral("config port takes a number from 0 to 65535 (0: any free port)"));
         }},
        {"accessibility", [] { return QStringLiteral("on"); },
         [](const QString& value) -> std::expected<QString, QString> {
             if (value == "on" || value == "off")
                 return value;
             return std::unexpected(QStringLiteral("config accessibility takes on or off"));
         }},
    };
    return table;
}

// "port: 47811 (default)", "port: 5000"; a stored value that is not one says so.
QString settingLine(const Setting& setting)
{
    const QVariant stored = QSettings(Paths::settingsFile(), QSettings::IniFormat).value(setting.name);
    const QString name = QString::fromLatin1(setting.name);
    if (!stored.isValid())
        return name + ": " + setting.defaultValue() + " (default)";
    // The stored text goes through the same check as a typed one, since the file can also be
    // edited by hand. A port of 70000 there is shown as the default, with a note that quotes the
    // stored text.
    if (const auto value = setting.check(stored.toString()))
        return name + ": " + *value;
    return name + ": " + setting.defaultValue() + " (the stored \"" + KivoWire::Text::visibleText(stored.toString().toStdString())
        + "\" is not one)";
}

// With no argument it lists, with one it shows, with two it stores. An unknown name or a value the
// setting cannot take gives 2 and leaves the file untouched, because the check comes before the
// write; a failed write gives 1.
int config(const QStringList& arguments)
{
    const QString name = arguments.value(0);
    if (arguments.isEmpty()) {
        for (const Setting& setting : settingsTable())
            out(settingLine(setting));
        return 0;
    }
    const auto found = std::ranges::find_if(settingsTable(), [&](const Setting& s) { return name == s.name; });
    if (found == settingsTable().end()) {
        QStringList names;
        for (const Setting& setting : settingsTable())
            names << setting.name;
        return refuse("config knows " + names.join(", "));
    }
    if (arguments.size() == 1) {
        out(settingLine(*found));
        return 0;
    }
    const auto checked = found->check(arguments[1]);
    if (!checked)
        return refuse(checked.error());
    QSettings settings(Paths::settingsFile(), QSettings::IniFormat);
    settings.setValue(found->name, *checked);
    // setValue() only changes memory. sync() writes the file now, and status() has a write error
    // to report only after that.
    settings.sync();
    if (settings.status() != QSettings::NoError) {
        err("couldn't write " + Paths::settingsFile());
        return 1;
    }
    // Looks the setting up again instead of echoing the argument, so `config port 00080` answers
    // "port: 80".
    out(settingLine(*found) + " (the agent uses it from its next start)");
    return 0;
}

} // namespace

// Joins the journal's older lines and the agent's recent log without showing a line twice. `limit`
// bounds the journal's part only; `recent` is always kept whole, so the result can hold up to
// limit + recent.size() lines.
QStringList logLines(const std::vector<AgentJournal::Entry>& journal, const std::optional<AgentJournal::Writer>& running,
                     const QStringList& recent, std::size_t limit)
{
    // The running agent's newest lines in the journal, as many as its recent log holds, are those.
    std::vector<bool> inRecent(journal.size(), false);
    // Matching is by count, not by text. If the running agent wrote 3 of 5 journal entries and
    // `recent` has 2 lines, the walk from the newest entry marks that agent's last 2, and the
    // other 3 are printed before `recent`. With no running agent the count is 0 and every entry
    // stays.
    qsizetype unmatched = running ? recent.size() : 0;
    for (std::size_t i = journal.size(); i-- > 0 && unmatched > 0;) {
        if (journal[i].writer == *running) {
            inRecent[i] = true;
            --unmatched;
        }
    }
    QStringList lines;
    for (std::size_t i = 0; i < journal.size(); ++i) {
        // Dated always: the journal's lines may be of any day.
        if (!inRecent[i])
            lines << AgentModel::logEntry(KivoWire::Text::visibleText(journal[i].message), journal[i].time, QDate());
    }
    // Drops from the front, so the newest of the older lines survive.
    if (std::size_t(lines.size()) > limit)
        lines.remove(0, lines.size() - qsizetype(limit));
    return lines + recent;
}

// A port from 0 to 65535, or nothing. Only the digits 0 to 9 pass, so signs, spaces and other
// scripts' digits are refused before the conversion. Five digits make at most 99999, which cannot
// overflow; 65536 then fails the range test.
std::optional<std::uint16_t> parsePort(const QString& text)
{
    if (text.isEmpty() || text.size() > 5 || !std::ranges::all_of(text, [](QChar c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    const uint port = text.toUInt();
    return port <= 65535 ? std::optional(std::uint16_t(port)) : std::nullopt;
}

// Nothing when no port is stored and also when the stored text is not a port; the caller cannot
// tell the two apart and needs a default for both.
std::optional<std::uint16_t> storedPort()
{
    const QVariant stored = QSettings(Paths::settingsFile(), QSettings::IniFormat).value("port");
    return stored.isValid() ? parsePort(stored.toString()) : std::nullopt;
}

// On unless the file says exactly "off". A missing or unusable value counts as on, which agrees
// with the default that settingLine() shows.
bool storedAccessibility()
{
    return QSettings(Paths::settingsFile(), QSettings::IniFormat).value("accessibility").toString() != "off";
}

// The commands and their help texts. The names must match the ones run() compares with: an entry
// without a branch there ends as an unknown command. The entry with the empty name stands for
// running the agent itself and has no branch in run(), so the caller has to deal with it first.
const CommandLine::Program& commandLine()
{
    static const CommandLine::Program program{
        .name = "nimbrel-agent",
        .options = {},
        .commands = {
            {"", {}, "run the agent in the foreground",
             {{{"--headless"}, {}, "run without a tray icon"},
              {{"--port"}, "N", "listen for phones on port N (0: any free port) this time; config port N keeps one"},
              {{"--version"}, {}, "print the version and stop"}}},
            {"status", {}, "how the running agent is doing", {}},
            {"pair", {}, "invite a phone: shows a QR code and waits until it pairs",
             {{{"--print-link"}, {}, "also print the pairing link (it holds a one-time secret)"}}},
            {"devices", {}, "the paired devices: id, name, paired, connected", {}},
            {"forget", {"DEVICE"}, "forget a paired device, by id or name", {}},
            {"log", {}, "the agent's recent log, after the lines of its earlier runs that the journal holds",
             {{{"--follow", "-f"}, {}, "keep printing new lines"}}},
            {"retry", {}, "try to listen again now, then show the status", {}},
            {"autostart", {"ACTION"}, "open the agent at login: on, off, or status", {}},
            {"hooks", {"ACTION"}, "the Claude Code hooks: preview (the change to ~/.claude/settings.json), install or remove",
             {{{"--remove"}, {}, "preview removing them instead"}}},
            {"claude", {}, "the Claude Code sessions on this computer", {}},
            {"ntfy", {}, "the push settings; ntfy set URL, ntfy away on|off, ntfy test (sends one and shows the answer)", {}, {"ACTION", "VALUE"}},
            {"config", {}, "the agent's settings, read when it starts: config lists them, config port shows one, config "
                           "port N keeps the port the agent listens on (0: any free port), config accessibility on|off "
                           "whether it turns the desktop's accessibility on while it runs (default on: without it, Qt, "
                           "Chromium and Electron applications never show that a text field has focus, and the "
                           "phone's keyboard does not come up for them)", {}, {"NAME", "VALUE"}},
        },
        .footer = "Exit status: 0 done, 1 failed (or no agent running), 2 usage error.",
        .summary = "lets your paired phone reach this computer",
        .description =
            "Runs the agent a paired phone reaches over one TLS connection: this computer's screen, its terminals\n"
            "(tmux, the login shell, ssh), the Claude Code sessions running here and build jobs. A phone pairs once,\n"
            "with the QR code or link that `nimbrel-agent pair` shows. On a desktop it lives in the tray and shares\n"
            "the screen; without a display, or with --headless, it runs in the foreground with no tray. As a systemd\n"
            "user service (systemctl --user enable --now nimbrel-agent) it serves a desktop and a headless box alike:\n"
            "started before the desktop session, it asks the user manager for the session's display every 5 s and,\n"
            "once it is there and no terminal or build is under way, starts again in place on it.\n"
            "\n"
            "With a command, nimbrel-agent talks to the running agent through its control socket.",
        .sections = {
            {"Exit status", "  0  done\n  1  failed, or no agent is running\n  2  usage error"},
            {"Files",
             "  ~/.config/MacKivo/agent.conf  the settings: the port, the ntfy address, the build presets, editorCommand,\n"
             "                                commandKey, screenBackend (x11, gnome or portal), accessibility\n"
             "  ~/.local/share/MacKivo/  the control socket, the Claude Code hook socket and script, and the paired\n"
             "devices' keys on a computer without a Secret Service\n"
             "  ~/.config/autostart/nimbrel-agent.desktop  the open-at-login entry"},
            {"Accessibility",
             "On a desktop the agent turns the desktop's accessibility switch on when it starts (org.a11y.Status "
             "IsEnabled of at-spi2-core, kept in the desktop settings as toolkit-accessibility), so that it can tell "
             "the phone when a text field has focus, and turns it off again when it stops if it was off before and "
             "nobody changed it meanwhile. Qt, Chromium and Electron applications read the switch when they start: "
             "those started before the agent stay unseen until they are restarted. GTK applications are seen either "
             "way. config accessibility off leaves the switch alone from the agent's next start."},
            {"Environment",
             "  XDG_CONFIG_HOME, XDG_DATA_HOME  move the folders above\n"
             "  DISPLAY  the X server whose screen is shared (X11, or Xwayland for the agent's own windows)\n"
             "  WAYLAND_DISPLAY  the Wayland compositor whose screen is shared through its remote-desktop service\n"
             "  XDG_SESSION_TYPE  x11 or wayland: which of the two the desktop is, where both are set\n"
             "  NOTIFY_SOCKET, INVOCATION_ID  set by systemd: the agent tells it how it is doing, and takes up a\n"
             "desktop session that starts after it\n"
             "  VISUAL, EDITOR  the editor for a file a phone opens, when editorCommand is not set\n"
             "  QT_LOGGING_RULES  developer logging, for example nimbrel.*.debug=true"},
            {"See also", "nimbrel-phone(1), systemctl(1)"},
        },
    };
    return program;
}

// For a command line of the wrong shape: the problem, then the whole usage text, all on stderr so
// that stdout stays empty. refuse() gives the same status with just the one line, for a
// well-formed command whose value is no good.
int usageError(const QString& problem)
{
    err(problem);
    std::fputs(CommandLine::usage(commandLine()).toUtf8().constData(), stderr);
    return 2;
}

// Returns the exit status for the process. Commands that talk to the agent run the event loop
// inside this call, so the application object must exist already and its loop must not be running.
int run(const CommandLine::Parsed& parsed)
{
    const QString& command = parsed.command;
    if (command == "status")
        return status();
    if (command == "devices")
        return devices();
    if (command == "retry")
        return retry();
    // first() needs a non-empty list, so this command, like forget and hooks, relies on its
    // required argument in commandLine() having been enforced by the parser.
    if (command == "autostart")
        return autostart(parsed.arguments.first());
    if (command == "pair")
        return pair(parsed.isSet("--print-link"));
    if (command == "forget") {
        // An argument can be present and still empty, as in `forget ""`; that is turned away here
        // rather than sent to the agent as a name.
        if (parsed.arguments.first().isEmpty())
            return usageError("forget takes one device id or name");
        return forget(parsed.arguments.first());
    }
    if (command == "log")
        return log(parsed.isSet("--follow"));
    if (command == "hooks")
        return hooks(parsed.arguments.first(), parsed.isSet("--remove"));
    if (command == "claude")
        return claude();
    // Both arguments are optional here, and value() gives an empty string for one that is missing
    // where first() would need it to exist.
    if (command == "ntfy")
        return ntfy(parsed.arguments.value(0), parsed.arguments.value(1));
    if (command == "config")
        return config(parsed.arguments);
    return usageError("unknown command " + command);
}

} // namespace MacKivo::Cli
