#pragma once
// What the headless desktops for the Wayland tests (HeadlessGnome, HeadlessKwin, HeadlessSway) share:
// a runtime folder of their own (mode 0700) and the environment that names it, without the display
// this process may have (no DISPLAY, no WAYLAND_DISPLAY); the desktop's programs, each a child that
// ends with this process, its output read as it comes (a full pipe would stop it: the last few
// thousand characters are kept, for a failure's message); and, while the object lives, this
// process's environment pointed at the desktop. When it goes, the programs stop, the last started
// first, then this process's environment is as it was.
//
// runOnDesktop() is a test's main on such a desktop.

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>
#include <csignal>
#include <map>
#include <memory>
#include <vector>

#include <sys/prctl.h>

class HeadlessDesktop {
public:
    // The runtime folder is <temporary folder>/<name>-runtime-XXXXXX.
    explicit HeadlessDesktop(const QString& name) : m_runtime(QDir::tempPath() + '/' + name + "-runtime-XXXXXX")
    {
        if (!m_runtime.isValid())
            return;
        QFile::setPermissions(m_runtime.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        environment = QProcessEnvironment::systemEnvironment();
        environment.insert("XDG_RUNTIME_DIR", m_runtime.path());
        environment.remove("DISPLAY");
        environment.remove("WAYLAND_DISPLAY");
    }
    ~HeadlessDesktop()
    {
        for (auto it = m_processes.rbegin(); it != m_processes.rend(); ++it) {
            if ((*it)->state() == QProcess::NotRunning)
                continue;
            (*it)->terminate();
            if (!(*it)->waitForFinished(5000))
                (*it)->kill();
            (*it)->waitForFinished(2000);
        }
        for (const auto& [name, value] : m_previous) {
            if (value.isEmpty())
                qunsetenv(name);
            else
                qputenv(name, value);
        }
    }
    HeadlessDesktop(const HeadlessDesktop&) = delete;
    HeadlessDesktop& operator=(const HeadlessDesktop&) = delete;

    bool isValid() const { return m_runtime.isValid(); }
    QString runtimeDirectory() const { return m_runtime.path(); }
    QString filePath(const QString& name) const { return m_runtime.filePath(name); }
    // For a client of this desktop: Qt on Wayland, this runtime folder.
    QProcessEnvironment clientEnvironment() const
    {
        QProcessEnvironment client = environment;
        client.insert("QT_QPA_PLATFORM", "wayland");
        return client;
    }

    // A program of the desktop, in `environment` unless told another; nothing when it did not start
    // (within 5 s).
    QProcess* start(const QString& program, const QStringList& arguments) { return start(program, arguments, environment); }
    QProcess* start(const QString& program, const QStringList& arguments, const QProcessEnvironment& in)
    {
        auto process = std::make_unique<QProcess>();
        process->setProcessEnvironment(in);
        process->setProcessChannelMode(QProcess::MergedChannels);
        process->setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGTERM); });
        QObject::connect(process.get(), &QProcess::readyRead, [this, raw = process.get()] { keep(*raw); });
        process->start(program, arguments);
        if (!process->waitForStarted(5000))
            return nullptr;
        m_processes.push_back(std::move(process));
        return m_processes.back().get();
    }
    // PipeWire, once its socket is in the runtime folder, then WirePlumber.
    bool startPipeWire()
    {
        return start("pipewire", {}) && waitFor([&] { return QFile::exists(filePath("pipewire-0")); }) && start("wireplumber", {});
    }

    bool running() const
    {
        return std::all_of(m_processes.begin(), m_processes.end(),
                           [](const auto& process) { return process->state() == QProcess::Running; });
    }
    // Whether the condition came true (within 15 s) while every program ran.
    template <class Condition>
    bool waitFor(Condition condition)
    {
        return QTest::qWaitFor([&] {
            for (const auto& process : m_processes)
                if (process->state() == QProcess::NotRunning)
                    return true;
            return condition();
        }, 15000) && condition();
    }

    // What a program (as it was started) wrote lately.
    QString output(const QString& program) const
    {
        for (const auto& process : m_processes)
            if (process->program() == program)
                keep(*process);
        return m_output.count(program) ? m_output.at(program) : QString();
    }
    // What every program wrote lately, each under its name.
    QString outputs() const
    {
        QString said;
        for (const auto& process : m_processes)
            said += QStringLiteral("--- %1 (%2)\n%3\n")
                        .arg(QFileInfo(process->program()).fileName(),
                             process->state() == QProcess::Running ? QStringLiteral("running") : QStringLiteral("ended"),
                             output(process->program()));
        return said;
    }

    // This process's environment while the object lives: each name as `environment` has it (unset
    // where it has none).
    void pointHere(std::initializer_list<const char*> names)
    {
        for (const char* name : names) {
            if (environment.contains(name))
                setHere(name, environment.value(name).toUtf8());
            else
                setHere(name, {});
        }
    }
    // One name of this process's environment while the object lives (unset when empty).
    void setHere(const char* name, const QByteArray& value)
    {
        if (std::none_of(m_previous.begin(), m_previous.end(), [&](const auto& saved) { return qstrcmp(saved.first, name) == 0; }))
            m_previous.emplace_back(name, qgetenv(name));
        if (value.isEmpty())
            qunsetenv(name);
        else
            qputenv(name, value);
    }

    // The environment of the desktop's programs and of its clients.
    QProcessEnvironment environment;

private:
    void keep(QProcess& process) const
    {
        QString& kept = m_output[process.program()];
        kept = (kept + QString::fromUtf8(process.readAll())).right(8000);
    }

    QTemporaryDir m_runtime;
    std::vector<std::unique_ptr<QProcess>> m_processes;
    mutable std::map<QString, QString> m_output;
    std::vector<std::pair<const char*, QByteArray>> m_previous;
};

// A test's main on a headless desktop: the desktop first, then the application as one of its
// Wayland clients (as the agent is on a desktop), then the test, with `desktop` pointing at the
// desktop meanwhile.
template <class Test, class Desktop>
int runOnDesktop(int argc, char** argv, Desktop*& desktop)
{
    Desktop started;
    desktop = &started;
    qputenv("QT_QPA_PLATFORM", "wayland");
    QGuiApplication app(argc, argv);
    Test test;
    return QTest::qExec(&test, argc, argv);
}
