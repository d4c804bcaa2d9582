#include "MacKivoAgent/tools/ToolRunQueue.h"

#include <QFuture>
#include <QPromise>

#include <QCoroFuture>

#include <deque>

namespace MacKivo {

struct ToolRunQueue::State {
    int concurrent = ToolRunQueue::defaultConcurrent;
    std::size_t maxWaiting = ToolRunQueue::defaultWaiting;
    int running = 0;
    bool closed = false;
    // Each waiting run's answer: true when its turn has come (already counted as running).
    std::deque<std::shared_ptr<QPromise<bool>>> waiting;

    static void answer(QPromise<bool>& promise, bool granted)
    {
        promise.addResult(granted);
        promise.finish();
    }
};

ToolRunQueue::Turn::Turn(std::shared_ptr<State> state) : m_state(std::move(state)) {}

ToolRunQueue::Turn& ToolRunQueue::Turn::operator=(Turn&& other) noexcept
{
    if (this != &other) {
        release();
        m_state = std::move(other.m_state);
    }
    return *this;
}

ToolRunQueue::Turn::~Turn() { release(); }

void ToolRunQueue::Turn::release()
{
    const std::shared_ptr<State> state = std::exchange(m_state, nullptr);
    if (!state)
        return;
    if (!state->closed && !state->waiting.empty()) {
        // The turn passes on: the count of running stays.
        const auto next = std::move(state->waiting.front());
        state->waiting.pop_front();
        State::answer(*next, true);
        return;
    }
    --state->running;
}

ToolRunQueue::ToolRunQueue(int concurrent, std::size_t waiting) : m_state(std::make_shared<State>())
{
    m_state->concurrent = concurrent;
    m_state->maxWaiting = waiting;
}

QCoro::Task<std::optional<ToolRunQueue::Turn>> ToolRunQueue::turn() const
{
    const std::shared_ptr<State> state = m_state;
    if (state->closed)
        co_return std::nullopt;
    if (state->running < state->concurrent) {
        ++state->running;
        co_return Turn(state);
    }
    if (state->waiting.size() >= state->maxWaiting)
        co_return std::nullopt;
    auto promise = std::make_shared<QPromise<bool>>();
    promise->start();
    QFuture<bool> answer = promise->future();
    state->waiting.push_back(std::move(promise));
    const bool granted = co_await answer;
    if (!granted)
        co_return std::nullopt;
    co_return Turn(state);
}

void ToolRunQueue::close() const
{
    m_state->closed = true;
    for (const auto& waiting : std::exchange(m_state->waiting, {}))
        State::answer(*waiting, false);
}

int ToolRunQueue::running() const { return m_state->running; }

std::size_t ToolRunQueue::waiting() const { return m_state->waiting.size(); }

} // namespace MacKivo
