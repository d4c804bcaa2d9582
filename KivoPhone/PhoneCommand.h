#pragma once

#include "PhoneConfig.h"

#include "CommandLine/CommandLine.h"
#include "KivoWire/endpoints/PhoneClient.h"

#include <QObject>
#include <QPointer>
#include <QStringList>
#include <QTimer>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace KivoPhone {

// One run of the command-line phone:
//
//   nimbrel-phone pair [--name NAME] [--timeout SECONDS] LINK   pair from a link ("-" reads it from input)
//   nimbrel-phone status [--timeout SECONDS]                    connect, show the agent and the round trip
//   nimbrel-phone ping [-c COUNT] [-i SECONDS] [--timeout SECONDS]
//   nimbrel-phone forget                                        forget the paired agent
//
// --verbose (anywhere) also prints the client's progress lines. Results go to `out`, problems to
// `err`, one line per call; `finished` reports the exit code (see ExitCode) once, always after run
// has returned. No output ever carries the device key or a pairing secret.
class PhoneCommand : public QObject {
    Q_OBJECT

public:
    enum ExitCode {
        success = 0,
        failure = 1,   // files could not be read or written
        usage = 2,     // bad arguments or not a pairing link
        refused = 3,   // the agent turned this phone away
        noAnswer = 4,  // the agent did not answer, could not be reached or the connection dropped
        notPaired = 5, // no agent has been paired yet
    };

    static constexpr std::chrono::seconds defaultPairTimeout{30};
    static constexpr std::chrono::seconds defaultTimeout{10};

    explicit PhoneCommand(PhoneConfig config = PhoneConfig(), QObject* parent = nullptr);
    ~PhoneCommand() override;

    std::function<void(const QString&)> out;
    std::function<void(const QString&)> err;
    // Reads the pairing link for "pair -".
    std::function<QString()> readInput;

    // Runs the command given by the arguments (without the program name).
    void run(const QStringList& arguments);

    // The commands, options and arguments this program takes, and its usage.
    static const CommandLine::Program& commandLine();
    static QString usageText();

signals:
    void finished(int exitCode);

private:
    void pair(const QString& linkText, std::optional<std::string> name, std::chrono::milliseconds timeout);
    void status(std::chrono::milliseconds timeout);
    void ping(int count, std::chrono::milliseconds interval, std::chrono::milliseconds timeout);
    void forget();

    // The stored identity and agent, or nothing after reporting why (finish already called).
    bool loadPairing();
    // A client for the stored agent, watching for refusals and lost connections.
    void startClient(std::chrono::milliseconds connectTimeout);
    void finish(int code);
    void fail(int code, const QString& message);

    PhoneConfig m_config;
    bool m_verbose = false;
    bool m_finished = false;
    std::optional<PhoneIdentity> m_identity;
    std::optional<KivoWire::PairedAgent> m_agent;
    // A child, so that it goes with the command even when the event loop has already stopped.
    QPointer<KivoWire::PhoneClient> m_client;
    QTimer m_deadline;
    std::vector<double> m_roundTrips; // milliseconds
};

} // namespace KivoPhone
