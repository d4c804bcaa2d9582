// Build jobs with a real agent model (the job service, a home of its own in a temporary folder,
// secrets in memory) and a phone client on loopback TLS.
//  - Discovery: the walk of one root over a generated home of about 4,000 folders (build and
//    dependency folders, bundles, packages, hidden folders and files among them), beside GNU find
//    with the same pruning and depth in the same run, alternating, median of 7 each. Goal: at most
//    1.2× find (find's time includes starting it, a millisecond or so).
//  - Output: 1,000,000 lines of recorded xcodebuild output (the fixture's lines over and over, one
//    in fifty a diagnostic) printed by a substitute xcodebuild (`cat`), through the service's
//    stream and ingest to the phone: lines per second from `run` to `finished`, the number of
//    `output` messages, and the agent's CPU: its main thread (what the phone's handler spent
//    decoding the batches taken out) and the whole process (the TLS of both ends included). The
//    baseline is the same file through `cat` into a pipe that the event loop reads and counts
//    lines of. Goal: the agent is never a build's bottleneck, at least 10× the rate of a large
//    build's output (taken as 10,000 lines/s: 100,000 lines/s).
//  - CMakeBuild: a generated CMake project of 240 C files (a library and a program) built from clean
//    through the phone (`run` build, to `finished`) and by `cmake --build` in a shell, alternating,
//    three times each: the added wall time, and the agent's main-thread CPU per build. Goal: under
//    2 % added.
#include "bench/support/BenchAgent.h"
#include "MacKivoAgent/AgentModel.h"
#include "MacKivoAgent/jobs/JobService.h"
#include "MacKivoAgent/jobs/ProjectDiscovery.h"

#include "KivoWire/coding/Message.h"
#include "KivoWire/endpoints/PhoneClient.h"
#include "KivoWire/jobs/JobMessage.h"
#include "KivoWire/transport/SecureTransport.h"

#include <QCoroTask>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <string>
#include <vector>

#include <sys/resource.h>

using namespace KivoWire;
using namespace BenchRun;

namespace {

constexpr int outputLines = 1000000;

void writeFile(const QString& path, const QByteArray& bytes)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size())
        fail(QStringLiteral("could not write %1").arg(path));
}

// A home of about 4,000 folders three levels deep, a few files in each, with what the walk skips.
int makeTree(const QString& home)
{
    int folders = 0;
    const auto folder = [&](const QString& path) {
        QDir().mkpath(home + "/" + path);
        ++folders;
        for (int f = 0; f < 4; ++f)
            writeFile(home + "/" + path + "/file" + QString::number(f) + ".swift", "// source\n");
    };
    for (int a = 0; a < 15; ++a)
        for (int b = 0; b < 15; ++b)
            for (int c = 0; c < 16; ++c) {
                const QString path = QStringLiteral("src%1/mod%2/part%3").arg(a).arg(b).arg(c);
                folder(path);
                if (c == 0) {
                    folder(path + "/build/Intermediates");
                    folder(path + "/node_modules/left-pad");
                    folder(path + "/.git/objects");
                    folder(path + "/App" + QString::number(b) + ".xcodeproj/project.xcworkspace");
                }
                if (c == 1)
                    writeFile(home + "/" + path + "/Package.swift", "// swift-tools-version:5.9\n");
            }
    folder("Library/Caches/big");
    folder("Thing.app/Contents");
    return folders;
}

// GNU find with the walk's rules: the same depth, skipped names, stopping folders and bundles.
QStringList findArguments(const QString& home)
{
    QStringList arguments{home, "-mindepth", "1", "-maxdepth", "4", "(", "-name", ".*"};
    for (const char* name : {"Library", "Applications", "Music", "Movies", "Pictures", "Documents", "Desktop", "Downloads", "Public", "Games"})
        arguments << "-o" << "-path" << home + "/" + name;
    for (const char* name : {"DerivedData", "build", "Pods", "node_modules", "Carthage", "SourcePackages", "*.app"})
        arguments << "-o" << "-type" << "d" << "-name" << name;
    arguments << ")" << "-prune" << "-o" << "(" << "-name" << "*.xcodeproj" << "-o" << "-name" << "*.xcworkspace" << ")"
              << "-print" << "-prune" << "-o" << "-name" << "Package.swift" << "-print";
    return arguments;
}

// The output of a long build: the recorded log's lines over and over, every fiftieth a diagnostic.
QByteArray buildOutput(const QString& fixture)
{
    QFile file(fixture);
    if (!file.open(QIODevice::ReadOnly))
        fail(QStringLiteral("no fixture %1").arg(fixture));
    QList<QByteArray> lines = file.readAll().split('\n');
    lines.removeAll(QByteArray());
    QByteArray out;
    out.reserve(outputLines * 90);
    for (int i = 0; i < outputLines; ++i) {
        if (i % 50 == 0)
            out += "/Users/ada/dev/Orbit/Orbit/File" + QByteArray::number(i) + ".swift:12:5: warning: variable 'x' was never mutated\n";
        else
            out += lines[i % lines.size()] + '\n';
    }
    return out;
}

// A mid-sized C project: a library of 240 files with a few functions each, and a program using it.
void makeCMakeProject(const QString& folder)
{
    QByteArray lists = "cmake_minimum_required(VERSION 3.16)\nproject(mid C)\nadd_library(parts STATIC\n";
    QByteArray calls;
    for (int i = 0; i < 240; ++i) {
        QByteArray source = "#include <math.h>\n";
        for (int f = 0; f < 6; ++f)
            source += "double part" + QByteArray::number(i) + "_" + QByteArray::number(f) + "(double x) {\n"
                      "    double sum = 0;\n    for (int k = 1; k < 50; ++k)\n        sum += sin(x * k) / k + cos(x / k);\n"
                      "    return sum;\n}\n";
        writeFile(folder + "/src/part" + QString::number(i) + ".c", source);
        lists += "    src/part" + QByteArray::number(i) + ".c\n";
        calls += "double part" + QByteArray::number(i) + "_0(double);\n";
    }
    lists += ")\ntarget_link_libraries(parts PUBLIC m)\nadd_executable(mid main.c)\ntarget_link_libraries(mid parts)\n";
    writeFile(folder + "/CMakeLists.txt", lists);
    writeFile(folder + "/main.c", calls + "int main(void) { return part0_0(1.0) > 1e9; }\n");
}

struct Fixture {
    TestHome home; // HOME and the XDG folders point into it
    PairedDevice phone{QUuid::createUuid(), "Bench Phone", SecureTransport::makeKey(), Date::now()};
    std::shared_ptr<MacKivo::JobService> service;
    std::unique_ptr<MacKivo::AgentModel> model;
    PhoneClient client{phone.id, phone.name};
    QString tree, logFile;
    int folders = 0;
    BuildPreset preset{QUuid::createUuid(), "Orbit", "", "Orbit", "platform=macOS"};
    BuildPreset cmakePreset{QUuid::createUuid(), "Mid", "", "Debug", "platform=Linux"};
    QString cmakeFolder;

    // What the phone has received of the current job, and the CPU its handler spent decoding.
    std::vector<JobMessage> messages;
    double phoneDecodeCpu = 0;

    Fixture()
    {
        tree = home.filePath("tree");
        folders = makeTree(tree);
        logFile = home.filePath("build.log");
        writeFile(logFile, buildOutput(QStringLiteral(NIMBREL_FIXTURES) + "/jobs/xcodebuild-build-failed.log"));
        const QString tool = home.filePath("xcodebuild");
        writeFile(tool, "#!/bin/sh\nexec cat '" + QFile::encodeName(logFile) + "'\n");
        QFile::setPermissions(tool, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        writeFile(home.filePath("Orbit/Orbit.xcodeproj/project.pbxproj"), "");
        preset.projectPath = QFile::encodeName(home.filePath("Orbit/Orbit.xcodeproj")).toStdString();

        MacKivo::JobService::Options jobOptions;
        jobOptions.tools.xcodebuild = tool;
        service = std::make_shared<MacKivo::JobService>(jobOptions);
        model = startAgent({phone}, {service});

        client.onFrame = [this](const Frame& frame) {
            if (frame.channel != Channel::jobs)
                return;
            const double before = threadCpuSeconds();
            if (auto message = decodeMessage<JobMessage>(frame))
                messages.push_back(std::move(*message));
            phoneDecodeCpu += threadCpuSeconds() - before;
        };
        connectPhone(client, *model, phone);
        cmakeFolder = home.filePath("mid");
        makeCMakeProject(cmakeFolder);
        cmakePreset.projectPath = QFile::encodeName(cmakeFolder).toStdString();
        client.send(JobMessage{JobMessage::savePreset{preset}}, Channel::jobs);
        client.send(JobMessage{JobMessage::savePreset{cmakePreset}}, Channel::jobs);
        runUntil([&] { return messages.size() == 2; }, 10, QStringLiteral("the saved presets"));
    }

    ~Fixture()
    {
        client.disconnect();
        QCoro::waitFor(model->stop());
    }
};

Fixture* fixture = nullptr;

void BM_Discovery(benchmark::State& state)
{
    Fixture& f = *fixture;
    const std::string home = QFile::encodeName(f.tree).toStdString();
    const QStringList arguments = findArguments(f.tree);
    std::vector<double> ours, find;
    std::size_t found = 0;
    int foundByFind = 0;
    for (auto _ : state) {
        for (int round = 0; round < 7; ++round) {
            auto start = Clock::now();
            found = MacKivo::ProjectDiscovery::searchRoot(home, "", 3).size();
            ours.push_back(seconds(Clock::now() - start) * 1000);

            QProcess process;
            start = Clock::now();
            process.start(QStringLiteral("/usr/bin/find"), arguments);
            if (!process.waitForFinished(60000) || process.exitCode() != 0)
                fail(QStringLiteral("find failed: %1").arg(QString::fromUtf8(process.readAllStandardError())));
            find.push_back(seconds(Clock::now() - start) * 1000);
            foundByFind = int(process.readAllStandardOutput().count('\n'));
        }
    }
    if (int(found) != foundByFind)
        fail(QStringLiteral("the walk found %1 projects, find %2").arg(found).arg(foundByFind));
    state.counters["folders"] = f.folders;
    state.counters["projects"] = double(found);
    state.counters["walk_ms"] = median(ours);
    state.counters["find_ms"] = median(find);
    state.counters["vs_find"] = median(ours) / median(find);
}

void BM_Output(benchmark::State& state)
{
    Fixture& f = *fixture;
    for (auto _ : state) {
        // The baseline: cat into a pipe the event loop reads, lines counted.
        qint64 counted = 0;
        QProcess cat;
        QObject::connect(&cat, &QProcess::readyReadStandardOutput, [&] { counted += cat.readAllStandardOutput().count('\n'); });
        auto start = Clock::now();
        cat.start(QStringLiteral("/bin/cat"), {f.logFile});
        runUntil([&] { return cat.state() == QProcess::NotRunning; }, 120, QStringLiteral("cat"));
        counted += cat.readAllStandardOutput().count('\n');
        const double baseline = seconds(Clock::now() - start);
        if (counted != outputLines)
            fail(QStringLiteral("cat gave %1 lines").arg(counted));

        f.messages.clear();
        f.phoneDecodeCpu = 0;
        const double mainBefore = threadCpuSeconds(), processBefore = cpuSeconds(RUSAGE_SELF), childrenBefore = cpuSeconds(RUSAGE_CHILDREN);
        start = Clock::now();
        f.client.send(JobMessage{JobMessage::run{f.preset.id, JobAction::build}}, Channel::jobs);
        runUntil([&] { return !f.messages.empty() && std::holds_alternative<JobMessage::finished>(f.messages.back().value); }, 300,
                 QStringLiteral("the job's end"));
        const double elapsed = seconds(Clock::now() - start);
        const double mainCpu = threadCpuSeconds() - mainBefore - f.phoneDecodeCpu;
        const double wholeCpu = cpuSeconds(RUSAGE_SELF) - processBefore;
        const double catCpu = cpuSeconds(RUSAGE_CHILDREN) - childrenBefore;

        std::size_t lines = 0, batches = 0, issues = 0;
        for (const JobMessage& message : f.messages) {
            if (const auto* output = std::get_if<JobMessage::output>(&message.value)) {
                lines += output->_0.size();
                ++batches;
            }
            issues += std::holds_alternative<JobMessage::issue>(message.value);
        }
        if (lines != std::size_t(outputLines))
            fail(QStringLiteral("the phone got %1 lines").arg(lines));
        state.counters["lines_per_s"] = outputLines / elapsed;
        state.counters["baseline_lines_per_s"] = outputLines / baseline;
        state.counters["vs_baseline"] = baseline / elapsed;
        state.counters["output_messages"] = double(batches);
        state.counters["issue_messages"] = double(issues);
        state.counters["agent_main_cpu_s"] = mainCpu;
        state.counters["process_cpu_s"] = wholeCpu;
        state.counters["phone_decode_cpu_s"] = f.phoneDecodeCpu;
        state.counters["tool_cpu_s"] = catCpu;
        state.counters["seconds"] = elapsed;
    }
}

// Runs a job on the phone and waits for its end: the wall time and whether it succeeded.
std::pair<double, bool> phoneJob(const BuildPreset& preset, JobAction action)
{
    Fixture& f = *fixture;
    f.messages.clear();
    const auto start = Clock::now();
    f.client.send(JobMessage{JobMessage::run{preset.id, action}}, Channel::jobs);
    runUntil([&] { return !f.messages.empty() && std::holds_alternative<JobMessage::finished>(f.messages.back().value); }, 600,
             QStringLiteral("the job's end"));
    return {seconds(Clock::now() - start), std::get<JobMessage::finished>(f.messages.back().value).success};
}

double shell(const QString& command)
{
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    QObject::connect(&process, &QProcess::readyRead, [&] { process.readAll(); });
    const auto start = Clock::now();
    process.start(QStringLiteral("/bin/sh"), {"-c", command});
    runUntil([&] { return process.state() == QProcess::NotRunning; }, 600, command);
    if (process.exitCode() != 0)
        fail(command + " failed");
    return seconds(Clock::now() - start);
}

void BM_CMakeBuild(benchmark::State& state)
{
    Fixture& f = *fixture;
    const QString build = f.cmakeFolder + "/cmake-build-debug";
    const QString jobs = QString::number(std::max(1, QThread::idealThreadCount()));
    for (auto _ : state) {
        // Configured once, through the phone (it also asks CMake for the targets).
        if (!phoneJob(f.cmakePreset, JobAction::clean).second || !phoneJob(f.cmakePreset, JobAction::build).second)
            fail(QStringLiteral("the first build through the phone failed"));
        std::vector<double> viaShell, viaPhone, agentCpu;
        for (int round = 0; round < 3; ++round) {
            shell("cmake --build '" + build + "' --target clean");
            viaShell.push_back(shell("cmake --build '" + build + "' --parallel " + jobs));
            shell("cmake --build '" + build + "' --target clean");
            const double cpu = threadCpuSeconds();
            f.phoneDecodeCpu = 0;
            const auto [wall, success] = phoneJob(f.cmakePreset, JobAction::build);
            if (!success)
                fail(QStringLiteral("a build through the phone failed"));
            viaPhone.push_back(wall);
            agentCpu.push_back(threadCpuSeconds() - cpu - f.phoneDecodeCpu);
        }
        state.counters["shell_s"] = median(viaShell);
        state.counters["phone_s"] = median(viaPhone);
        state.counters["added_percent"] = (median(viaPhone) / median(viaShell) - 1) * 100;
        state.counters["agent_cpu_ms"] = median(agentCpu) * 1000;
        state.counters["agent_cpu_percent_of_build"] = median(agentCpu) / median(viaPhone) * 100;
    }
}

BENCHMARK(BM_Discovery)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Output)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CMakeBuild)->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv) { return BenchRun::main(argc, argv, "bench_Jobs", fixture); }
