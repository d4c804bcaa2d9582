// Terminals through a real agent model (the terminal service, login shells on pseudo-terminals) and a
// phone client on loopback TLS. The baseline, measured in the same run, is the same work through
// `ssh -tt` to an sshd this program starts on 127.0.0.1 with keys of its own (OpenSSH's defaults
// otherwise), driven through the pipes of the ssh process.
//  - Echo: one keystroke from the phone to `cat` on a raw-mode terminal and back, one at a time, 2,000
//    of them after a warm-up, alternating with ssh's keystroke by keystroke: median and p99, and the
//    median beside ssh's (goal: at most 1.0×).
//  - Throughput: `cat` of a 1 GiB text file (lines of 64 bytes) typed into a shell terminal, timed
//    from the command to the last byte at the phone, in MB/s beside ssh's (goal: at least 1.0×) and
//    beside a plain loop reading `cat` of the same file on a pseudo-terminal of its own, what a
//    terminal carries on this machine at all (goal: at least 0.8×); run loop, ssh, agent, agent, ssh,
//    loop. The ssh session is up before its clock starts, as the terminal is. The CPU seconds of every
//    process involved, and of this process's threads, show where the time goes.
//  - A stalled phone: it stops reading while a child of its terminal writes 200 MB. The RSS before,
//    the peak while the writer is held (VmHWM, reset first) and how much the writer got out before
//    it was held. The agent and the stalled phone share this process, so both are in the figure.
#include "bench/support/BenchAgent.h"
#include "MacKivoAgent/AgentModel.h"
#include "MacKivoAgent/terminal/TerminalService.h"

#include "KivoWire/coding/ControlMessage.h"
#include "KivoWire/coding/Message.h"
#include "KivoWire/coding/Uuid.h"
#include "KivoWire/endpoints/PhoneClient.h"
#include "KivoWire/terminal/PtyFrame.h"
#include "KivoWire/terminal/TerminalMessage.h"
#include "KivoWire/transport/SecureTransport.h"

#include <QCoreApplication>
#include <QCoroTask>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QSocketNotifier>
#include <QSslSocket>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTimer>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <pty.h>
#include <stdexcept>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <malloc.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace KivoWire;

namespace {

constexpr int keystrokes = 2000;
constexpr int warmUpKeystrokes = 100;
constexpr qint64 fileSize = qint64(1) << 30;
constexpr qint64 lineLength = 64;
// What `cat` of the file puts on a terminal: the tty turns each "\n" into "\r\n".
constexpr qint64 catOutput = fileSize + fileSize / lineLength;
constexpr qint64 stalledWriterBytes = 200'000'000;

using namespace BenchRun;

// Lets the event loop run for a while.
void pause(int ms)
{
    bool over = false;
    QTimer::singleShot(ms, [&] { over = true; });
    runUntil([&] { return over; }, ms / 1000 + 5, "a pause");
}


// Runs a short command to its end; fails with its output when it does not succeed.
void runTool(const QString& program, const QStringList& arguments)
{
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(program, arguments);
    if (!process.waitForFinished(30000) || process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0)
        fail(QStringLiteral("%1 failed: %2 %3").arg(program, process.errorString(), QString::fromLocal8Bit(process.readAll())));
}

// Children end with this program, even when it is killed.
void dieWithParent(QProcess& process)
{
    process.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGTERM); });
}

// A field of a /proc status file, in bytes ("VmRSS:  1234 kB").
qint64 statusBytes(const QString& file, const QByteArray& field)
{
    QFile status(file);
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& line : status.readAll().split('\n'))
        if (line.startsWith(field + ':'))
            return line.mid(field.size() + 1).trimmed().split(' ').value(0).toLongLong() * 1024;
    return -1;
}

double mebibytes(qint64 bytes) { return double(bytes) / (1024 * 1024); }

// The fields after the name in a /proc stat line ("pid (comm) state ppid …"): the name may hold
// spaces, the fields after it do not. Field 3 of the line is [0] here.
QList<QByteArray> statFields(const QString& file, QByteArray* name = nullptr)
{
    QFile stat(file);
    if (!stat.open(QIODevice::ReadOnly))
        return {};
    const QByteArray line = stat.readAll();
    const qsizetype open = line.indexOf('('), close = line.lastIndexOf(')');
    if (open < 0 || close < 0)
        return {};
    if (name)
        *name = line.mid(open + 1, close - open - 1);
    return line.mid(close + 2).split(' ');
}

const double clockTick = double(::sysconf(_SC_CLK_TCK));

// The CPU time (user + system) of each thread of this process by name, in seconds.
std::map<std::string, double> threadTimes()
{
    std::map<std::string, double> times;
    for (const QString& task : QDir(QStringLiteral("/proc/self/task")).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QByteArray name;
        const auto fields = statFields(QStringLiteral("/proc/self/task/%1/stat").arg(task), &name);
        if (fields.size() > 12)
            times[name.toStdString()] += (fields[11].toDouble() + fields[12].toDouble()) / clockTick;
    }
    return times;
}

// The CPU time of the processes in the trees under `roots`, in seconds: each one's own and that of
// its children already waited for.
double treeTimes(const std::vector<qint64>& roots)
{
    std::map<qint64, qint64> parents;
    std::map<qint64, double> times;
    for (const QString& pid : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        const auto fields = statFields("/proc/" + pid + "/stat");
        if (fields.size() > 14) {
            parents[pid.toLongLong()] = fields[1].toLongLong();
            times[pid.toLongLong()] = (fields[11].toDouble() + fields[12].toDouble() + fields[13].toDouble()
                                       + fields[14].toDouble()) / clockTick;
        }
    }
    double total = 0;
    for (const auto& [pid, time] : times)
        for (qint64 p = pid; p > 1; p = parents.contains(p) ? parents[p] : 0)
            if (std::ranges::find(roots, p) != roots.end()) {
                total += time;
                break;
            }
    return total;
}

// Bytes arriving in chunks until `marker` shows up after at least `threshold` of them.
struct MarkerSink {
    MarkerSink(QByteArray marker, qint64 threshold) : marker(std::move(marker)), threshold(threshold) {}

    QByteArray marker;
    qint64 threshold = 0;
    qint64 received = 0;
    qint64 chunks = 0;
    QByteArray tail;
    std::optional<Clock::time_point> doneAt;

    void feed(QByteArrayView data)
    {
        received += data.size();
        ++chunks;
        if (doneAt)
            return;
        if (received < threshold) {
            tail = data.last(std::min<qsizetype>(data.size(), marker.size())).toByteArray();
            return;
        }
        const QByteArray window = tail + data.toByteArray();
        if (window.contains(marker))
            doneAt = Clock::now();
        tail = window.right(marker.size());
    }
};

// An sshd on 127.0.0.1 that lets in one key, with its own host key, configuration and pid file in a
// temporary folder. It ends with this object (and with this program).
class Sshd {
public:
    Sshd()
    {
        if (!m_folder.isValid())
            fail(QStringLiteral("no temporary folder for sshd"));
        if (!QFileInfo(QStringLiteral("/usr/sbin/sshd")).isExecutable())
            fail(QStringLiteral("/usr/sbin/sshd is missing: ./dev bench installs openssh-server"));
        runTool(QStringLiteral("ssh-keygen"), {"-q", "-t", "ed25519", "-N", "", "-f", path("host_key")});
        runTool(QStringLiteral("ssh-keygen"), {"-q", "-t", "ed25519", "-N", "", "-f", path("client_key")});
        if (!QFile::copy(path("client_key.pub"), path("authorized_keys")))
            fail(QStringLiteral("could not write authorized_keys"));
        // sshd's privilege separation wants this folder.
        if (!QDir(QStringLiteral("/run/sshd")).exists() && !QDir().mkpath(QStringLiteral("/run/sshd")))
            fail(QStringLiteral("/run/sshd is missing and cannot be made"));

        // A free port: taken and given back (sshd binds it a moment later).
        QTcpServer probe;
        if (!probe.listen(QHostAddress::LocalHost, 0))
            fail(QStringLiteral("no free port on 127.0.0.1"));
        m_port = probe.serverPort();
        probe.close();

        QFile config(path("sshd_config"));
        if (!config.open(QIODevice::WriteOnly))
            fail(QStringLiteral("could not write sshd_config"));
        config.write(QStringLiteral("ListenAddress 127.0.0.1\n"
                                    "Port %1\n"
                                    "HostKey %2\n"
                                    "PidFile %3\n"
                                    "AuthorizedKeysFile %4\n"
                                    "StrictModes no\n"
                                    "UsePAM no\n"
                                    "PasswordAuthentication no\n"
                                    "KbdInteractiveAuthentication no\n"
                                    "PermitRootLogin prohibit-password\n"
                                    "PrintMotd no\n"
                                    "PrintLastLog no\n")
                         .arg(m_port)
                         .arg(path("host_key"), path("sshd.pid"), path("authorized_keys"))
                         .toUtf8());
        config.close();

        dieWithParent(m_process);
        m_process.setProcessChannelMode(QProcess::MergedChannels);
        QObject::connect(&m_process, &QProcess::readyRead, [this] { m_log += m_process.readAll(); });
        m_process.start(QStringLiteral("/usr/sbin/sshd"), {"-D", "-e", "-f", path("sshd_config")});
        const QByteArray listening = "Server listening on 127.0.0.1 port " + QByteArray::number(m_port);
        try {
            runUntil([&] { return m_log.contains(listening) || m_process.state() == QProcess::NotRunning; }, 10,
                     "sshd's start");
        } catch (const BenchRun::Failure&) {
            if (interrupted)
                throw;
            fail(QStringLiteral("sshd did not start within 10 s: %1").arg(QString::fromLocal8Bit(m_log).trimmed()));
        }
        if (m_process.state() == QProcess::NotRunning)
            fail(QStringLiteral("sshd did not start: %1")
                     .arg(m_process.error() == QProcess::FailedToStart ? m_process.errorString()
                                                                       : QString::fromLocal8Bit(m_log).trimmed()));
    }

    ~Sshd()
    {
        if (m_process.state() == QProcess::NotRunning)
            return;
        m_process.terminate();
        if (!m_process.waitForFinished(5000)) {
            m_process.kill();
            m_process.waitForFinished(5000);
        }
    }

    // An ssh client to this server running `command` on a new terminal, its stdin and stdout the
    // process's pipes.
    void start(QProcess& ssh, const QString& command) const
    {
        dieWithParent(ssh);
        ssh.start(QStringLiteral("ssh"),
                  {"-F", "/dev/null", "-i", path("client_key"), "-p", QString::number(m_port), "-o", "IdentitiesOnly=yes",
                   "-o", "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null", "-o", "BatchMode=yes",
                   "-o", "LogLevel=ERROR", "-tt", "127.0.0.1", command});
    }

    const QByteArray& log() const { return m_log; }
    qint64 processId() const { return m_process.processId(); }

private:
    QString path(const char* name) const { return m_folder.filePath(QString::fromLatin1(name)); }

    QTemporaryDir m_folder;
    quint16 m_port = 0;
    QProcess m_process;
    QByteArray m_log;
};

// The agent (a home of its own, secrets in memory, the terminal service) with one connected phone
// client, a second paired device for the stalled phone, sshd, and the file for `cat`.
struct Fixture {
    TestHome home; // HOME and the XDG folders point into it
    PairedDevice phone{QUuid::createUuid(), "Bench Phone", SecureTransport::makeKey(), Date::now()};
    PairedDevice stalledPhone{QUuid::createUuid(), "Stalled Phone", SecureTransport::makeKey(), Date::now()};
    std::unique_ptr<MacKivo::AgentModel> model;
    PhoneClient client{phone.id, phone.name};
    std::unique_ptr<Sshd> sshd;
    QString bigFile;

    // Pty bytes of terminal `id` go to `output[id]`; terminal messages are kept until the next open.
    std::map<std::uint16_t, std::function<void(const QByteArray&)>> output;
    std::vector<TerminalMessage> messages;

    Fixture()
    {
        if (!home.isValid())
            fail(QStringLiteral("no temporary folder"));
        sshd = std::make_unique<Sshd>();
        writeBigFile();

        model = BenchRun::startAgent({phone, stalledPhone}, {std::make_shared<MacKivo::TerminalService>()});

        client.onFrame = [this](const Frame& frame) {
            if (const auto payload = PtyFrame::decode(frame)) {
                if (const auto sink = output.find(payload->id); sink != output.end())
                    sink->second(payload->data);
            } else if (auto message = decodeMessage<TerminalMessage>(frame)) {
                messages.push_back(std::move(*message));
            }
        };
        BenchRun::connectPhone(client, *model, phone);
    }

    ~Fixture()
    {
        client.disconnect();
        QCoro::waitFor(model->stop());
    }

    PairedAgent agent() const { return BenchRun::pairedAgent(*model, phone); }

    // Lines of 63 lower-case letters and digits and a newline: text as a terminal shows it, without
    // any of the markers.
    void writeBigFile()
    {
        bigFile = home.filePath(QStringLiteral("big.txt"));
        QByteArray block(1024 * 1024, Qt::Uninitialized);
        static constexpr char alphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
        for (qsizetype i = 0; i < block.size(); ++i)
            block[i] = (i + 1) % lineLength == 0 ? '\n' : alphabet[(i * 7 + i / lineLength) % 36];
        QFile file(bigFile);
        if (!file.open(QIODevice::WriteOnly))
            fail(QStringLiteral("could not write %1").arg(bigFile));
        for (qint64 written = 0; written < fileSize; written += block.size())
            if (interrupted || file.write(block) != block.size())
                fail(QStringLiteral("could not write %1").arg(bigFile));
    }

    // Opens a shell terminal and waits for its first output (the prompt).
    void openShell(std::uint16_t id)
    {
        bool spoke = false;
        output[id] = [&spoke](const QByteArray&) { spoke = true; };
        messages.clear();
        client.send(TerminalMessage{TerminalMessage::open{id, TerminalTarget{TerminalTarget::shell{}}, 80, 24}},
                    Channel::terminal);
        const auto failure = [&]() -> const TerminalMessage::failed* {
            for (const TerminalMessage& message : messages)
                if (const auto* failed = std::get_if<TerminalMessage::failed>(&message.value); failed && failed->id == id)
                    return failed;
            return nullptr;
        };
        runUntil([&] { return spoke || failure(); }, 10, "the shell's prompt");
        if (const auto* failed = failure())
            fail(QStringLiteral("the terminal did not open: %1").arg(QString::fromStdString(failed->message)));
        output.erase(id);
        pause(200); // the rest of the prompt
    }
    void type(std::uint16_t id, const QByteArray& bytes) { client.send(PtyFrame::encode(id, bytes)); }
    void close(std::uint16_t id)
    {
        output.erase(id);
        client.send(TerminalMessage{TerminalMessage::close{id}}, Channel::terminal);
    }
};

Fixture* fixture = nullptr;

// What the raw-mode `cat` sessions print once they are ready: a marker the typed command (and its
// echo) does not hold.
const QByteArray ready = "READY";
const QString catCommand = QStringLiteral("stty raw -echo; echo REA''DY; exec cat");

// A session that echoes keystrokes: `type` sends one byte; what comes back lands in `echoed`, stamped.
struct EchoSession {
    std::function<void(char)> type;
    QByteArray echoed;
    Clock::time_point echoedAt;
    std::vector<double> times; // microseconds

    void received(const QByteArray& bytes)
    {
        echoedAt = Clock::now();
        echoed += bytes;
    }
    // One keystroke, timed from sending it to its echo.
    void keystroke(char key, bool counted)
    {
        echoed.clear();
        const auto start = Clock::now();
        type(key);
        runUntil([&] { return !echoed.isEmpty(); }, 10, "a keystroke's echo");
        if (echoed != QByteArray(1, key))
            fail(QStringLiteral("typed %1, got back \"%2\"").arg(QLatin1Char(key)).arg(QString::fromLatin1(echoed)));
        if (counted)
            times.push_back(microseconds(echoedAt - start));
    }
};

// ssh -tt to the loopback sshd, running `command`; returns once `ready` has come (what came before it
// is dropped), with stdout going to `output`.
void startSsh(QProcess& ssh, const QString& command, std::function<void(const QByteArray&)> output)
{
    QByteArray preamble;
    auto connection = QObject::connect(&ssh, &QProcess::readyReadStandardOutput, [&] { preamble += ssh.readAllStandardOutput(); });
    fixture->sshd->start(ssh, command);
    runUntil([&] { return preamble.contains(ready) || ssh.state() == QProcess::NotRunning; }, 10, "ssh's session");
    if (!preamble.contains(ready))
        fail(QStringLiteral("ssh failed: %1\nsshd: %2")
                 .arg(QString::fromLocal8Bit(ssh.readAllStandardError()), QString::fromLocal8Bit(fixture->sshd->log())));
    pause(100); // the rest of the line
    ssh.readAllStandardOutput();
    QObject::disconnect(connection);
    QObject::connect(&ssh, &QProcess::readyReadStandardOutput, [&ssh, output = std::move(output)] { output(ssh.readAllStandardOutput()); });
}

// An ssh client process that ends with this object, however the run ends.
class SshClient : public QProcess {
public:
    ~SshClient() override
    {
        if (state() == NotRunning)
            return;
        kill();
        waitForFinished(5000);
    }
};

// Keystrokes to `cat` on a raw-mode terminal, through ssh and through the agent. The two alternate
// keystroke by keystroke, so that whatever else the machine does weighs on both alike.
void BM_Echo(benchmark::State& state)
{
    constexpr std::uint16_t id = 1;
    for (auto _ : state) {
        EchoSession viaSsh, viaAgent;
        SshClient ssh;
        startSsh(ssh, catCommand, [&](const QByteArray& bytes) { viaSsh.received(bytes); });
        viaSsh.type = [&](char key) { ssh.write(&key, 1); };

        fixture->openShell(id);
        QByteArray seen;
        fixture->output[id] = [&](const QByteArray& bytes) { seen += bytes; };
        fixture->type(id, catCommand.toUtf8() + '\n');
        runUntil([&] { return seen.contains(ready); }, 10, "cat's start in the terminal");
        pause(100);
        fixture->output[id] = [&](const QByteArray& bytes) { viaAgent.received(bytes); };
        viaAgent.type = [&](char key) { fixture->type(id, QByteArray(1, key)); };

        for (int i = 0; i < warmUpKeystrokes + keystrokes; ++i) {
            const char key = char('a' + i % 26);
            viaSsh.keystroke(key, i >= warmUpKeystrokes);
            viaAgent.keystroke(key, i >= warmUpKeystrokes);
        }
        state.counters["ssh_median_us"] = percentile(viaSsh.times, 0.5);
        state.counters["ssh_p99_us"] = percentile(viaSsh.times, 0.99);
        state.counters["median_us"] = percentile(viaAgent.times, 0.5);
        state.counters["p99_us"] = percentile(viaAgent.times, 0.99);
        state.counters["vs_ssh"] = percentile(viaAgent.times, 0.5) / percentile(viaSsh.times, 0.5);
        fixture->close(id);
    }
}

// One `cat` of the file to the end marker: its time and the CPU seconds of every process involved.
struct CatRun {
    double seconds = 0;
    double cpu = 0;
};

// `cat FILE` on a terminal over ssh -tt, read from the ssh process's stdout. The session waits for a
// line before it starts, so the clock does not hold the connection's set-up.
CatRun sshCat()
{
    SshClient ssh;
    MarkerSink sink("DONE", catOutput);
    startSsh(ssh, QStringLiteral("stty -echo; echo REA''DY; read -r line; cat '%1'; echo DO''NE").arg(fixture->bigFile),
             [&](const QByteArray& bytes) { sink.feed(bytes); });
    // ssh, sshd, the shell and cat.
    const std::vector<qint64> processes{ssh.processId(), fixture->sshd->processId()};
    const double cpuBefore = treeTimes(processes);
    const auto start = Clock::now();
    ssh.write("\n");
    runUntil([&] { return sink.doneAt.has_value() || ssh.state() == QProcess::NotRunning; }, 300, "ssh's cat");
    if (!sink.doneAt)
        fail(QStringLiteral("ssh ended after %1 bytes").arg(sink.received));
    return CatRun{seconds(*sink.doneAt - start), treeTimes(processes) - cpuBefore};
}

// `cat FILE` on a pseudo-terminal of its own (the terminal's default settings, as a shell's), read
// by a plain loop of 64 KiB reads on a thread of its own while this thread's event loop runs on.
CatRun ptyLoopCat()
{
    const QByteArray file = QFile::encodeName(fixture->bigFile);
    const double cpuBefore = treeTimes({::getpid()});
    const auto start = Clock::now();
    int master = -1;
    const pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
    if (pid < 0)
        fail(QStringLiteral("forkpty failed: %1").arg(QString::fromLocal8Bit(::strerror(errno))));
    if (pid == 0) {
        ::execlp("cat", "cat", file.constData(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    std::atomic<bool> done = false;
    qint64 received = 0;
    Clock::time_point end;
    std::thread reader([&] {
        static char buffer[64 * 1024];
        for (;;) {
            const ssize_t n = ::read(master, buffer, sizeof buffer);
            if (n > 0)
                received += n;
            else if (n < 0 && errno == EINTR)
                continue;
            else
                break; // EIO once cat has ended
        }
        end = Clock::now();
        done = true;
    });
    runUntil([&] { return done.load(); }, 300, "the pty loop's cat");
    reader.join();
    ::close(master);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
    if (received != catOutput)
        fail(QStringLiteral("the pty loop read %1 bytes, not %2").arg(received).arg(catOutput));
    return CatRun{seconds(end - start), treeTimes({::getpid()}) - cpuBefore};
}

// What the terminal runs add up: the CPU seconds of this process's threads, the pty frames and bytes.
struct TerminalTally {
    std::map<std::string, double> threads;
    qint64 frames = 0;
    qint64 bytes = 0;
};

// `cat FILE` typed into a shell terminal, read by the phone client.
CatRun terminalCat(TerminalTally& tally)
{
    constexpr std::uint16_t id = 2;
    fixture->openShell(id);
    MarkerSink sink("DONE", catOutput);
    fixture->output[id] = [&](const QByteArray& bytes) { sink.feed(bytes); };
    const auto threadsBefore = threadTimes();
    // The agent, the phone, the shell and cat (sshd is idle).
    const double cpuBefore = treeTimes({::getpid()});
    const auto start = Clock::now();
    fixture->type(id, QStringLiteral("cat '%1'; echo DO''NE\n").arg(fixture->bigFile).toUtf8());
    runUntil([&] { return sink.doneAt.has_value(); }, 300, "the terminal's cat");
    const CatRun run{seconds(*sink.doneAt - start), treeTimes({::getpid()}) - cpuBefore};
    for (const auto& [name, time] : threadTimes())
        tally.threads[name] += time - (threadsBefore.contains(name) ? threadsBefore.at(name) : 0);
    tally.frames += sink.chunks;
    tally.bytes += sink.received;
    fixture->close(id);
    return run;
}

// The file through the plain loop, ssh, the agent, the agent again, ssh again and the loop again
// (drift in the machine's load weighs on all alike); rates over both runs of each.
void BM_Cat(benchmark::State& state)
{
    for (auto _ : state) {
        TerminalTally tally;
        CatRun viaLoop, viaSsh, viaAgent;
        const auto add = [](CatRun& total, const CatRun& run) {
            total.seconds += run.seconds;
            total.cpu += run.cpu;
        };
        add(viaLoop, ptyLoopCat());
        add(viaSsh, sshCat());
        add(viaAgent, terminalCat(tally));
        add(viaAgent, terminalCat(tally));
        add(viaSsh, sshCat());
        add(viaLoop, ptyLoopCat());

        const double loopRate = 2 * double(fileSize) / 1e6 / viaLoop.seconds;
        const double sshRate = 2 * double(fileSize) / 1e6 / viaSsh.seconds;
        const double rate = 2 * double(fileSize) / 1e6 / viaAgent.seconds;
        state.counters["pty_loop_MB_per_s"] = loopRate;
        state.counters["ssh_MB_per_s"] = sshRate;
        state.counters["MB_per_s"] = rate;
        state.counters["vs_pty_loop"] = rate / loopRate;
        state.counters["vs_ssh"] = rate / sshRate;
        // CPU seconds per GiB of every process involved, and of this process's threads.
        state.counters["ssh_cpu_s"] = viaSsh.cpu / 2;
        state.counters["cpu_s"] = viaAgent.cpu / 2;
        for (const auto& [name, time] : tally.threads)
            if (time / 2 >= 0.05)
                state.counters["cpu_" + name] = time / 2;
        state.counters["frame_bytes"] = double(tally.bytes) / double(tally.frames);
    }
}

// The process id of the running command whose arguments are exactly `arguments`.
std::optional<QString> findProcess(const QByteArray& arguments)
{
    for (const QString& pid : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile cmdline("/proc/" + pid + "/cmdline");
        if (cmdline.open(QIODevice::ReadOnly) && cmdline.readAll().replace('\0', ' ').trimmed() == arguments)
            return pid;
    }
    return std::nullopt;
}

qint64 bytesWritten(const QString& pid)
{
    QFile io("/proc/" + pid + "/io");
    if (!io.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& line : io.readAll().split('\n'))
        if (line.startsWith("wchar:"))
            return line.mid(6).trimmed().toLongLong();
    return -1;
}

// A phone that speaks frames by hand through a bare TLS socket, reads 64 KiB and then nothing more,
// while its terminal runs a writer of 200 MB. The writer must be held by the agent's back-pressure
// (reading the terminal pauses above 1 MiB queued), and memory must stay flat.
void BM_StalledPhoneMemory(benchmark::State& state)
{
    state.SetLabel("agent and stalled phone in this one process");
    constexpr std::uint16_t id = 1;
    const QByteArray writer = "head -c " + QByteArray::number(stalledWriterBytes) + " /dev/zero";
    for (auto _ : state) {
        const auto& device = fixture->stalledPhone;
        QSslSocket socket;
        SecureTransport::parameters({PreSharedKey{uuidText(device.id), device.key}}).applyTo(socket);
        socket.setReadBufferSize(64 * 1024);
        socket.connectToHostEncrypted(QStringLiteral("127.0.0.1"), *fixture->model->server().listeningPort());
        runUntil([&] { return socket.isEncrypted(); }, 10, "the stalled phone's TLS");
        const auto isConnected = [&] {
            return std::ranges::any_of(fixture->model->server().connected(), [&](const auto& peer) { return peer.id == device.id; });
        };
        socket.write(makeFrame(Channel::control, ControlMessage{ControlMessage::hello{Hello{protocolVersion, device.id, device.name,
                                                                                            Hello::Role::phone}}})->encoded());
        runUntil(isConnected, 10, "the stalled phone's hello");
        pause(200);

        ::malloc_trim(0); // what earlier runs left free goes back, so that it does not hide growth
        const qint64 before = statusBytes(QStringLiteral("/proc/self/status"), "VmRSS");
        // The peak from here on (resets VmHWM to the current RSS).
        QFile clearRefs(QStringLiteral("/proc/self/clear_refs"));
        const bool peakReset = clearRefs.open(QIODevice::WriteOnly) && clearRefs.write("5") == 1;
        clearRefs.close();

        socket.write(makeFrame(Channel::terminal, TerminalMessage{TerminalMessage::open{id, TerminalTarget{TerminalTarget::shell{}}, 80, 24}})
                         ->encoded());
        socket.write(PtyFrame::encode(id, writer + '\n').encoded());
        std::optional<QString> pid;
        runUntil([&] { return (pid = findProcess(writer)).has_value(); }, 10, "the writer's start");

        // Held: the writer has not moved for half a second.
        qint64 held = -1, last = -2;
        QElapsedTimer clock;
        clock.start();
        while (held != last) {
            last = held;
            pause(500);
            held = bytesWritten(*pid);
            if (held < 0 || clock.elapsed() > 60000)
                fail(QStringLiteral("the writer ended or never stopped (%1 bytes out)").arg(held));
        }
        const qint64 rss = statusBytes(QStringLiteral("/proc/self/status"), "VmRSS");
        const qint64 peak = statusBytes(QStringLiteral("/proc/self/status"), "VmHWM");
        if (!isConnected())
            fail(QStringLiteral("the agent let the stalled phone go"));
        state.counters["rss_before_MiB"] = mebibytes(before);
        state.counters[peakReset ? "peak_MiB" : "peak_MiB_lifetime"] = mebibytes(peak);
        state.counters["rss_held_MiB"] = mebibytes(rss);
        state.counters["writer_out_MB"] = double(held) / 1e6;

        socket.abort();
        runUntil([&] { return !isConnected(); }, 10, "the agent's goodbye to the stalled phone");
        runUntil([&] { return !findProcess(writer); }, 10, "the writer's end after the hang-up");
    }
}

BENCHMARK(BM_Echo)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Cat)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StalledPhoneMemory)->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv) { return BenchRun::main(argc, argv, "bench_Terminal", fixture); }
