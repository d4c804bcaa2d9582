// Claude Code hook events through the agent's hook socket, with a real agent model (the Claude
// service, a home of its own in a temporary folder, secrets in memory) and a phone client on
// loopback TLS. An event counts once the service has applied it (its `sessionsChanged`: every event
// carries a prompt of its own, so each one changes the list).
//  - HookScript: the hook script as Claude Code runs it, one `/bin/sh script` (which runs
//    `nc -U`) per event, the event's JSON on its standard input, 4 of them at a time, 300 events.
//    The baseline, in the same run, is the same script sending to a plain listener of this program
//    (accept, read to the line feed, close, count): what the processes cost without the agent.
//    Runs plain, agent, agent, plain, 150 events each. No goal of its own: it stands beside the
//    socket client's rate, and the CPU the scripts' processes use per event says where the time goes.
//  - SocketClient: one thread of this program writing events back to back, one connection per event
//    (connect, one line, close), 20,000 events. Baselines: the same client to the plain listener,
//    and the same events handed to `receiveHook` in-process (the service without the socket).
//    Goal: at least 2,000 events/s through the socket. CPU per event of the agent's main thread and
//    of its socket thread show where the time goes.
//  - PhoneLatency: 100 live sessions, a subscribed phone; the time from connecting to the socket
//    (the write follows at once) to the phone's `sessions` frame holding the event, median and p99
//    over 500 events after 50 warm-up ones, alternating event by event with the same event handed to
//    `receiveHook` directly (the baseline). Goal: median within 5 ms. Then a burst of 2,000 events
//    back to back to those 100 sessions with the phone subscribed: how fast they are applied, and how
//    fast the phone gets the frames.
#include "bench/support/BenchAgent.h"
#include "MacKivoAgent/AgentModel.h"
#include "MacKivoAgent/claude/ClaudeService.h"
#include "MacKivoAgent/claude/HookInstaller.h"

#include "KivoWire/claude/ClaudeMessage.h"
#include "KivoWire/coding/Message.h"
#include "KivoWire/endpoints/PhoneClient.h"
#include "KivoWire/transport/SecureTransport.h"

#include <QCoreApplication>
#include <QCoroTask>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QSocketNotifier>
#include <QTemporaryDir>
#include <QTimer>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

using namespace KivoWire;

namespace {

constexpr int scriptEvents = 300;       // per receiver, in two runs
constexpr int scriptParallel = 4;
constexpr int scriptWarmUp = 20;
constexpr int clientEvents = 20000;     // per receiver, in two runs
constexpr int throughputSessions = 10;  // the events of HookScript and SocketClient go round these
constexpr int liveSessions = 100;
constexpr int latencyEvents = 500;
constexpr int warmUpEvents = 50;
constexpr int burstEvents = 2000;
constexpr int childSeconds = 10;        // a hook script still running after this is killed

using namespace BenchRun;


const double clockTick = double(::sysconf(_SC_CLK_TCK));

// The CPU time (user + system) of each live thread of this process by name, in seconds.
std::map<std::string, double> threadTimes()
{
    std::map<std::string, double> times;
    for (const QString& task : QDir(QStringLiteral("/proc/self/task")).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile stat(QStringLiteral("/proc/self/task/%1/stat").arg(task));
        if (!stat.open(QIODevice::ReadOnly))
            continue;
        const QByteArray line = stat.readAll();
        const qsizetype open = line.indexOf('('), close = line.lastIndexOf(')');
        if (open < 0 || close < 0)
            continue;
        const auto fields = line.mid(close + 2).split(' ');
        if (fields.size() > 12)
            times[line.mid(open + 1, close - open - 1).toStdString()] += (fields[11].toDouble() + fields[12].toDouble()) / clockTick;
    }
    return times;
}

// What Claude Code writes to a hook's standard input, short of the fields the agent ignores.
QByteArray promptPayload(const QByteArray& session, int project, const QByteArray& prompt)
{
    const QByteArray p = QByteArray::number(project);
    return R"({"session_id":")" + session + R"(","transcript_path":"/home/bench/.claude/projects/-srv-p)" + p + "/" + session
           + R"(.jsonl","cwd":"/srv/p)" + p + R"(","permission_mode":"default","hook_event_name":"UserPromptSubmit","prompt":")"
           + prompt + R"("})";
}
QByteArray namedPayload(const QByteArray& session, int project, const char* event)
{
    const QByteArray p = QByteArray::number(project);
    return R"({"session_id":")" + session + R"(","cwd":"/srv/p)" + p + R"(","hook_event_name":")" + event + R"("})";
}
// The line the hook script makes of a payload (outside tmux).
QByteArray hookLine(const QByteArray& payload) { return R"({"tmux_pane":"","event":)" + payload + "}\n"; }

QByteArray throughputSession(int i) { return "bench-" + QByteArray::number(i % throughputSessions); }
QByteArray liveSession(int i) { return "live-" + QByteArray::number(i % liveSessions); }

QString systemError(int error) { return QString::fromLocal8Bit(std::strerror(error)); }

// One hook message the way the server wants it: connect, write the line, close. Blocking, at most
// 5 s for the connection and the write. Any thread.
std::optional<QString> sendLine(const QByteArray& path, const QByteArray& line)
{
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return systemError(errno);
    const timeval timeout{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.constData(), std::size_t(path.size()));
    std::optional<QString> error;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        error = "connect: " + systemError(errno);
    } else {
        for (qsizetype sent = 0; sent < line.size() && !error;) {
            const ssize_t n = ::write(fd, line.constData() + sent, std::size_t(line.size() - sent));
            if (n <= 0)
                error = "write: " + systemError(errno);
            else
                sent += n;
        }
    }
    ::close(fd);
    return error;
}

// The reference receiver: a Unix socket whose clients are served one after another on a thread of
// their own, each read to a final line feed (or the end), closed and counted. No parsing.
class PlainListener {
public:
    explicit PlainListener(const QString& path) : m_path(QFile::encodeName(path))
    {
        QDir().mkpath(QFileInfo(path).absolutePath());
        QFile::remove(path);
        m_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path, m_path.constData(), std::size_t(m_path.size()));
        if (m_fd < 0 || ::bind(m_fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 || ::listen(m_fd, 16) != 0)
            fail("the plain listener: " + systemError(errno));
        m_thread = std::thread([this] { serve(); });
    }
    ~PlainListener()
    {
        ::shutdown(m_fd, SHUT_RDWR); // wakes accept
        m_thread.join();
        ::close(m_fd);
        ::unlink(m_path.constData());
    }

    int count() const { return m_count.load(); }
    // When the last message was read.
    Clock::time_point lastAt() const { return Clock::time_point(Clock::duration(m_lastAt.load())); }

private:
    void serve()
    {
        ::pthread_setname_np(::pthread_self(), "plain-listener");
        char buffer[16 * 1024];
        for (;;) {
            const int client = ::accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) {
                if (errno == EINTR)
                    continue;
                return;
            }
            const timeval timeout{2, 0};
            ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
            qsizetype size = 0;
            for (;;) {
                const ssize_t n = ::read(client, buffer, sizeof buffer);
                if (n <= 0)
                    break;
                size += n;
                if (buffer[n - 1] == '\n')
                    break;
            }
            ::close(client);
            if (size > 0) {
                m_lastAt.store(Clock::now().time_since_epoch().count());
                ++m_count;
            }
        }
    }

    QByteArray m_path;
    int m_fd = -1;
    std::thread m_thread;
    std::atomic<int> m_count{0};
    std::atomic<Clock::rep> m_lastAt{0};
};

// Work items 0..count-1 spread over `parallel` threads (thread k takes k, k + parallel, …); the
// first failure stops them all. The threads are joined on destruction.
class Workers {
public:
    using Work = std::function<std::optional<QString>(int)>;

    Workers(int count, int parallel, Work work, const char* name) : m_work(std::move(work))
    {
        for (int k = 0; k < parallel; ++k)
            m_threads.emplace_back([this, k, count, parallel, name] {
                ::pthread_setname_np(::pthread_self(), name);
                for (int i = k; i < count && !m_stop; i += parallel)
                    if (auto error = m_work(i)) {
                        std::lock_guard lock(m_mutex);
                        m_error = m_error.value_or(*error);
                        m_stop = true;
                    }
                std::lock_guard lock(m_mutex);
                m_cpu += threadCpuSeconds();
                ++m_finished;
            });
    }
    ~Workers()
    {
        m_stop = true;
        for (auto& thread : m_threads)
            thread.join();
    }

    bool finished()
    {
        std::lock_guard lock(m_mutex);
        return m_finished == int(m_threads.size());
    }
    std::optional<QString> error()
    {
        std::lock_guard lock(m_mutex);
        return m_error;
    }
    // The CPU seconds of the threads that have finished.
    double cpu()
    {
        std::lock_guard lock(m_mutex);
        return m_cpu;
    }

private:
    Work m_work;
    std::vector<std::thread> m_threads;
    std::atomic<bool> m_stop{false};
    std::mutex m_mutex;
    std::optional<QString> m_error;
    int m_finished = 0;
    double m_cpu = 0;
};

// `/bin/sh script` with `payload` on its standard input, its output to /dev/null and `environment`
// as its whole environment; waits for its end, at most childSeconds (then kills it).
std::optional<QString> runHookScript(const QByteArray& script, const std::vector<std::string>& environment, const QByteArray& payload)
{
    int input[2];
    if (::pipe2(input, O_CLOEXEC) != 0)
        return "pipe: " + systemError(errno);
    // The payload is far below a pipe's buffer: written whole before the child starts.
    const bool written = ::write(input[1], payload.constData(), std::size_t(payload.size())) == payload.size();
    ::close(input[1]);
    if (!written) {
        ::close(input[0]);
        return QStringLiteral("could not write the payload");
    }
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_adddup2(&actions, input[0], 0);
    ::posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    ::posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::vector<char*> argv{const_cast<char*>("sh"), const_cast<char*>(script.constData()), nullptr};
    std::vector<char*> envp;
    for (const std::string& variable : environment)
        envp.push_back(const_cast<char*>(variable.c_str()));
    envp.push_back(nullptr);
    pid_t pid = 0;
    const int spawned = ::posix_spawn(&pid, "/bin/sh", &actions, nullptr, argv.data(), envp.data());
    ::posix_spawn_file_actions_destroy(&actions);
    ::close(input[0]);
    if (spawned != 0)
        return "posix_spawn: " + systemError(spawned);

    const int pidfd = int(::syscall(SYS_pidfd_open, pid, 0));
    std::optional<QString> error;
    if (pidfd >= 0) {
        pollfd ended{pidfd, POLLIN, 0};
        int ready;
        while ((ready = ::poll(&ended, 1, childSeconds * 1000)) < 0 && errno == EINTR) {
        }
        ::close(pidfd);
        if (ready == 0) {
            ::kill(pid, SIGKILL);
            error = QStringLiteral("the hook script ran longer than %1 s").arg(childSeconds);
        }
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (!error && !(WIFEXITED(status) && WEXITSTATUS(status) == 0))
        error = QStringLiteral("the hook script failed (status %1)").arg(status);
    return error;
}

// The agent (a home of its own, secrets in memory, the Claude service on its hook socket), one
// connected phone client, the hook script on disk and a folder for the plain listener's socket.
struct Fixture {
    TestHome home; // HOME and the XDG folders point into it
    PairedDevice phone{QUuid::createUuid(), "Bench Phone", SecureTransport::makeKey(), Date::now()};
    QString socketPath;   // the agent's hook socket: <home>/data/MacKivo/claude.sock
    QString plainHome;    // XDG_DATA_HOME of scripts that go to the plain listener
    QByteArray script;
    std::shared_ptr<MacKivo::ClaudeService> service;
    std::unique_ptr<MacKivo::AgentModel> model;
    PhoneClient client{phone.id, phone.name};

    // Events the service has applied (its sessionsChanged), and when the last one was.
    int applied = 0;
    Clock::time_point appliedAt;
    // The phone's claude frames; the first one holding `marker` after it was set is stamped.
    int claudeFrames = 0;
    Clock::time_point lastFrameAt;
    qsizetype lastFrameBytes = 0;
    QByteArray marker;
    std::optional<Clock::time_point> markerAt;

    Fixture()
    {
        if (!home.isValid())
            fail(QStringLiteral("no temporary folder"));
        socketPath = home.path() + "/data/MacKivo/claude.sock";
        plainHome = home.path() + "/plain";

        // The hook script as the installer writes it, mode 0755.
        const QString scriptFile = home.filePath(QStringLiteral("claude-hook.sh"));
        QFile file(scriptFile);
        if (!file.open(QIODevice::WriteOnly) || file.write(MacKivo::HookInstaller::hookScriptText().toUtf8()) < 0)
            fail(QStringLiteral("could not write %1").arg(scriptFile));
        file.close();
        file.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadGroup | QFile::ExeGroup
                            | QFile::ReadOther | QFile::ExeOther);
        script = QFile::encodeName(scriptFile);
        if (!QFileInfo(QStringLiteral("/usr/bin/nc")).isExecutable())
            fail(QStringLiteral("/usr/bin/nc is missing: ./dev setup installs netcat-openbsd"));

        service = std::make_shared<MacKivo::ClaudeService>(MacKivo::ClaudeService::Options{.socketPath = socketPath});
        QObject::connect(service.get(), &MacKivo::ClaudeService::sessionsChanged, [this] {
            appliedAt = Clock::now();
            ++applied;
        });
        model = BenchRun::startAgent({phone}, {service});
        if (service->receiverError())
            fail(*service->receiverError());
        if (!QFileInfo(socketPath).exists())
            fail(QStringLiteral("the hook socket %1 is missing").arg(socketPath));

        client.onFrame = [this](const Frame& frame) {
            if (frame.channel != Channel::claude)
                return;
            lastFrameAt = Clock::now();
            ++claudeFrames;
            lastFrameBytes = frame.payload.size();
            if (!marker.isEmpty() && !markerAt && frame.payload.contains(marker))
                markerAt = lastFrameAt;
        };
        BenchRun::connectPhone(client, *model, phone);
    }

    ~Fixture()
    {
        client.disconnect();
        QCoro::waitFor(model->stop());
    }

    QByteArray socketBytes() const { return QFile::encodeName(socketPath); }

    // The bare environment of a hook script whose socket is in `dataHome`/MacKivo.
    std::vector<std::string> scriptEnvironment(const QString& dataHome) const
    {
        return {"PATH=/usr/bin:/bin", "HOME=" + home.path().toStdString(), "XDG_DATA_HOME=" + dataHome.toStdString()};
    }
};

Fixture* fixture = nullptr;

// A run of events to one receiver: its rate, and the CPU seconds of the senders.
struct Run {
    int events = 0;
    double seconds = 0;
    double senderCpu = 0;
};

// Runs `workers` until the receiver's count (`received`, starting from 0) reaches `count`, then joins
// them. `endAt` says when the last event arrived.
template <class Received, class EndAt>
Run await(Workers& workers, int count, Clock::time_point start, Received received, EndAt endAt, const QString& what)
{
    try {
        runUntil([&] { return received() >= count || workers.error(); }, 60, what);
    } catch (const BenchRun::Failure& failure) {
        fail(QStringLiteral("%1 (%2 of %3 events arrived)").arg(QString::fromStdString(failure.what())).arg(received()).arg(count));
    }
    if (auto error = workers.error())
        fail(QStringLiteral("%1: %2 (after %3 of %4 events)").arg(what, *error).arg(received()).arg(count));
    runUntil([&] { return workers.finished(); }, childSeconds + 5, what + QStringLiteral(": the senders' end"));
    return Run{count, seconds(endAt() - start), workers.cpu()};
}

// Hook scripts to the plain listener.
Run scriptsToPlain(const std::vector<QByteArray>& payloads)
{
    PlainListener plain(fixture->plainHome + "/MacKivo/claude.sock");
    const auto environment = fixture->scriptEnvironment(fixture->plainHome);
    const auto start = Clock::now();
    Workers workers(int(payloads.size()), scriptParallel,
                    [&](int i) { return runHookScript(fixture->script, environment, payloads[std::size_t(i)]); }, "hook-script");
    return await(workers, int(payloads.size()), start, [&] { return plain.count(); }, [&] { return plain.lastAt(); },
                 QStringLiteral("hook scripts to the plain listener"));
}

// Hook scripts to the agent.
Run scriptsToAgent(const std::vector<QByteArray>& payloads)
{
    const auto environment = fixture->scriptEnvironment(fixture->home.path() + "/data");
    const int before = fixture->applied;
    const auto start = Clock::now();
    Workers workers(int(payloads.size()), scriptParallel,
                    [&](int i) { return runHookScript(fixture->script, environment, payloads[std::size_t(i)]); }, "hook-script");
    return await(workers, int(payloads.size()), start, [&] { return fixture->applied - before; },
                 [&] { return fixture->appliedAt; }, QStringLiteral("hook scripts to the agent"));
}

// One client thread writing `lines` back to back to the socket at `path`.
Run clientRun(const QByteArray& path, const std::vector<QByteArray>& lines, std::function<int()> received,
              std::function<Clock::time_point()> endAt, const QString& what)
{
    const auto start = Clock::now();
    Workers workers(int(lines.size()), 1, [&](int i) { return sendLine(path, lines[std::size_t(i)]); }, "hook-client");
    return await(workers, int(lines.size()), start, std::move(received), std::move(endAt), what);
}

Run clientToPlain(const std::vector<QByteArray>& lines)
{
    PlainListener plain(fixture->plainHome + "/MacKivo/claude.sock");
    const QByteArray path = QFile::encodeName(fixture->plainHome + "/MacKivo/claude.sock");
    return clientRun(path, lines, [&] { return plain.count(); }, [&] { return plain.lastAt(); },
                     QStringLiteral("the client's events to the plain listener"));
}

Run clientToAgent(const std::vector<QByteArray>& lines)
{
    const int before = fixture->applied;
    return clientRun(fixture->socketBytes(), lines, [before] { return fixture->applied - before; },
                     [] { return fixture->appliedAt; }, QStringLiteral("the client's events to the agent"));
}

Run& operator+=(Run& total, const Run& run)
{
    total.events += run.events;
    total.seconds += run.seconds;
    total.senderCpu += run.senderCpu;
    return total;
}
double rate(const Run& run) { return double(run.events) / run.seconds; }

// The CPU time the agent's main thread and socket thread spent while `body` ran, in seconds.
struct AgentCpu {
    double main = 0;
    double socket = 0;
};
template <class Body>
AgentCpu agentCpu(Body body)
{
    const auto before = threadTimes();
    body();
    const auto after = threadTimes();
    const auto spent = [&](const std::string& name) {
        const auto a = after.find(name), b = before.find(name);
        return (a == after.end() ? 0 : a->second) - (b == before.end() ? 0 : b->second);
    };
    // The main thread carries the program's name (cut to 15 bytes), the socket thread its QThread's.
    QByteArray self;
    if (QFile comm(QStringLiteral("/proc/self/comm")); comm.open(QIODevice::ReadOnly))
        self = comm.readAll().trimmed();
    return AgentCpu{spent(self.toStdString()), spent("mackivo.unixsoc")};
}

int serial = 0; // makes every prompt of the run unique

void BM_HookScript(benchmark::State& state)
{
    state.SetLabel("4 scripts at a time");
    for (auto _ : state) {
        const auto payloads = [](int count) {
            std::vector<QByteArray> payloads;
            for (int i = 0; i < count; ++i)
                payloads.push_back(promptPayload(throughputSession(i), i % throughputSessions, "script-" + QByteArray::number(++serial)));
            return payloads;
        };
        scriptsToPlain(payloads(scriptWarmUp)); // the first runs of sh and nc load them from disk

        Run plain, agent;
        const double childCpuBefore = cpuSeconds(RUSAGE_CHILDREN);
        plain += scriptsToPlain(payloads(scriptEvents / 2));
        const double childCpuPlain = cpuSeconds(RUSAGE_CHILDREN);
        agent += scriptsToAgent(payloads(scriptEvents / 2));
        agent += scriptsToAgent(payloads(scriptEvents / 2));
        const double childCpuAgent = cpuSeconds(RUSAGE_CHILDREN);
        plain += scriptsToPlain(payloads(scriptEvents / 2));
        const double childCpuAfter = cpuSeconds(RUSAGE_CHILDREN);

        state.counters["plain_events_per_s"] = rate(plain);
        state.counters["events_per_s"] = rate(agent);
        state.counters["vs_plain"] = rate(agent) / rate(plain);
        // CPU milliseconds of sh and nc per event (the processes' own, the same for both receivers).
        state.counters["script_cpu_ms"] = 1000 * (childCpuAgent - childCpuPlain) / agent.events;
        state.counters["plain_script_cpu_ms"] = 1000 * ((childCpuPlain - childCpuBefore) + (childCpuAfter - childCpuAgent)) / plain.events;
    }
}

void BM_SocketClient(benchmark::State& state)
{
    state.SetLabel("1 client thread, a connection per event");
    for (auto _ : state) {
        const auto lines = [](int count) {
            std::vector<QByteArray> lines;
            for (int i = 0; i < count; ++i)
                lines.push_back(hookLine(promptPayload(throughputSession(i), i % throughputSessions, "client-" + QByteArray::number(++serial))));
            return lines;
        };
        Run plain, agent;
        plain += clientToPlain(lines(clientEvents / 2));
        const AgentCpu cpu = agentCpu([&] {
            agent += clientToAgent(lines(clientEvents / 2));
            agent += clientToAgent(lines(clientEvents / 2));
        });
        plain += clientToPlain(lines(clientEvents / 2));

        // The same events handed to the service on this thread.
        const auto direct = lines(clientEvents);
        const int before = fixture->applied;
        const auto start = Clock::now();
        for (const QByteArray& line : direct)
            fixture->service->receiveHook(line);
        const double directSeconds = seconds(Clock::now() - start);
        if (fixture->applied - before != clientEvents)
            fail(QStringLiteral("receiveHook applied %1 of %2 events").arg(fixture->applied - before).arg(clientEvents));

        state.counters["events_per_s"] = rate(agent);
        state.counters["plain_events_per_s"] = rate(plain);
        state.counters["direct_events_per_s"] = clientEvents / directSeconds;
        state.counters["vs_plain"] = rate(agent) / rate(plain);
        state.counters["vs_direct"] = rate(agent) / (clientEvents / directSeconds);
        // Microseconds of CPU per event (the client thread, the agent's main and socket threads), and
        // the wall time per event of receiveHook alone.
        state.counters["client_cpu_us"] = 1e6 * agent.senderCpu / agent.events;
        state.counters["main_cpu_us"] = 1e6 * cpu.main / agent.events;
        state.counters["socket_cpu_us"] = 1e6 * cpu.socket / agent.events;
        state.counters["direct_us"] = 1e6 * directSeconds / clientEvents;
    }
}

void BM_PhoneLatency(benchmark::State& state)
{
    state.SetLabel("100 sessions, 1 subscribed phone");
    for (auto _ : state) {
        Fixture& f = *fixture;
        // Only the live sessions: the throughput ones end.
        for (int i = 0; i < throughputSessions; ++i)
            f.service->receiveHook(hookLine(namedPayload(throughputSession(i), i, "SessionEnd")));
        if (!f.service->sessions().empty())
            fail(QStringLiteral("%1 sessions left after the ends").arg(f.service->sessions().size()));

        const int framesBefore = f.claudeFrames;
        f.client.send(ClaudeMessage{ClaudeMessage::subscribe{}}, Channel::claude);
        runUntil([&] { return f.claudeFrames > framesBefore; }, 10, QStringLiteral("the phone's first sessions frame"));

        // The live sessions, through the socket: each starts, then gets a prompt.
        std::vector<QByteArray> setUp;
        for (int i = 0; i < liveSessions; ++i) {
            setUp.push_back(hookLine(namedPayload(liveSession(i), i, "SessionStart")));
            setUp.push_back(hookLine(promptPayload(liveSession(i), i, "first-" + QByteArray::number(i))));
        }
        const int setUpFrames = f.claudeFrames + int(setUp.size());
        clientToAgent(setUp);
        runUntil([&] { return f.claudeFrames >= setUpFrames; }, 30, QStringLiteral("the phone's frames of the set-up"));
        if (f.service->sessions().size() != std::size_t(liveSessions))
            fail(QStringLiteral("%1 live sessions instead of %2").arg(f.service->sessions().size()).arg(liveSessions));

        std::vector<double> viaSocket, viaSocketApplied, direct;
        const auto event = [&](int i, bool socket) {
            const QByteArray prompt = (socket ? "latency-s-" : "latency-d-") + QByteArray::number(++serial);
            const QByteArray line = hookLine(promptPayload(liveSession(i), i % liveSessions, prompt));
            f.marker = '"' + prompt + '"';
            f.markerAt.reset();
            const int appliedBefore = f.applied;
            const auto start = Clock::now();
            if (socket) {
                if (auto error = sendLine(f.socketBytes(), line))
                    fail(QStringLiteral("the hook socket: %1").arg(*error));
            } else {
                f.service->receiveHook(line);
            }
            runUntil([&] { return f.markerAt.has_value(); }, 10, QStringLiteral("the phone's sessions frame"));
            if (i < warmUpEvents)
                return;
            (socket ? viaSocket : direct).push_back(microseconds(*f.markerAt - start));
            if (socket && f.applied == appliedBefore + 1)
                viaSocketApplied.push_back(microseconds(f.appliedAt - start));
        };
        for (int i = 0; i < warmUpEvents + latencyEvents; ++i) {
            event(i, true);
            event(i, false);
        }
        f.marker.clear();

        state.counters["median_us"] = percentile(viaSocket, 0.5);
        state.counters["p99_us"] = percentile(viaSocket, 0.99);
        state.counters["applied_median_us"] = percentile(viaSocketApplied, 0.5);
        state.counters["direct_median_us"] = percentile(direct, 0.5);
        state.counters["direct_p99_us"] = percentile(direct, 0.99);
        state.counters["vs_direct"] = percentile(viaSocket, 0.5) / percentile(direct, 0.5);
        state.counters["frame_KiB"] = double(f.lastFrameBytes) / 1024;

        // A burst to the live sessions with the phone subscribed: every event is a frame of 100 sessions.
        std::vector<QByteArray> burst;
        for (int i = 0; i < burstEvents; ++i)
            burst.push_back(hookLine(promptPayload(liveSession(i), i % liveSessions, "burst-" + QByteArray::number(++serial))));
        const int burstFrames = f.claudeFrames + burstEvents;
        const auto start = Clock::now();
        const Run run = clientToAgent(burst);
        runUntil([&] { return f.claudeFrames >= burstFrames; }, 60, QStringLiteral("the phone's frames of the burst"));
        state.counters["burst_events_per_s"] = rate(run);
        state.counters["burst_phone_frames_per_s"] = burstEvents / seconds(f.lastFrameAt - start);
    }
}

BENCHMARK(BM_HookScript)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SocketClient)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PhoneLatency)->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv) { return BenchRun::main(argc, argv, "bench_ClaudeSocket", fixture); }
