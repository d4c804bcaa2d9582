#pragma once

#include "PhoneConfig.h"
#include "SharedConnection.h"

#include "CommandLine/CommandLine.h"
#include "KivoWire/endpoints/PhoneClient.h"
#include "KivoWire/jobs/JobMessage.h"
#include "KivoWire/screen/InputEvent.h"
#include "KivoWire/screen/ScreenMessage.h"
#include "KivoWire/screen/VideoPacket.h"
#include "KivoWire/terminal/TerminalMessage.h"

#include <QObject>
#include <QPointer>
#include <QStringList>
#include <QTimer>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

class QSocketNotifier;

namespace KivoPhone {

// One run of the command-line phone:
//
//   nimbrel-phone --version
//   nimbrel-phone pair [--name NAME] [--timeout SECONDS] LINK   pair from a link ("-" reads it from input)
//   nimbrel-phone status [--timeout SECONDS]                    connect, show the agent and the round trip
//   nimbrel-phone ping [-c COUNT] [-i SECONDS] [--timeout SECONDS]
//   nimbrel-phone forget                                        forget the paired agent
//   nimbrel-phone sessions | hosts                              the agent's tmux sessions, its ssh hosts
//   nimbrel-phone term [--tmux NAME | --ssh HOST [--tmux NAME] | --shell]
//                                                               an interactive terminal on the agent
//   nimbrel-phone send-keys PANE TEXT [--enter] | focus PANE    type into or focus a tmux pane
//   nimbrel-phone claude [--watch]                              the Claude Code sessions, once or as they change
//   nimbrel-phone jobs presets | projects | schemes PATH | cancel
//   nimbrel-phone jobs save --name N --project PATH --scheme S [--destination D] [--id ID]
//   nimbrel-phone jobs delete PRESET | run PRESET build|test|run|clean   (PRESET: a name or an id)
//   nimbrel-phone screen sources                                the displays and windows to share
//   nimbrel-phone screen record [--source SOURCE] [--size WxH] [--fps N] --seconds N --out FILE.mp4|.mkv|.h264
//   nimbrel-phone input move X Y | click [--right] [X Y] | type TEXT | key [--mod M]... CODE
//   nimbrel-phone clipboard get | set TEXT | follow             the agent's clipboard ("-" reads TEXT)
//
// Commands of one phone running at the same time share its one connection (SharedConnection): the
// agent keeps one connection a device.
//
// --verbose (anywhere) also prints the client's progress lines. Results go to `out`, problems to
// `err`, one line per call; `finished` reports the exit code (see ExitCode) once, always after run
// has returned. No output ever carries the device key or a pairing secret.
class PhoneCommand : public QObject {
    Q_OBJECT

public:
    enum ExitCode {
        success = 0,
        failure = 1,   // files could not be read or written
        usage = 2,     // bad arguments or not a pairing link
        refused = 3,   // the agent turned this phone away
        noAnswer = 4,  // the agent did not answer, could not be reached or the connection dropped
        notPaired = 5, // no agent has been paired yet
    };

    static constexpr std::chrono::seconds defaultPairTimeout{30};
    static constexpr std::chrono::seconds defaultTimeout{10};

    explicit PhoneCommand(PhoneConfig config = PhoneConfig(), QObject* parent = nullptr);
    ~PhoneCommand() override;

    std::function<void(const QString&)> out;
    std::function<void(const QString&)> err;
    // Reads the pairing link for "pair -".
    std::function<QString()> readInput;
    // Where `term` reads keystrokes and writes the terminal's bytes.
    int inputFd = 0;
    int outputFd = 1;
    // How long send-keys waits for a failure report before it takes silence as success.
    static constexpr int sendKeysQuietTime = 1000;
    // How long `jobs schemes` waits for the destinations once the schemes are in.
    static constexpr std::chrono::milliseconds destinationsGrace{2000};
    // The default time limit of `jobs projects`: a search may take half a minute.
    static constexpr std::chrono::seconds defaultProjectsTimeout{45};
    // What `screen record` asks for unless told otherwise.
    static constexpr std::int64_t defaultRecordWidth = 1920;
    static constexpr std::int64_t defaultRecordHeight = 1080;
    static constexpr std::int64_t defaultRecordFps = 30;

    // Runs the command given by the arguments (without the program name).
    void run(const QStringList& arguments);

    // The commands, options and arguments this program takes, and its usage.
    static const CommandLine::Program& commandLine();
    static QString usageText();
    // "nimbrel-phone 0.1.0 (protocol 2)": what --version prints.
    static QString versionLine();

signals:
    void finished(int exitCode);

private:
    void pair(const QString& linkText, std::optional<std::string> name, std::chrono::milliseconds timeout);
    void status(std::chrono::milliseconds timeout);
    void ping(int count, std::chrono::milliseconds interval, std::chrono::milliseconds timeout);
    void forget();
    // Terminal commands (TerminalCommands.cpp).
    void sessions(std::chrono::milliseconds timeout);
    void hosts(std::chrono::milliseconds timeout);
    void term(const KivoWire::TerminalTarget& target, std::chrono::milliseconds timeout);
    void sendKeys(const QString& pane, const QString& text, bool pressEnter, std::chrono::milliseconds timeout);
    void focus(const QString& pane, std::chrono::milliseconds timeout);
    // Claude Code sessions (ClaudeCommands.cpp).
    void claude(bool watch, std::chrono::milliseconds timeout);
    // Build jobs (JobCommands.cpp).
    void jobs(const CommandLine::Parsed& parsed, std::optional<std::string> name, std::optional<std::chrono::milliseconds> timeout);
    void jobPresets(std::chrono::milliseconds timeout);
    // Without a destination, the preset gets the project's only one.
    void jobSave(KivoWire::BuildPreset preset, std::chrono::milliseconds timeout);
    void jobDelete(const QString& which, std::chrono::milliseconds timeout);
    void jobProjects(std::chrono::milliseconds timeout);
    void jobSchemes(const QString& projectPath, std::chrono::milliseconds timeout);
    void jobRun(const QString& which, KivoWire::JobAction action, std::chrono::milliseconds timeout);
    void jobCancel(std::chrono::milliseconds timeout);
    // Connects, sends `request` once connected, and hands every jobs message to `answered`.
    void askJobs(KivoWire::JobMessage request, std::chrono::milliseconds timeout,
                 std::function<void(const KivoWire::JobMessage&)> answered);
    // From now on every jobs message goes to `answered`.
    void hearJobs(std::function<void(const KivoWire::JobMessage&)> answered);
    // Connects and asks for a project's schemes and destinations: each answer (schemes, destinations
    // or the failure to list the schemes) goes to `answered`, and `done` runs once both are in, or
    // destinationsGrace after the schemes when no destinations come.
    void askSchemes(const std::string& projectPath, std::chrono::milliseconds timeout,
                    std::function<void(const KivoWire::JobMessage&)> answered, std::function<void()> done);
    // Connects and finds the preset a person named (by name or id), or fails saying why.
    void withPreset(const QString& which, std::chrono::milliseconds timeout, std::function<void(const KivoWire::BuildPreset&)> then);
    // Connects, sends `request` once connected, and hands every terminal message to `answered`.
    void askTerminal(KivoWire::TerminalMessage request, std::chrono::milliseconds timeout,
                     std::function<bool(const KivoWire::TerminalMessage&)> answered);
    // Connects and lists the agent's tmux sessions for `then`, once; a refusal fails the command.
    void askSessions(std::chrono::milliseconds timeout, std::function<void(const std::vector<KivoWire::TmuxSession>&)> then);
    // Screen sharing, remote input and the clipboard (ScreenCommands.cpp).
    void screen(const CommandLine::Parsed& parsed, std::chrono::milliseconds timeout);
    void screenSources(std::chrono::milliseconds timeout);
    // Records `source` (without one, the agent's main display) at the request's size and rate.
    void screenRecord(std::optional<KivoWire::ScreenSource> source, KivoWire::ScreenMessage::start request,
                      std::chrono::milliseconds duration, const QString& path, std::chrono::milliseconds timeout);
    void input(std::vector<KivoWire::InputEvent> events, std::optional<PointerPosition> pointer, std::chrono::milliseconds timeout);
    void clipboardGet(std::chrono::milliseconds timeout);
    void clipboardSet(const QString& text, std::chrono::milliseconds timeout);
    void clipboardFollow(std::chrono::milliseconds timeout);
    // Connects, sends `requests` once connected, and hands every screen message to `answered` and
    // every video packet to `video` (when set).
    // Starts `start` on the main display of the listed sources (else the first): the source it
    // took; fails without one.
    std::optional<KivoWire::ScreenSource> startOnMainDisplay(const KivoWire::ScreenMessage::sources& sources,
                                                             KivoWire::ScreenMessage::start start);
    void askScreen(std::vector<KivoWire::ScreenMessage> requests, std::chrono::milliseconds timeout,
                   std::function<void(const KivoWire::ScreenMessage&)> answered,
                   std::function<void(const KivoWire::VideoPacket&)> video = {});
    // Runs `then` once the agent has read everything sent so far (a ping sent now is answered).
    void afterAgentRead(std::function<void()> then);
    // Ends the command when a connection that was up goes down.
    void failWhenLost();
    void whenConnected(std::function<void()> then);
    void whenSent(std::chrono::milliseconds quiet);
    void startReadingInput();
    void watchSignals();
    // Puts the local terminal back as `term` found it (its modes, the remote program's screen modes
    // after an abnormal end, the signal handlers): before anything else is printed.
    void restoreTerminal();
    // The id of the terminal `term` opens: unique among the commands sharing the connection.
    std::uint16_t terminalID() const { return m_client ? m_client->number() : 1; }

    // Seconds given on the command line ("1", "0.2"), up to a day; nothing for anything else.
    static std::optional<std::chrono::milliseconds> parseSeconds(const QString& value);
    // The stored identity and agent, or nothing after reporting why (finish already called).
    bool loadPairing();
    // A client for the stored agent, watching for refusals and lost connections.
    void startClient(std::chrono::milliseconds connectTimeout);
    void finish(int code);
    void fail(int code, const QString& message);

    PhoneConfig m_config;
    // The command given (or the group of a two-word one), which a usage error's hint points to.
    QString m_command;
    bool m_verbose = false;
    bool m_finished = false;
    std::optional<PhoneIdentity> m_identity;
    std::optional<KivoWire::PairedAgent> m_agent;
    // This command's use of the phone's connection (shared with the phone's other commands). A
    // child, so that it goes with the command even when the event loop has already stopped.
    QPointer<SharedConnection> m_client;
    QTimer m_deadline;
    std::vector<double> m_roundTrips; // milliseconds
    bool m_connectedOnce = false;
    QTimer* m_quietTimer = nullptr;
    QSocketNotifier* m_input = nullptr;
    // What the first interrupt (Ctrl-C) does instead of ending the command, when set.
    std::function<void()> m_interrupt;
    // Run once when the command finishes, however it ends (a recording keeps what it has).
    std::function<void()> m_atFinish;
};

} // namespace KivoPhone
