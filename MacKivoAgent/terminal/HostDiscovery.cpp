#include "MacKivoAgent/terminal/HostDiscovery.h"

#include "MacKivoAgent/platform/Paths.h"
#include "MacKivoAgent/tools/CommandRunner.h"

#include <QFile>
#include <QPointer>
#include <QPromise>
#include <QTcpSocket>
#include <QTimer>

#include <QCoroFuture>

#include <algorithm>
#include <memory>

namespace MacKivo::HostDiscovery {

using KivoWire::RemoteHost;

QCoro::Task<bool> reachable(QString host, std::uint16_t port, std::chrono::milliseconds timeout)
{
    // The socket's state changes and the timer race; the flag lets exactly one of them answer.
    auto flag = std::make_shared<OnceFlag>();
    auto promise = std::make_shared<QPromise<bool>>();
    QFuture<bool> answer = promise->future();
    promise->start();

    auto* socket = new QTcpSocket;
    auto* timer = new QTimer(socket);
    const auto finish = [flag, promise, socket](bool result) {
        if (!flag->claim())
            return;
        socket->abort();
        socket->deleteLater();
        promise->addResult(result);
        promise->finish();
    };
    QObject::connect(socket, &QTcpSocket::connected, socket, [finish] { finish(true); });
    QObject::connect(socket, &QTcpSocket::errorOccurred, socket, [finish] { finish(false); });
    timer->setSingleShot(true);
    QObject::connect(timer, &QTimer::timeout, socket, [finish] { finish(false); });
    timer->start(timeout);
    socket->connectToHost(host, port);

    co_return co_await answer;
}

QCoro::Task<std::vector<RemoteHost>> discoverHosts(Options options)
{
    std::vector<RemoteHost> hosts;
    QFile config(Paths::home() + "/.ssh/config");
    if (config.open(QIODevice::ReadOnly))
        hosts = KivoWire::parseSSHConfig(QString::fromUtf8(config.readAll()).toStdString());

    if (const auto tailscale = CommandRunner::findTool("tailscale")) {
        // (A named list: GCC 12 cannot take a braced list of literals inside co_await.)
        const QStringList arguments{"status", "--json"};
        const auto output = co_await CommandRunner::run(*tailscale, arguments, std::nullopt, CommandRunner::quickDeadline);
        if (output && output->status == 0) {
            for (RemoteHost& peer : KivoWire::parseTailscaleStatus(output->standardOutput.toUtf8())) {
                const bool named = std::any_of(hosts.begin(), hosts.end(), [&](const RemoteHost& h) { return h.name == peer.name; });
                if (named || (peer.detail && peer.detail->starts_with("iOS")))
                    continue;
                hosts.push_back(std::move(peer));
            }
        }
    }

    // Every probe starts before the first is awaited, so they run side by side.
    std::vector<std::pair<std::size_t, QCoro::Task<bool>>> probes;
    for (std::size_t i = 0; i < hosts.size(); ++i) {
        const RemoteHost& host = hosts[i];
        if (host.source != RemoteHost::Source::sshConfig)
            continue;
        probes.emplace_back(i, reachable(QString::fromStdString(host.detail.value_or(host.name)), options.port, options.timeout));
    }
    for (auto& [index, probe] : probes)
        hosts[index].online = co_await std::move(probe);
    co_return hosts;
}

} // namespace MacKivo::HostDiscovery
