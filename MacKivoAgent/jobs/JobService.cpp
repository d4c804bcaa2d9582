#include "MacKivoAgent/jobs/JobService.h"

#include "MacKivoAgent/jobs/LinuxProjects.h"
#include "MacKivoAgent/jobs/Logging.h"
#include "MacKivoAgent/platform/Paths.h"
#include "MacKivoAgent/tools/CommandRunner.h"

#include "KivoWire/coding/JsonCoder.h"
#include "KivoWire/coding/Message.h"
#include "KivoWire/coding/Overloaded.h"
#include "KivoWire/jobs/BuildLogParser.h"

#include <QCollator>
#include <QFile>
#include <QFileInfo>
#include <QPointer>
#include <QSettings>

#include <QCoroProcess>

#include <algorithm>
#include <array>
#include <csignal>
#include <map>

#include <sys/types.h>
#include <unistd.h>

namespace MacKivo {

using KivoWire::BuildPreset;
using KivoWire::Channel;
using KivoWire::JobAction;
using KivoWire::JobMessage;
using KivoWire::PeerLink;

namespace {

constexpr const char* presetsKey = "buildPresets";

QSettings settings() { return QSettings(Paths::settingsFile(), QSettings::IniFormat); }

std::string rawValue(JobAction action) { return KivoWire::Json::rawValue(action).value_or(""); }

// "Build", "Test", "Run", "Clean".
std::string capitalised(JobAction action)
{
    std::string text = rawValue(action);
    if (!text.empty())
        text[0] = char(text[0] - 'a' + 'A');
    return text;
}

// Text from a stream of UTF-8 chunks: a sequence cut off at the end of one chunk is completed by
// the next; bytes that are not UTF-8 become replacement characters.
QString decodeChunk(QByteArray& carried, const QByteArray& data, bool last)
{
    QByteArray bytes = carried + data;
    carried.clear();
    if (!last) {
        // Where the final sequence begins, and whether all of its bytes are here.
        qsizetype lead = bytes.size() - 1;
        while (lead >= 0 && lead >= bytes.size() - 4 && (uchar(bytes[lead]) & 0xC0) == 0x80)
            --lead;
        if (lead >= 0) {
            const uchar first = uchar(bytes[lead]);
            const int length = first >= 0xF0 ? 4 : first >= 0xE0 ? 3 : first >= 0xC0 ? 2 : 1;
            if (bytes.size() - lead < length) {
                carried = bytes.mid(lead);
                bytes.truncate(lead);
            }
        }
    }
    return QString::fromUtf8(bytes);
}

// The kind of Linux project at `path`; nothing for an Xcode project, workspace or package (a
// folder with Package.swift), whose jobs go to xcodebuild.
std::optional<LinuxProjects::Kind> linuxKind(const std::string& path)
{
    const QString folder = QString::fromStdString(path);
    if (folder.endsWith(QLatin1String(".xcodeproj")) || folder.endsWith(QLatin1String(".xcworkspace"))
        || QFile::exists(folder + "/Package.swift"))
        return std::nullopt;
    return LinuxProjects::kindOf(folder);
}

// A command line cut into words as a POSIX shell would, without any expansion: blanks separate
// words, '…' keeps everything, "…" keeps all but \" and \\, and a backslash outside quotes keeps the
// next character.
QStringList splitWords(const QString& command)
{
    QStringList words;
    QString word;
    bool inWord = false;
    for (qsizetype i = 0; i < command.size(); ++i) {
        const QChar c = command[i];
        if (c == ' ' || c == '\t' || c == '\n') {
            if (inWord)
                words << word;
            word.clear();
            inWord = false;
            continue;
        }
        inWord = true;
        if (c == '\'') {
            const qsizetype end = command.indexOf('\'', i + 1);
            word += command.mid(i + 1, (end < 0 ? command.size() : end) - i - 1);
            i = end < 0 ? command.size() : end;
        } else if (c == '"') {
            for (++i; i < command.size() && command[i] != '"'; ++i) {
                if (command[i] == '\\' && i + 1 < command.size() && (command[i + 1] == '"' || command[i + 1] == '\\'))
                    ++i;
                word += command[i];
            }
        } else if (c == '\\' && i + 1 < command.size()) {
            word += command[++i];
        } else {
            word += c;
        }
    }
    if (inWord)
        words << word;
    return words;
}

QStringList qt(const std::vector<std::string>& list)
{
    QStringList strings;
    for (const std::string& s : list)
        strings << QString::fromStdString(s);
    return strings;
}

} // namespace

std::string JobService::LaunchError::description() const
{
    return simctl ? "Built, but launching failed: " + *simctl : "Built, but couldn't find the app to launch.";
}

JobService::JobService() : JobService(Options{}) {}

JobService::JobService(Options options) : m_options(std::move(options))
{
    if (m_options.home.isEmpty())
        m_options.home = Paths::home();
    const QByteArray stored = settings().value(presetsKey).toByteArray();
    if (auto presets = KivoWire::decodeJSON<std::vector<BuildPreset>>(stored))
        m_presets = std::move(*presets);
    m_flushTimer.setSingleShot(true);
    m_flushTimer.setInterval(m_options.flushDelay);
    connect(&m_flushTimer, &QTimer::timeout, this, &JobService::flush);
}

JobService::~JobService()
{
    if (m_process) {
        terminateBuild();
        m_process->disconnect();
    }
}

std::vector<Channel> JobService::channels() const { return {Channel::jobs}; }

void JobService::receive(const std::shared_ptr<PeerLink>& link, const KivoWire::Frame& frame)
{
    if (m_stopped)
        return;
    // A frame that does not decode is dropped without an answer.
    if (auto message = KivoWire::decodeMessage<JobMessage>(frame))
        handle(*message, link);
}

void JobService::peerGone(const std::shared_ptr<PeerLink>& link)
{
    // The job goes on; what it still has to say is said to no one.
    if (m_link == link)
        m_link.reset();
}

void JobService::stop()
{
    m_stopped = true;
    m_link.reset();
    m_flushTimer.stop();
    if (m_process)
        terminateBuild();
}

void JobService::handle(const JobMessage& message, const std::shared_ptr<PeerLink>& link)
{
    const auto answer = [&link](JobMessage reply) { link->send(reply, Channel::jobs); };
    QPointer self(this);
    std::visit(KivoWire::overloaded{
        [&](const JobMessage::listPresets&) { answer(JobMessage{JobMessage::presets{m_presets}}); },
        [&](const JobMessage::savePreset& save) {
            std::erase_if(m_presets, [&](const BuildPreset& p) { return p.id == save._0.id; });
            m_presets.push_back(save._0);
            QCollator collator;
            collator.setCaseSensitivity(Qt::CaseInsensitive);
            std::stable_sort(m_presets.begin(), m_presets.end(), [&](const BuildPreset& a, const BuildPreset& b) {
                return collator.compare(QString::fromStdString(a.name), QString::fromStdString(b.name)) < 0;
            });
            storePresets();
            answer(JobMessage{JobMessage::presets{m_presets}});
        },
        [&](const JobMessage::deletePreset& remove) {
            std::erase_if(m_presets, [&](const BuildPreset& p) { return p.id == remove._0; });
            storePresets();
            answer(JobMessage{JobMessage::presets{m_presets}});
        },
        [&](const JobMessage::discoverProjects&) {
            ProjectDiscovery::discoverProjects(QFile::encodeName(m_options.home).toStdString(), m_options.discovery,
                                               [self, link](JobMessage reply) {
                                                   if (self && !self->m_stopped)
                                                       link->send(reply, Channel::jobs);
                                               });
        },
        [&](const JobMessage::listSchemes& request) {
            if (const auto kind = linuxKind(request.projectPath)) {
                [](QPointer<JobService> self, std::shared_ptr<PeerLink> link, LinuxProjects::Kind kind, std::string path) -> QCoro::Task<> {
                    const QString folder = QString::fromStdString(path);
                    const auto schemes = co_await LinuxProjects::schemes(kind, folder);
                    if (!self || self->m_stopped)
                        co_return;
                    if (schemes)
                        link->send(JobMessage{JobMessage::schemes_{path, *schemes}}, Channel::jobs);
                    else
                        link->send(JobMessage{JobMessage::failed{"Couldn't list schemes: " + schemes.error()}}, Channel::jobs);
                }(self, link, *kind, request.projectPath);
                answer(JobMessage{JobMessage::destinations{{std::string(LinuxProjects::destination)}}});
                return;
            }
            // Two answers, in whichever order the tools finish.
            [](QPointer<JobService> self, std::shared_ptr<PeerLink> link, BuildTools tools, std::string path) -> QCoro::Task<> {
                const JobMessage reply = co_await ProjectDiscovery::listSchemes(tools, path);
                if (self && !self->m_stopped)
                    link->send(reply, Channel::jobs);
            }(self, link, m_options.tools, request.projectPath);
            [](QPointer<JobService> self, std::shared_ptr<PeerLink> link, BuildTools tools) -> QCoro::Task<> {
                const auto reply = co_await ProjectDiscovery::listDestinations(tools);
                if (reply && self && !self->m_stopped)
                    link->send(*reply, Channel::jobs);
            }(self, link, m_options.tools);
        },
        [&](const JobMessage::run& request) {
            const auto preset = std::find_if(m_presets.begin(), m_presets.end(), [&](const BuildPreset& p) { return p.id == request.presetID; });
            if (preset == m_presets.end())
                return answer(JobMessage{JobMessage::failed{"That preset no longer exists."}});
            runJob(*preset, request.action, link);
        },
        [&](const JobMessage::cancel&) {
            if (m_process) {
                m_cancelled = true;
                terminateBuild();
            }
        },
        [&](const JobMessage::openInXcode& request) {
            // What becomes of it is nobody's business: nothing is sent either way.
            if (auto command = editorCommand(request.file, request.line))
                [](QString program, QStringList arguments) -> QCoro::Task<> {
                    co_await CommandRunner::run(program, arguments);
                }(command->first, command->second);
        },
        // Only the agent sends these.
        [](const JobMessage::presets&) {}, [](const JobMessage::projects&) {}, [](const JobMessage::schemes_&) {},
        [](const JobMessage::destinations&) {}, [](const JobMessage::started&) {}, [](const JobMessage::output&) {},
        [](const JobMessage::issue&) {}, [](const JobMessage::finished&) {}, [](const JobMessage::failed&) {},
    }, message.value);
}

std::optional<std::pair<QString, QStringList>> JobService::editorCommand(const std::string& file, std::int64_t line) const
{
    const QString path = QString::fromStdString(file);
    const QString number = QString::number(line);
    const auto program = [](const QString& name) -> std::optional<QString> {
        return name.startsWith('/') ? std::optional(name) : LinuxProjects::findTool(name);
    };
    // The user's own command, its words as they are: "{file}" and "{line}" are filled in, and no
    // shell ever sees the file's name.
    const QString configured = settings().value("editorCommand").toString().trimmed();
    if (!configured.isEmpty()) {
        QStringList words = splitWords(configured);
        for (QString& word : words)
            word.replace(QLatin1String("{file}"), path).replace(QLatin1String("{line}"), number);
        const auto found = words.isEmpty() ? std::nullopt : program(words.takeFirst());
        if (!found)
            return std::nullopt;
        return std::pair{*found, words};
    }
    const QStringList xedArguments{"--line", number, path};
    if (QFileInfo(m_options.tools.xed).isExecutable())
        return std::pair{m_options.tools.xed, xedArguments};
    // A terminal editor in a terminal window, on a desktop.
    const QString editor = qEnvironmentVariable("VISUAL", qEnvironmentVariable("EDITOR")).trimmed();
    const bool display = qEnvironmentVariableIsSet("DISPLAY") || qEnvironmentVariableIsSet("WAYLAND_DISPLAY");
    if (!editor.isEmpty() && display)
        if (const auto terminal = program(QStringLiteral("x-terminal-emulator")))
            return std::pair{*terminal, QStringList{"-e"} + splitWords(editor) + QStringList{"+" + number, path}};
    return std::pair{m_options.tools.xed, xedArguments};
}

void JobService::storePresets()
{
    const auto bytes = KivoWire::encodeJSON(m_presets);
    if (!bytes)
        return; // the stored list stays as it was
    settings().setValue(presetsKey, *bytes);
}

QCoro::Task<> JobService::runJob(BuildPreset preset, JobAction action, std::shared_ptr<PeerLink> requester)
{
    if (m_process) {
        requester->send(JobMessage{JobMessage::failed{"A job is already running. Stop it first."}}, Channel::jobs);
        co_return;
    }
    QPointer self(this);
    m_link = requester;
    requester->send(JobMessage{JobMessage::started{preset.id, action}}, Channel::jobs);
    log(QString::fromStdString(requester->deviceName + ": " + rawValue(action) + " " + preset.name));
    QElapsedTimer elapsed;
    elapsed.start();
    m_failureReason.reset();
    m_cancelled = false;

    if (const auto kind = linuxKind(preset.projectPath)) {
        m_linuxParser.emplace();
        const QString folder = QString::fromStdString(preset.projectPath);
        const LinuxProjects::StepRunner step = [self](QString tool, QStringList arguments, QString folder, QString diagnostics) -> QCoro::Task<std::int32_t> {
            if (!self)
                co_return -1;
            if (self->m_cancelled)
                co_return SIGTERM; // stopped between two steps
            const auto path = tool.startsWith('/') ? std::optional(tool) : LinuxProjects::findTool(tool);
            if (!path) {
                self->ingest("Couldn't start " + tool + ": it is not installed\n");
                co_return -1;
            }
            self->m_linuxParser->setFolder(diagnostics);
            co_return co_await self->stream(*path, arguments, folder);
        };
        const LinuxProjects::Say say = [self](const QString& line) {
            if (self)
                self->ingest(line + "\n");
        };
        const QString scheme = QString::fromStdString(preset.scheme);
        const std::int32_t status = co_await LinuxProjects::perform(*kind, folder, scheme, action, step, say);
        if (!self)
            co_return;
        // Stopped is stopped, whatever status the tool chose to leave with when told to end (make's is 2).
        const bool stopped = status == SIGTERM || m_cancelled;
        const bool success = status == 0 && !stopped;
        finishJob(success, stopped ? "Stopped" : capitalised(action) + (success ? " succeeded" : " failed"), elapsed);
        co_return;
    }
    m_linuxParser.reset();

    QStringList arguments = qt(preset.projectArguments());
    arguments << "-scheme" << QString::fromStdString(preset.scheme);
    if (action != JobAction::clean)
        arguments << "-destination" << QString::fromStdString(preset.destination) << (action == JobAction::test ? "test" : "build");
    else
        arguments << "clean";
    const std::int32_t status = co_await stream(m_options.tools.xcodebuild, arguments, QString::fromStdString(preset.workingDirectory()));
    if (!self)
        co_return;

    std::string summary;
    bool success = false;
    if (status == SIGTERM) {
        summary = "Stopped";
    } else if (status != 0) {
        summary = capitalised(action) + " failed";
    } else if (action == JobAction::run) {
        const auto launched = co_await launch(preset);
        if (!self)
            co_return;
        success = launched.has_value();
        summary = launched ? *launched : launched.error().description();
    } else {
        summary = capitalised(action) + " succeeded";
        success = true;
    }

    finishJob(success, summary, elapsed);
}

void JobService::finishJob(bool success, const std::string& summary, const QElapsedTimer& elapsed)
{
    flush();
    const qint64 seconds = elapsed.elapsed() / 1000;
    sendToJobPhone(JobMessage{JobMessage::finished{success, summary + " in " + std::to_string(seconds) + "s"}});
    if (!success && m_failureReason)
        sendToJobPhone(JobMessage{JobMessage::failed{*m_failureReason}});
}

QCoro::Task<std::expected<std::string, JobService::LaunchError>> JobService::launch(BuildPreset preset)
{
    const BuildTools tools = m_options.tools;
    const QString directory = QString::fromStdString(preset.workingDirectory());
    QStringList arguments = qt(preset.projectArguments());
    arguments << "-scheme" << QString::fromStdString(preset.scheme) << "-destination"
              << QString::fromStdString(preset.destination) << "-showBuildSettings" << "-json";
    const auto shown = co_await CommandRunner::run(tools.xcodebuild, arguments, directory);
    if (!shown)
        co_return std::unexpected(LaunchError{shown.error().toStdString()});

    // The first target that builds an app: its settings, all strings.
    const auto json = KivoWire::Json::parse(shown->standardOutput.toUtf8());
    std::optional<std::map<std::string, std::string>> app;
    if (json && json->is_array() && std::all_of(json->begin(), json->end(), [](const auto& e) { return e.is_object(); })) {
        for (const auto& target : *json) {
            const auto found = target.find("buildSettings");
            if (found == target.end() || !found->is_object()
                || !std::all_of(found->begin(), found->end(), [](const auto& v) { return v.is_string(); }))
                continue;
            const auto wrapper = found->find("WRAPPER_EXTENSION");
            if (wrapper == found->end() || *wrapper != "app")
                continue;
            app.emplace(found->get<std::map<std::string, std::string>>());
            break;
        }
    }
    const auto setting = [&app](const char* name) -> std::optional<std::string> {
        const auto found = app->find(name);
        return found == app->end() ? std::nullopt : std::optional(found->second);
    };
    if (!app || !setting("TARGET_BUILD_DIR") || !setting("FULL_PRODUCT_NAME"))
        co_return std::unexpected(LaunchError{});
    const std::string productName = *setting("FULL_PRODUCT_NAME");
    const QString appPath = QString::fromStdString(*setting("TARGET_BUILD_DIR") + "/" + productName);

    if (const auto simulator = preset.simulatorName()) {
        const auto bundleID = setting("PRODUCT_BUNDLE_IDENTIFIER");
        if (!bundleID)
            co_return std::unexpected(LaunchError{});
        const QString device = QString::fromStdString(*simulator);
        const QStringList boot{"simctl", "boot", device};
        co_await CommandRunner::run(tools.xcrun, boot);
        const QStringList simulatorApp{"-a", "Simulator"};
        co_await CommandRunner::run(tools.open, simulatorApp);
        const QStringList install{"simctl", "install", device, appPath};
        const QStringList start{"simctl", "launch", "--terminate-running-process", device, QString::fromStdString(*bundleID)};
        const std::array<QStringList, 2> steps{install, start};
        for (const QStringList& step : steps) {
            const auto done = co_await CommandRunner::run(tools.xcrun, step);
            if (!done)
                co_return std::unexpected(LaunchError{done.error().toStdString()});
            if (done->status != 0)
                co_return std::unexpected(LaunchError{done->standardError.trimmed().toStdString()});
        }
        co_return "Running " + *simulator;
    }
    const QStringList open{appPath};
    const auto opened = co_await CommandRunner::run(tools.open, open);
    if (!opened)
        co_return std::unexpected(LaunchError{opened.error().toStdString()});
    co_return "Opened " + productName;
}

QCoro::Task<std::int32_t> JobService::stream(QString executable, QStringList arguments, QString directory)
{
    QPointer self(this);
    auto* process = new QProcess;
    process->setProgram(executable);
    process->setArguments(arguments);
    process->setProcessEnvironment(CommandRunner::toolEnvironment());
    process->setWorkingDirectory(directory);
    // Output and error output in one pipe, interleaved as the tool writes them.
    process->setProcessChannelMode(QProcess::MergedChannels);
    process->setStandardInputFile(QProcess::nullDevice());
    // A process group of its own, so that stopping the job stops the compilers and scripts the
    // tool started as well.
    process->setChildProcessModifier([] { ::setpgid(0, 0); });
    m_carried.clear();
    connect(process, &QProcess::readyReadStandardOutput, this, [this, process] {
        const QByteArray data = process->readAllStandardOutput();
        if (!data.isEmpty())
            ingest(decodeChunk(m_carried, data, false));
    });
    m_process.reset(process);
    qCDebug(lcJobs) << "starting" << executable << arguments << "in" << directory;
    process->start();
    if (!co_await CommandRunner::started(*process)) {
        if (!self)
            co_return -1;
        const QString error = process->errorString();
        m_process.release()->deleteLater();
        ingest("Couldn't start " + executable + ": " + error + "\n");
        co_return -1;
    }
    co_await qCoro(*process).waitForFinished(-1);
    if (!self)
        co_return -1;
    // QProcess gives the signal number as the exit code of a tool that a signal ended.
    const std::int32_t status = process->exitCode();
    const QString rest = decodeChunk(m_carried, process->readAllStandardOutput(), true);
    process->disconnect(this);
    m_process.release()->deleteLater();
    if (!rest.isEmpty())
        ingest(rest);
    ingest(QStringLiteral("\n"));
    co_return status;
}

void JobService::terminateBuild()
{
    const qint64 pid = m_process->processId();
    if (pid <= 0)
        return;
    qCDebug(lcJobs) << "ending process group" << pid;
    // The whole group; should the tool not have made its group yet, the tool alone.
    if (::kill(-pid_t(pid), SIGTERM) != 0)
        ::kill(pid_t(pid), SIGTERM);
}

void JobService::ingest(const QString& text)
{
    m_partialLine += text.toStdString();
    std::size_t begin = 0;
    for (std::size_t end; (end = m_partialLine.find('\n', begin)) != std::string::npos; begin = end + 1) {
        if (end == begin)
            continue; // blank lines are dropped
        std::string line = m_partialLine.substr(begin, end - begin);
        if (m_linuxParser) {
            // (Read even without a phone: make's folder changes must be followed.)
            auto issue = m_linuxParser->parse(line);
            if (!m_failureReason)
                m_failureReason = LinuxLogParser::failureMessage(line, issue);
            if (issue && m_link)
                m_link->send(JobMessage{JobMessage::issue{std::move(*issue)}}, Channel::jobs);
        } else {
            if (m_link)
                if (auto issue = KivoWire::BuildLogParser::parse(line))
                    m_link->send(JobMessage{JobMessage::issue{std::move(*issue)}}, Channel::jobs);
            if (!m_failureReason)
                m_failureReason = KivoWire::BuildLogParser::failureMessage(line);
        }
        m_pendingLines.push_back(std::move(line));
    }
    m_partialLine.erase(0, begin);
    if (!m_flushTimer.isActive())
        m_flushTimer.start();
}

void JobService::flush()
{
    m_flushTimer.stop();
    if (m_pendingLines.empty())
        return;
    // One message per batch, unless the batch would not fit a frame: a fast tool prints tens of
    // megabytes in a window, and the phone refuses a frame above the limit (losing the connection
    // and all that follows). Then the batch goes as several messages, in order.
    std::vector<std::string> lines;
    std::size_t bytes = 0;
    for (std::string& line : m_pendingLines) {
        // (A line's JSON may be up to six times its bytes, when it is all control characters.)
        const std::size_t size = 6 * line.size() + 3;
        if (!lines.empty() && bytes + size > maxOutputBytes) {
            sendToJobPhone(JobMessage{JobMessage::output{std::move(lines)}});
            lines.clear();
            bytes = 0;
        }
        bytes += size;
        lines.push_back(std::move(line));
    }
    m_pendingLines.clear();
    sendToJobPhone(JobMessage{JobMessage::output{std::move(lines)}});
}

void JobService::sendToJobPhone(const JobMessage& message)
{
    if (m_link && !m_stopped)
        m_link->send(message, Channel::jobs);
}

} // namespace MacKivo
