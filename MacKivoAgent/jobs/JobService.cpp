#include "MacKivoAgent/jobs/JobService.h"

#include "MacKivoAgent/jobs/LinuxProjects.h"
#include "MacKivoAgent/jobs/Logging.h"
#include "MacKivoAgent/platform/DescriptorLimit.h"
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
#include <QRegularExpression>
#include <QSettings>
#include <QStandardPaths>
#include <QtConcurrent>

#include <QCoroFuture>
#include <QCoroProcess>
#include <QCoroTimer>

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <map>
#include <utility>

#include <fcntl.h>
#include <sys/prctl.h>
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

// What is at a project path: the kind of its Linux project; nothing for an Xcode project, workspace
// or a Swift package alone (a folder with Package.swift and no Linux build files), whose jobs go to
// xcodebuild; or why there is no project to build. Reads the disk: off the main thread.
std::expected<std::optional<LinuxProjects::Kind>, std::string> projectAt(const std::string& path)
{
    const QString folder = QString::fromStdString(path);
    const bool bundle = folder.endsWith(QLatin1String(".xcodeproj")) || folder.endsWith(QLatin1String(".xcworkspace"));
    // (A bundle's jobs run in the folder that holds it.)
    const QString runsIn = bundle ? QFileInfo(folder).path() : folder;
    if (!QFileInfo(runsIn).isDir())
        return std::unexpected("The folder " + runsIn.toStdString() + " doesn't exist.");
    if (bundle)
        return std::nullopt;
    if (const auto kind = LinuxProjects::kindOf(folder))
        return kind;
    if (QFile::exists(folder + "/Package.swift"))
        return std::nullopt;
    return std::unexpected("No project the agent can build is in " + path + ".");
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

// A command line as a person would type it in `project`: paths inside the project relative to it,
// words a POSIX shell would split or expand in single quotes.
QString shownCommand(const QString& tool, const QStringList& arguments, const QString& project)
{
    static const QRegularExpression plain(QStringLiteral(R"(^[A-Za-z0-9_@%+=:,./-]+$)"));
    QStringList words;
    for (QString word : QStringList{tool} + arguments) {
        if (word.startsWith(project + '/'))
            word = word.mid(project.size() + 1);
        else if (word == project)
            word = QStringLiteral(".");
        if (!plain.match(word).hasMatch())
            word = '\'' + word.replace('\'', QLatin1String("'\\''")) + '\'';
        words << word;
    }
    return words.join(' ');
}

QStringList qt(const std::vector<std::string>& list)
{
    QStringList strings;
    for (const std::string& s : list)
        strings << QString::fromStdString(s);
    return strings;
}

// The leader of a job's process group: a shell that runs the tool. Told to end (by a cancel, or by
// the kernel when the agent dies, whatever killed it: PR_SET_PDEATHSIG), it ends the whole group;
// otherwise it leaves as the tool left, with its exit status or by the signal that ended it, so the
// agent sees the tool's own result.
constexpr const char* leaderScript = "trap 'trap - TERM HUP; kill -TERM -$$' TERM HUP\n"
                                     "\"$@\" &\n"
                                     "exec 2>/dev/null\n" // the shell's own notice of a job a signal ended ("Terminated") is not the tool's output
                                     "wait $!\n"
                                     "status=$?\n"
                                     "if [ $status -gt 128 ]; then ulimit -c 0; trap - TERM HUP; kill -$((status - 128)) $$ 2>/dev/null; fi\n"
                                     "exit $status\n";

// A stored preset's raw JSON, written back as it was read.
QByteArray rawJson(const KivoWire::Json::Decoded& entry)
{
    return QByteArray::fromStdString(entry.dump(-1, ' ', false, KivoWire::Json::Decoded::error_handler_t::replace));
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
    // Each stored entry on its own: one that is not a preset (or is one of a newer agent) stays as
    // it is, and one beyond the limits is not read.
    const QByteArray stored = settings().value(presetsKey).toByteArray();
    if (!stored.isEmpty()) {
        const auto list = KivoWire::Json::parse(stored);
        if (!list || !list->is_array()) {
            m_presetsUnreadable = true;
            qCWarning(lcJobs) << "the stored presets cannot be read; they are left as they are";
        } else {
            for (const auto& entry : *list) {
                auto preset = KivoWire::Json::fromJson<BuildPreset>(entry);
                if (!preset || m_presets.size() >= maxPresets)
                    m_unreadPresets.push_back(rawJson(entry));
                else if (!presetProblem(*preset))
                    m_presets.push_back(std::move(*preset));
            }
        }
    }
    m_flushTimer.setSingleShot(true);
    m_flushTimer.setInterval(m_options.flushDelay);
    connect(&m_flushTimer, &QTimer::timeout, this, &JobService::flush);
    m_drainTimer.setInterval(outputDrainCheck);
    connect(&m_drainTimer, &QTimer::timeout, this, &JobService::checkDrain);
}

JobService::~JobService()
{
    if (m_process) {
        terminateBuild();
        m_process->disconnect();
    }
    closeOutput();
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
    // The job goes on; what it still has to say is said to no one (its output is still read).
    if (m_link == link)
        m_link.reset();
    if (m_canceller == link)
        m_canceller.reset();
    m_phones.erase(link);
}

void JobService::stop()
{
    m_stopped = true;
    m_link.reset();
    m_canceller.reset();
    m_stopJob.request_stop();
    m_walks->stop(); // every walk ends at its next folder
    m_phones.clear();
    m_flushTimer.stop();
    if (m_process)
        terminateBuild();
    // Listings under way end now.
    CommandRunner::endAll();
}

QCoro::Task<> JobService::whenStopped()
{
    QPointer self(this);
    co_await CommandRunner::allEnded();
    // The build step, told to end in stop(), is gone once its coroutine has let go of it.
    const auto until = std::chrono::steady_clock::now() + CommandRunner::endingGrace;
    while (self && self->m_process && std::chrono::steady_clock::now() < until)
        co_await QCoro::sleepFor(std::chrono::milliseconds(10));
}

void JobService::handle(const JobMessage& message, const std::shared_ptr<PeerLink>& link)
{
    const auto answer = [&link](JobMessage reply) { link->send(reply, Channel::jobs); };
    std::visit(KivoWire::overloaded{
        [&](const JobMessage::listPresets&) { answer(JobMessage{JobMessage::presets{m_presets}}); },
        [&](const JobMessage::savePreset& save) { savePreset(save._0, link); },
        [&](const JobMessage::deletePreset& remove) {
            std::erase_if(m_presets, [&](const BuildPreset& p) { return p.id == remove._0; });
            storePresets();
            answer(JobMessage{JobMessage::presets{m_presets}});
        },
        [&](const JobMessage::discoverProjects&) { discover(link); },
        [&](const JobMessage::listSchemes& request) { listSchemes(link, request.projectPath); },
        [&](const JobMessage::run& request) {
            const auto preset = std::find_if(m_presets.begin(), m_presets.end(), [&](const BuildPreset& p) { return p.id == request.presetID; });
            if (preset == m_presets.end())
                return answer(JobMessage{JobMessage::failed{"That preset no longer exists."}});
            runJob(*preset, request.action, link);
        },
        [&](const JobMessage::cancel&) {
            if (!m_running)
                return answer(JobMessage{JobMessage::failed{"No job is running."}});
            // A phone that did not start the job (another connection of it) hears which job it
            // stopped and how it ended.
            if (link != m_link && link != m_canceller) {
                m_canceller = link;
                answer(JobMessage{JobMessage::started{m_job.id, m_jobAction}});
            }
            m_stopJob.request_stop(); // the step under way ends, and no other starts
            if (m_process)
                terminateBuild();
        },
        [&](const JobMessage::openInXcode& request) {
            // Nothing is sent either way; the log says why nothing opened.
            const auto command = editorCommand(request.file, request.line);
            if (!command)
                log("Couldn't open a file: the program of the editorCommand setting wasn't found");
            else if (!CommandRunner::launch(command->first, command->second))
                log("Couldn't open a file: %1 couldn't be started", command->first);
        },
        // Only the agent sends these.
        [](const JobMessage::presets&) {}, [](const JobMessage::projects&) {}, [](const JobMessage::schemes_&) {},
        [](const JobMessage::destinations&) {}, [](const JobMessage::started&) {}, [](const JobMessage::output&) {},
        [](const JobMessage::issue&) {}, [](const JobMessage::finished&) {}, [](const JobMessage::failed&) {},
    }, message.value);
}

QCoro::Task<> JobService::savePreset(BuildPreset preset, std::shared_ptr<PeerLink> link)
{
    QPointer self(this);
    const auto answer = [self, link](JobMessage reply) {
        if (self && !self->m_stopped)
            link->send(reply, Channel::jobs);
    };
    if (const auto problem = presetProblem(preset))
        co_return answer(JobMessage{JobMessage::failed{*problem}});
    const auto full = [this](const BuildPreset& preset) {
        const bool replaces = std::any_of(m_presets.begin(), m_presets.end(),
                                          [&](const BuildPreset& p) { return p.id == preset.id || p.name == preset.name; });
        return !replaces && m_presets.size() + m_unreadPresets.size() >= maxPresets;
    };
    const std::string tooMany = "There are already " + std::to_string(maxPresets) + " presets. Delete one first.";
    if (full(preset))
        co_return answer(JobMessage{JobMessage::failed{tooMany}});
    // The project must be there and offer the scheme (a listing: it takes its turn with the phone's others).
    const ToolRunQueue runs = m_phones[link].schemeListings;
    const auto turn = co_await runs.turn();
    if (!self || self->m_stopped)
        co_return;
    if (!turn)
        co_return answer(JobMessage{JobMessage::failed{std::string(ToolRunQueue::busyText)}});
    const std::string path = preset.projectPath;
    const auto readKind = [path] { return projectAt(path); };
    const auto kind = co_await QtConcurrent::run(readKind);
    if (!self || self->m_stopped)
        co_return;
    if (!kind)
        co_return answer(JobMessage{JobMessage::failed{kind.error()}});
    // (An Xcode project's schemes cannot be listed here: its scheme is taken as it is.)
    if (*kind) {
        const auto schemes = co_await LinuxProjects::schemes(**kind, QString::fromStdString(path));
        if (!self || self->m_stopped)
            co_return;
        if (!schemes)
            co_return answer(JobMessage{JobMessage::failed{"Couldn't list schemes: " + schemes.error()}});
        if (std::find(schemes->begin(), schemes->end(), preset.scheme) == schemes->end())
            co_return answer(JobMessage{JobMessage::failed{"This project has no scheme named " + preset.scheme + "."}});
    }
    // (Checked again: other saves may have come in meanwhile.)
    if (full(preset))
        co_return answer(JobMessage{JobMessage::failed{tooMany}});
    // A preset replaces the one with its id, or else the one with its name (whose id it takes):
    // names stay unique, so a preset can be run by its name.
    auto& presets = m_presets;
    const bool known = std::any_of(presets.begin(), presets.end(), [&](const BuildPreset& p) { return p.id == preset.id; });
    if (const auto named = std::find_if(presets.begin(), presets.end(), [&](const BuildPreset& p) { return p.name == preset.name; });
        !known && named != presets.end())
        preset.id = named->id;
    std::erase_if(presets, [&](const BuildPreset& p) { return p.id == preset.id || p.name == preset.name; });
    presets.push_back(std::move(preset));
    QCollator collator;
    collator.setCaseSensitivity(Qt::CaseInsensitive);
    std::stable_sort(presets.begin(), presets.end(), [&](const BuildPreset& a, const BuildPreset& b) {
        return collator.compare(QString::fromStdString(a.name), QString::fromStdString(b.name)) < 0;
    });
    storePresets();
    answer(JobMessage{JobMessage::presets{presets}});
}

std::optional<std::pair<QString, QStringList>> JobService::editorCommand(const std::string& file, std::int64_t line) const
{
    // The file is always its own argument or the end of one, never an option: a relative path
    // (the phone sends absolute ones) starts with "./", so "-c" or vim's "+cmd" is a file name.
    const QString raw = QString::fromStdString(file);
    const QString path = raw.startsWith('/') || raw.isEmpty() ? raw : QStringLiteral("./") + raw;
    const QString number = QString::number(line);
    // (An editor may live wherever the user's PATH leads: /snap/bin, ~/.local/bin.)
    const auto program = [](const QString& name) -> std::optional<QString> {
        if (name.startsWith('/'))
            return name;
        if (auto tool = LinuxProjects::findTool(name))
            return tool;
        const QString found = QStandardPaths::findExecutable(name);
        return found.isEmpty() ? std::nullopt : std::optional(found);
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

std::optional<std::string> JobService::presetProblem(const BuildPreset& preset)
{
    const auto over = [](const std::string& text, std::size_t limit) { return text.size() > limit; };
    if (over(preset.name, maxPresetNameBytes))
        return "The preset's name is too long (at most " + std::to_string(maxPresetNameBytes) + " bytes).";
    if (over(preset.projectPath, maxPresetPathBytes))
        return "The preset's project path is too long (at most " + std::to_string(maxPresetPathBytes) + " bytes).";
    if (over(preset.scheme, maxPresetSchemeBytes))
        return "The preset's scheme is too long (at most " + std::to_string(maxPresetSchemeBytes) + " bytes).";
    if (over(preset.destination, maxPresetSchemeBytes))
        return "The preset's destination is too long (at most " + std::to_string(maxPresetSchemeBytes) + " bytes).";
    return std::nullopt;
}

void JobService::storePresets()
{
    if (m_presetsUnreadable) {
        qCWarning(lcJobs) << "the stored presets could not be read and are not overwritten";
        return;
    }
    QByteArray bytes = "[";
    for (const BuildPreset& preset : m_presets) {
        const auto entry = KivoWire::encodeJSON(preset);
        if (!entry)
            return; // the stored list stays as it was
        bytes += (bytes.size() > 1 ? "," : "") + *entry;
    }
    for (const QByteArray& entry : m_unreadPresets)
        bytes += (bytes.size() > 1 ? "," : "") + entry;
    settings().setValue(presetsKey, bytes + "]");
}

QCoro::Task<> JobService::discover(std::shared_ptr<PeerLink> link)
{
    if (std::exchange(m_phones[link].discovering, true))
        co_return; // the running discovery's answers go to this phone
    QPointer self(this);
    const std::function<void(JobMessage)> send = [self, link](JobMessage reply) {
        if (self && !self->m_stopped)
            link->send(reply, Channel::jobs);
    };
    const std::string home = QFile::encodeName(m_options.home).toStdString();
    co_await ProjectDiscovery::discoverProjects(home, m_options.discovery, send, m_walks);
    if (!self)
        co_return;
    if (const auto phone = self->m_phones.find(link); phone != self->m_phones.end())
        phone->second.discovering = false;
}

QCoro::Task<> JobService::listSchemes(std::shared_ptr<PeerLink> link, std::string path)
{
    QPointer self(this);
    // A phone's listings take turns: a few run at once, the rest wait, and too many are refused.
    const ToolRunQueue runs = m_phones[link].schemeListings;
    const auto turn = co_await runs.turn();
    if (!self || self->m_stopped)
        co_return;
    if (!turn) {
        link->send(JobMessage{JobMessage::failed{std::string(ToolRunQueue::busyText)}}, Channel::jobs);
        co_return;
    }
    // (The kind of project comes from its files: read off the main thread.)
    const auto readKind = [path] { return projectAt(path); };
    const auto kind = co_await QtConcurrent::run(readKind);
    if (!self || self->m_stopped)
        co_return;
    if (!kind) {
        link->send(JobMessage{JobMessage::failed{kind.error()}}, Channel::jobs);
        co_return;
    }
    if (*kind) {
        link->send(JobMessage{JobMessage::destinations{{std::string(LinuxProjects::destination)}}}, Channel::jobs);
        const QString folder = QString::fromStdString(path);
        const auto schemes = co_await LinuxProjects::schemes(**kind, folder);
        if (!self || self->m_stopped)
            co_return;
        if (schemes)
            link->send(JobMessage{JobMessage::schemes_{path, *schemes}}, Channel::jobs);
        else
            link->send(JobMessage{JobMessage::failed{"Couldn't list schemes: " + schemes.error()}}, Channel::jobs);
        co_return;
    }
    // Two answers, in whichever order the tools finish.
    [](QPointer<JobService> self, std::shared_ptr<PeerLink> link, BuildTools tools, std::string path) -> QCoro::Task<> {
        const JobMessage reply = co_await ProjectDiscovery::listSchemes(tools, path);
        if (self && !self->m_stopped)
            link->send(reply, Channel::jobs);
    }(self, link, m_options.tools, path);
    [](QPointer<JobService> self, std::shared_ptr<PeerLink> link, BuildTools tools) -> QCoro::Task<> {
        const auto reply = co_await ProjectDiscovery::listDestinations(tools);
        if (reply && self && !self->m_stopped)
            link->send(*reply, Channel::jobs);
    }(self, link, m_options.tools);
}

QCoro::Task<> JobService::runJob(BuildPreset preset, JobAction action, std::shared_ptr<PeerLink> requester)
{
    if (m_running) {
        requester->send(JobMessage{JobMessage::failed{"A job is already running. Stop it first."}}, Channel::jobs);
        co_return;
    }
    QPointer self(this);
    m_running = true;
    m_link = requester;
    m_canceller.reset();
    m_job = preset;
    m_jobAction = action;
    m_stopJob = std::stop_source();
    const std::stop_token stopping = m_stopJob.get_token();
    requester->send(JobMessage{JobMessage::started{preset.id, action}}, Channel::jobs);
    log("%1: %2 %3", requester->deviceName, rawValue(action), preset.name);
    QElapsedTimer elapsed;
    elapsed.start();
    m_failureReason.reset();

    const std::string path = preset.projectPath;
    const auto readKind = [path] { return projectAt(path); };
    const auto kind = co_await QtConcurrent::run(readKind);
    if (!self)
        co_return;
    if (!kind) {
        // (Said twice, as a failing tool's reason is: in the output, and after the result.)
        ingest(QString::fromStdString(kind.error()) + "\n");
        m_failureReason = kind.error();
        finishJob(false, m_stopJob.stop_requested() ? "Stopped" : KivoWire::capitalisedName(action) + " failed", elapsed);
        co_return;
    }
    if (*kind) {
        m_linuxParser.emplace();
        const QString project = QString::fromStdString(preset.projectPath);
        const LinuxProjects::StepRunner step = [self, project](QString tool, QStringList arguments, QString folder,
                                                               QString diagnostics) -> QCoro::Task<std::int32_t> {
            if (!self)
                co_return -1;
            if (self->m_stopJob.stop_requested())
                co_return SIGTERM; // stopped between two steps
            // What runs, as a person would type it in the project's folder.
            self->ingest("$ " + shownCommand(tool, arguments, project) + (folder == project ? QString() : " (in " + folder + ")") + "\n");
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
        const std::int32_t status = co_await LinuxProjects::perform(**kind, project, scheme, action, step, say, stopping);
        if (!self)
            co_return;
        // Stopped is stopped, whatever status the tool chose to leave with when told to end (make's is 2).
        const bool stopped = status == SIGTERM || m_stopJob.stop_requested();
        const bool success = status == 0 && !stopped;
        finishJob(success, stopped ? "Stopped" : KivoWire::capitalisedName(action) + (success ? " succeeded" : " failed"), elapsed);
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
        summary = KivoWire::capitalisedName(action) + " failed";
    } else if (action == JobAction::run) {
        const auto launched = co_await launch(preset);
        if (!self)
            co_return;
        success = launched.has_value();
        summary = launched ? *launched : launched.error().description();
    } else {
        summary = KivoWire::capitalisedName(action) + " succeeded";
        success = true;
    }

    finishJob(success, summary, elapsed);
}

void JobService::finishJob(bool success, const std::string& summary, const QElapsedTimer& elapsed)
{
    m_running = false;
    flush();
    const qint64 seconds = elapsed.elapsed() / 1000;
    const JobMessage finished{JobMessage::finished{success, summary + " in " + std::to_string(seconds) + "s"}};
    sendToJobPhone(finished);
    if (!success && m_failureReason)
        sendToJobPhone(JobMessage{JobMessage::failed{*m_failureReason}});
    // The phone that stopped a job it had not started hears how it ended.
    if (const auto canceller = std::exchange(m_canceller, nullptr); canceller && canceller != m_link && !m_stopped)
        canceller->send(finished, Channel::jobs);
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
    // Output and error output in one pipe of the agent's own, interleaved as the tool writes them,
    // read only as fast as the phone takes it (QProcess would read all of it into memory).
    int pipe[2] = {-1, -1};
    if (::pipe2(pipe, O_CLOEXEC) != 0) {
        ingest("Couldn't start " + executable + ": " + QString::fromLocal8Bit(std::strerror(errno)) + "\n");
        co_return -1;
    }
    ::fcntl(pipe[0], F_SETFL, ::fcntl(pipe[0], F_GETFL) | O_NONBLOCK);
    // (The shell would say so in the output instead: a tool that cannot be started is told here.)
    const QFileInfo tool(executable);
    if (!tool.isFile() || !tool.isExecutable()) {
        ::close(pipe[0]);
        ::close(pipe[1]);
        ingest("Couldn't start " + executable + ": " + (tool.exists() ? "Permission denied" : "No such file or directory") + "\n");
        co_return -1;
    }
    auto* process = new QProcess;
    process->setProgram(QStringLiteral("/bin/sh"));
    process->setArguments(QStringList{"-c", leaderScript, "sh", executable} + arguments);
    // (The parsers read the tool's words: in English, whatever the user's language.)
    process->setProcessEnvironment(CommandRunner::parsedToolEnvironment());
    process->setWorkingDirectory(directory);
    process->setStandardInputFile(QProcess::nullDevice());
    process->setStandardOutputFile(QProcess::nullDevice());
    process->setStandardErrorFile(QProcess::nullDevice());
    // A process group of its own, so that stopping the job stops the compilers and scripts the
    // tool started as well; its leader ends the group when the agent dies. (QProcess may start the
    // child with vfork semantics: nothing here but calls on the child's own descriptors and limits.)
    const int output = pipe[1];
    const pid_t agent = ::getpid();
    process->setChildProcessModifier([output, agent] {
        ::setpgid(0, 0);
        ::dup2(output, STDOUT_FILENO);
        ::dup2(output, STDERR_FILENO);
        DescriptorLimit::restoreInChild();
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (::getppid() != agent)
            ::_exit(127); // the agent died before it could be told
    });
    m_carried.clear();
    m_process.reset(process);
    qCDebug(lcJobs) << "starting" << executable << arguments << "in" << directory;
    process->start();
    ::close(pipe[1]); // the tool's copies are the only writers
    closeOutput();
    m_output = pipe[0];
    m_outputNotifier = std::make_unique<QSocketNotifier>(m_output, QSocketNotifier::Read);
    connect(m_outputNotifier.get(), &QSocketNotifier::activated, this, [this] { readOutput(); });
    if (!co_await CommandRunner::started(*process)) {
        if (!self)
            co_return -1;
        const QString error = process->errorString();
        m_process.release()->deleteLater();
        closeOutput();
        ingest("Couldn't start " + executable + ": " + error + "\n");
        co_return -1;
    }
    co_await qCoro(*process).waitForFinished(-1);
    if (!self)
        co_return -1;
    // QProcess gives the signal number as the exit code of a tool that a signal ended.
    const std::int32_t status = process->exitCode();
    readOutput(true);
    closeOutput();
    process->disconnect(this);
    m_process.release()->deleteLater();
    const QString rest = decodeChunk(m_carried, QByteArray(), true);
    if (!rest.isEmpty())
        ingest(rest);
    ingest(QStringLiteral("\n"));
    co_return status;
}

void JobService::readOutput(bool last)
{
    if (m_output < 0)
        return;
    // At the end, what the pipe holds now (a program the tool left behind may write on: that is not
    // waited for), at most a pipe's full capacity more.
    for (qint64 taken = 0; taken <= (last ? 1024 * 1024 : 0);) {
        QByteArray data(outputChunkBytes, Qt::Uninitialized);
        const ssize_t got = ::read(m_output, data.data(), std::size_t(data.size()));
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0) {
            if (got == 0 || errno != EAGAIN) // every writer is gone
                m_outputNotifier->setEnabled(false);
            break;
        }
        data.truncate(got);
        taken += got;
        ingest(decodeChunk(m_carried, data, false));
    }
    if (!last)
        holdBackIfBehind();
}

void JobService::holdBackIfBehind()
{
    if (m_holding || !m_link || m_link->queuedBytes() + qint64(m_pendingBytes) <= outputHighWater)
        return;
    // What was read goes now; nothing more is read until the phone has taken most of it.
    flush();
    m_holding = true;
    if (m_outputNotifier)
        m_outputNotifier->setEnabled(false);
    m_drainTimer.start();
}

void JobService::checkDrain()
{
    if (m_link && m_link->queuedBytes() > outputLowWater)
        return;
    m_drainTimer.stop();
    m_holding = false;
    if (m_outputNotifier)
        m_outputNotifier->setEnabled(true);
}

void JobService::closeOutput()
{
    m_outputNotifier.reset();
    m_drainTimer.stop();
    m_holding = false;
    if (m_output >= 0)
        ::close(m_output);
    m_output = -1;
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
    for (;;) {
        const std::size_t end = m_partialLine.find('\n', begin);
        const std::size_t length = (end == std::string::npos ? m_partialLine.size() : end) - begin;
        if (length > maxLineBytes) {
            // A piece of a long line, ending before a character that does not fit (the text is UTF-8).
            std::size_t cut = begin + maxLineBytes;
            while (cut > begin && (uchar(m_partialLine[cut]) & 0xC0) == 0x80)
                --cut;
            addLine(m_partialLine.substr(begin, cut - begin));
            begin = cut;
            continue;
        }
        if (end == std::string::npos)
            break;
        if (end > begin) // blank lines are dropped
            addLine(m_partialLine.substr(begin, end - begin));
        begin = end + 1;
    }
    m_partialLine.erase(0, begin);
    // A batch goes early once it is large; without a phone, that is where it is dropped.
    if (m_pendingBytes >= std::size_t(outputHighWater))
        flush();
    else if (!m_pendingLines.empty() && !m_flushTimer.isActive())
        m_flushTimer.start();
}

void JobService::addLine(std::string line)
{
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
    m_pendingBytes += line.size() + 3; // its JSON: quotes and a comma, for text without escapes
    m_pendingLines.push_back(std::move(line));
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
    m_pendingBytes = 0;
    sendToJobPhone(JobMessage{JobMessage::output{std::move(lines)}});
}

void JobService::sendToJobPhone(const JobMessage& message)
{
    if (m_link && !m_stopped)
        m_link->send(message, Channel::jobs);
}

} // namespace MacKivo
