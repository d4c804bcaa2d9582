#include "MacKivoAgent/jobs/ProjectDiscovery.h"

#include "MacKivoAgent/jobs/LinuxProjects.h"
#include "MacKivoAgent/tools/CommandRunner.h"

#include "KivoWire/coding/JsonCoder.h"
#include "KivoWire/jobs/Destinations.h"

#include <QFileInfo>

#include <algorithm>
#include <deque>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace MacKivo::ProjectDiscovery {

using KivoWire::BuildPreset;
using KivoWire::JobMessage;

namespace {

// The text after the name's last dot; none for a name without one or with only a leading one.
std::string_view extension(std::string_view name)
{
    const auto dot = name.rfind('.');
    return dot == std::string_view::npos || dot == 0 ? std::string_view() : name.substr(dot + 1);
}

bool isSkippedTopLevelName(std::string_view name)
{
    return std::find(skippedTopLevelNames.begin(), skippedTopLevelNames.end(), name) != skippedTopLevelNames.end();
}

bool hasStoppingFragment(const std::string& path, std::string_view name)
{
    const std::string withSlash = path + '/';
    const auto in = [&](std::string_view fragment) { return withSlash.find(fragment) != std::string::npos; };
    return std::any_of(stoppingFragments.begin(), stoppingFragments.end(), in)
        || std::any_of(LinuxProjects::stoppingFragments.begin(), LinuxProjects::stoppingFragments.end(), in)
        || name.starts_with(LinuxProjects::stoppingPrefix);
}

// The kinds of Linux project a folder lies in, one bit each.
using Kinds = unsigned;
Kinds bit(LinuxProjects::Kind kind) { return 1u << unsigned(kind); }

struct Entry {
    std::string name;
    bool isDirectory;
};

// The folder's entries that are not hidden, in the order the file system gives them, with whether
// each is a folder (a symbolic link is not one: the walk never follows links). Nothing when the
// folder cannot be read.
std::optional<std::vector<Entry>> list(const std::string& folder)
{
    DIR* directory = ::opendir(folder.c_str());
    if (!directory)
        return std::nullopt;
    std::vector<Entry> entries;
    while (const dirent* entry = ::readdir(directory)) {
        if (entry->d_name[0] == '.')
            continue;
        bool isDirectory = entry->d_type == DT_DIR;
        if (entry->d_type == DT_UNKNOWN) {
            struct stat info {};
            isDirectory = ::fstatat(::dirfd(directory), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(info.st_mode);
        }
        entries.push_back({entry->d_name, isDirectory});
    }
    ::closedir(directory);
    return entries;
}

} // namespace

WalkPool::WalkPool() { m_threads.setMaxThreadCount(4); }

WalkPool::~WalkPool() { stop(); }

void WalkPool::stop()
{
    *m_stopped = true;
    m_threads.waitForDone();
}

std::set<std::string> searchRoot(const std::string& home, std::string_view root, int depth, const Limits& limits, const StopFlag& stop)
{
    const bool isHome = root.empty();
    const std::string start = isHome ? home : home + '/' + std::string(root);
    const auto deadline = std::chrono::steady_clock::now() + limits.walk;
    struct Folder {
        std::string path;
        int level;
        Kinds inside; // the kinds of the projects it is part of
    };
    std::deque<Folder> queue{{start, 0, 0}};
    std::set<std::string> found;
    int taken = 0;
    while (!queue.empty() && taken < limits.folders) {
        if (std::chrono::steady_clock::now() >= deadline || stop())
            break;
        const auto [folder, level, inside] = std::move(queue.front());
        queue.pop_front();
        ++taken;
        const auto entries = list(folder);
        if (!entries)
            continue;
        const auto has = [&entries](std::string_view name) {
            return std::any_of(entries->begin(), entries->end(), [name](const Entry& e) { return e.name == name; });
        };
        // A folder holding a package manifest is a package; the root itself never counts as one.
        if (level > 0 && has("Package.swift"))
            found.insert(folder);
        // The top folder of a Linux project, once: not the parts of a project of the same kind (a
        // CMake subfolder, a Cargo workspace's members), nor a Makefile inside any project.
        Kinds within = inside;
        if (const auto kind = LinuxProjects::kindOf(folder, has)) {
            if (level > 0 && !(inside & bit(*kind)) && !(*kind == LinuxProjects::Kind::make && inside))
                found.insert(folder);
            within |= bit(*kind);
        }
        for (const Entry& entry : *entries) {
            const std::string path = folder + '/' + entry.name;
            const std::string_view kind = extension(entry.name);
            if (kind == "xcodeproj" || kind == "xcworkspace") {
                found.insert(path);
                continue;
            }
            if (level >= depth || !entry.isDirectory)
                continue;
            if (isHome && level == 0 && isSkippedTopLevelName(entry.name))
                continue;
            if (hasStoppingFragment(path, entry.name) || kind == "app")
                continue;
            queue.push_back({path, level + 1, within});
        }
    }
    return found;
}

QCoro::Task<> discoverProjects(std::string home, Limits limits, std::function<void(JobMessage)> send, std::shared_ptr<WalkPool> walks)
{
    if (!walks)
        walks = std::make_shared<WalkPool>();
    std::set<std::string> found;
    for (std::size_t i = 0; i < roots.size(); ++i) {
        const Root root = roots[i];
        // (Named first: GCC 12 destroys a lambda written inside a co_await expression twice.)
        const auto walk = [home, root, limits](const StopFlag& stop) { return searchRoot(home, root.path, root.depth, limits, stop); };
        auto paths = co_await withTimeout(limits.timeout, walk, walks);
        if (paths)
            found.merge(*paths);
        send(JobMessage{JobMessage::projects{{found.begin(), found.end()}, i + 1 < roots.size()}});
    }
}

QCoro::Task<JobMessage> listSchemes(BuildTools tools, std::string projectPath)
{
    const BuildPreset project{{}, {}, projectPath, {}, {}};
    QStringList arguments;
    for (const std::string& argument : project.projectArguments())
        arguments << QString::fromStdString(argument);
    arguments << "-list" << "-json";
    if (!QFileInfo(tools.xcodebuild).isExecutable())
        co_return JobMessage{JobMessage::failed{"Couldn't list schemes: " + std::string(xcodeToolsMissing)}};
    const auto output = co_await CommandRunner::run(tools.xcodebuild, arguments, QString::fromStdString(project.workingDirectory()));
    if (!output)
        co_return JobMessage{JobMessage::failed{"Couldn't list schemes: " + output.error().toStdString()}};
    const auto json = KivoWire::Json::parse(output->standardOutput.toUtf8());
    if (!json)
        co_return JobMessage{JobMessage::failed{"Couldn't list schemes: " + json.error().description()}};

    std::vector<std::string> schemes;
    if (json->is_object()) {
        const auto member = [&](const char* name) -> const KivoWire::Json::Decoded* {
            const auto found = json->find(name);
            return found != json->end() && found->is_object() ? &*found : nullptr;
        };
        const auto* container = member("project");
        if (!container)
            container = member("workspace");
        if (container) {
            const auto list = container->find("schemes");
            if (list != container->end() && list->is_array()
                && std::all_of(list->begin(), list->end(), [](const auto& e) { return e.is_string(); }))
                for (const auto& scheme : *list)
                    schemes.push_back(scheme.get<std::string>());
        }
    }
    co_return JobMessage{JobMessage::schemes_{std::move(projectPath), std::move(schemes)}};
}

QCoro::Task<std::optional<JobMessage>> listDestinations(BuildTools tools)
{
    const QStringList arguments{"simctl", "list", "devices", "available", "-j"};
    const auto output = co_await CommandRunner::run(tools.xcrun, arguments);
    if (!output)
        co_return std::nullopt;
    co_return JobMessage{JobMessage::destinations{KivoWire::parseDestinations(output->standardOutput.toUtf8())}};
}

} // namespace MacKivo::ProjectDiscovery
