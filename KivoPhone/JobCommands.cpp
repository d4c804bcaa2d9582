// nimbrel-phone's build-job commands: presets, projects, schemes and destinations, running a job with
// its output streamed, and stopping it.
#include "PhoneCommand.h"
#include "Printable.h"

#include "KivoWire/coding/Message.h"
#include "KivoWire/coding/Overloaded.h"
#include "KivoWire/coding/Text.h"
#include "KivoWire/coding/Uuid.h"
#include <QDir>
#include <QUuid>

#include <algorithm>
#include <deque>
#include <set>

#include <unistd.h>

namespace KivoPhone {

using KivoWire::BuildIssue;
using KivoWire::BuildPreset;
using KivoWire::Channel;
using KivoWire::JobMessage;

namespace {

using Printable::visible;

// "Orbit	Orbit	platform=macOS	/Users/ada/dev/Orbit/Orbit.xcodeproj	<id>"
QString row(const BuildPreset& preset)
{
    // The tab-separated row that listing, saving and deleting all print. Passing the five texts to
    // one arg() call fills the places in a single pass, so a "%1" inside a preset's name is left
    // alone.
    return QStringLiteral("%1\t%2\t%3\t%4\t%5")
        .arg(visible(preset.name), visible(preset.scheme), visible(preset.destination), visible(preset.projectPath),
             QString::fromStdString(KivoWire::uuidText(preset.id)));
}

// The presets a person means by `which`: the one with that id, else those with that name.
std::vector<BuildPreset> matching(const std::vector<BuildPreset>& presets, const QString& which)
{
    std::vector<BuildPreset> found;
    // Text that is no UUID gives a null id, and the names are compared instead, exactly and with
    // case. Text that is a UUID is compared with ids alone, so it never selects a preset by name.
    const QUuid id(which);
    for (const BuildPreset& preset : presets)
        if (!id.isNull() ? preset.id == id : QString::fromStdString(preset.name) == which)
            found.push_back(preset);
    return found;
}

std::optional<JobMessage> jobMessage(const KivoWire::Frame& frame)
{
    // A frame of another channel and one that does not decode both give nullopt, and hearJobs()
    // passes over both in silence.
    if (frame.channel != Channel::jobs)
        return std::nullopt;
    auto message = KivoWire::decodeMessage<JobMessage>(frame);
    return message ? std::optional(std::move(*message)) : std::nullopt;
}

QString counted(int count, const char* one, const char* many)
{
    // One takes the singular and zero the plural: "1 error", "0 warnings".
    return QString::number(count) + ' ' + QString::fromLatin1(count == 1 ? one : many);
}

// Whether the agent read `issue` off `line`: the line holds the issue's message and its line number
// (every diagnostic form prints both as they are; 0 stands for a number too long to read).
bool readOff(const std::string& line, const BuildIssue& issue)
{
    return line.find(issue.message) != std::string::npos
        && (issue.line == 0 || line.find(std::to_string(issue.line)) != std::string::npos);
}

// `text` in its severity's colour: errors bold red, warnings bold yellow.
QString painted(const QString& text, BuildIssue::Severity severity)
{
    // The closing sequence resets the colour, so that what is printed next does not inherit it.
    return (severity == BuildIssue::Severity::error ? "\x1b[1;31m" : "\x1b[1;33m") + text + "\x1b[0m";
}

// "src/main.c:4:12: error: 'x' undeclared": the path relative to `folder` (a clean absolute path)
// when it lies inside it.
QString listed(const BuildIssue& issue, const QString& folder)
{
    QString file = QString::fromStdString(issue.file);
    const QString cleaned = QDir::cleanPath(file);
    // The closing slash makes the prefix end at a folder's name: "/dev/Orbit" must not match
    // "/dev/Orbit2/a.c". A path outside the folder is shown as it came, not in its cleaned form.
    const QString inside = folder.endsWith('/') ? folder : folder + '/';
    if (!folder.isEmpty() && cleaned.startsWith(inside))
        file = cleaned.mid(inside.size());
    QString where = Printable::visible(file.toStdString()) + ':' + QString::number(issue.line);
    if (issue.column)
        where += ':' + QString::number(*issue.column);
    const char* severity = issue.severity == BuildIssue::Severity::error ? "error" : "warning";
    return where + ": " + QLatin1String(severity) + ": " + Printable::line(issue.message);
}

} // namespace

// Starts a client, then sends `request` once it is connected. `answered` hears every job message
// that decodes, not just the first, until another handler replaces it, so it must pick out the
// ones it wants and finish the command itself.
void PhoneCommand::askJobs(JobMessage request, std::chrono::milliseconds timeout, std::function<void(const JobMessage&)> answered)
{
    if (!loadPairing())
        return;
    startClient(timeout);
    // Handler and request are set up before connect(), so that no early answer goes unheard.
    hearJobs(std::move(answered));
    whenConnected([this, request] { m_client->send(request, Channel::jobs); });
    m_deadline.start(timeout);
    m_client->connect(*m_agent);
}

void PhoneCommand::hearJobs(std::function<void(const JobMessage&)> answered)
{
    // There is one handler at a time, and setting a new one destroys the old with all it captured.
    // Code running inside a handler must therefore queue the call that replaces it. The client has
    // to exist by now.
    m_client->onFrame = [answered = std::move(answered)](const KivoWire::Frame& frame) {
        if (const auto message = jobMessage(frame))
            answered(*message);
    };
}

void PhoneCommand::withPreset(const QString& which, std::chrono::milliseconds timeout, std::function<void(const BuildPreset&)> then)
{
    // `asked` lets just the first list of presets count; a later one would otherwise run `then`
    // again. The deadline is not restarted here, so one timeout covers both this lookup and what
    // `then` asks for.
    askJobs(JobMessage{JobMessage::listPresets{}}, timeout, [this, which, then, asked = false](const JobMessage& message) mutable {
        const auto* presets = std::get_if<JobMessage::presets>(&message.value);
        if (!presets || asked)
            return;
        asked = true;
        const auto found = matching(presets->_0, which);
        if (found.empty())
            return fail(failure, QStringLiteral("No preset named %1").arg(which));
        // Names need not be unique, and acting on the first match could delete or run the wrong
        // preset.
        if (found.size() > 1)
            return fail(failure, QStringLiteral("Several presets are named %1: give its id").arg(which));
        // Not from inside the frame handler: `then` installs a handler of its own.
        QMetaObject::invokeMethod(this, [this, then, preset = found.front()] {
            // The command may have finished, by its timeout for instance, between the queueing of
            // this call and its run.
            if (!m_finished && m_client)
                then(preset);
        }, Qt::QueuedConnection);
    });
}

void PhoneCommand::jobPresets(std::chrono::milliseconds timeout)
{
    askJobs(JobMessage{JobMessage::listPresets{}}, timeout, [this](const JobMessage& message) {
        const auto* presets = std::get_if<JobMessage::presets>(&message.value);
        if (!presets)
            return;
        // Output is optional, but the command finishes with success either way, also for an empty
        // list.
        if (out) {
            if (presets->_0.empty())
                out(QStringLiteral("No presets."));
            for (const BuildPreset& preset : presets->_0)
                out(row(preset));
        }
        finish(success);
    });
}

void PhoneCommand::jobSave(BuildPreset preset, std::chrono::milliseconds timeout)
{
    // The agent's answer: the presets, or why it would not save this one. (A preset that takes the
    // name of another replaces it, and keeps its id.)
    const auto answer = [this](const BuildPreset& saved) {
        // Builds the handler for one preset as it was sent. Both ways of saving use it: with the
        // destination given, and after looking it up.
        return [this, saved](const JobMessage& message) {
            if (const auto* failed = std::get_if<JobMessage::failed>(&message.value))
                return fail(failure, visible(failed->_0));
            const auto* presets = std::get_if<JobMessage::presets>(&message.value);
            if (!presets)
                return;
            // The id is tried before the name. When the preset took the place of one with the same
            // name, the agent's list holds the older id, so the search by name finds it and the
            // row printed shows the id in force. If neither is found, the preset is shown as sent.
            auto stored = std::find_if(presets->_0.begin(), presets->_0.end(), [&](const BuildPreset& p) { return p.id == saved.id; });
            if (stored == presets->_0.end())
                stored = std::find_if(presets->_0.begin(), presets->_0.end(), [&](const BuildPreset& p) { return p.name == saved.name; });
            if (out)
                out(QStringLiteral("Saved %1").arg(row(stored == presets->_0.end() ? saved : *stored)));
            finish(success);
        };
    };
    if (!preset.destination.empty())
        return askJobs(JobMessage{JobMessage::savePreset{preset}}, timeout, answer(preset));

    // No destination given: the project's only one.
    struct Listing {
        std::optional<std::vector<std::string>> destinations;
        std::optional<std::string> failed;
    };
    // Shared because one callback fills it and the other reads it, both after this function has
    // returned. A failure is kept rather than reported at once, since the destinations may still
    // arrive and be enough.
    auto listing = std::make_shared<Listing>();
    askSchemes(preset.projectPath, timeout, [listing](const JobMessage& message) {
        if (const auto* destinations = std::get_if<JobMessage::destinations>(&message.value))
            listing->destinations = destinations->_0;
        else if (const auto* failed = std::get_if<JobMessage::failed>(&message.value))
            listing->failed = failed->_0;
    }, [this, listing, preset, answer, timeout]() mutable {
        // No answer and an empty answer come to the same: nothing to choose from. The agent's own
        // reason is preferred when there is one.
        const std::vector<std::string> found = listing->destinations.value_or(std::vector<std::string>());
        if (found.empty())
            return fail(failure, listing->failed ? visible(*listing->failed)
                                                 : QStringLiteral("The agent lists no destinations for %1: give one with --destination")
                                                       .arg(visible(preset.projectPath)));
        // Guessing among several could save the wrong one, so the user gets the list to choose
        // from, with the exit status for wrong usage.
        if (found.size() > 1) {
            QStringList names;
            for (const std::string& destination : found)
                names << visible(destination);
            return fail(usage, QStringLiteral("%1 has several destinations; give one with --destination: %2")
                                   .arg(visible(preset.projectPath), names.join(QLatin1String("; "))));
        }
        preset.destination = found.front();
        // The client is connected already, so the request goes out on it directly instead of
        // through askJobs(), which would start another. The handler comes first, then a new
        // deadline, because askSchemes() stopped the earlier one when the schemes came in.
        hearJobs(answer(preset));
        m_deadline.start(timeout);
        m_client->send(JobMessage{JobMessage::savePreset{preset}}, Channel::jobs);
    });
}

void PhoneCommand::jobDelete(const QString& which, std::chrono::milliseconds timeout)
{
    withPreset(which, timeout, [this](const BuildPreset& preset) {
        // The next list of presets is taken as the agent's confirmation. The row is printed from
        // the copy found earlier, as the deleted preset should no longer be in that list.
        hearJobs([this, preset](const JobMessage& message) {
            if (!std::holds_alternative<JobMessage::presets>(message.value))
                return;
            if (out)
                out(QStringLiteral("Deleted %1").arg(row(preset)));
            finish(success);
        });
        m_client->send(JobMessage{JobMessage::deletePreset{preset.id}}, Channel::jobs);
    });
}

void PhoneCommand::jobProjects(std::chrono::milliseconds timeout)
{
    // Each answer holds all found so far: print what is new.
    askJobs(JobMessage{JobMessage::discoverProjects{}}, timeout, [this, printed = std::set<std::string>()](const JobMessage& message) mutable {
        const auto* projects = std::get_if<JobMessage::projects>(&message.value);
        if (!projects)
            return;
        // insert() reports whether a path is new: after {a}, an answer of {a, b} prints just b.
        // Paths are recorded even without output, so that the test for an empty result below
        // holds.
        for (const std::string& path : projects->_0)
            if (printed.insert(path).second && out)
                out(visible(path));
        // More answers follow while the agent searches. The deadline is not renewed, so the
        // timeout covers the whole search.
        if (projects->searching)
            return;
        if (printed.empty() && out)
            out(QStringLiteral("No projects found."));
        finish(success);
    });
}

void PhoneCommand::askSchemes(const std::string& projectPath, std::chrono::milliseconds timeout,
                              std::function<void(const JobMessage&)> answered, std::function<void()> done)
{
    // Two answers in either order; the destinations never come when the agent cannot list them, so
    // once the schemes (or the reason there are none) are in they get a short while more.
    struct Got {
        bool schemes = false, destinations = false, done = false;
    };
    auto got = std::make_shared<Got>();
    // Not from inside the frame handler: `done` may install a handler of its own.
    const auto end = [this, got, done] {
        // Both the timer and the second answer can get here; the exchange lets the first through
        // and makes the other do nothing.
        if (std::exchange(got->done, true))
            return;
        QMetaObject::invokeMethod(this, [this, done] {
            if (!m_finished && m_client)
                done();
        }, Qt::QueuedConnection);
    };
    askJobs(JobMessage{JobMessage::listSchemes{projectPath}}, timeout, [this, got, answered, end](const JobMessage& message) {
        // A failure counts as the answer about schemes, so it too starts the short wait for
        // destinations.
        const bool schemes = std::holds_alternative<JobMessage::schemes_>(message.value) || std::holds_alternative<JobMessage::failed>(message.value);
        const bool destinations = std::holds_alternative<JobMessage::destinations>(message.value);
        if (got->done || (!schemes && !destinations))
            return;
        answered(message);
        // `answered` may have ended the command, as jobSchemes() does on a failure; no timer must
        // start after that.
        if (m_finished)
            return;
        // The first answer about schemes swaps the deadline for the short wait. If the
        // destinations came earlier, `end` is also called at once below and the timer later finds
        // the work done. Destinations alone leave the deadline running.
        if (schemes && !std::exchange(got->schemes, true)) {
            m_deadline.stop();
            QTimer::singleShot(destinationsGrace, this, end);
        }
        got->destinations = got->destinations || destinations;
        if (got->schemes && got->destinations)
            end();
    });
}

void PhoneCommand::jobSchemes(const QString& projectPath, std::chrono::milliseconds timeout)
{
    askSchemes(projectPath.toStdString(), timeout, [this](const JobMessage& message) {
        // Unlike jobSave(), which waits for destinations, this ends at the first failure.
        if (const auto* failed = std::get_if<JobMessage::failed>(&message.value))
            return fail(failure, visible(failed->_0));
        if (const auto* schemes = std::get_if<JobMessage::schemes_>(&message.value)) {
            if (schemes->schemes.empty() && out)
                out(QStringLiteral("No schemes."));
            // Schemes and destinations are printed as they arrive, in either order; the word
            // before the tab tells them apart.
            for (const std::string& scheme : schemes->schemes)
                if (out)
                    out("scheme\t" + visible(scheme));
        } else if (const auto* destinations = std::get_if<JobMessage::destinations>(&message.value)) {
            for (const std::string& destination : destinations->_0)
                if (out)
                    out("destination\t" + visible(destination));
        }
    }, [this] { finish(success); });
}

void PhoneCommand::jobRun(const QString& which, KivoWire::JobAction action, std::chrono::milliseconds timeout)
{
    // Colour needs a terminal, so piped output stays plain. An empty NO_COLOR counts the same as
    // an unset one and leaves the colour on.
    const bool highlight = ::isatty(outputFd) && qEnvironmentVariableIsEmpty("NO_COLOR");
    withPreset(which, timeout, [this, action, highlight](const BuildPreset& preset) {
        // What the handler remembers between messages. `issues` keeps them all for the count and
        // the closing list, while `ahead` is a queue that serves to colour the output and shrinks
        // as lines are matched.
        struct Job {
            bool started = false;
            std::optional<JobMessage::finished> finished;
            std::vector<BuildIssue> issues;
            // The issues whose lines have not come yet, in the order of their lines.
            std::deque<BuildIssue> ahead;
        };
        auto job = std::make_shared<Job>();
        // Paths in the project are shown from its folder (the one holding a project bundle).
        const QString folder = preset.workingDirectory().empty() ? QString()
                                                                  : QDir::cleanPath(QString::fromStdString(preset.workingDirectory()));
        const auto shown = [highlight](const QString& text, std::optional<BuildIssue::Severity> severity) {
            return highlight && severity ? painted(text, *severity) : text;
        };
        hearJobs([this, job, folder, shown](const JobMessage& message) {
            std::visit(KivoWire::overloaded{
                [&](const JobMessage::started&) {
                    job->started = true;
                    m_deadline.stop(); // a build takes as long as it takes
                },
                [&](const JobMessage::output& lines) {
                    for (const std::string& line : lines._0) {
                        // Each issue comes before the batch holding its line; one that no line
                        // matched is passed over once a later one's line has come.
                        std::optional<BuildIssue::Severity> severity;
                        const auto read = std::find_if(job->ahead.begin(), job->ahead.end(),
                                                       [&line](const BuildIssue& issue) { return readOff(line, issue); });
                        if (read != job->ahead.end()) {
                            severity = read->severity;
                            // With A, B and C waiting, a line that matches B takes B's colour and
                            // removes A and B; C waits on. An issue colours one line at most, and
                            // a line that matches none is printed plain.
                            job->ahead.erase(job->ahead.begin(), read + 1);
                        }
                        if (out)
                            out(shown(Printable::line(line), severity));
                    }
                },
                [&](const JobMessage::issue& issue) {
                    job->issues.push_back(issue._0);
                    job->ahead.push_back(issue._0);
                },
                [&](const JobMessage::finished& finished) {
                    job->finished = finished;
                    const auto errors = std::count_if(job->issues.begin(), job->issues.end(), [](const BuildIssue& issue) {
                        return issue.severity == BuildIssue::Severity::error;
                    });
                    // Whatever is not an error counts as a warning: three issues with one error
                    // give "(1 error, 2 warnings)".
                    const auto warnings = qsizetype(job->issues.size()) - errors;
                    QString line = visible(finished.summary);
                    if (!job->issues.empty())
                        line += " (" + counted(int(errors), "error", "errors") + ", " + counted(int(warnings), "warning", "warnings") + ")";
                    if (out) {
                        out(line);
                        for (const BuildIssue& issue : job->issues)
                            out(shown(listed(issue, folder), issue.severity));
                    }
                    if (finished.success)
                        return finish(success);
                    // A reason may follow; the answer to a ping sent now comes after it.
                    m_client->setPingInterval(std::chrono::milliseconds(20));
                    // Until the pong arrives the handler stays in place, so a reason sent by the
                    // agent is still printed below and ends the command itself. Both ways give the
                    // exit status for a failure.
                    connect(m_client.data(), &SharedConnection::pongReceived, this, [this] { finish(failure); });
                },
                [&](const JobMessage::failed& failed) {
                    if (err)
                        err(visible(failed._0));
                    // Before the start this means that the job will not run, and after the end it
                    // is the reason awaited above. While the job runs the text is just reported,
                    // and `finished` is left to end the command.
                    if (!job->started || job->finished)
                        finish(failure);
                },
                [](const auto&) {},
            }, message.value);
        });
        // Ctrl-C stops the job; its end is still reported.
        m_interrupt = [this] {
            // Nothing finishes here: the handler stays and ends the command when `finished` comes
            // in. The client may be gone by the time of the signal.
            if (m_client)
                m_client->send(JobMessage{JobMessage::cancel{}}, Channel::jobs);
        };
        watchSignals();
        // Sent last, when the handler and the way to interrupt are both in place.
        m_client->send(JobMessage{JobMessage::run{preset.id, action}}, Channel::jobs);
    });
}

void PhoneCommand::jobCancel(std::chrono::milliseconds timeout)
{
    // The presets first: the agent names the job it stops only by its preset's id.
    struct Cancel {
        std::optional<std::vector<BuildPreset>> presets;
        std::optional<JobMessage::started> job;
    };
    auto cancel = std::make_shared<Cancel>();
    askJobs(JobMessage{JobMessage::listPresets{}}, timeout, [this, cancel](const JobMessage& message) {
        std::visit(KivoWire::overloaded{
            [&](const JobMessage::presets& presets) {
                // A further list must not send a second cancel, which could stop another job.
                if (cancel->presets)
                    return;
                cancel->presets = presets._0;
                // Sent once the presets are stored, so that the id in the coming `started` can be
                // turned into a name.
                m_client->send(JobMessage{JobMessage::cancel{}}, Channel::jobs);
            },
            [&](const JobMessage::failed& failed) { fail(failure, visible(failed._0)); },
            [&](const JobMessage::started& started) {
                cancel->job = started;
                m_deadline.start(); // now for the job to end
            },
            [&](const JobMessage::finished& finished) {
                // Ended by the stop, or by itself before the stop took.
                QString said = visible(finished.summary);
                // The start of the summary decides: without "Stopped" the job ended by itself and
                // its own summary is printed.
                if (finished.summary.starts_with("Stopped")) {
                    said = QStringLiteral("Stopped the running job.");
                    const auto& presets = cancel->presets.value_or(std::vector<BuildPreset>());
                    // If no `started` came, or its preset is not in the list, nothing is found and
                    // the general sentence above stands.
                    const auto preset = std::find_if(presets.begin(), presets.end(), [&](const BuildPreset& p) {
                        return cancel->job && p.id == cancel->job->presetID;
                    });
                    if (preset != presets.end())
                        said = QStringLiteral("Stopped %1 of %2.").arg(QString::fromStdString(KivoWire::capitalisedName(cancel->job->action)), visible(preset->name));
                }
                if (out)
                    out(said);
                // Success in both cases, since the job is no longer running.
                finish(success);
            },
            [](const auto&) {},
        }, message.value);
    });
}

} // namespace KivoPhone
