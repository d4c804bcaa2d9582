#pragma once

#include <QCoroTask>

#include <cstddef>
#include <memory>
#include <optional>
#include <string_view>

namespace MacKivo {

// A bound on the tool runs one phone has going at once: at most `concurrent` run, up to `waiting`
// more wait for their turn in the order they asked, and a request beyond that is refused, so that a
// phone asking a thousand times cannot start a thousand children. A queue is a handle: copies share
// one state. Main thread.
class ToolRunQueue {
    struct State;

public:
    static constexpr int defaultConcurrent = 8;
    static constexpr std::size_t defaultWaiting = 256;
    // The failure text a phone gets for a run that was refused.
    static constexpr std::string_view busyText = "Too many requests are waiting. Try again in a moment.";

    // One run's turn, held while it runs; dropping it lets the next waiting run go.
    class Turn {
    public:
        explicit Turn(std::shared_ptr<State> state);
        Turn(Turn&& other) noexcept = default;
        Turn& operator=(Turn&& other) noexcept;
        ~Turn();

    private:
        void release();
        std::shared_ptr<State> m_state;
    };

    explicit ToolRunQueue(int concurrent = defaultConcurrent, std::size_t waiting = defaultWaiting);

    // A turn, at once or once the runs ahead of it are done; nothing when `waiting` runs already
    // wait, or when the queue is closed (before or while waiting).
    QCoro::Task<std::optional<Turn>> turn() const;
    // Refuses every run still waiting and every later one (the phone has gone).
    void close() const;

    int running() const;
    std::size_t waiting() const;

private:
    std::shared_ptr<State> m_state;
};

} // namespace MacKivo
