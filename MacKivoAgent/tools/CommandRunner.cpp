#include "MacKivoAgent/tools/CommandRunner.h"

#include "MacKivoAgent/platform/DescriptorLimit.h"
#include "MacKivoAgent/platform/Paths.h"

#include <QFileInfo>
#include <QProcess>
#include <QPromise>

#include <QCoroFuture>

#include <QCoroProcess>
#include <QCoroTimer>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>

#include <csignal>
#include <sys/types.h>
#include <unistd.h>

namespace MacKivo::CommandRunner {

QProcessEnvironment toolEnvironment(const QProcessEnvironment& inherited)
{
    QProcessEnvironment environment = inherited;
    QStringList path;
    for (const char* folder : toolFolders)
        path << QString::fromLatin1(folder);
    if (inherited.contains("PATH")) {
        const QStringList pieces = inherited.value("PATH").split(':', Qt::SkipEmptyParts);
        for (const QString& piece : pieces)
            if (std::none_of(toolFolders.begin(), toolFolders.end(), [&](const char* f) { return piece == QLatin1String(f); }))
                path << piece;
    }
    environment.insert("PATH", path.join(':'));
    if (!inherited.contains("LANG"))
        environment.insert("LANG", "en_US.UTF-8");
    if (!inherited.contains("HOME"))
        environment.insert("HOME", Paths::home());
    return environment;
}

QProcessEnvironment toolEnvironment() { return toolEnvironment(QProcessEnvironment::systemEnvironment()); }

QProcessEnvironment parsedToolEnvironment(const QProcessEnvironment& inherited)
{
    QProcessEnvironment environment = toolEnvironment(inherited);
    // LC_ALL would outrank LC_MESSAGES: its value goes on as LANG, below the categories set on their own.
    if (environment.contains("LC_ALL")) {
        environment.insert("LANG", environment.value("LC_ALL"));
        environment.remove("LC_ALL");
    }
    environment.insert("LC_MESSAGES", "C");
    environment.remove("LANGUAGE");
    return environment;
}

QProcessEnvironment parsedToolEnvironment() { return parsedToolEnvironment(QProcessEnvironment::systemEnvironment()); }

std::optional<QString> findTool(const QString& name)
{
    for (const char* folder : toolFolders) {
        const QString path = QString::fromLatin1(folder) + "/" + name;
        const QFileInfo info(path);
        if (info.isFile() && info.isExecutable())
            return path;
    }
    return std::nullopt;
}

QCoro::Task<bool> started(QProcess& process)
{
    if (process.state() != QProcess::Starting)
        co_return process.state() == QProcess::Running || process.error() != QProcess::FailedToStart;
    auto promise = std::make_shared<QPromise<bool>>();
    QFuture<bool> answer = promise->future();
    promise->start();
    const auto settle = [promise](bool ok) {
        if (promise->future().isFinished())
            return;
        promise->addResult(ok);
        promise->finish();
    };
    const QMetaObject::Connection up = QObject::connect(&process, &QProcess::started, &process, [settle] { settle(true); });
    const QMetaObject::Connection failed = QObject::connect(&process, &QProcess::errorOccurred, &process, [settle](QProcess::ProcessError error) {
        if (error == QProcess::FailedToStart)
            settle(false);
    });
    const bool ok = co_await answer;
    QObject::disconnect(up);
    QObject::disconnect(failed);
    co_return ok;
}

bool launch(const QString& executable, const QStringList& arguments)
{
    QProcess process;
    process.setProgram(executable);
    process.setArguments(arguments);
    process.setProcessEnvironment(toolEnvironment());
    process.setStandardInputFile(QProcess::nullDevice());
    process.setChildProcessModifier([] { DescriptorLimit::restoreInChild(); });
    return process.startDetached();
}

QString timeoutText(const QString& executable, std::chrono::milliseconds deadline)
{
    const double seconds = double(deadline.count()) / 1000;
    return QStringLiteral("%1 didn't answer within %2 second%3")
        .arg(QFileInfo(executable).fileName(), QString::number(seconds), seconds == 1 ? "" : "s");
}

namespace {

// The runs under way (main thread): their processes, and whether endAll ended them.
std::map<QProcess*, bool>& runsUnderWay()
{
    static std::map<QProcess*, bool> runs;
    return runs;
}

// A run's place among those under way, for as long as it awaits its child.
class UnderWay {
public:
    explicit UnderWay(QProcess& process) : m_process(process) { runsUnderWay().emplace(&process, false); }
    ~UnderWay() { runsUnderWay().erase(&m_process); }
    UnderWay(const UnderWay&) = delete;
    UnderWay& operator=(const UnderWay&) = delete;
    bool ended() const { return runsUnderWay().at(&m_process); }

private:
    QProcess& m_process;
};

} // namespace

QString endedText(const QString& executable)
{
    return QStringLiteral("%1 was ended: the agent is stopping").arg(QFileInfo(executable).fileName());
}

void endAll()
{
    for (auto& [process, ended] : runsUnderWay()) {
        if (ended || process->state() != QProcess::Running)
            continue;
        ended = true;
        ::kill(-pid_t(process->processId()), SIGKILL);
    }
}

QCoro::Task<> allEnded(std::chrono::milliseconds limit)
{
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!runsUnderWay().empty() && std::chrono::steady_clock::now() < until)
        co_await QCoro::sleepFor(std::chrono::milliseconds(10));
}

QString stoppedText(const QString& executable) { return QStringLiteral("%1 was stopped").arg(QFileInfo(executable).fileName()); }

QCoro::Task<std::expected<Output, QString>> run(QString executable, QStringList arguments,
                                                std::optional<QString> currentDirectory, std::chrono::milliseconds deadline)
{
    return run(std::move(executable), std::move(arguments), RunOptions{std::move(currentDirectory), deadline, {}, std::nullopt});
}

QCoro::Task<std::expected<Output, QString>> run(QString executable, QStringList arguments, RunOptions options)
{
    const auto deadline = options.deadline;
    if (options.stop.stop_requested())
        co_return std::unexpected(stoppedText(executable));
    // Both pipes are read by the event loop as data comes, so neither can fill up and stall the child.
    auto process = std::make_unique<QProcess>();
    process->setProgram(executable);
    process->setArguments(arguments);
    process->setProcessEnvironment(options.environment ? *options.environment : toolEnvironment());
    if (options.currentDirectory)
        process->setWorkingDirectory(*options.currentDirectory);
    process->setStandardInputFile(QProcess::nullDevice());
    // A group of its own, so that what it starts ends with it when its time is up.
    process->setChildProcessModifier([] {
        ::setpgid(0, 0);
        DescriptorLimit::restoreInChild();
    });
    process->start();
    const UnderWay underWay(*process);
    if (!co_await started(*process))
        co_return std::unexpected(process->errorString());
    const auto group = pid_t(process->processId());
    const auto end = [&process, group]() -> QCoro::Task<> {
        ::kill(-group, SIGTERM);
        if (!co_await qCoro(*process).waitForFinished(endingGrace)) {
            ::kill(-group, SIGKILL);
            co_await qCoro(*process).waitForFinished(endingGrace);
        }
    };
    // A stop asked for meanwhile tells the group to end; the wait below then returns.
    bool stopped = false;
    const std::stop_callback onStop(options.stop, [&stopped, group] {
        stopped = true;
        ::kill(-group, SIGTERM);
    });
    const bool finished = co_await qCoro(*process).waitForFinished(deadline);
    if (underWay.ended()) {
        if (!finished)
            co_await qCoro(*process).waitForFinished(endingGrace);
        co_return std::unexpected(endedText(executable));
    }
    if (stopped) {
        if (!finished)
            co_await end();
        co_return std::unexpected(stoppedText(executable));
    }
    if (!finished) {
        co_await end();
        co_return std::unexpected(timeoutText(executable, deadline));
    }
    Output output;
    // QProcess gives the signal number as the exit code of a child that a signal ended.
    output.status = process->exitCode();
    output.standardOutput = QString::fromUtf8(process->readAllStandardOutput());
    output.standardError = QString::fromUtf8(process->readAllStandardError());
    co_return output;
}

} // namespace MacKivo::CommandRunner
