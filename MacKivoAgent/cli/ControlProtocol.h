#pragma once

// What `nimbrel-agent <command>` and the running agent say to each other over the control socket:
// one JSON value per line in each direction. The client sends one request; the agent answers with
// one reply, or, for `pair` and `log --follow`, with a stream of replies until the command ends.

#include "MacKivoAgent/AgentStatus.h"

#include "KivoWire/coding/JsonCoder.h"

#include <QUuid>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace MacKivo::Cli {

// The rows and the status the model builds travel as they are.
using DeviceEntry = DeviceRow;
using StatusReport = AgentStatus;

struct Request {
    struct status { KIVO_CASE(status) };
    struct devices { KIVO_CASE(devices) };
    // Opens an invitation that lives as long as this connection, at most its lifetime.
    struct pair { KIVO_CASE(pair) };
    // Withdraws the invitation this connection opened.
    struct withdraw { KIVO_CASE(withdraw) };
    // A device by its id or its exact name.
    struct forget { std::string device; KIVO_CASE(forget, device) };
    struct log { bool follow = false; KIVO_CASE(log, follow) };
    // Tries to listen again at once; answered with the status once the attempt is over.
    struct retry { KIVO_CASE(retry) };
    // Whether the agent starts at login; with `enable`, switches it first. Answered with the state.
    struct autostart { std::optional<bool> enable; KIVO_CASE(autostart, enable) };
    // The Claude Code hooks: what adding (or removing) them would change, and doing it.
    struct hooksPreview { bool remove = false; KIVO_CASE(hooksPreview, remove) };
    struct hooksApply { bool install = true; KIVO_CASE(hooksApply, install) };
    // The Claude Code sessions, as the menu lists them.
    struct claude { KIVO_CASE(claude) };
    // The ntfy settings; changing one answers with them all.
    struct ntfy { KIVO_CASE(ntfy) };
    struct ntfySet { std::string url; KIVO_CASE(ntfySet, url) };
    struct ntfyAway { bool onlyWhenAway = true; KIVO_CASE(ntfyAway, onlyWhenAway) };
    struct ntfyTest { KIVO_CASE(ntfyTest) };
    KIVO_CASES(Request, status, devices, pair, withdraw, forget, log, retry, autostart, hooksPreview, hooksApply, claude,
               ntfy, ntfySet, ntfyAway, ntfyTest)
};

struct Reply {
    struct status { StatusReport _0; KIVO_CASE(status, _0) };
    struct devices { std::vector<DeviceEntry> _0; KIVO_CASE(devices, _0) };
    // The open invitation. The link holds the pairing secret: it only ever goes to the owner's client.
    struct invitation {
        std::string link;
        std::optional<std::string> tailscaleAddress;
        std::optional<std::string> lanAddress;
        KIVO_CASE(invitation, link, tailscaleAddress, lanAddress)
    };
    struct paired { std::string name; KIVO_CASE(paired, name) };
    // The invitation ended without a pairing.
    struct closed { std::string reason; KIVO_CASE(closed, reason) };
    struct forgotten { std::string name; KIVO_CASE(forgotten, name) };
    struct log { std::vector<std::string> entries; KIVO_CASE(log, entries) };
    struct failed { std::string reason; KIVO_CASE(failed, reason) };
    // Whether the hooks are there now, and the change as a unified diff.
    struct hooks { bool installed; std::string diff; KIVO_CASE(hooks, installed, diff) };
    // An operation done, in the words the user sees.
    struct done { std::string text; KIVO_CASE(done, text) };
    // One line per session, and why hook events cannot arrive, if they cannot.
    struct claude {
        std::vector<std::string> sessions;
        std::optional<std::string> receiverError;
        KIVO_CASE(claude, sessions, receiverError)
    };
    struct autostart { bool enabled; KIVO_CASE(autostart, enabled) };
    // The ntfy address with any user, password or token masked.
    struct ntfy { std::string url; bool onlyWhenAway; KIVO_CASE(ntfy, url, onlyWhenAway) };
    KIVO_CASES(Reply, status, devices, invitation, paired, closed, forgotten, log, failed, hooks, done, claude, ntfy,
               autostart)
};

} // namespace MacKivo::Cli
