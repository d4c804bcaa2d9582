// The claude channel's hot paths: folding hook events into the tracker while 100 sessions are
// live, and decoding a `sessions` message of 100 sessions beside a bare JSON parse of the same text
// (the counter "x_parse" is the typed decode's cost in multiples of that parse, measured in the
// same run).
#include "KivoWire/claude/ClaudeMessage.h"
#include "KivoWire/claude/ClaudeSessionTracker.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>

using namespace KivoWire;

namespace {

constexpr int liveSessions = 100;

std::string sessionID(int i) { return "6f1c2a9e-5b7d-4c1e-9a3f-" + std::to_string(100000000000 + i); }

// The events of a busy session, as the hook script delivers them.
std::vector<ClaudeHookEvent> eventCycle(int session)
{
    const std::string id = sessionID(session);
    const std::string pane = "%" + std::to_string(session);
    const std::string cwd = "/home/ada/src/project-" + std::to_string(session);
    std::vector<std::string> lines = {
        R"({"tmux_pane":"PANE","event":{"session_id":"ID","cwd":"CWD","hook_event_name":"UserPromptSubmit","prompt":"Run the tests and fix whatever fails.\nStart with the parser, then the lexer."}})",
        R"({"tmux_pane":"PANE","event":{"session_id":"ID","cwd":"CWD","hook_event_name":"PreToolUse","tool_name":"Bash","tool_input":{"command":"npm test","description":"Run the test suite","timeout":120000}}})",
        R"({"tmux_pane":"PANE","event":{"session_id":"ID","cwd":"CWD","hook_event_name":"PermissionRequest","tool_name":"Bash","tool_input":{"command":"rm -rf build && npm run build"}}})",
        R"({"tmux_pane":"PANE","event":{"session_id":"ID","cwd":"CWD","hook_event_name":"Notification","message":"Claude needs your permission to use Bash","notification_type":"permission_prompt"}})",
        R"({"tmux_pane":"PANE","event":{"session_id":"ID","cwd":"CWD","hook_event_name":"PreToolUse","tool_name":"Edit","tool_input":{"file_path":"/home/ada/src/parser.ts"}}})",
        R"({"tmux_pane":"PANE","event":{"session_id":"ID","cwd":"CWD","hook_event_name":"Stop","last_assistant_message":"All 214 tests pass now.\n\nThe parser dropped trailing commas; I fixed it and added a case."}})",
        R"({"tmux_pane":"PANE","event":{"session_id":"ID","cwd":"CWD","hook_event_name":"Notification","message":"Claude is waiting for your input","notification_type":"idle_prompt"}})",
    };
    std::vector<ClaudeHookEvent> events;
    for (std::string& line : lines) {
        for (const auto& [from, to] : {std::pair{std::string("PANE"), pane}, std::pair{std::string("ID"), id}, std::pair{std::string("CWD"), cwd}})
            line.replace(line.find(from), from.size(), to);
        events.push_back(*decodeJSON<ClaudeHookEvent>(QByteArrayView(line.data(), qsizetype(line.size()))));
    }
    return events;
}

void BM_TrackerApplyAndOrder(benchmark::State& state)
{
    std::vector<ClaudeHookEvent> events;
    for (int s = 0; s < liveSessions; ++s) {
        auto cycle = eventCycle(s);
        events.insert(events.end(), cycle.begin(), cycle.end());
    }
    // Interleave the sessions: event k of session s, for every s, then event k + 1.
    std::vector<const ClaudeHookEvent*> order;
    const std::size_t perSession = events.size() / liveSessions;
    for (std::size_t k = 0; k < perSession; ++k)
        for (int s = 0; s < liveSessions; ++s)
            order.push_back(&events[std::size_t(s) * perSession + k]);

    ClaudeSessionTracker tracker;
    double now = 1000;
    for (const auto* event : order)
        tracker.apply(*event, Date{now += 0.001});
    if (tracker.sessions.size() != liveSessions)
        state.SkipWithError("sessions are not live");

    std::size_t next = 0;
    for (auto _ : state) {
        auto changed = tracker.apply(*order[next], Date{now += 0.001});
        auto list = tracker.orderedSessions();
        benchmark::DoNotOptimize(changed);
        benchmark::DoNotOptimize(list.data());
        next = next + 1 == order.size() ? 0 : next + 1;
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["sessions"] = double(tracker.sessions.size());
}
BENCHMARK(BM_TrackerApplyAndOrder);

QByteArray sessionsMessage()
{
    std::vector<ClaudeSession> sessions;
    for (int i = 0; i < liveSessions; ++i) {
        ClaudeSession s;
        s.id = sessionID(i);
        s.cwd = "/home/ada/src/project-" + std::to_string(i);
        if (i % 3 == 0)
            s.title = "Fix the flaky parser tests";
        s.state = static_cast<ClaudeSession::State>(i % 4);
        s.detail = "Bash: rm -rf build && npm run build";
        s.lastMessage = std::string("All 214 tests pass now. The parser dropped trailing commas; I fixed it and added a case. ") + std::string(200, 'x');
        s.lastPrompt = "Run the tests and fix whatever fails. Start with the parser, then the lexer.";
        s.tmuxPane = "%" + std::to_string(i);
        if (i % 2 == 0)
            s.tmuxSession = "work";
        s.updatedAt = Date{757000000.0 + i * 1.5};
        sessions.push_back(std::move(s));
    }
    return *encodeJSON(ClaudeMessage{ClaudeMessage::sessions{std::move(sessions)}});
}

// Seconds per call of `work` and of `baseline`, each the best of several timed batches; the
// batches alternate so that both see the same machine load.
template <class F, class G>
std::pair<double, double> secondsPerCall(F&& work, G&& baseline, int calls = 100, int batches = 15)
{
    const auto time = [&](auto& f) {
        const auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < calls; ++i)
            f();
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / calls;
    };
    double bestWork = 1e9;
    double bestBaseline = 1e9;
    for (int b = 0; b < batches; ++b) {
        bestBaseline = std::min(bestBaseline, time(baseline));
        bestWork = std::min(bestWork, time(work));
    }
    return {bestWork, bestBaseline};
}

void BM_ParseSessionsBaseline(benchmark::State& state)
{
    const QByteArray text = sessionsMessage();
    for (auto _ : state) {
        auto json = nlohmann::json::parse(text.begin(), text.end());
        benchmark::DoNotOptimize(json);
    }
    state.SetBytesProcessed(state.iterations() * text.size());
}
BENCHMARK(BM_ParseSessionsBaseline);

void BM_DecodeSessions(benchmark::State& state)
{
    const QByteArray text = sessionsMessage();
    for (auto _ : state) {
        auto message = decodeJSON<ClaudeMessage>(text);
        benchmark::DoNotOptimize(message);
    }
    state.SetBytesProcessed(state.iterations() * text.size());
    const auto [decode, parse] = secondsPerCall([&] { benchmark::DoNotOptimize(decodeJSON<ClaudeMessage>(text)); },
                                                [&] { benchmark::DoNotOptimize(nlohmann::json::parse(text.begin(), text.end())); });
    state.counters["x_parse"] = decode / parse;
    state.counters["bytes"] = double(text.size());
}
BENCHMARK(BM_DecodeSessions);

} // namespace

BENCHMARK_MAIN();
