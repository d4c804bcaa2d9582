// Connection set-up: from a phone client's connect to its `connected` state (TCP, TLS-PSK and the
// hello exchange) against the agent server on loopback, median over 200 connections. The baseline,
// measured in the same run against the same listener, is a bare wire connection from start to TLS
// ready; the ratio shows what the hello round trip and the client add on top of the handshake.
#include "KivoWire/AgentServer.h"
#include "KivoWire/PhoneClient.h"
#include "KivoWire/WireConnection.h"

#include <QCoreApplication>
#include <QCoroTask>
#include <QEventLoop>
#include <QTimer>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <vector>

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
    std::string identity() const { return deviceID.toString(QUuid::WithoutBraces).toUpper().toStdString(); }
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

BENCHMARK(BM_WireReady)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PhoneConnect)->Iterations(1)->Unit(benchmark::kMillisecond);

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
