// Connection set-up: from a phone client's connect to its `connected` state (TCP, TLS-PSK and the
// hello exchange) against the agent server on loopback, median over 200 connections. The baseline,
// measured in the same run against the same listener, is a bare wire connection from start to TLS
// ready; the ratio shows what the hello round trip and the client add on top of the handshake.
// Then the same phone during a connection flood, beside its own figure without one.
#include "KivoWire/endpoints/AgentServer.h"
#include "KivoWire/endpoints/PhoneClient.h"
#include "KivoWire/coding/Uuid.h"
#include "KivoWire/transport/WireConnection.h"

#include <QCoreApplication>
#include <QCoroTask>
#include <QEventLoop>
#include <QTimer>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace KivoWire;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int connections = 200;

struct Fixture {
    QUuid deviceID = QUuid::createUuid();
    QByteArray key = SecureTransport::makeKey();
    AgentServer server{QUuid::createUuid(), "Bench Agent", 0,
                       {PairedDevice{deviceID, "Bench Phone", key, Date::now()}}};
    PairedAgent agent;

    Fixture()
    {
        if (!QCoro::waitFor(server.start()))
            qFatal("the agent server did not start");
        agent = PairedAgent{server.agentID(), server.agentName(), "127.0.0.1", *server.listeningPort(), key};
    }
    std::string identity() const { return uuidText(deviceID); }
};

Fixture* fixture = nullptr;
double baselineMedianMs = 0;

// Runs the event loop until `done` says so; a stuck connection fails the run instead of hanging it.
template <class Done>
void runUntil(Done done)
{
    QEventLoop loop;
    QTimer guard;
    guard.setSingleShot(true);
    QObject::connect(&guard, &QTimer::timeout, &loop, [] { qFatal("a connection did not come up within 10 s"); });
    guard.start(10000);
    while (!done())
        loop.processEvents(QEventLoop::WaitForMoreEvents);
}

double median(std::vector<double> values)
{
    std::ranges::sort(values);
    const std::size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

double millisecondsSince(Clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

void report(benchmark::State& state, const std::vector<double>& times)
{
    const double m = median(times);
    state.counters["median_ms"] = m;
    state.counters["p90_ms"] = [&] {
        auto sorted = times;
        std::ranges::sort(sorted);
        return sorted[sorted.size() * 9 / 10];
    }();
    if (baselineMedianMs > 0)
        state.counters["vs_tls_ready"] = m / baselineMedianMs;
}

// Baseline: a bare client wire connection, start to TLS ready.
void BM_WireReady(benchmark::State& state)
{
    std::vector<double> times;
    for (auto _ : state) {
        times.clear();
        for (int i = 0; i < connections; ++i) {
            auto wire = WireConnection::create(QStringLiteral("127.0.0.1"), fixture->agent.port,
                                               PreSharedKey{fixture->identity(), fixture->key});
            bool ready = false, closed = false;
            QObject::connect(wire.get(), &WireConnection::ready, [&] { ready = true; });
            QObject::connect(wire.get(), &WireConnection::closed, [&] { closed = true; });
            const auto start = Clock::now();
            wire->start();
            runUntil([&] { return ready || closed; });
            if (!ready)
                qFatal("the baseline connection failed");
            times.push_back(millisecondsSince(start));
            wire->close();
            runUntil([&] { return closed; });
        }
    }
    baselineMedianMs = median(times);
    report(state, times);
}

// A phone client: connect to `connected` (TCP, TLS, its hello and the agent's answer).
void BM_PhoneConnect(benchmark::State& state)
{
    std::vector<double> times;
    for (auto _ : state) {
        times.clear();
        for (int i = 0; i < connections; ++i) {
            PhoneClient client(fixture->deviceID, "Bench Phone");
            const auto start = Clock::now();
            client.connect(fixture->agent);
            runUntil([&] { return client.state().is<PhoneClient::State::connected>(); });
            times.push_back(millisecondsSince(start));
            client.disconnect();
        }
        // Let the server see the last phone go.
        runUntil([&] { return fixture->server.connected().empty(); });
    }
    report(state, times);
}

// A child process that opens 400 TCP connections a second to the agent from 127.0.0.2 and never
// says a word on them: the descriptor flood of a hostile peer on the network.
class Flood {
public:
    static constexpr int perSecond = 400;

    explicit Flood(std::uint16_t port)
    {
        m_child = ::fork();
        if (m_child != 0)
            return;
        // The child: nothing but system calls. It keeps at most 900 connections open itself, so
        // its own limit never stops the flood.
        std::vector<int> open;
        sockaddr_in from{}, to{};
        from.sin_family = to.sin_family = AF_INET;
        from.sin_addr.s_addr = htonl(0x7F000002);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        to.sin_port = htons(port);
        const timespec pause{0, 1'000'000'000 / perSecond};
        for (;;) {
            const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
            if (fd >= 0) {
                ::bind(fd, reinterpret_cast<const sockaddr*>(&from), sizeof from);
                ::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to);
                open.push_back(fd);
            }
            if (open.size() > 900) {
                ::close(open.front());
                open.erase(open.begin());
            }
            ::nanosleep(&pause, nullptr);
        }
    }
    ~Flood()
    {
        if (m_child > 0) {
            ::kill(m_child, SIGKILL);
            ::waitpid(m_child, nullptr, 0);
        }
    }

private:
    pid_t m_child = -1;
};

// Connections in a row a phone makes, timed from connect to `connected`; those that did not come up
// within 10 s are counted apart.
std::vector<double> phoneConnections(int count, int& failed)
{
    std::vector<double> times;
    failed = 0;
    for (int i = 0; i < count; ++i) {
        PhoneClient client(fixture->deviceID, "Bench Phone");
        const auto start = Clock::now();
        client.connect(fixture->agent);
        QEventLoop loop;
        while (!client.state().is<PhoneClient::State::connected>() && millisecondsSince(start) < 10000)
            loop.processEvents(QEventLoop::AllEvents, 50);
        if (client.state().is<PhoneClient::State::connected>())
            times.push_back(millisecondsSince(start));
        else
            ++failed;
        client.disconnect();
    }
    return times;
}

// A paired phone connecting while a peer floods the port with 400 silent connections a second and
// the agent has 1,024 descriptors (the common soft limit): 20 connections in a row, after 3 s of
// flood, against 20 without the flood in the same run.
void BM_PhoneConnectDuringFlood(benchmark::State& state)
{
    rlimit saved{};
    ::getrlimit(RLIMIT_NOFILE, &saved);
    rlimit limited = saved;
    limited.rlim_cur = std::min<rlim_t>(1024, saved.rlim_max);
    ::setrlimit(RLIMIT_NOFILE, &limited);
    constexpr int count = 20;
    for (auto _ : state) {
        int failedQuietly = 0;
        const double quiet = median(phoneConnections(count, failedQuietly));

        Flood flood(fixture->agent.port);
        QEventLoop loop;
        const auto floodStart = Clock::now();
        while (millisecondsSince(floodStart) < 3000)
            loop.processEvents(QEventLoop::AllEvents, 50);
        int failed = 0;
        const auto times = phoneConnections(count, failed);
        state.counters["connected"] = count - failed;
        state.counters["quiet_median_ms"] = quiet;
        if (!times.empty()) {
            state.counters["median_ms"] = median(times);
            state.counters["vs_no_flood"] = median(times) / quiet;
        }
        int descriptors = 0;
        for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
            (void)entry;
            ++descriptors;
        }
        state.counters["agent_fds"] = descriptors;
    }
    ::setrlimit(RLIMIT_NOFILE, &saved);
}

BENCHMARK(BM_WireReady)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PhoneConnect)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PhoneConnectDuringFlood)->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    Fixture f;
    fixture = &f;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    fixture = nullptr;
    return 0;
}
