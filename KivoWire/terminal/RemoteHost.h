#pragma once

#include "KivoWire/coding/JsonCoder.h"

#include <QByteArrayView>

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace KivoWire {

// One host a phone may open an ssh terminal to.
struct RemoteHost {
    enum class Source { sshConfig, tailscale };
    friend constexpr auto jsonRawValues(Source)
    {
        return std::array{std::pair{Source::sshConfig, "sshConfig"}, std::pair{Source::tailscale, "tailscale"}};
    }

    std::string name;                  // the destination given to ssh: an ssh alias or a Tailscale machine name
    std::optional<std::string> detail; // the alias's HostName, or a peer's "OS · address"
    Source source = Source::sshConfig;
    std::optional<bool> online;        // absent when unknown
    KIVO_FIELDS(RemoteHost, name, detail, source, online)
};

// The aliases of an OpenSSH client configuration, in the order they first appear, each with the
// HostName last given for it as its detail. Wildcard and negated patterns are not hosts; Include,
// Match and every other keyword are ignored. Both "Key value" and "Key = value" are read.
std::vector<RemoteHost> parseSSHConfig(std::string_view text);

// The peers in the JSON of `tailscale status --json`, online ones first, each group by name.
// Anything that is not such a document gives no hosts.
std::vector<RemoteHost> parseTailscaleStatus(QByteArrayView data);

} // namespace KivoWire
