// Pseudo-terminal children on Linux: posix_openpt and fork/exec (forkpty's steps, with every
// descriptor close-on-exec), the child's end seen through a pidfd and reaped with waitpid, all I/O
// non-blocking on the shared "mackivo.pty" thread.
#include "MacKivoAgent/platform/PtyProcess.h"

#include "MacKivoAgent/platform/DescriptorLimit.h"

#include "KivoWire/transport/Wakefulness.h"

#include <QCoreApplication>
#include <QFile>
#include <QSocketNotifier>
#include <QThread>

#include <atomic>
#include <condition_variable>
#include <csignal>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <cerrno>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <linux/close_range.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

namespace MacKivo {

namespace {

constexpr const char* threadName = "mackivo.pty";
constexpr qsizetype readSize = 64 * 1024;
// How long the thread stays awake after writing a terminal's input: its echo comes within that time.
constexpr std::chrono::microseconds awakeAfterInput{250};

class PtyThread : public QThread {
protected:
    void run() override
    {
        {
            KivoWire::Wakefulness awake(awakeAfterInput);
            exec();
        }
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
};

// The one thread of every terminal, started on first use and kept for the life of the process.
QThread* ptyThread()
{
    static QThread* thread = [] {
        auto* t = new PtyThread;
        t->setObjectName(QString::fromLatin1(threadName));
        t->start();
        // Stopped with the application, after every terminal has ended (AgentModel::stop).
        qAddPostRoutine([] {
            if (QThread* t = ptyThread(); t->isRunning()) {
                t->quit();
                t->wait();
            }
        });
        return t;
    }();
    return thread;
}

class ForkPtyProcess;

// The processes whose child has been started and not yet reported ended.
struct Registry {
    std::mutex mutex;
    std::condition_variable changed;
    std::set<ForkPtyProcess*> running;
};
Registry& registry()
{
    static Registry* r = new Registry; // never destroyed: used until the very end
    return *r;
}

class ForkPtyProcess final : public QObject, public PtyProcess, public std::enable_shared_from_this<ForkPtyProcess> {
public:
    explicit ForkPtyProcess(Callbacks callbacks) : m_callbacks(std::move(callbacks)) {}

    ~ForkPtyProcess() override { closeDescriptors(); }

    bool start(const QString& executable, const QStringList& arguments, const QStringList& environment,
               const std::optional<QString>& argumentZero, const QString& workingDirectory) override
    {
        if (m_pid > 0)
            return false;
        if (!launch(executable, arguments, environment, argumentZero, workingDirectory)) {
            m_callbacks = {}; // never called now: what they hold goes
            return false;
        }
        return true;
    }

    bool launch(const QString& executable, const QStringList& arguments, const QStringList& environment,
                const std::optional<QString>& argumentZero, const QString& workingDirectory)
    {
        const WindowSize size = m_callbacks.windowSize ? m_callbacks.windowSize() : WindowSize{};

        // Everything the child needs is made before fork: after it only async-signal-safe calls.
        const std::string path = QFile::encodeName(executable).toStdString();
        std::vector<std::string> argStrings{QFile::encodeName(argumentZero.value_or(executable)).toStdString()};
        for (const QString& argument : arguments)
            argStrings.push_back(argument.toStdString());
        std::vector<std::string> envStrings;
        for (const QString& variable : environment)
            envStrings.push_back(variable.toStdString());
        const std::string directory = QFile::encodeName(workingDirectory).toStdString();
        std::vector<char*> argv, envp;
        for (auto& s : argStrings)
            argv.push_back(s.data());
        argv.push_back(nullptr);
        for (auto& s : envStrings)
            envp.push_back(s.data());
        envp.push_back(nullptr);

        const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (master < 0)
            return false;
        char slaveName[128] = {};
        winsize window{};
        window.ws_row = size.rows;
        window.ws_col = size.cols;
        int report[2] = {-1, -1};
        if (::grantpt(master) != 0 || ::unlockpt(master) != 0 || ::ptsname_r(master, slaveName, sizeof slaveName) != 0
            || ::ioctl(master, TIOCSWINSZ, &window) != 0 || ::pipe2(report, O_CLOEXEC) != 0) {
            ::close(master);
            return false;
        }

        const pid_t pid = ::fork();
        if (pid < 0) {
            ::close(master);
            ::close(report[0]);
            ::close(report[1]);
            return false;
        }
        if (pid == 0)
            runChild(slaveName, directory.c_str(), path.c_str(), argv.data(), envp.data(), report[1]);

        // The report pipe closes on exec: nothing read means the child runs the executable.
        ::close(report[1]);
        int childError = 0;
        ssize_t got;
        do
            got = ::read(report[0], &childError, sizeof childError);
        while (got < 0 && errno == EINTR);
        ::close(report[0]);
        if (got > 0) {
            int status = 0;
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
            ::close(master);
            return false;
        }

        ::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) | O_NONBLOCK);
        m_master = master;
        m_pid = pid;
        m_pidfd = int(::syscall(SYS_pidfd_open, pid, 0));
        m_running = true;
        m_self = shared_from_this();
        {
            std::lock_guard lock(registry().mutex);
            registry().running.insert(this);
        }
        QMetaObject::invokeMethod(this, [this] { begin(); }, Qt::QueuedConnection);
        return true;
    }

    bool running() const override { return m_running; }

    void send(QByteArray bytes) override
    {
        QMetaObject::invokeMethod(this, [this, bytes = std::move(bytes)] {
            if (m_master < 0 || m_hungUp)
                return;
            m_input += bytes;
            flushInput();
            reportInput();
        }, Qt::QueuedConnection);
    }

    void terminate() override
    {
        QMetaObject::invokeMethod(this, [this] { hangUp(); }, Qt::QueuedConnection);
    }

    void resize(WindowSize size) override
    {
        const auto apply = [this, size] {
            if (!m_running || m_master < 0 || m_hungUp)
                return;
            winsize window{};
            window.ws_row = size.rows;
            window.ws_col = size.cols;
            ::ioctl(m_master, TIOCSWINSZ, &window);
        };
        // On the pty thread at once, so that it keeps its place before input queued after it.
        if (QThread::currentThread() == QObject::thread())
            apply();
        else
            QMetaObject::invokeMethod(this, apply, Qt::QueuedConnection);
    }

    void setReading(bool reading) override
    {
        m_paused = !reading;
        if (m_readable)
            m_readable->setEnabled(reading && !m_outputEnded);
        if (reading && m_exited)
            drainAndFinish();
    }

    // Registry side (any thread, registry mutex held): the last word to a child that will not end.
    void kill()
    {
        if (m_pidfd >= 0)
            ::syscall(SYS_pidfd_send_signal, m_pidfd, SIGKILL, nullptr, 0);
        else if (m_pid > 0)
            ::kill(m_pid, SIGKILL);
    }

private:
    [[noreturn]] static void runChild(const char* slaveName, const char* directory, const char* path, char** argv,
                                      char** envp, int report)
    {
        // A new session whose controlling terminal is the new one, on 0, 1 and 2.
        ::setsid();
        const int slave = ::open(slaveName, O_RDWR);
        if (slave >= 0) {
            ::ioctl(slave, TIOCSCTTY, 0);
            ::dup2(slave, 0);
            ::dup2(slave, 1);
            ::dup2(slave, 2);
            if (slave > 2)
                ::close(slave);
        }
        // Nothing of the agent's goes on: no descriptor, no ignored or blocked signal.
        ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
        for (int signal = 1; signal < NSIG; ++signal)
            ::signal(signal, SIG_DFL);
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        DescriptorLimit::restoreInChild();
        if (::chdir(directory) != 0) {
            // The home folder may be gone; the child still starts, in /.
            [[maybe_unused]] const int ignored = ::chdir("/");
        }
        ::execve(path, argv, envp);
        const int error = errno;
        [[maybe_unused]] const auto written = ::write(report, &error, sizeof error);
        ::_exit(127);
    }

    // On the pty thread, once after a successful start.
    void begin()
    {
        m_readable = new QSocketNotifier(m_master, QSocketNotifier::Read, this);
        connect(m_readable, &QSocketNotifier::activated, this, [this] { readOutput(); });
        m_readable->setEnabled(!m_paused);
        m_writable = new QSocketNotifier(m_master, QSocketNotifier::Write, this);
        m_writable->setEnabled(false);
        connect(m_writable, &QSocketNotifier::activated, this, [this] {
            flushInput();
            reportInput();
        });
        if (m_pidfd >= 0) {
            m_ended = new QSocketNotifier(m_pidfd, QSocketNotifier::Read, this);
            connect(m_ended, &QSocketNotifier::activated, this, [this] { reap(); });
        } else {
            // Without pidfds (kernels before 5.3) the end is looked for every tenth of a second.
            m_poll = startTimer(100);
        }
    }

    void timerEvent(QTimerEvent*) override { reap(); }

    // Reads everything the terminal has ready, up to readSize, as one chunk: a terminal gives at most
    // a few KiB per read, so a burst takes a chunk per readSize instead of one per read, and nothing
    // waits for more to come. True when the chunk is full (more may be ready).
    bool readOnce()
    {
        static thread_local QByteArray buffer(readSize, Qt::Uninitialized);
        qsizetype got = 0;
        while (got < buffer.size()) {
            const ssize_t n = ::read(m_master, buffer.data() + got, std::size_t(buffer.size() - got));
            if (n > 0) {
                got += qsizetype(n);
                continue;
            }
            if (n < 0 && errno == EINTR)
                continue;
            if (n == 0 || errno != EAGAIN) {
                // EIO: every holder of the terminal's other side has closed it.
                m_outputEnded = true;
                if (m_readable)
                    m_readable->setEnabled(false);
            }
            break;
        }
        if (got > 0 && m_callbacks.dataReceived)
            m_callbacks.dataReceived(QByteArray(buffer.constData(), got));
        return got == buffer.size();
    }

    void readOutput()
    {
        if (m_master < 0 || m_paused)
            return;
        readOnce();
        if (m_exited && !m_paused)
            drainAndFinish();
    }

    void flushInput()
    {
        while (!m_input.isEmpty() && m_master >= 0) {
            const ssize_t n = ::write(m_master, m_input.constData(), std::size_t(m_input.size()));
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0) {
                if (errno != EAGAIN)
                    m_input.clear(); // the terminal is gone: input has nowhere to go
                break;
            }
            m_input.remove(0, qsizetype(n));
            KivoWire::Wakefulness::extend(); // for the echo
        }
        if (m_writable)
            m_writable->setEnabled(!m_input.isEmpty());
    }

    void reportInput()
    {
        if (m_callbacks.inputWaiting && m_input.size() != m_reportedInput)
            m_callbacks.inputWaiting(m_reportedInput = m_input.size());
    }

    void hangUp()
    {
        if (!m_running || m_hungUp || m_finished)
            return;
        m_hungUp = true;
        // Only a child not yet reaped: its pid (and process group) cannot have been reused.
        if (!m_exited) {
            ::kill(-m_pid, SIGHUP);
            ::kill(m_pid, SIGHUP);
        }
        // Closing our side hangs the terminal up for everything still on it.
        delete m_readable;
        delete m_writable;
        m_readable = m_writable = nullptr;
        if (m_master >= 0)
            ::close(m_master);
        m_master = -1;
        m_outputEnded = true;
        m_paused = false;
        m_input.clear();
        reportInput();
        if (m_exited)
            drainAndFinish();
    }

    void reap()
    {
        if (m_exited || m_pid <= 0)
            return;
        int status = 0;
        const pid_t got = ::waitpid(m_pid, &status, WNOHANG);
        if (got != m_pid)
            return;
        m_exited = true;
        if (WIFEXITED(status))
            m_code = WEXITSTATUS(status);
        delete m_ended;
        m_ended = nullptr;
        if (m_poll) {
            killTimer(m_poll);
            m_poll = 0;
        }
        if (!m_paused)
            drainAndFinish();
    }

    // After the child's end: what it wrote before is still delivered, then the end.
    void drainAndFinish()
    {
        if (m_finished)
            return;
        while (m_master >= 0 && !m_outputEnded && !m_paused && readOnce()) {}
        if (m_paused)
            return; // resumed by setReading
        m_finished = true;
        m_running = false;
        {
            std::lock_guard lock(registry().mutex);
            registry().running.erase(this);
            closeDescriptors();
        }
        registry().changed.notify_all();
        m_input.clear();
        reportInput();
        auto callbacks = std::exchange(m_callbacks, {});
        if (callbacks.terminated)
            callbacks.terminated(m_code);
        callbacks = {};
        // Whoever still holds the process keeps it; otherwise it goes now.
        m_self.reset();
    }

    void closeDescriptors()
    {
        delete m_readable;
        delete m_writable;
        delete m_ended;
        m_readable = m_writable = m_ended = nullptr;
        if (m_master >= 0)
            ::close(m_master);
        if (m_pidfd >= 0)
            ::close(m_pidfd);
        m_master = m_pidfd = -1;
    }

    Callbacks m_callbacks;
    std::shared_ptr<ForkPtyProcess> m_self; // from start until the end is reported
    std::atomic<bool> m_running = false;
    pid_t m_pid = -1;
    int m_master = -1;
    int m_pidfd = -1;
    int m_poll = 0;
    QSocketNotifier* m_readable = nullptr;
    QSocketNotifier* m_writable = nullptr;
    QSocketNotifier* m_ended = nullptr;
    QByteArray m_input;
    qsizetype m_reportedInput = 0;
    bool m_paused = false;
    bool m_outputEnded = false;
    bool m_hungUp = false;
    bool m_exited = false;
    bool m_finished = false;
    std::optional<std::int32_t> m_code;
};

} // namespace

std::shared_ptr<PtyProcess> PtyProcess::create(Callbacks callbacks)
{
    auto* process = new ForkPtyProcess(std::move(callbacks));
    process->moveToThread(ptyThread());
    // Its notifiers belong to the pty thread: it is deleted there.
    return std::shared_ptr<ForkPtyProcess>(process, [](ForkPtyProcess* p) { p->deleteLater(); });
}

QThread* PtyProcess::thread() { return ptyThread(); }

bool PtyProcess::endAll(std::chrono::milliseconds patience)
{
    Registry& r = registry();
    std::unique_lock lock(r.mutex);
    for (ForkPtyProcess* process : r.running)
        process->terminate();
    if (r.changed.wait_for(lock, patience, [&] { return r.running.empty(); }))
        return true;
    for (ForkPtyProcess* process : r.running)
        process->kill();
    return r.changed.wait_for(lock, patience, [&] { return r.running.empty(); });
}

} // namespace MacKivo
