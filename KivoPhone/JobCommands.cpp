// nimbrel-phone's build-job commands: presets, projects, schemes and destinations, running a job with
// its output streamed, and stopping it.
#include "PhoneCommand.h"
#include "Printable.h"

#include "KivoWire/coding/Message.h"
#include "KivoWire/coding/Overloaded.h"
#include "KivoWire/coding/Text.h"
#include "KivoWire/coding/Uuid.h"
#include "KivoWire/jobs/BuildLogParser.h"

#include <QUuid>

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
    return QStringLiteral("%1\t%2\t%3\t%4\t%5")
        .arg(visible(preset.name), visible(preset.scheme), visible(preset.destination), visible(preset.projectPath),
             QString::fromStdString(KivoWire::uuidText(preset.id)));
}

// The presets a person means by `which`: the one with that id, else those with that name.
std::vector<BuildPreset> matching(const std::vector<BuildPreset>& presets, const QString& which)
{
    std::vector<BuildPreset> found;
    const QUuid id(which);
    for (const BuildPreset& preset : presets)
        if (!id.isNull() ? preset.id == id : QString::fromStdString(preset.name) == which)
            found.push_back(preset);
    return found;
}

std::optional<JobMessage> jobMessage(const KivoWire::Frame& frame)
{
    if (frame.channel != Channel::jobs)
        return std::nullopt;
    auto message = KivoWire::decodeMessage<JobMessage>(frame);
    return message ? std::optional(std::move(*message)) : std::nullopt;
}

QString counted(int count, const char* one, const char* many)
{
    return QString::number(count) + ' ' + QString::fromLatin1(count == 1 ? one : many);
}

} // namespace

void PhoneCommand::askJobs(JobMessage request, std::chrono::milliseconds timeout, std::function<void(const JobMessage&)> answered)
{
    if (!loadPairing())
        return;
    startClient(timeout);
    m_client->onFrame = [answered](const KivoWire::Frame& frame) {
        if (const auto message = jobMessage(frame))
            answered(*message);
    };
    whenConnected([this, request] { m_client->send(request, Channel::jobs); });
    m_deadline.start(timeout);
    m_client->connect(*m_agent);
}

void PhoneCommand::withPreset(const QString& which, std::chrono::milliseconds timeout, std::function<void(const BuildPreset&)> then)
{
    askJobs(JobMessage{JobMessage::listPresets{}}, timeout, [this, which, then, asked = false](const JobMessage& message) mutable {
        const auto* presets = std::get_if<JobMessage::presets>(&message.value);
        if (!presets || asked)
            return;
        asked = true;
        const auto found = matching(presets->_0, which);
        if (found.empty())
            return fail(failure, QStringLiteral("No preset named %1").arg(which));
        if (found.size() > 1)
            return fail(failure, QStringLiteral("Several presets are named %1: give its id").arg(which));
        // Not from inside the frame handler: `then` installs a handler of its own.
        QMetaObject::invokeMethod(this, [this, then, preset = found.front()] {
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
    askJobs(JobMessage{JobMessage::savePreset{preset}}, timeout, [this, preset](const JobMessage& message) {
        if (!std::holds_alternative<JobMessage::presets>(message.value))
            return;
        if (out)
            out(QStringLiteral("Saved %1").arg(row(preset)));
        finish(success);
    });
}

void PhoneCommand::jobDelete(const QString& which, std::chrono::milliseconds timeout)
{
    withPreset(which, timeout, [this](const BuildPreset& preset) {
        m_client->onFrame = [this, preset](const KivoWire::Frame& frame) {
            const auto message = jobMessage(frame);
            if (!message || !std::holds_alternative<JobMessage::presets>(message->value))
                return;
            if (out)
                out(QStringLiteral("Deleted %1").arg(row(preset)));
            finish(success);
        };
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
        for (const std::string& path : projects->_0)
            if (printed.insert(path).second && out)
                out(visible(path));
        if (projects->searching)
            return;
        if (printed.empty() && out)
            out(QStringLiteral("No projects found."));
        finish(success);
    });
}

void PhoneCommand::jobSchemes(const QString& projectPath, std::chrono::milliseconds timeout)
{
    // Two answers in either order; the destinations never come when the agent cannot list them, so
    // once the schemes are in they get a short while more.
    auto got = std::make_shared<std::pair<bool, bool>>(false, false); // schemes, destinations
    askJobs(JobMessage{JobMessage::listSchemes{projectPath.toStdString()}}, timeout, [this, got](const JobMessage& message) {
        if (const auto* failed = std::get_if<JobMessage::failed>(&message.value))
            return fail(failure, visible(failed->_0));
        if (const auto* schemes = std::get_if<JobMessage::schemes_>(&message.value)) {
            got->first = true;
            for (const std::string& scheme : schemes->schemes)
                if (out)
                    out("scheme\t" + visible(scheme));
            m_deadline.stop();
            QTimer::singleShot(destinationsGrace, this, [this] { finish(success); });
        } else if (const auto* destinations = std::get_if<JobMessage::destinations>(&message.value)) {
            got->second = true;
            for (const std::string& destination : destinations->_0)
                if (out)
                    out("destination\t" + visible(destination));
        }
        if (got->first && got->second)
            finish(success);
    });
}

void PhoneCommand::jobRun(const QString& which, KivoWire::JobAction action, std::chrono::milliseconds timeout)
{
    const bool highlight = ::isatty(outputFd) && qEnvironmentVariableIsEmpty("NO_COLOR");
    withPreset(which, timeout, [this, action, highlight](const BuildPreset& preset) {
        struct Job {
            bool started = false;
            std::optional<JobMessage::finished> finished;
            int errors = 0, warnings = 0;
        };
        auto job = std::make_shared<Job>();
        m_client->onFrame = [this, job, highlight](const KivoWire::Frame& frame) {
            const auto message = jobMessage(frame);
            if (!message)
                return;
            std::visit(KivoWire::overloaded{
                [&](const JobMessage::started&) {
                    job->started = true;
                    m_deadline.stop(); // a build takes as long as it takes
                },
                [&](const JobMessage::output& lines) {
                    for (const std::string& line : lines._0) {
                        const auto issue = KivoWire::BuildLogParser::parse(line);
                        const bool error = issue && issue->severity == BuildIssue::Severity::error;
                        if (out)
                            out(issue && highlight ? (error ? "\x1b[1;31m" : "\x1b[1;33m") + Printable::line(line) + "\x1b[0m" : Printable::line(line));
                    }
                },
                [&](const JobMessage::issue& issue) { ++(issue._0.severity == BuildIssue::Severity::error ? job->errors : job->warnings); },
                [&](const JobMessage::finished& finished) {
                    job->finished = finished;
                    QString line = visible(finished.summary);
                    if (job->errors || job->warnings)
                        line += " (" + counted(job->errors, "error", "errors") + ", " + counted(job->warnings, "warning", "warnings") + ")";
                    if (out)
                        out(line);
                    if (finished.success)
                        return finish(success);
                    // A reason may follow; the answer to a ping sent now comes after it.
                    m_client->setPingInterval(std::chrono::milliseconds(20));
                    connect(m_client.data(), &KivoWire::PhoneClient::pongReceived, this, [this] { finish(failure); });
                },
                [&](const JobMessage::failed& failed) {
                    if (job->started && !job->finished) {
                        if (err)
                            err(visible(failed._0));
                        return;
                    }
                    if (err)
                        err(visible(failed._0));
                    finish(failure);
                },
                [](const auto&) {},
            }, message->value);
        };
        // Ctrl-C stops the job; its end is still reported.
        m_interrupt = [this] {
            if (m_client)
                m_client->send(JobMessage{JobMessage::cancel{}}, Channel::jobs);
        };
        watchSignals();
        m_client->send(JobMessage{JobMessage::run{preset.id, action}}, Channel::jobs);
    });
}

void PhoneCommand::jobCancel(std::chrono::milliseconds timeout)
{
    askJobs(JobMessage{JobMessage::cancel{}}, timeout, [](const JobMessage&) {});
    whenSent(std::chrono::milliseconds(0));
}

} // namespace KivoPhone
