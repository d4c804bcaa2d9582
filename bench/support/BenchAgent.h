#pragma once
// What the service benchmarks share: a home of their own, an agent model with secrets in memory and
// a recording log, a phone client connected to it over loopback TLS, and the clocks they measure with.

#include "bench/support/BenchRun.h"
#include "support/InMemory.h"
#include "support/TestHome.h"

#include "MacKivoAgent/AgentModel.h"

#include "KivoWire/endpoints/PhoneClient.h"

#include <algorithm>
#include <chrono>
#include <ctime>
#include <memory>
#include <vector>

#include <sys/resource.h>

namespace BenchRun {

using Clock = std::chrono::steady_clock;

inline double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }
inline double microseconds(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

// The value below which `fraction` of the values lie (the lower middle one for 0.5).
inline double percentile(std::vector<double> values, double fraction)
{
    std::ranges::sort(values);
    return values[std::min(values.size() - 1, std::size_t(double(values.size()) * fraction))];
}
inline double median(std::vector<double> values) { return percentile(std::move(values), 0.5); }

// The CPU time (user + system) of the calling thread, in seconds.
inline double threadCpuSeconds()
{
    timespec now{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return double(now.tv_sec) + double(now.tv_nsec) / 1e9;
}
// The same of this process (RUSAGE_SELF) or of the children waited for so far (RUSAGE_CHILDREN).
inline double cpuSeconds(int who)
{
    rusage usage{};
    ::getrusage(who, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) + double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// An agent with `devices` paired and `services`, listening on a free port of loopback.
inline std::unique_ptr<MacKivo::AgentModel> startAgent(const std::vector<KivoWire::PairedDevice>& devices,
                                                       std::vector<std::shared_ptr<MacKivo::Service>> services)
{
    auto model = std::make_unique<MacKivo::AgentModel>(
        ServiceTest::agentOptions(std::make_shared<ServiceTest::MemoryBackend>(), devices, std::move(services),
                                  std::make_shared<ServiceTest::RecordingLog>(), QStringLiteral("Bench computer")));
    runUntil([&] { return model->server().listeningPort().has_value(); }, 10, QStringLiteral("the agent's listening"));
    return model;
}

// The agent as `device` knows it once paired.
inline KivoWire::PairedAgent pairedAgent(const MacKivo::AgentModel& model, const KivoWire::PairedDevice& device)
{
    return KivoWire::PairedAgent{model.server().agentID(), model.server().agentName(), "127.0.0.1", *model.server().listeningPort(),
                                 device.key};
}

// Connects `client` (the phone `device`) to the agent and waits until it is connected.
inline void connectPhone(KivoWire::PhoneClient& client, const MacKivo::AgentModel& model, const KivoWire::PairedDevice& device)
{
    client.connect(pairedAgent(model, device));
    runUntil([&] { return client.state().is<KivoWire::PhoneClient::State::connected>(); }, 10, QStringLiteral("the phone's connection"));
}

} // namespace BenchRun
