#pragma once

#include "MacKivoAgent/jobs/BuildTools.h"

#include "KivoWire/jobs/JobMessage.h"

#include <QFuture>
#include <QPromise>
#include <QThreadPool>
#include <QTimer>

#include <QCoroFuture>
#include <QCoroTask>

#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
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

// The threads the walks run on: a pool of their own. A walk stops at its next folder once its time
// is up or the pool is stopped, and stop() waits for the walks still running (each then ends within
// one folder's listing). Main thread; the walks' owner and the searches share it.
class WalkPool {
public:
    WalkPool();
    ~WalkPool();
    void stop();
    QThreadPool* threads() { return &m_threads; }
    // Raised by stop(); the walks hold it, never the pool.
    std::shared_ptr<const std::atomic<bool>> stopped() const { return m_stopped; }

private:
    QThreadPool m_threads;
    std::shared_ptr<std::atomic<bool>> m_stopped = std::make_shared<std::atomic<bool>>(false);
};

// What a walk asks before each folder: whether to stop there (its time is up, or its pool stopped).
class StopFlag {
public:
    StopFlag() = default;
    explicit StopFlag(std::shared_ptr<const std::atomic<bool>> poolStopped) : m_poolStopped(std::move(poolStopped)) {}
    bool operator()() const { return m_timeUp || (m_poolStopped && *m_poolStopped); }
    void timeUp() { m_timeUp = true; }

private:
    std::shared_ptr<const std::atomic<bool>> m_poolStopped;
    std::atomic<bool> m_timeUp = false;
};

// The projects, workspaces and package folders (below the root) under `home`/`root`, breadth first,
// no deeper than `depth` folder levels below it, and the top folders of the Linux projects there
// (LinuxProjects: not the parts of a project of the same kind, nor a Makefile inside any project).
// Paths are absolute, as the file system spells them. Ends early, with what it found, once `stop` says so.
std::set<std::string> searchRoot(const std::string& home, std::string_view root, int depth, const Limits& limits = {},
                                 const StopFlag& stop = StopFlag());

// Runs `work(stop)` on `pool` and waits for it at most `duration`: its result, or nothing when the
// time ran out first. Work that overruns is told to stop (its flag says so) and its result is dropped.
// Await on a thread with an event loop.
template <class Work>
QCoro::Task<std::optional<std::invoke_result_t<Work, const StopFlag&>>> withTimeout(std::chrono::milliseconds duration, Work work,
                                                                                   std::shared_ptr<WalkPool> pool)
{
    using Result = std::optional<std::invoke_result_t<Work, const StopFlag&>>;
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
    auto stop = std::make_shared<StopFlag>(pool->stopped());
    pool->threads()->start([complete, stop, work = std::move(work)]() mutable { complete(Result(work(*stop))); });
    QTimer::singleShot(duration, [complete, stop] {
        stop->timeUp();
        complete(std::nullopt);
    });
    co_return co_await answer;
}

// Searches the roots in order and hands `send` one `projects` message after each: everything found
// so far, sorted by plain character order, `searching` until the last root.
// The walks run on `walks` (a pool of the search's own when none is given).
QCoro::Task<> discoverProjects(std::string home, Limits limits, std::function<void(KivoWire::JobMessage)> send,
                               std::shared_ptr<WalkPool> walks = nullptr);

// Why an Xcode project or a Swift package cannot be listed or built here.
inline constexpr std::string_view xcodeToolsMissing = "xcodebuild isn't installed: Xcode projects and Swift packages need Xcode's tools";

// The project's schemes from `xcodebuild -list -json`: a `schemes` message, or `failed` when the tool
// is not there, cannot be started or does not answer in JSON.
QCoro::Task<KivoWire::JobMessage> listSchemes(BuildTools tools, std::string projectPath);

// The destinations from the simulator list: a `destinations` message, or nothing when the simulator
// tool cannot be started.
QCoro::Task<std::optional<KivoWire::JobMessage>> listDestinations(BuildTools tools);

} // namespace MacKivo::ProjectDiscovery
