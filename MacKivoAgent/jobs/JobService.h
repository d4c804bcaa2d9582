#pragma once

#include "MacKivoAgent/Service.h"
#include "MacKivoAgent/jobs/BuildTools.h"
#include "MacKivoAgent/jobs/LinuxLogParser.h"
#include "MacKivoAgent/jobs/ProjectDiscovery.h"

#include "KivoWire/jobs/JobMessage.h"

#include <QCoroTask>
#include <QElapsedTimer>
#include <QObject>
#include <QProcess>
#include <QTimer>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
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

    void handle(const KivoWire::JobMessage& message, const std::shared_ptr<KivoWire::PeerLink>& link);

    const std::vector<KivoWire::BuildPreset>& presets() const { return m_presets; }
    bool isRunning() const { return m_process != nullptr; }

    // Runs `executable` in `directory` with its output and error output as one stream, handed to
    // ingest as it comes; the exit status (the signal number for a tool ended by one), or -1 when it
    // could not be started (the output then says why).
    QCoro::Task<std::int32_t> stream(QString executable, QStringList arguments, QString directory);

private:
    QCoro::Task<> runJob(KivoWire::BuildPreset preset, KivoWire::JobAction action, std::shared_ptr<KivoWire::PeerLink> requester);
    // Starts the app built by a run job; the summary of the job.
    QCoro::Task<std::expected<std::string, LaunchError>> launch(KivoWire::BuildPreset preset);
    // Steps 8 to 10 of a job: the rest of the output, the result with its duration, the reason.
    void finishJob(bool success, const std::string& summary, const QElapsedTimer& elapsed);
    void ingest(const QString& text);
    void flush();
    void sendToJobPhone(const KivoWire::JobMessage& message);
    void storePresets();
    // How to open a file at a line: the "editorCommand" setting ("code --goto {file}:{line}"), else
    // xed where it exists, else $VISUAL or $EDITOR in a terminal window when there is a display,
    // else xed (which then cannot be started). Nothing when the setting names no program.
    std::optional<std::pair<QString, QStringList>> editorCommand(const std::string& file, std::int64_t line) const;
    // Sends the termination request to the build tool and everything it started.
    void terminateBuild();

    Options m_options;
    std::vector<KivoWire::BuildPreset> m_presets;
    std::unique_ptr<QProcess> m_process;
    std::shared_ptr<KivoWire::PeerLink> m_link;
    std::vector<std::string> m_pendingLines;
    QTimer m_flushTimer;
    std::string m_partialLine;
    std::optional<std::string> m_failureReason;
    bool m_cancelled = false; // the current job was told to stop
    std::optional<LinuxLogParser> m_linuxParser; // the current job's, when it builds a Linux project
    QByteArray m_carried; // the start of a UTF-8 sequence whose end has not arrived yet
    bool m_stopped = false;
};

} // namespace MacKivo
