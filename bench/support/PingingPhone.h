#pragma once
// A phone client of the agent that pings it every 10 ms while asked to: the round trips, the pings
// lost with a dropped connection, and the longest time between two turns of its timer. It runs on
// the main thread beside the agent, so that gap is how long the agent kept the main thread from its
// timers.

#include "bench/support/BenchRun.h"

#include "KivoWire/endpoints/PhoneClient.h"
#include "KivoWire/pairing/PairedDevice.h"

#include <QElapsedTimer>
#include <QTimer>

#include <algorithm>
#include <set>
#include <vector>

namespace BenchRun {

struct PingingPhone {
    KivoWire::PhoneClient client;
    QTimer pinger;
    std::set<std::uint64_t> waiting; // pings sent and not answered
    std::vector<double> times;       // round trips, ms
    std::size_t sent = 0, notSent = 0;
    // The longest time between two turns of the pinger, ms.
    double longestGap = 0;
    QElapsedTimer sinceTurn;
    int drops = 0;
    bool connected = false;

    explicit PingingPhone(const KivoWire::PairedDevice& device) : client(device.id, device.name)
    {
        QObject::connect(&client, &KivoWire::PhoneClient::stateChanged, &client, [this] {
            const bool now = client.state().is<KivoWire::PhoneClient::State::connected>();
            if (connected && !now) {
                ++drops;
                waiting.clear(); // lost with the connection
            }
            connected = now;
        });
        QObject::connect(&client, &KivoWire::PhoneClient::pongReceived, &client, [this](quint64 id, std::chrono::nanoseconds roundTrip) {
            if (waiting.erase(id))
                times.push_back(double(roundTrip.count()) / 1e6);
        });
        pinger.setInterval(10);
        QObject::connect(&pinger, &QTimer::timeout, &client, [this] {
            longestGap = std::max(longestGap, double(sinceTurn.nsecsElapsed()) / 1e6);
            sinceTurn.restart();
            if (const auto id = client.ping()) {
                waiting.insert(*id);
                ++sent;
            } else {
                ++notSent;
            }
        });
    }

    void startPinging()
    {
        waiting.clear();
        times.clear();
        sent = notSent = 0;
        drops = 0;
        longestGap = 0;
        sinceTurn.start();
        pinger.start();
    }
    // Stops pinging and gives the answers on their way up to two seconds.
    void stopPinging()
    {
        longestGap = std::max(longestGap, double(sinceTurn.nsecsElapsed()) / 1e6);
        pinger.stop();
        QElapsedTimer late;
        late.start();
        while (!waiting.empty() && late.elapsed() < 2000)
            runFor(10);
    }
    // The round trips, sorted.
    std::vector<double> sortedTimes() const
    {
        std::vector<double> sorted = times;
        std::ranges::sort(sorted);
        return sorted;
    }
};

} // namespace BenchRun
