#pragma once
// The job service in a real agent model with a phone on loopback TLS, and build tools replaced by
// shell scripts that write down how they were called.

#include "MacKivoAgent/jobs/JobService.h"
#include "MacKivoAgent/platform/Paths.h"

#include "support/Printing.h"
#include "support/ServiceHarness.h"
#include "support/WireTestSupport.h"

#include "KivoWire/coding/FrameDecoder.h"
#include "KivoWire/coding/Uuid.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>

namespace JobsTest {

using namespace KivoWire;
using namespace MacKivo;

inline QByteArray read(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Substitute tools: each records every call as one line of its arguments (separated by "|") in
// NAME.calls and its working folder in NAME.pwd, then runs the body.
struct Tools {
    QTemporaryDir dir;

    QString path(const QString& name) const { return dir.filePath(name); }
    void write(const QString& name, const QByteArray& body) const
    {
        QFile file(path(name));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("#!/bin/sh\nfor a in \"$@\"; do printf '%s|' \"$a\"; done >>\"$0.calls\"; echo >>\"$0.calls\"\npwd >\"$0.pwd\"\n" + body + "\n");
        file.close();
        QVERIFY(file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner));
    }
    QList<QStringList> calls(const QString& name) const
    {
        QList<QStringList> calls;
        for (const QString& line : QString::fromUtf8(read(path(name) + ".calls")).split('\n', Qt::SkipEmptyParts)) {
            QStringList arguments = line.split('|');
            arguments.removeLast();
            calls << arguments;
        }
        return calls;
    }
    BuildTools buildTools() const { return {path("xcodebuild"), path("xcrun"), path("xed"), path("open")}; }
};

struct Jobs {
    mutable std::vector<JobMessage> m_messages;
    mutable std::size_t m_framesRead = 0;
    mutable const void* m_recorder = nullptr;
    TestHome outer; // the service reads its settings when made: never the real ones
    Tools tools;
    std::shared_ptr<JobService> service;
    std::unique_ptr<ServiceTest::Harness> agent;

    // `others`: services beside the job service; `storedPresets`: the stored value the service finds.
    explicit Jobs(std::optional<BuildTools> substitutes = {}, std::vector<std::shared_ptr<Service>> others = {},
                  std::optional<QByteArray> storedPresets = {})
    {
        if (storedPresets)
            QSettings(Paths::settingsFile(), QSettings::IniFormat).setValue("buildPresets", *storedPresets);
        JobService::Options options;
        options.tools = substitutes.value_or(tools.buildTools());
        options.flushDelay = std::chrono::milliseconds(200);
        service = std::make_shared<JobService>(options);
        // The folder of the Xcode project and a Swift package of the same name.
        QDir().mkpath(orbit());
        QFile package(orbit() + "/Package.swift");
        package.open(QIODevice::WriteOnly);
        others.insert(others.begin(), service);
        agent = std::make_unique<ServiceTest::Harness>(std::move(others));
    }

    void send(JobMessage::Cases message) { agent->send(Channel::jobs, JobMessage{std::move(message)}); }
    // Every jobs message the phone has received, in order; each frame is decoded once (waits poll
    // this often, and a flood of output is megabytes).
    const std::vector<JobMessage>& messages() const
    {
        const auto& frames = agent->phone.recorder->frames;
        if (agent->phone.recorder.get() != m_recorder) { // a new connection of the phone: its own frames
            m_recorder = agent->phone.recorder.get();
            m_framesRead = 0;
            m_messages.clear();
        }
        for (; m_framesRead < frames.size(); ++m_framesRead)
            if (frames[m_framesRead].channel == Channel::jobs)
                if (auto message = decodeMessage<JobMessage>(frames[m_framesRead]))
                    m_messages.push_back(std::move(*message));
        return m_messages;
    }
    template <class Case>
    std::vector<Case> all() const
    {
        std::vector<Case> found;
        for (const JobMessage& message : messages())
            if (const auto* value = std::get_if<Case>(&message.value))
                found.push_back(*value);
        return found;
    }
    std::vector<std::string> outputLines() const
    {
        std::vector<std::string> lines;
        for (const auto& batch : all<JobMessage::output>())
            lines.insert(lines.end(), batch._0.begin(), batch._0.end());
        return lines;
    }
    // Saves a preset and waits for the answer.
    // A project folder that exists (the tools run in it).
    QString orbit() const { return tools.path("Orbit"); }
    BuildPreset save(std::string name, std::string project = {}, std::string destination = "platform=macOS")
    {
        if (project.empty())
            project = orbit().toStdString() + "/Orbit.xcodeproj";
        return save(BuildPreset{QUuid::createUuid(), std::move(name), std::move(project), "Orbit", std::move(destination)});
    }
    BuildPreset save(const BuildPreset& preset)
    {
        const auto answers = all<JobMessage::presets>().size();
        send(JobMessage::savePreset{preset});
        // (Saving lists the project's schemes: a cold tool may take a while.)
        [&] { QTRY_COMPARE_WITH_TIMEOUT(all<JobMessage::presets>().size(), answers + 1, 30000); }();
        return preset;
    }
    // Runs a job and waits for its end.
    JobMessage::finished run(const BuildPreset& preset, JobAction action)
    {
        const auto ended = all<JobMessage::finished>().size();
        send(JobMessage::run{preset.id, action});
        if (!QTest::qWaitFor([&] { return all<JobMessage::finished>().size() > ended; }, 30000))
            return {false, "(no finished message)"};
        return all<JobMessage::finished>().back();
    }
};

// A service on a channel the job service does not use, holding the link of the last phone that
// sent it a frame: the agent's side of that phone's connection.
struct LinkSpy : Service {
    std::shared_ptr<PeerLink> link;
    std::vector<Channel> channels() const override { return {Channel::claude}; }
    void receive(const std::shared_ptr<PeerLink>& from, const Frame&) override { link = from; }
    void peerGone(const std::shared_ptr<PeerLink>& gone) override
    {
        if (link == gone)
            link.reset();
    }
    void stop() override {}
};

// A phone on a bare TLS socket that stops reading when told: its socket then takes no more than a
// little, and what the agent sends backs up on the agent's side.
struct BarePhone {
    std::unique_ptr<QSslSocket> socket;
    FrameDecoder decoder;
    std::vector<JobMessage> messages;
    bool reading = true;

    [[nodiscard]] bool connect(ServiceTest::Harness& agent)
    {
        if (!QTest::qWaitFor([&] { return agent.model->server().listeningPort().has_value(); }, 10000))
            return false;
        socket = WireTest::bareClient(*agent.model->server().listeningPort(), PreSharedKey{uuidText(agent.device.id), agent.device.key});
        socket->setSocketOption(QAbstractSocket::ReceiveBufferSizeSocketOption, 32 * 1024);
        if (!QTest::qWaitFor([&] { return socket->isEncrypted(); }, 10000))
            return false;
        write(makeFrame(Channel::control, ControlMessage{ControlMessage::hello{Hello{protocolVersion, agent.device.id, "Phone", Hello::Role::phone}}})->encoded());
        return QTest::qWaitFor([&] { return agent.model->server().connected().size() == 1; }, 10000);
    }
    void write(const QByteArray& bytes)
    {
        socket->write(bytes);
        socket->flush();
    }
    void send(JobMessage::Cases message) { write(makeFrame(Channel::jobs, JobMessage{std::move(message)})->encoded()); }
    // Takes what has arrived, when reading.
    void read()
    {
        if (!reading)
            return;
        auto frames = decoder.feed(socket->readAll());
        if (!frames)
            return;
        for (const Frame& frame : *frames)
            if (frame.channel == Channel::jobs)
                if (auto message = decodeMessage<JobMessage>(frame))
                    messages.push_back(std::move(*message));
    }
    void stopReading()
    {
        read();
        reading = false;
        socket->setReadBufferSize(16 * 1024);
    }
    void readAgain()
    {
        reading = true;
        socket->setReadBufferSize(0);
        read();
    }
    template <class Case>
    std::vector<Case> all()
    {
        read();
        std::vector<Case> found;
        for (const JobMessage& message : messages)
            if (const auto* value = std::get_if<Case>(&message.value))
                found.push_back(*value);
        return found;
    }
};

inline bool matches(const std::string& text, const char* pattern)
{
    return QRegularExpression(QString("^") + pattern + "$").match(QString::fromStdString(text)).hasMatch();
}

// Whether the process exists and has not ended (a zombie has).
inline bool running(pid_t pid)
{
    if (::kill(pid, 0) != 0)
        return false;
    const QByteArray stat = read(QString("/proc/%1/stat").arg(pid));
    const qsizetype end = stat.lastIndexOf(')');
    return end < 0 || stat.mid(end + 2, 1) != "Z";
}

} // namespace JobsTest
