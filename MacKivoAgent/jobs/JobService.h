#pragma once

#include "MacKivoAgent/Service.h"
#include "MacKivoAgent/jobs/BuildTools.h"
#include "MacKivoAgent/jobs/LinuxLogParser.h"
#include "MacKivoAgent/jobs/ProjectDiscovery.h"
#include "MacKivoAgent/tools/ToolRunQueue.h"

#include "KivoWire/jobs/JobMessage.h"

#include <QCoroTask>
#include <QElapsedTimer>
#include <QObject>
#include <QProcess>
#include <QSocketNotifier>
#include <QTimer>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

namespace MacKivo {

// Build presets and the one build job that may run at a time (the jobs channel): a phone keeps its
// presets here, looks for projects, schemes and destinations, runs build, test, run and clean, and
// sees the output in batches, the diagnostics at once and the result. Main thread.
class JobService : public QObject, public Service {
    Q_OBJECT

public:
    struct Options {
        BuildTools tools;
        QString home;                                    // the user's home folder when empty
        ProjectDiscovery::Limits discovery;
        std::chrono::milliseconds flushDelay{200};       // how long output lines are collected before they go
    };

    // The most output one message carries, counted as the worst its JSON can be: well under the
    // largest frame a phone takes.
    static constexpr std::size_t maxOutputBytes = 2 * 1024 * 1024;
    // The longest output line: a longer one goes (and is parsed) as pieces of at most this many
    // bytes, cut between characters.
    static constexpr std::size_t maxLineBytes = 64 * 1024;
    // The tool's output waits for the phone: while the phone's link and the lines not yet sent hold
    // more than outputHighWater bytes, the agent stops reading (the tool blocks on its writes, and
    // nothing is lost), and checks every outputDrainCheck until the link is down to outputLowWater.
    // One read takes at most outputChunkBytes.
    static constexpr qint64 outputHighWater = 1024 * 1024;
    static constexpr qint64 outputLowWater = 256 * 1024;
    static constexpr qint64 outputChunkBytes = 64 * 1024;
    static constexpr std::chrono::milliseconds outputDrainCheck{5};

    // What a stored preset may hold, in bytes of UTF-8, and how many presets there may be: a save
    // beyond them is refused, and a stored preset beyond them is not read.
    static constexpr std::size_t maxPresetNameBytes = 256;
    static constexpr std::size_t maxPresetPathBytes = 4096;
    static constexpr std::size_t maxPresetSchemeBytes = 1024; // the destination likewise
    static constexpr std::size_t maxPresets = 500;

    // Why launching a built app failed.
    struct LaunchError {
        std::optional<std::string> simctl; // simctl's error output; nothing: no app was found
        std::string description() const;
    };

    JobService();
    explicit JobService(Options options);
    ~JobService() override;

    std::vector<KivoWire::Channel> channels() const override;
    void receive(const std::shared_ptr<KivoWire::PeerLink>& link, const KivoWire::Frame& frame) override;
    void peerGone(const std::shared_ptr<KivoWire::PeerLink>& link) override;
    // Ends a running build (its whole process group) and sends nothing more.
    void stop() override;
    bool isBusy() const override { return m_running; }
    QCoro::Task<> whenStopped() override;

    void handle(const KivoWire::JobMessage& message, const std::shared_ptr<KivoWire::PeerLink>& link);

    const std::vector<KivoWire::BuildPreset>& presets() const { return m_presets; }
    // From the job's start to its result, its steps and the pauses between them included.
    bool isRunning() const { return m_running; }
    // Whether the tool's output is held back until the phone takes what it was sent.
    bool isHoldingOutput() const { return m_holding; }

    // Runs `executable` in `directory` with its output and error output as one stream, handed to
    // ingest as it comes; the exit status (the signal number for a tool ended by one), or -1 when it
    // could not be started (the output then says why). The tool and all it starts form one process
    // group, ended as a whole when the agent ends, even by SIGKILL; they get the descriptor limit the
    // agent started with.
    QCoro::Task<std::int32_t> stream(QString executable, QStringList arguments, QString directory);

private:
    // One discovery per phone at a time: a request while that phone's discovery runs joins it.
    QCoro::Task<> discover(std::shared_ptr<KivoWire::PeerLink> link);
    QCoro::Task<> listSchemes(std::shared_ptr<KivoWire::PeerLink> link, std::string projectPath);
    // Stores a preset once its project is there and offers its scheme; answers with the presets or
    // why not.
    QCoro::Task<> savePreset(KivoWire::BuildPreset preset, std::shared_ptr<KivoWire::PeerLink> link);
    QCoro::Task<> runJob(KivoWire::BuildPreset preset, KivoWire::JobAction action, std::shared_ptr<KivoWire::PeerLink> requester);
    // Starts the app built by a run job; the summary of the job.
    QCoro::Task<std::expected<std::string, LaunchError>> launch(KivoWire::BuildPreset preset);
    // Steps 8 to 10 of a job: the rest of the output, the result with its duration, the reason.
    void finishJob(bool success, const std::string& summary, const QElapsedTimer& elapsed);
    void ingest(const QString& text);
    // One line (or piece of a line) of output: parsed, then queued for the next batch.
    void addLine(std::string line);
    void flush();
    // Reads one chunk of the tool's output; `last`: everything the pipe holds now, the tool has ended.
    void readOutput(bool last = false);
    // Stops reading while the phone is behind; resumes when it has caught up (or is gone).
    void holdBackIfBehind();
    void checkDrain();
    void closeOutput();
    void sendToJobPhone(const KivoWire::JobMessage& message);
    void storePresets();
    // Why a preset cannot be stored, or nothing.
    static std::optional<std::string> presetProblem(const KivoWire::BuildPreset& preset);
    // How to open a file at a line: the "editorCommand" setting ("code --goto {file}:{line}"), else
    // xed where it exists, else $VISUAL or $EDITOR in a terminal window when there is a display,
    // else xed (which then cannot be started). Nothing when the setting names no program.
    std::optional<std::pair<QString, QStringList>> editorCommand(const std::string& file, std::int64_t line) const;
    // Sends the termination request to the build tool and everything it started.
    void terminateBuild();

    Options m_options;
    std::vector<KivoWire::BuildPreset> m_presets;
    // Stored entries that are not presets this agent can read (kept as they are and written back),
    // and whether the stored list as a whole could not be read (it is then never overwritten).
    std::vector<QByteArray> m_unreadPresets;
    bool m_presetsUnreadable = false;
    // What the service holds for one phone besides the job it may run: made when the phone first
    // asks for a discovery or a scheme listing, dropped in peerGone; going, it refuses the phone's
    // listings still waiting for their turn.
    struct Phone {
        Phone() = default;
        Phone(const Phone&) = delete;
        Phone& operator=(const Phone&) = delete;
        ~Phone() { schemeListings.close(); }
        bool discovering = false; // one discovery at a time: a request meanwhile joins the running one
        ToolRunQueue schemeListings;
    };
    // Keyed by the link itself, held until peerGone: a link made later never finds an older one's state.
    std::map<std::shared_ptr<KivoWire::PeerLink>, Phone> m_phones;
    std::shared_ptr<ProjectDiscovery::WalkPool> m_walks = std::make_shared<ProjectDiscovery::WalkPool>();
    bool m_running = false;
    std::unique_ptr<QProcess> m_process;
    int m_output = -1; // the reading end of the tool's output pipe
    std::unique_ptr<QSocketNotifier> m_outputNotifier;
    QTimer m_drainTimer;
    bool m_holding = false;
    std::size_t m_pendingBytes = 0; // of m_pendingLines, as sent
    std::shared_ptr<KivoWire::PeerLink> m_link;
    std::vector<std::string> m_pendingLines;
    QTimer m_flushTimer;
    std::string m_partialLine;
    std::optional<std::string> m_failureReason;
    // Requested when the current job is told to stop (or the agent stops): the listing under way
    // ends and no further step starts.
    std::stop_source m_stopJob;
    KivoWire::BuildPreset m_job; // the current (or last) job's preset and action
    KivoWire::JobAction m_jobAction = KivoWire::JobAction::build;
    // The phone that stopped the current job without having started it (another connection of it).
    std::shared_ptr<KivoWire::PeerLink> m_canceller;
    std::optional<LinuxLogParser> m_linuxParser; // the current job's, when it builds a Linux project
    QByteArray m_carried; // the start of a UTF-8 sequence whose end has not arrived yet
    bool m_stopped = false;
};

} // namespace MacKivo
