#include "PhoneCommand.h"

#include "KivoWire/coding/ControlMessage.h"
#include "KivoWire/pairing/PairingLink.h"

#include <algorithm>
#include <cmath>
#include <numeric>

namespace KivoPhone {

using namespace std::chrono_literals;
using KivoWire::PhoneClient;
using State = SharedConnection::State;

namespace {

QString text(const std::string& s) { return QString::fromStdString(s); }

QString milliseconds(double ms) { return QString::number(ms, 'f', 3); }

double toMilliseconds(std::chrono::nanoseconds d) { return double(d.count()) / 1e6; }

// Seconds given on the command line ("1", "0.2") as a positive duration.
std::optional<std::chrono::milliseconds> seconds(const QString& value)
{
    bool ok = false;
    const double s = value.toDouble(&ok);
    if (!ok || !std::isfinite(s) || s <= 0 || s > 86400)
        return std::nullopt;
    return std::chrono::milliseconds(std::max<std::int64_t>(1, std::llround(s * 1000)));
}

QString where(const KivoWire::PairedAgent& agent)
{
    return text(agent.host) + QLatin1Char(':') + QString::number(agent.port);
}

} // namespace

std::optional<std::chrono::milliseconds> PhoneCommand::parseSeconds(const QString& value) { return seconds(value); }

PhoneCommand::PhoneCommand(PhoneConfig config, QObject* parent)
    : QObject(parent)
    , m_config(std::move(config))
    , m_deadline(this)
{
    m_deadline.setSingleShot(true);
}

PhoneCommand::~PhoneCommand() = default;

const CommandLine::Program& PhoneCommand::commandLine()
{
    static const CommandLine::Option timeout{{"--timeout"}, "SECONDS", "give up after SECONDS (default 10, 30 for pair)"};
    static const CommandLine::Program program{
        .name = "nimbrel-phone",
        .options = {{{"--verbose", "-v"}, {}, "also print the client's progress"}},
        .commands = {
            {"", {}, "with --version, print the version", {{{"--version"}, {}, "print the version and stop"}}},
            {"pair", {"LINK"}, "pair with an agent from its pairing link (LINK \"-\" reads it from standard input)",
             {{{"--name"}, "NAME", "the name this phone shows the agent (pair), the preset's name (jobs save)"}, timeout}},
            {"status", {}, "connect and show the agent and the round trip", {timeout}},
            {"ping", {}, "ping the agent COUNT times (default 4), every SECONDS (default 1)",
             {{{"-c"}, "COUNT", "how many pings"}, {{"-i"}, "SECONDS", "the time between pings"}, timeout}},
            {"forget", {}, "forget the paired agent", {}},
            {"sessions", {}, "the agent's tmux sessions", {timeout}},
            {"hosts", {}, "the hosts the agent can open ssh terminals to", {timeout}},
            {"term", {}, "a terminal on the agent: its login shell (the default), a tmux session, or ssh to a host",
             {{{"--tmux"}, "NAME", "attach to (or start) tmux session NAME; with --ssh, on that host"},
              {{"--ssh"}, "HOST", "ssh to HOST from the agent"},
              {{"--shell"}, {}, "the agent's login shell"},
              timeout}},
            {"send-keys", {"PANE", "TEXT"}, "type TEXT into tmux pane PANE",
             {{{"--enter"}, {}, "press Enter after the text"}, timeout}},
            {"focus", {"PANE"}, "make tmux pane PANE the current one (the agent reports no failure: a missing session is caught, a missing pane not)",
             {timeout}},
            {"claude", {}, "the Claude Code sessions on the agent: state, project, detail, tmux pane",
             {{{"--watch"}, {}, "keep printing the list as it changes"}, timeout}},
            {"jobs presets", {}, "the build presets: name, scheme, destination, project, id", {timeout}},
            {"jobs save", {}, "save a build preset (a new one, or the one with --id)",
             {{{"--name"}, "NAME", {}},
              {{"--project"}, "PATH", "the project, workspace or package folder on the agent"},
              {{"--scheme"}, "SCHEME", "the scheme to build"},
              {{"--destination"}, "DEST", "where to build for, as `jobs schemes` lists them (default: the project's only one)"},
              {{"--id"}, "ID", "the preset to replace"},
              timeout}},
            {"jobs delete", {"PRESET"}, "delete a build preset, given by its name or id", {timeout}},
            {"jobs projects", {}, "search the agent for projects (default time limit 45 s)", {timeout}},
            {"jobs schemes", {"PATH"}, "the schemes of a project, and the destinations to build for", {timeout}},
            {"jobs run", {"PRESET", "ACTION"},
             "run ACTION (build, test, run or clean) on a preset and show its output, then the issues found in it; Ctrl-C stops the job",
             {timeout}},
            {"jobs cancel", {}, "stop the running job and say which it was", {timeout}},
            {"screen sources", {}, "the displays and windows the agent can share, with the ids --source takes", {timeout}},
            {"screen record", {},
             "record the agent's screen (by default its main display) into the --out file; Ctrl-C stops early",
             {{{"--source"}, "SOURCE", "display:ID or window:ID as `screen sources` lists them, or app:APPID for an application's "
                                       "largest window (its APP ID there, the first name in its WM_CLASS); default: the main display"},
              {{"--size"}, "WxH", "the largest picture to record (default 1920x1080)"},
              {{"--fps"}, "N", "pictures a second at most (default 30)"},
              {{"--seconds"}, "SECONDS", "how long to record"},
              {{"--out"}, "FILE", "the file to write: FILE.mp4, FILE.mkv or FILE.h264 (a raw H.264 stream)"},
              timeout}},
            {"input move", {"X", "Y"}, "move the agent's pointer to X Y, fractions of its main display from 0 to 1 (0 0 is top left)", {timeout}},
            {"input click", {}, "click at X Y, else where this phone's last move or click left the pointer (at first the middle)",
             {{{"--right"}, {}, "click the right button"}, timeout}, {"X", "Y"}},
            {"input type", {"TEXT"}, "type TEXT on the agent (put -- before a TEXT that starts with a dash)", {timeout}},
            {"input key", {"CODE"},
             "press and release a key: a key code (a number from 0 to 127), one character, or return, tab, space, delete, "
             "forwarddelete, escape, left, right, up, down, home, end, pageup, pagedown, f1 to f12",
             {{{"--mod"}, "MODIFIER", "hold command, option, control or shift with the key (repeat it for more)"}, timeout}},
            {"clipboard get", {}, "print the text on the agent's clipboard", {timeout}},
            {"clipboard set", {"TEXT"}, "put TEXT on the agent's clipboard (TEXT \"-\" reads it from standard input)", {timeout}},
            {"clipboard follow", {}, "print the clipboard's text, then every text copied on the agent, one line each, until Ctrl-C",
             {timeout}},
        },
        .footer = "Exit codes: 0 done, 1 failed (a file, the agent's answer, or the job), 2 usage, 3 refused by the agent,\n"
                  "4 no answer or connection lost, 5 not paired; term exits with the terminal's own exit code.",
        .summary = "a phone for Nimbrel Agent on the command line",
        .description = "Speaks a phone's side of the protocol: it pairs with an agent from its pairing link, then reaches\n"
                       "it over TLS for its terminals, tmux panes, Claude Code sessions, build jobs, screen, pointer,\n"
                       "keyboard and clipboard. Its identity and the paired agent are kept in its configuration folder.\n\n"
                       "Each input command shares the agent's main display for a moment, as a phone does while it\n"
                       "drives the pointer and keyboard; the agent turns the command modifier into Control (or Super,\n"
                       "with commandKey=super in its agent.conf). A number given to input key is a key code: type\n"
                       "digits with input type.",
        .sections = {
            {"Exit status", "  0  done\n  1  failed: a file, the agent's answer, or the job\n  2  usage error\n"
                            "  3  refused by the agent\n  4  no answer, or the connection was lost\n  5  not paired yet\n\n"
                            "term exits with the remote terminal's exit code."},
            {"Files", "  ~/.config/nimbrel-phone/  the phone's identity, the paired agent with its key (owner only), and where input last put the pointer\n"
                      "  $XDG_RUNTIME_DIR/nimbrel-phone/ (/tmp/nimbrel-phone-UID without XDG_RUNTIME_DIR)  the sockets (owner only) through which\n"
                      "    commands running at the same time share the phone's one connection: the first holds it until the last has ended"},
            {"Environment", "  XDG_CONFIG_HOME  moves the first folder above\n  XDG_RUNTIME_DIR  holds the second\n"
                            "  NO_COLOR  no highlighted diagnostics in jobs run"},
            {"See also", "nimbrel-agent(1)"},
        },
    };
    return program;
}

QString PhoneCommand::usageText() { return CommandLine::usage(commandLine()).trimmed(); }

QString PhoneCommand::versionLine()
{
    return QStringLiteral("nimbrel-phone %1 (protocol %2)").arg(QStringLiteral(NIMBREL_VERSION)).arg(KivoWire::protocolVersion);
}

void PhoneCommand::finish(int code)
{
    if (m_finished)
        return;
    m_finished = true;
    restoreTerminal();
    if (auto atFinish = std::exchange(m_atFinish, {}))
        atFinish();
    m_deadline.stop();
    if (m_client) {
        m_client->disconnect();
        // The client may be the one calling us: let it go once it has returned.
        m_client->deleteLater();
        m_client = nullptr;
    }
    QMetaObject::invokeMethod(this, [this, code] { emit finished(code); }, Qt::QueuedConnection);
}

void PhoneCommand::fail(int code, const QString& message)
{
    if (m_finished)
        return;
    restoreTerminal();
    if (err) {
        err(message);
        // A usage error points to the usage of the command given.
        if (code == usage)
            err(CommandLine::hint(commandLine(), m_command));
    }
    finish(code);
}

void PhoneCommand::run(const QStringList& arguments)
{
    if (arguments.isEmpty()) {
        if (err)
            err(usageText());
        return finish(usage);
    }
    m_command = CommandLine::commandGiven(commandLine(), arguments);
    const auto parsed = CommandLine::parse(commandLine(), arguments);
    if (!parsed)
        return fail(usage, parsed.error());
    if (parsed->help) {
        if (out)
            out(CommandLine::usage(commandLine(), m_command).trimmed());
        return finish(success);
    }
    if (parsed->command.isEmpty()) {
        if (!parsed->isSet("--version"))
            return fail(usage, QStringLiteral("No command given"));
        if (out)
            out(versionLine());
        return finish(success);
    }
    m_verbose = parsed->isSet("--verbose");

    // The values, checked before anything is read or written.
    std::optional<std::chrono::milliseconds> timeout, interval;
    int count = 4;
    if (const auto value = parsed->value("--timeout"); value && !(timeout = seconds(*value)))
        return fail(usage, QStringLiteral("Not a number of seconds: %1").arg(*value));
    if (const auto value = parsed->value("-i"); value && !(interval = seconds(*value)))
        return fail(usage, QStringLiteral("Not a number of seconds: %1").arg(*value));
    if (const auto value = parsed->value("-c")) {
        bool ok = false;
        count = value->toInt(&ok);
        if (!ok || count < 1)
            return fail(usage, QStringLiteral("Not a positive count: %1").arg(*value));
    }
    const QString& command = parsed->command;
    std::optional<std::string> name;
    if (const auto value = parsed->value("--name")) {
        if (value->trimmed().isEmpty())
            return fail(usage, command == QLatin1String("pair") ? QStringLiteral("The device name must not be empty")
                                                                : QStringLiteral("The preset name must not be empty"));
        name = value->toStdString();
    }

    if (command == QLatin1String("pair"))
        return pair(parsed->arguments.front(), name, timeout.value_or(defaultPairTimeout));
    if (command == QLatin1String("status"))
        return status(timeout.value_or(defaultTimeout));
    if (command == QLatin1String("ping"))
        return ping(count, interval.value_or(1s), timeout.value_or(defaultTimeout));
    if (command == QLatin1String("sessions"))
        return sessions(timeout.value_or(defaultTimeout));
    if (command == QLatin1String("hosts"))
        return hosts(timeout.value_or(defaultTimeout));
    if (command == QLatin1String("term")) {
        const auto tmux = parsed->value("--tmux");
        const auto ssh = parsed->value("--ssh");
        if (parsed->isSet("--shell") && (tmux || ssh))
            return fail(usage, QStringLiteral("--shell goes alone: not with --tmux or --ssh"));
        using KivoWire::TerminalTarget;
        TerminalTarget target{TerminalTarget::shell{}};
        if (ssh)
            target = TerminalTarget{TerminalTarget::ssh{ssh->toStdString(), tmux ? std::optional(tmux->toStdString()) : std::nullopt}};
        else if (tmux)
            target = TerminalTarget{TerminalTarget::tmux{tmux->toStdString()}};
        return term(target, timeout.value_or(defaultTimeout));
    }
    if (command == QLatin1String("send-keys"))
        return sendKeys(parsed->arguments[0], parsed->arguments[1], parsed->isSet("--enter"), timeout.value_or(defaultTimeout));
    if (command == QLatin1String("claude"))
        return claude(parsed->isSet("--watch"), timeout.value_or(defaultTimeout));
    if (command == QLatin1String("focus"))
        return focus(parsed->arguments[0], timeout.value_or(defaultTimeout));
    if (command.startsWith(QLatin1String("jobs ")))
        return jobs(*parsed, name, timeout);
    if (command.startsWith(QLatin1String("screen ")) || command.startsWith(QLatin1String("input "))
        || command.startsWith(QLatin1String("clipboard ")))
        return screen(*parsed, timeout.value_or(defaultTimeout));
    forget();
}

void PhoneCommand::jobs(const CommandLine::Parsed& parsed, std::optional<std::string> name, std::optional<std::chrono::milliseconds> timeout)
{
    const QString which = parsed.command.mid(5);
    const auto limit = timeout.value_or(defaultTimeout);
    if (which == QLatin1String("presets"))
        return jobPresets(limit);
    if (which == QLatin1String("projects"))
        return jobProjects(timeout.value_or(defaultProjectsTimeout));
    if (which == QLatin1String("schemes"))
        return jobSchemes(parsed.arguments[0], limit);
    if (which == QLatin1String("delete"))
        return jobDelete(parsed.arguments[0], limit);
    if (which == QLatin1String("cancel"))
        return jobCancel(limit);
    if (which == QLatin1String("run")) {
        for (const KivoWire::JobAction action : KivoWire::allJobActions)
            if (KivoWire::Json::rawValue(action) == parsed.arguments[1].toStdString())
                return jobRun(parsed.arguments[0], action, limit);
        return fail(usage, QStringLiteral("Not an action: %1 (build, test, run or clean)").arg(parsed.arguments[1]));
    }
    // save
    const auto project = parsed.value("--project");
    const auto scheme = parsed.value("--scheme");
    const auto destination = parsed.value("--destination");
    if (!name || !project || !scheme)
        return fail(usage, QStringLiteral("jobs save needs --name, --project and --scheme"));
    QUuid id = QUuid::createUuid();
    if (const auto given = parsed.value("--id")) {
        id = QUuid(*given);
        if (id.isNull())
            return fail(usage, QStringLiteral("Not a preset id: %1").arg(*given));
    }
    jobSave(KivoWire::BuildPreset{id, *name, project->toStdString(), scheme->toStdString(), destination.value_or(QString()).toStdString()}, limit);
}

void PhoneCommand::pair(const QString& linkText, std::optional<std::string> name, std::chrono::milliseconds timeout)
{
    const QString input = linkText == QLatin1String("-") ? (readInput ? readInput() : QString()) : linkText;
    // The link carries a one-time secret: never echo it.
    const auto link = KivoWire::PairingLink::parse(input);
    if (!link)
        return fail(usage, QStringLiteral("Not a pairing link. Copy the whole link from the agent's pairing window."));
    auto identity = m_config.ensureIdentity(name);
    if (!identity)
        return fail(failure, text(identity.error().description()));
    m_identity = *identity;
    // Pairing has a connection of its own, keyed by the link's secret: nothing to share.
    auto* pairing = new PhoneClient(identity->deviceID, identity->deviceName, this);
    if (m_verbose)
        pairing->log = [this](const QString& line) { if (err) err(line); };
    if (m_verbose && err)
        err(QStringLiteral("Pairing with %1 at %2:%3 as %4")
                .arg(text(link->agentName), text(link->host)).arg(link->port).arg(text(identity->deviceName)));
    pairing->pair(*link, timeout, [this](PhoneClient::PairingResult result) {
        if (!result) {
            const auto& error = result.error();
            if (std::holds_alternative<KivoWire::PairingError::refused>(error.value))
                return fail(refused, QStringLiteral("Refused: ") + text(error.description()));
            return fail(noAnswer, text(error.description()));
        }
        if (auto saved = m_config.saveAgent(*result); !saved)
            return fail(failure, QStringLiteral("Paired, but the pairing could not be saved: ") + text(saved.error().description()));
        if (out)
            out(QStringLiteral("Paired with %1 at %2").arg(text(result->name), where(*result)));
        finish(success);
    });
}

bool PhoneCommand::loadPairing()
{
    auto agent = m_config.agent();
    if (!agent) {
        fail(failure, text(agent.error().description()));
        return false;
    }
    auto identity = m_config.identity();
    if (!identity) {
        fail(failure, text(identity.error().description()));
        return false;
    }
    if (!*agent || !*identity) {
        fail(notPaired, QStringLiteral("Not paired with an agent. Pair first: nimbrel-phone pair '<link>'"));
        return false;
    }
    m_agent = **agent;
    m_identity = **identity;
    return true;
}

void PhoneCommand::startClient(std::chrono::milliseconds connectTimeout)
{
    m_client = new SharedConnection(m_identity->deviceID, m_identity->deviceName, this);
    m_client->setConnectTimeout(connectTimeout);
    if (m_verbose)
        m_client->log = [this](const QString& line) { if (err) err(line); };
    connect(m_client.data(), &SharedConnection::stateChanged, this, [this] {
        const State& state = m_client->state();
        if (const auto* r = std::get_if<State::refused>(&state.value))
            return fail(refused, QStringLiteral("Refused: ") + text(r->reason));
        if (m_client->replaced())
            return fail(noAnswer, QStringLiteral("Replaced by another connection of this phone."));
        if (const auto* w = std::get_if<State::waiting>(&state.value)) {
            const QString reason = w->lastError ? text(*w->lastError) : QStringLiteral("no answer");
            return fail(noAnswer, QStringLiteral("Connection to %1 at %2 failed: %3").arg(text(m_agent->name), where(*m_agent), reason));
        }
    });
    m_deadline.callOnTimeout(this, [this] {
        fail(noAnswer, QStringLiteral("No answer from %1 at %2").arg(text(m_agent->name), where(*m_agent)));
    });
}

void PhoneCommand::status(std::chrono::milliseconds timeout)
{
    if (!loadPairing())
        return;
    startClient(timeout);
    // One ping shortly after the agent has answered the hello.
    m_client->setPingInterval(50ms);
    m_client->setPongTimeout(timeout);
    connect(m_client.data(), &SharedConnection::pongReceived, this, [this](quint64, std::chrono::nanoseconds roundTrip) {
        if (out) {
            out(QStringLiteral("Agent: %1").arg(text(m_agent->name)));
            out(QStringLiteral("Address: %1").arg(where(*m_agent)));
            out(QStringLiteral("Round trip: %1 ms").arg(milliseconds(toMilliseconds(roundTrip))));
        }
        finish(success);
    });
    m_deadline.start(timeout);
    m_client->connect(*m_agent);
}

void PhoneCommand::ping(int count, std::chrono::milliseconds interval, std::chrono::milliseconds timeout)
{
    if (!loadPairing())
        return;
    startClient(timeout);
    m_client->setPingInterval(interval);
    m_client->setPongTimeout(std::max<std::chrono::milliseconds>(timeout, interval));
    connect(m_client.data(), &SharedConnection::stateChanged, this, [this] {
        if (m_client && m_client->state().is<State::connected>() && out)
            out(QStringLiteral("PING %1 (%2)").arg(text(m_agent->name), where(*m_agent)));
    });
    connect(m_client.data(), &SharedConnection::pongReceived, this, [this, count](quint64 id, std::chrono::nanoseconds roundTrip) {
        const double ms = toMilliseconds(roundTrip);
        m_roundTrips.push_back(ms);
        if (out)
            out(QStringLiteral("pong %1 from %2: time=%3 ms").arg(id).arg(text(m_agent->name), milliseconds(ms)));
        // Every answer proves the agent is there: the deadline only covers silence.
        m_deadline.start();
        if (int(m_roundTrips.size()) < count)
            return;
        const auto [min, max] = std::ranges::minmax(m_roundTrips);
        const double avg = std::accumulate(m_roundTrips.begin(), m_roundTrips.end(), 0.0) / double(m_roundTrips.size());
        if (out)
            out(QStringLiteral("%1 pongs, round trip min/avg/max = %2/%3/%4 ms")
                    .arg(m_roundTrips.size()).arg(milliseconds(min), milliseconds(avg), milliseconds(max)));
        finish(success);
    });
    m_deadline.start(timeout + interval);
    m_client->connect(*m_agent);
}

void PhoneCommand::forget()
{
    if (auto forgotten = m_config.forgetAgent(); !forgotten)
        return fail(failure, text(forgotten.error().description()));
    if (out)
        out(QStringLiteral("Forgot the paired agent"));
    finish(success);
}

} // namespace KivoPhone
