// The main thread while outside programs do not answer: a phone pings the agent every 10 ms while,
// in turn,
//  - secret-store: the Secret Service (GNOME Keyring on a private session bus) stops answering
//    (SIGSTOP) while a second phone pairs, so that saving the paired devices cannot finish;
//  - clipboard: a program takes the clipboard every 300 ms and never hands its text over, while a
//    second phone follows the clipboard;
//  - tmux: the tmux server stops answering (SIGSTOP) and a second phone asks for its sessions;
//  - typing: a second phone types 1,000 characters the keyboard layout has no keys for, into a
//    stream of the display;
//  - hook-socket: a client connects to the Claude Code hook socket and stays silent while hook
//    events arrive from others.
// For each, beside a quiet stretch of the same run: the pinging phone's round trips (p50, p99, max),
// the main thread's longest stall (the time the phone's own timer, on the main thread, waited), and
// how long the outside call took against its deadline.
//
// It runs itself inside tests/with-dbus.sh (a private session bus with an unlocked GNOME Keyring)
// on a private Xvfb with openbox, in a home of its own; nothing reaches the user's session.
//
//   bench_MainThread
#include "bench/support/BenchAgent.h"
#include "bench/support/BenchRun.h"
#include "bench/support/HookLine.h"
#include "bench/support/PingingPhone.h"

#include "MacKivoAgent/AgentModel.h"
#include "MacKivoAgent/claude/ClaudeService.h"
#include "MacKivoAgent/platform/SecretStore.h"
#include "MacKivoAgent/screen/ScreenService.h"
#include "MacKivoAgent/terminal/TerminalService.h"

#include "support/InMemory.h"
#include "support/PrivateX11.h"
#include "support/TestHome.h"

#include "KivoWire/claude/ClaudeMessage.h"
#include "KivoWire/coding/Message.h"
#include "KivoWire/coding/Uuid.h"
#include "KivoWire/screen/InputEvent.h"
#include "KivoWire/screen/ScreenMessage.h"
#include "KivoWire/terminal/TerminalMessage.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QProcess>

#include <QCoroTask>

#include <csignal>
#include <cstdio>
#include <functional>
#include <thread>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

using namespace KivoWire;
using BenchRun::runFor;
using BenchRun::say;
using BenchRun::runUntil;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* innerVariable = "NIMBREL_MAIN_THREAD_BENCH_INNER";

double millisecondsSince(Clock::time_point start) { return std::chrono::duration<double, std::milli>(Clock::now() - start).count(); }

// Times how long a condition holds at a stretch, sampled every 5 ms: the longest stretch, ms.
class Stretch {
public:
    explicit Stretch(std::function<bool()> holds) : m_holds(std::move(holds))
    {
        QObject::connect(&m_timer, &QTimer::timeout, [this] {
            const bool now = m_holds();
            if (now && !m_since)
                m_since = Clock::now();
            if (!now && m_since) {
                m_longest = std::max(m_longest, millisecondsSince(*m_since));
                m_since.reset();
                ++m_count;
            }
        });
        m_timer.start(5);
    }
    double longest() const { return m_longest; }
    int count() const { return m_count; }

private:
    std::function<bool()> m_holds;
    QTimer m_timer;
    std::optional<Clock::time_point> m_since;
    double m_longest = 0;
    int m_count = 0;
};

// A phone besides the pinging one: sends what a case needs and keeps what the agent says.
struct OtherPhone {
    PhoneClient client;
    std::vector<Frame> frames;
    explicit OtherPhone(const PairedDevice& device) : client(device.id, device.name)
    {
        client.onFrame = [this](const Frame& frame) { frames.push_back(frame); };
    }
    template <class Message>
    std::vector<Message> messages(Channel channel) const
    {
        std::vector<Message> found;
        for (const Frame& frame : frames)
            if (frame.channel == channel)
                if (auto message = decodeMessage<Message>(frame))
                    found.push_back(std::move(*message));
        return found;
    }
};

// What one case measured.
struct Outcome {
    std::vector<double> pings; // sorted, ms
    std::size_t sent = 0;
    double stall = 0;
    QString call; // how the outside call went
};

QString row(const QString& name, const Outcome& outcome)
{
    const auto& p = outcome.pings;
    const QString pings = p.empty() ? QString::asprintf("%8s %8s %8s", "-", "-", "-")
                                    : QString::asprintf("%8.2f %8.2f %8.1f", BenchRun::percentile(p, 0.5), BenchRun::percentile(p, 0.99), p.back());
    return QString::asprintf("%-14s %s %5zu/%-5zu %8.0f  %s", qPrintable(name), qPrintable(pings), p.size(), outcome.sent, outcome.stall,
                             qPrintable(outcome.call));
}

class Bench {
public:
    Bench()
        : m_pinger{QUuid::createUuid(), "Pinger", SecureTransport::makeKey(), Date::now()}
        , m_otherDevice{QUuid::createUuid(), "Other", SecureTransport::makeKey(), Date::now()}
        , phone(m_pinger)
        , other(m_otherDevice)
    {
        if (!m_home.isValid())
            BenchRun::fail(QStringLiteral("no temporary home"));
        // The Secret Service of the private session, holding the two phones already paired.
        const std::string service = MacKivo::AgentModel::bundleIdentifier;
        auto secrets = MacKivo::SecretStore::open(service);
        if (!QString::fromStdString(secrets->description()).startsWith("Secret Service"))
            BenchRun::fail(QStringLiteral("no Secret Service: %1").arg(QString::fromStdString(secrets->description())));
        auto store = std::make_shared<KeychainStore>(service, secrets);
        if (!store->save(std::vector<PairedDevice>{m_pinger, m_otherDevice}, MacKivo::AgentModel::devicesAccount))
            BenchRun::fail(QStringLiteral("could not store the paired phones"));

        screen = std::make_shared<MacKivo::ScreenService>();
        terminals = std::make_shared<MacKivo::TerminalService>();
        hookSocket = m_home.path() + "/hooks.sock";
        claude = std::make_shared<MacKivo::ClaudeService>(MacKivo::ClaudeService::Options{.socketPath = hookSocket});

        MacKivo::AgentModel::Options options;
        options.port = 0;
        options.store = store;
        options.systemLog = log;
        options.computerName = QStringLiteral("Bench computer");
        options.services = {screen, terminals, claude};
        model = std::make_unique<MacKivo::AgentModel>(std::move(options));
        runUntil([&] { return model->server().listeningPort().has_value(); }, 10, QStringLiteral("the agent's listening"));
        BenchRun::connectPhone(phone.client, *model, m_pinger);
        BenchRun::connectPhone(other.client, *model, m_otherDevice);
    }
    ~Bench()
    {
        phone.client.disconnect();
        other.client.disconnect();
        QCoro::waitFor(model->stop());
    }

    // Pings while `during` runs the case (on the main thread, giving the event loop its turns).
    Outcome measure(const std::function<QString()>& during)
    {
        runFor(300);
        phone.startPinging();
        Outcome outcome;
        outcome.call = during();
        phone.stopPinging();
        outcome.pings = phone.sortedTimes();
        outcome.sent = phone.sent;
        outcome.stall = phone.longestGap;
        return outcome;
    }

    int logCount(const QString& start) const // lines that hold `start`
    {
        return int(std::ranges::count_if(log->lines, [&](const QString& line) { return line.contains(start); }));
    }

    TestHome m_home;
    PairedDevice m_pinger, m_otherDevice;
    std::shared_ptr<ServiceTest::RecordingLog> log = std::make_shared<ServiceTest::RecordingLog>();
    std::shared_ptr<MacKivo::ScreenService> screen;
    std::shared_ptr<MacKivo::TerminalService> terminals;
    std::shared_ptr<MacKivo::ClaudeService> claude;
    std::unique_ptr<MacKivo::AgentModel> model;
    QString hookSocket;
    BenchRun::PingingPhone phone;
    OtherPhone other;
};

// secret-store: the keyring stopped while a third phone pairs.
QString secretStoreCase(Bench& bench)
{
    const uint keyring = QDBusConnection::sessionBus().interface()->servicePid(QStringLiteral("org.freedesktop.secrets")).value();
    if (keyring == 0)
        return QStringLiteral("no Secret Service process found");
    const QString failedSave = QStringLiteral("Couldn't save paired devices");
    const int failuresBefore = bench.logCount(failedSave);
    const auto link = QCoro::waitFor(bench.model->openPairing());
    if (!link)
        return QStringLiteral("no pairing: ") + link.error();
    ::kill(pid_t(keyring), SIGSTOP);
    PhoneClient newcomer(QUuid::createUuid(), "Newcomer");
    std::optional<bool> paired;
    newcomer.pair(*link, std::chrono::seconds(10), [&](PhoneClient::PairingResult result) { paired = result.has_value(); });
    const Clock::time_point start = Clock::now();
    std::optional<double> gaveUp;
    while (millisecondsSince(start) < 7000) {
        runFor(10);
        if (!gaveUp && bench.logCount(failedSave) > failuresBefore)
            gaveUp = millisecondsSince(start);
    }
    ::kill(pid_t(keyring), SIGCONT);
    QString call = paired.value_or(false) ? QStringLiteral("paired; ") : QStringLiteral("pairing did not finish; ");
    call += gaveUp ? QStringLiteral("the save gave up after %1 ms (deadline %2 ms + 1 s to cancel)")
                         .arg(*gaveUp, 0, 'f', 0).arg(MacKivo::SecretStore::defaultDeadline.count())
                   : QStringLiteral("the save had not ended after 7 s");
    return call;
}

// clipboard: a holder that never answers takes the clipboard again and again.
QString clipboardCase(Bench& bench, X11Test::PrivateX11& x)
{
    bench.other.client.send(ScreenMessage{ScreenMessage::shareClipboard{true}}, Channel::screen);
    runUntil([&] { return bench.screen->isFollowingClipboard(); }, 5, QStringLiteral("clipboard following"));
    xcb_connection_t* c = x.connection();
    const xcb_window_t silent = xcb_generate_id(c);
    xcb_create_window(c, XCB_COPY_FROM_PARENT, silent, x.root(), 0, 0, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, 0, nullptr);
    const xcb_atom_t clipboard = x.atom("CLIPBOARD");
    QTimer retake;
    QObject::connect(&retake, &QTimer::timeout, [&] {
        xcb_set_selection_owner(c, XCB_WINDOW_NONE, clipboard, XCB_CURRENT_TIME);
        xcb_set_selection_owner(c, silent, clipboard, XCB_CURRENT_TIME);
        xcb_flush(c);
    });
    retake.start(300);
    Stretch reads([&] { return bench.screen->isReadingClipboard(); });
    runFor(6000);
    retake.stop();
    runUntil([&] { return !bench.screen->isReadingClipboard(); }, 5, QStringLiteral("the last clipboard read's end"));
    bench.other.client.send(ScreenMessage{ScreenMessage::shareClipboard{false}}, Channel::screen);
    xcb_destroy_window(c, silent);
    xcb_flush(c);
    return QStringLiteral("%1 reads, the longest %2 ms (deadline %3 ms)")
        .arg(reads.count()).arg(reads.longest(), 0, 'f', 0).arg(MacKivo::Clipboard::defaultReadDeadline.count());
}

// A tmux command of the bench's own private server, to its end; its output.
QString tmux(const QStringList& arguments)
{
    QProcess process;
    process.start(QStringLiteral("tmux"), arguments);
    process.waitForFinished(10000);
    return QString::fromUtf8(process.readAllStandardOutput()).trimmed();
}

// tmux: a server that has stopped answering (SIGSTOP), asked for its sessions.
QString tmuxCase(Bench& bench, const QString& folder)
{
    QDir().mkpath(folder);
    const QByteArray before = qgetenv("TMUX_TMPDIR");
    qputenv("TMUX_TMPDIR", QFile::encodeName(folder));
    tmux({"new-session", "-d", "-s", "bench", "sleep 1000"});
    const pid_t server = pid_t(tmux({"display-message", "-p", "-t", "bench", "#{pid}"}).toInt());
    if (server <= 0)
        BenchRun::fail(QStringLiteral("no private tmux server"));
    ::kill(server, SIGSTOP);
    const std::size_t earlier = bench.other.messages<TerminalMessage>(Channel::terminal).size();
    const Clock::time_point start = Clock::now();
    bench.other.client.send(TerminalMessage{TerminalMessage::listSessions{}}, Channel::terminal);
    std::optional<double> answered;
    std::string answer;
    while (millisecondsSince(start) < 8000) {
        runFor(10);
        const auto messages = bench.other.messages<TerminalMessage>(Channel::terminal);
        if (!answered && messages.size() > earlier) {
            answered = millisecondsSince(start);
            if (const auto* failed = std::get_if<TerminalMessage::failed>(&messages.back().value))
                answer = failed->message;
            else
                answer = "sessions";
        }
    }
    ::kill(server, SIGCONT);
    tmux({"kill-server"});
    if (before.isNull())
        qunsetenv("TMUX_TMPDIR");
    else
        qputenv("TMUX_TMPDIR", before);
    return answered ? QStringLiteral("answered after %1 ms: \"%2\"").arg(*answered, 0, 'f', 0).arg(QString::fromStdString(answer))
                    : QStringLiteral("no answer within 8 s");
}

// typing: a stream of the display, then 1,000 characters without keys.
QString typingCase(Bench& bench)
{
    bench.other.frames.clear();
    bench.other.client.send(ScreenMessage{ScreenMessage::listSources{}}, Channel::screen);
    runUntil([&] {
        for (const auto& message : bench.other.messages<ScreenMessage>(Channel::screen))
            if (std::holds_alternative<ScreenMessage::sources>(message.value))
                return true;
        return false;
    }, 10, QStringLiteral("the list of displays"));
    std::uint32_t display = 0;
    for (const auto& message : bench.other.messages<ScreenMessage>(Channel::screen))
        if (const auto* sources = std::get_if<ScreenMessage::sources>(&message.value); sources && !sources->displays.empty())
            display = sources->displays.front().id;
    bench.other.client.send(ScreenMessage{ScreenMessage::start{ScreenSource{ScreenSource::display{display}}, 1280, 720, 30}}, Channel::screen);
    runUntil([&] { return bench.screen->sessionCount() == 1; }, 15, QStringLiteral("the stream's start"));
    runFor(500);
    std::u32string characters;
    for (char32_t c = 0x4e00; characters.size() < 1000; ++c)
        characters.push_back(c);
    const QString text = QString::fromStdU32String(characters);
    const Clock::time_point start = Clock::now();
    bench.other.client.send(InputEvent{InputEvent::text{text.toStdString()}}, Channel::input);
    runFor(8000);
    const double sent = millisecondsSince(start);
    bench.other.client.send(ScreenMessage{ScreenMessage::stop{}}, Channel::screen);
    runUntil([&] { return bench.screen->sessionCount() == 0; }, 10, QStringLiteral("the stream's end"));
    return QStringLiteral("1,000 characters sent; measured for the first %1 s of typing, beside a stream of the display").arg(sent / 1000, 0, 'f', 1);
}

// hook-socket: a silent client, and hook events from others meanwhile.
QString hookCase(Bench& bench)
{
    bench.other.client.send(ClaudeMessage{ClaudeMessage::subscribe{}}, Channel::claude);
    runFor(300);
    const int silent = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const QByteArray path = QFile::encodeName(bench.hookSocket);
    std::memcpy(address.sun_path, path.constData(), std::min(std::size_t(path.size()), sizeof address.sun_path - 1));
    if (::connect(silent, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
        BenchRun::fail(QStringLiteral("could not connect to the hook socket"));
    const Clock::time_point start = Clock::now();
    std::optional<double> dropped;
    // Five sessions start, one every 200 ms, from a thread of their own (a hook script blocks).
    std::vector<Clock::time_point> sentAt(5);
    std::thread hooks([&] {
        for (int i = 0; i < 5; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            const QByteArray session = QByteArray("7c1d9e2a-0000-4000-8000-00000000000") + QByteArray::number(i);
            sentAt[std::size_t(i)] = Clock::now();
            BenchRun::sendHookLine(path, R"({"event":{"session_id":")" + session + R"(","cwd":"/home/ada/src","hook_event_name":"SessionStart","source":"startup"}})" "\n");
        }
    });
    std::vector<double> latencies;
    std::size_t seen = 0;
    while (millisecondsSince(start) < 4000) {
        runFor(5);
        if (!dropped) {
            char byte;
            if (::recv(silent, &byte, 1, MSG_DONTWAIT) == 0)
                dropped = millisecondsSince(start);
        }
        for (const auto& message : bench.other.messages<ClaudeMessage>(Channel::claude))
            if (const auto* sessions = std::get_if<ClaudeMessage::sessions>(&message.value); sessions && sessions->_0.size() > seen) {
                for (std::size_t i = seen; i < sessions->_0.size() && i < sentAt.size(); ++i)
                    latencies.push_back(std::chrono::duration<double, std::milli>(Clock::now() - sentAt[i]).count());
                seen = sessions->_0.size();
            }
    }
    hooks.join();
    ::close(silent);
    std::ranges::sort(latencies);
    return QStringLiteral("silent client let go after %1; %2 of 5 events reached the phone, the slowest after %3 ms")
        .arg(dropped ? QStringLiteral("%1 ms (deadline 2000 ms)").arg(*dropped, 0, 'f', 0) : QStringLiteral("more than 4 s"))
        .arg(latencies.size())
        .arg(latencies.empty() ? 0.0 : latencies.back(), 0, 'f', 0);
}

int run()
{
    X11Test::PrivateX11 x(1280, 720);
    if (!x.ready())
        BenchRun::fail(QStringLiteral("Xvfb with openbox did not come up"));
    qputenv("QT_QPA_PLATFORM", "xcb");
    int argc = 1;
    char name[] = "bench_MainThread";
    char* argv[] = {name, nullptr};
    QGuiApplication app(argc, argv);
    const auto wake = BenchRun::catchSignals();
    Bench bench;
    say(QStringLiteral("The main thread while outside programs do not answer (a phone pings every 10 ms)"));
    say(QStringLiteral("(p50, p99, max: its round trips in ms, answered of sent; stall: the longest time the main thread was kept from "
                       "its timers, ms; goal: p99 <= 50 ms and max <= 100 ms in every case)"));
    say(QString::asprintf("%-14s %8s %8s %8s %11s %8s  %s", "case", "p50", "p99", "max", "answered", "stall", "the outside call"));
    say(row(QStringLiteral("quiet"), bench.measure([] { runFor(4000); return QStringLiteral("none"); })));
    say(row(QStringLiteral("secret-store"), bench.measure([&] { return secretStoreCase(bench); })));
    say(row(QStringLiteral("clipboard"), bench.measure([&] { return clipboardCase(bench, x); })));
    say(row(QStringLiteral("tmux"), bench.measure([&] { return tmuxCase(bench, bench.m_home.filePath("tmux")); })));
    say(row(QStringLiteral("typing"), bench.measure([&] { return typingCase(bench); })));
    say(row(QStringLiteral("hook-socket"), bench.measure([&] { return hookCase(bench); })));
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    // First into a private session bus with a keyring of its own, through the tests' script.
    if (qEnvironmentVariableIsEmpty(innerVariable)) {
        qputenv(innerVariable, "1");
        std::vector<char*> arguments{const_cast<char*>("sh"), const_cast<char*>(WITH_DBUS_PATH), argv[0]};
        for (int i = 1; i < argc; ++i)
            arguments.push_back(argv[i]);
        arguments.push_back(nullptr);
        ::execv("/bin/sh", arguments.data());
        std::perror("bench_MainThread: sh");
        return 1;
    }
    try {
        return run();
    } catch (const BenchRun::Failure& failure) {
        std::fprintf(stderr, "bench_MainThread: %s\n", failure.what());
        return BenchRun::interrupted ? 130 : 1;
    }
}
