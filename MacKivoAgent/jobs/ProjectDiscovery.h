#pragma once

#include "MacKivoAgent/jobs/BuildTools.h"

#include "KivoWire/jobs/JobMessage.h"

#include <QFuture>
#include <QPromise>
#include <QTimer>

#include <QCoroFuture>
#include <QCoroTask>

#include <array>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>

// Finding the projects a preset can be made of, and the schemes and destinations to go with one.
namespace MacKivo::ProjectDiscovery {

// Where projects are looked for, relative to the home folder, in this order, and how deep.
struct Root {
    std::string_view path; // empty: the home folder itself
    int depth;
};
inline constexpr std::array<Root, 3> roots{Root{"", 3}, Root{"Documents/dev", 3}, Root{"Documents", 1}};

// Folders of the home folder's top level that are never searched (only when the root is the home).
inline constexpr std::array<std::string_view, 10> skippedTopLevelNames{
    "Library", "Applications", "Music", "Movies", "Pictures", "Documents", "Desktop", "Downloads", "Public", "Games"};
// A folder whose path followed by "/" contains one of these is not entered: build products,
// dependency caches, version control and the inside of projects.
inline constexpr std::array<std::string_view, 9> stoppingFragments{
    "/DerivedData/", "/build/", "/.build/", "/Pods/", "/node_modules/", "/Carthage/", ".xcodeproj/", "/SourcePackages/", "/.git/"};

// How far one root's search may go.
struct Limits {
    int folders = 4000;                              // folders listed per root
    std::chrono::milliseconds walk{8000};            // walking time per root
    std::chrono::milliseconds timeout{10000};        // waiting time per root, walk included
};

// The projects, workspaces and package folders (below the root) under `home`/`root`, breadth first,
// no deeper than `depth` folder levels below it, and the top folders of the Linux projects there
// (LinuxProjects: not the parts of a project of the same kind, nor a Makefile inside any project).
// Paths are absolute, as the file system spells them.
std::set<std::string> searchRoot(const std::string& home, std::string_view root, int depth, const Limits& limits = {});

// Runs `work` on a thread of its own and waits for it at most `duration`: its result, or nothing
// when the time ran out first. Work that overruns is not stopped: it finishes in the background and
// its result is dropped. Await on a thread with an event loop.
template <class Work>
QCoro::Task<std::optional<std::invoke_result_t<Work>>> withTimeout(std::chrono::milliseconds duration, Work work)
{
    using Result = std::optional<std::invoke_result_t<Work>>;
    // Whoever comes first, the work or the timer, takes the completion out of the slot and fulfils
    // it; the other finds the slot empty.
    struct Slot {
        std::mutex lock;
        std::optional<QPromise<Result>> completion;
    };
    auto slot = std::make_shared<Slot>();
    slot->completion.emplace();
    slot->completion->start();
    QFuture<Result> answer = slot->completion->future();
    const auto complete = [slot](Result result) {
        std::optional<QPromise<Result>> taken;
        {
            const std::lock_guard guard(slot->lock);
            taken.swap(slot->completion);
        }
        if (taken) {
            taken->addResult(std::move(result));
            taken->finish();
        }
    };
    std::thread([complete, work = std::move(work)]() mutable { complete(Result(work())); }).detach();
    QTimer::singleShot(duration, [complete] { complete(std::nullopt); });
    co_return co_await answer;
}

// Searches the roots in order and hands `send` one `projects` message after each: everything found
// so far, sorted by plain character order, `searching` until the last root.
QCoro::Task<> discoverProjects(std::string home, Limits limits, std::function<void(KivoWire::JobMessage)> send);

// The project's schemes from `xcodebuild -list -json`: a `schemes` message, or `failed` when the tool
// cannot be started or does not answer in JSON.
QCoro::Task<KivoWire::JobMessage> listSchemes(BuildTools tools, std::string projectPath);

// The destinations from the simulator list: a `destinations` message, or nothing when the simulator
// tool cannot be started.
QCoro::Task<std::optional<KivoWire::JobMessage>> listDestinations(BuildTools tools);

} // namespace MacKivo::ProjectDiscovery
