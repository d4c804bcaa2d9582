#pragma once

#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

#include <QCoroTask>

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <stop_token>

// Running the command-line tools the agent drives (tmux, tailscale, the build tools). Tools are
// looked up in a fixed list of folders, never in the inherited search path, and every child the
// agent starts gets toolEnvironment(), whose PATH begins with those folders.
namespace MacKivo::CommandRunner {

// The tool folders: the lookup order, and the head of every child's PATH.
inline constexpr std::array<const char*, 6> toolFolders{"/opt/homebrew/bin", "/usr/local/bin", "/usr/bin",
                                                        "/bin", "/usr/sbin", "/sbin"};

// One finished run.
struct Output {
    std::int32_t status = 0; // the exit status, or the signal number for a child killed by one
    QString standardOutput;         // standard output, UTF-8 with invalid sequences replaced
    QString standardError;         // standard error, likewise
};

// The environment of every child: the agent's own, with PATH = the tool folders followed by the
// inherited pieces that are not one of them (empty pieces dropped, order and duplicates kept), LANG
// "en_US.UTF-8" when unset, HOME the user's home when unset.
QProcessEnvironment toolEnvironment();
// The same, computed from `inherited` (for tests and for the pseudo-terminal launcher).
QProcessEnvironment toolEnvironment(const QProcessEnvironment& inherited);

// The environment of a tool whose output the agent reads (a build tool, its listings): the tool
// environment with messages in English (LC_MESSAGES=C; LANGUAGE dropped), so that its headings and
// diagnostics read as the parsers know them whatever the user's language. Every other category,
// file names' encoding included, stays the user's: an LC_ALL becomes LANG.
QProcessEnvironment parsedToolEnvironment();
QProcessEnvironment parsedToolEnvironment(const QProcessEnvironment& inherited);

// The first tool folder holding an executable file called `name`.
std::optional<QString> findTool(const QString& name);

// Whether a process that was told to start got past starting: it runs (or has already run), or
// launching it failed (its errorString says why). Unlike waiting for `started`, it also returns
// when the launch fails.
QCoro::Task<bool> started(QProcess& process);

// How long the agent's own tools may take: tmux and `tailscale status`, diff, and the build tools'
// listings (a cold `cargo metadata` fetches an index).
inline constexpr std::chrono::milliseconds quickDeadline{5000};
inline constexpr std::chrono::milliseconds diffDeadline{10000};
inline constexpr std::chrono::milliseconds listingDeadline{60000};
// After the deadline, how long a child told to end (SIGTERM) has before it is killed.
inline constexpr std::chrono::milliseconds endingGrace{2000};

// The failure of a run whose deadline passed: "NAME didn't answer within N seconds".
QString timeoutText(const QString& executable, std::chrono::milliseconds deadline);

// Starts `executable` with `arguments` and toolEnvironment(), /dev/null as its input, and lets it run
// as long as it likes, not a child the agent waits for (an editor a person works in). False when it
// cannot be started.
bool launch(const QString& executable, const QStringList& arguments);

// Runs `executable` (an absolute path) with `arguments` as they are, no shell in between, in
// `currentDirectory` when given, with toolEnvironment() and /dev/null as its standard input, in a
// process group of its own; collects both output streams to their end. Fails when the child cannot
// be launched, with the system's reason, or when it has not ended by `deadline`: then its whole
// group is told to end, killed endingGrace later, and the failure is timeoutText. Call and await on
// a thread with an event loop (the main thread).
QCoro::Task<std::expected<Output, QString>> run(QString executable, QStringList arguments,
                                                std::optional<QString> currentDirectory = std::nullopt,
                                                std::chrono::milliseconds deadline = listingDeadline);

// How a run goes, besides its command line.
struct RunOptions {
    std::optional<QString> currentDirectory;
    std::chrono::milliseconds deadline = listingDeadline;
    // Once stop is requested (on the main thread), the run's whole group is told to end (SIGTERM,
    // killed endingGrace later) and the run fails with stoppedText.
    std::stop_token stop;
    std::optional<QProcessEnvironment> environment; // toolEnvironment() when not given
};
QCoro::Task<std::expected<Output, QString>> run(QString executable, QStringList arguments, RunOptions options);

// The failure of a run that was asked to stop: "NAME was stopped".
QString stoppedText(const QString& executable);

// The failure of a run that endAll ended: "NAME was ended: the agent is stopping".
QString endedText(const QString& executable);
// The agent is stopping: every run under way has its whole group killed now, and its caller gets
// endedText as soon as the child is gone. Runs started later are not affected. Main thread.
void endAll();
// Resumes once no run is under way, or after `limit`.
QCoro::Task<> allEnded(std::chrono::milliseconds limit = endingGrace);

} // namespace MacKivo::CommandRunner
