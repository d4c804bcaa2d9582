// The agent's program: runs the agent in the foreground, or, with a command, talks to the running one.
//
// Built twice, and started by nimbrel-agent (launcher.cpp) as fits. nimbrel-agent-headless runs
// without a display and loads nothing of the screen and tray stack (Qt's GUI, the codecs, PipeWire,
// Wayland, X11); nimbrel-agent-desktop (NIMBREL_AGENT_DESKTOP) is the same program with the screen
// service and the tray, which the headless one becomes in place (exec, same process) when a desktop
// session it was waiting for starts.
#include "MacKivoAgent/AgentModel.h"
#include "MacKivoAgent/DesktopWatch.h"
#include "MacKivoAgent/Version.h"
#include "MacKivoAgent/cli/Commands.h"
#include "MacKivoAgent/cli/ControlServer.h"
#include "MacKivoAgent/claude/ClaudeService.h"
#include "MacKivoAgent/jobs/JobService.h"
#include "MacKivoAgent/platform/DescriptorLimit.h"
#include "MacKivoAgent/platform/DisplayServer.h"
#include "MacKivoAgent/platform/LoginItem.h"
#include "MacKivoAgent/platform/Paths.h"
#include "MacKivoAgent/platform/ServiceManager.h"
#include "MacKivoAgent/screen/ScreenlessService.h"
#include "MacKivoAgent/terminal/TerminalService.h"
#if NIMBREL_AGENT_DESKTOP
#include "MacKivoAgent/platform/AccessibilitySwitch.h"
#include "MacKivoAgent/platform/ScreenCapture.h"
#include "MacKivoAgent/screen/ScreenService.h"
#include "MacKivoAgent/tray/TrayController.h"

#include <QApplication>
#endif

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QPointer>
#include <QSocketNotifier>
#include <QStandardPaths>
#include <QTimer>

#include <algorithm>
#include <csignal>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <utility>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

int signalPipe[2] = {-1, -1};

// The display variables of a desktop session that appeared after the agent started without one: the
// agent then starts again in place on it.
std::optional<QStringList> desktopToTakeUp;

void onSignal(int signal)
{
    const char byte = char(signal);
    [[maybe_unused]] const auto written = ::write(signalPipe[1], &byte, 1);
}

// The program that serves a desktop: this one, or the one beside it.
QByteArray desktopProgram()
{
#if NIMBREL_AGENT_DESKTOP
    return QByteArrayLiteral("/proc/self/exe");
#else
    const QDir folder = QFileInfo(QFileInfo(QStringLiteral("/proc/self/exe")).canonicalFilePath()).dir();
    return QFile::encodeName(folder.filePath(QStringLiteral("nimbrel-agent-desktop")));
#endif
}

// The command the user ran, as a path: what the autostart entry starts again (the program running
// is the one nimbrel-agent chose).
QString commandPath(const char* argv0)
{
    const QString command = QFile::decodeName(argv0);
    if (command.contains(u'/'))
        return QFileInfo(command).absoluteFilePath();
    const QString found = QStandardPaths::findExecutable(command);
    return found.isEmpty() ? QCoreApplication::applicationFilePath() : found;
}

// Ends the agent the orderly way: phones are told it stopped, and the desktop's accessibility is
// put back as the agent found it.
QCoro::Task<> stopAndQuit(MacKivo::AgentModel* model)
{
    co_await model->stop();
#if NIMBREL_AGENT_DESKTOP
    co_await MacKivo::AccessibilitySwitch::agent().release();
#endif
    QCoreApplication::quit();
}

#if NIMBREL_AGENT_DESKTOP
// Applications started from now on tell which element has focus, so that the phone's keyboard comes
// up for their text fields: the desktop's accessibility is on while the agent runs.
QCoro::Task<> holdAccessibility(MacKivo::AgentModel* model)
{
    QPointer guard(model);
    const auto held = co_await MacKivo::AccessibilitySwitch::agent().hold();
    if (!guard)
        co_return;
    if (!held)
        model->log("Accessibility could not be turned on (%1): the phone's keyboard comes up only for GTK applications",
                   held.error());
    else if (*held == MacKivo::AccessibilitySwitch::Held::turnedOn)
        model->log("Accessibility turned on for applications started from now on; it goes off again when the agent stops");
}
#endif

// SIGINT and SIGTERM end the agent the orderly way.
void handleTerminationSignals(MacKivo::AgentModel& model)
{
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, signalPipe) != 0)
        return;
    auto* notifier = new QSocketNotifier(signalPipe[0], QSocketNotifier::Read, &model);
    QObject::connect(notifier, &QSocketNotifier::activated, &model, [&model, notifier] {
        char byte = 0;
        [[maybe_unused]] const auto got = ::read(signalPipe[0], &byte, 1);
        notifier->setEnabled(false);
        stopAndQuit(&model);
    });
    struct sigaction action {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}

int runAgent(int argc, char** argv)
{
    QStringList arguments;
    for (int i = 1; i < argc; ++i)
        arguments << QString::fromLocal8Bit(argv[i]);
    const auto parsed = CommandLine::parse(MacKivo::Cli::commandLine(), arguments);
    if (!parsed)
        return MacKivo::Cli::usageError(parsed.error());
    if (parsed->help) {
        std::fputs(CommandLine::usage(MacKivo::Cli::commandLine()).toUtf8().constData(), stdout);
        return 0;
    }
    if (!parsed->command.isEmpty()) {
        QCoreApplication app(argc, argv);
        return MacKivo::Cli::run(*parsed);
    }
    if (parsed->isSet("--version")) {
        std::puts(MacKivo::versionLine().c_str());
        return 0;
    }
    const bool headless = parsed->isSet("--headless");

    // The port: --port for this run, else the one `config port` stored, else the default.
    MacKivo::AgentModel::Options options;
    if (const auto value = parsed->value("--port")) {
        const auto port = MacKivo::Cli::parsePort(*value);
        if (!port)
            return MacKivo::Cli::usageError("--port takes a number from 0 to 65535");
        options.port = *port;
    } else if (const auto stored = MacKivo::Cli::storedPort()) {
        options.port = *stored;
    }

    MacKivo::DescriptorLimit::raise();
    std::unique_ptr<QCoreApplication> application;
#if NIMBREL_AGENT_DESKTOP
    // On a desktop the agent lives in the tray; without a display that answers, or with --headless,
    // it has no interface but the command line.
    const bool desktop = !headless && MacKivo::hasGraphicalSession();
    // On a Wayland desktop the agent's own windows and clipboard are those of an X11 program where
    // the desktop runs Xwayland (the clipboard then works without the focus), else of a Wayland one;
    // QT_QPA_PLATFORM overrides.
    if (const QByteArray platform = MacKivo::desktopPlatform();
        desktop && !platform.isEmpty() && qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", platform);
    if (desktop) {
        auto gui = std::make_unique<QApplication>(argc, argv);
        // Closing the last window leaves the agent running in the tray.
        gui->setQuitOnLastWindowClosed(false);
        application = std::move(gui);
    }
#else
    const bool desktop = false;
#endif
    if (!application)
        application = std::make_unique<QCoreApplication>(argc, argv);
    QCoreApplication& app = *application;
    app.setApplicationName(QStringLiteral("nimbrel-agent"));
    options.loginItem = MacKivo::makeLoginItem(commandPath(argv[0]));
    // The services; each serves its own channels. The screen is shared only with a graphical session;
    // a desktop set aside with --headless is said to phones as such, not as no desktop at all.
    std::shared_ptr<MacKivo::Service> screen = std::make_shared<MacKivo::ScreenlessService>(headless && MacKivo::DisplayServer::isNamed());
    QString screenSharing = QStringLiteral("none");
#if NIMBREL_AGENT_DESKTOP
    if (desktop) {
        screen = std::make_shared<MacKivo::ScreenService>();
        screenSharing = MacKivo::screenBackendName();
    }
#endif
    options.screenSharing = screenSharing;
    options.services = {
        std::move(screen),
        std::make_shared<MacKivo::TerminalService>(),
        std::make_shared<MacKivo::ClaudeService>(),
        std::make_shared<MacKivo::JobService>(),
    };

    // One agent per user: a second one on the same home would fight the first over the port, the
    // paired devices and the command line, so it says so and leaves. When the socket cannot be made
    // for any other reason the agent runs on without a command line.
    auto listener = MacKivo::Cli::ControlSocket::listen(MacKivo::Paths::controlSocket());
    if (!listener && listener.error().kind == MacKivo::Cli::ControlSocket::Error::Kind::anotherAgent) {
        std::fprintf(stderr, "nimbrel-agent: %s\n", listener.error().message.c_str());
        return 1;
    }

    MacKivo::AgentModel model(std::move(options));
    std::unique_ptr<MacKivo::Cli::ControlServer> control;
    if (listener)
        control = std::make_unique<MacKivo::Cli::ControlServer>(model, std::move(*listener));
    else
        model.log("No command line: %1", listener.error().message);
    handleTerminationSignals(model);
    model.log("Screen sharing: %1", screenSharing);
#if NIMBREL_AGENT_DESKTOP
    if (desktop && MacKivo::Cli::storedAccessibility())
        holdAccessibility(&model);
    else if (desktop)
        model.log("Accessibility left as it is (config accessibility off)");
    std::unique_ptr<MacKivo::TrayController> tray;
    if (desktop)
        tray = std::make_unique<MacKivo::TrayController>(model, [&model, quitting = false]() mutable {
            if (!std::exchange(quitting, true))
                stopAndQuit(&model);
        });
#endif
    // A service manager that started the agent learns that it runs, and its status line as it
    // changes. The agent is ready once it runs, listening or not: a port another program holds is a
    // problem it retries by itself (and says in the status), not a start that failed.
    const auto tellServiceManager = [&model, ready = std::make_shared<bool>(false)] {
        const MacKivo::AgentStatus status = model.status();
        const QString line = !status.listeningPort && status.startError
                                 ? "Not listening: " + QString::fromStdString(*status.startError)
                                 : status.listeningLine();
        MacKivo::ServiceManager::notify(!std::exchange(*ready, true), line);
    };
    QObject::connect(&model.server(), &KivoWire::AgentServer::statusChanged, &model, tellServiceManager);
    QObject::connect(&model, &MacKivo::AgentModel::startErrorChanged, &model, tellServiceManager);
    QTimer::singleShot(0, &model, tellServiceManager);

    // Started by the service manager before the desktop session (a user service starts at login): the
    // desktop is taken up once it is there.
    std::unique_ptr<MacKivo::DesktopWatch> desktopWatch;
    if (!desktop && !headless && MacKivo::ServiceManager::startedTheAgent()) {
        MacKivo::DesktopWatch::Options watching;
        watching.managerEnvironment = [] { return MacKivo::ServiceManager::environment(); };
#if NIMBREL_AGENT_DESKTOP
        watching.displayAnswers = &MacKivo::displayAnswers;
#else
        watching.displayAnswers = &MacKivo::DisplayServer::answers;
#endif
        watching.busy = [&model] { return model.isBusy(); };
        watching.log = [&model](const KivoWire::Text::LogLine& line) { model.log(line); };
        desktopWatch = std::make_unique<MacKivo::DesktopWatch>(std::move(watching));
        QObject::connect(desktopWatch.get(), &MacKivo::DesktopWatch::desktopAppeared, &model, [&model](QStringList variables) {
            if (desktopToTakeUp)
                return;
            desktopToTakeUp = std::move(variables);
            stopAndQuit(&model);
        });
    }
    return app.exec();
}

} // namespace

int main(int argc, char** argv)
{
    const int status = runAgent(argc, argv);
    if (!desktopToTakeUp)
        return status;
    // Everything of the agent has ended: the program that serves a desktop starts in its place, with
    // the desktop's display.
    for (const QString& variable : *desktopToTakeUp)
        qputenv(variable.section(u'=', 0, 0).toLocal8Bit().constData(), variable.section(u'=', 1).toLocal8Bit());
    const QByteArray program = desktopProgram();
    ::execv(program.constData(), argv);
    std::fprintf(stderr, "nimbrel-agent: couldn't start again on the desktop: %s: %s\n", program.constData(), std::strerror(errno));
    return 1;
}
