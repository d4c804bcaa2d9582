/*
 * Turns two texts, an ssh client configuration and a JSON status listing, into lists of
 * RemoteHost. The configuration is cut into lines and each line into a keyword and a value; the
 * names on the latest Host line decide which aliases a HostName applies to. The JSON is checked
 * for its shape first and then read peer by peer. Both parsers keep their state in local
 * variables, and input they cannot use gives fewer hosts or none rather than an error.
 */
#include "KivoWire/terminal/RemoteHost.h"

#include <algorithm>
#include <map>

namespace KivoWire {

namespace {

bool isBlank(char c) { return c == ' ' || c == '\t'; }

// The result is a view into the caller's text and must not outlive it; a text of blanks alone
// comes back empty.
std::string_view trimBlanks(std::string_view text)
{
    while (!text.empty() && isBlank(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && isBlank(text.back()))
        text.remove_suffix(1);
    return text;
}

// The length of the line break starting at `at`, or 0. Breaks are LF, CR, CR LF, VT, FF, and the
// UTF-8 forms of NEL, LINE SEPARATOR and PARAGRAPH SEPARATOR.
std::size_t lineBreakAt(std::string_view text, std::size_t at)
{
    const auto c = static_cast<unsigned char>(text[at]);
    // CR LF is one break of two bytes. The bound is tested before the next byte is read, so a CR
    // that ends the text counts as a break of one.
    if (c == '\r')
        return at + 1 < text.size() && text[at + 1] == '\n' ? 2 : 1;
    if (c == '\n' || c == '\v' || c == '\f')
        return 1;
    const std::string_view rest = text.substr(at);
    if (rest.starts_with("\xC2\x85"))
        return 2;
    if (rest.starts_with("\xE2\x80\xA8") || rest.starts_with("\xE2\x80\xA9"))
        return 3;
    return 0;
}

std::vector<std::string_view> lines(std::string_view text)
{
    std::vector<std::string_view> result;
    std::size_t start = 0;
    for (std::size_t at = 0; at < text.size();) {
        // A piece is added only when bytes lie between two breaks, so "a\n\nb" gives "a" and "b"
        // with no empty line between them.
        if (const std::size_t length = lineBreakAt(text, at)) {
            if (at > start)
                result.push_back(text.substr(start, at - start));
            at += length;
            start = at;
        } else {
            ++at;
        }
    }
    if (start < text.size())
        result.push_back(text.substr(start));
    return result;
}

bool equalsIgnoringCase(std::string_view a, std::string_view b)
{
    // The sizes are compared first because std::equal reads as many characters of b as a has. Only
    // A to Z are folded, so the locale plays no part.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
               return lower(x) == lower(y);
           });
}

std::vector<std::string_view> words(std::string_view text)
{
    std::vector<std::string_view> result;
    std::size_t at = 0;
    while (at < text.size()) {
        while (at < text.size() && isBlank(text[at]))
            ++at;
        const std::size_t start = at;
        while (at < text.size() && !isBlank(text[at]))
            ++at;
        if (at > start)
            result.push_back(text.substr(start, at - start));
    }
    return result;
}

bool isPattern(std::string_view word)
{
    return word.find_first_of("*?") != std::string_view::npos || word.starts_with('!');
}

} // namespace

std::vector<RemoteHost> parseSSHConfig(std::string_view text)
{
    std::map<std::string, std::string, std::less<>> hostNames;
    std::vector<std::string> aliases;
    std::vector<RemoteHost> hosts;

    for (std::string_view line : lines(text)) {
        line = trimBlanks(line);
        if (line.empty() || line.starts_with('#'))
            continue;
        // The first blank or equals sign ends the keyword. For "HostName = box" the cut is the
        // blank, the value starts as "= box", and the test for a leading equals sign below reduces
        // it to "box".
        const std::size_t cut = line.find_first_of(" \t=");
        if (cut == std::string_view::npos)
            continue;
        const std::string_view key = line.substr(0, cut);
        std::string_view value = trimBlanks(line.substr(cut + 1));
        // "Key = value": the separator may be white space around one equals sign.
        if (line[cut] != '=' && value.starts_with('='))
            value = trimBlanks(value.substr(1));

        if (equalsIgnoringCase(key, "host")) {
            // A new Host line replaces the aliases of the one before, so a HostName applies only
            // to the latest Host line. One that comes before any Host line finds no aliases and is
            // dropped.
            aliases.clear();
            for (const std::string_view word : words(value)) {
                if (isPattern(word))
                    continue;
                // Added even when the host is already listed, so that a HostName under a repeated
                // alias still reaches it.
                aliases.emplace_back(word);
                const bool known = std::any_of(hosts.begin(), hosts.end(),
                                               [&](const RemoteHost& host) { return host.name == word; });
                if (!known)
                    hosts.push_back(RemoteHost{std::string(word), std::nullopt, RemoteHost::Source::sshConfig, std::nullopt});
            }
        } else if (equalsIgnoringCase(key, "hostname")) {
            for (const std::string& alias : aliases)
                hostNames.insert_or_assign(alias, std::string(value));
        }
    }

    // Details are filled in last, since a HostName follows the Host line that created the entry
    // and a later one may replace it. A host without one keeps an absent detail.
    for (RemoteHost& host : hosts) {
        if (const auto found = hostNames.find(host.name); found != hostNames.end())
            host.detail = found->second;
    }
    return hosts;
}

std::vector<RemoteHost> parseTailscaleStatus(QByteArrayView data)
{
    // With exceptions off, malformed JSON comes back as a discarded value instead of throwing.
    const auto json = Json::Decoded::parse(data.begin(), data.end(), nullptr, /*allow_exceptions=*/false);
    if (json.is_discarded() || !json.is_object())
        return {};
    const auto peers = json.find("Peer");
    if (peers == json.end() || !peers->is_object())
        return {};
    // A single peer that is not an object rejects the whole listing, not just that peer.
    if (!std::all_of(peers->begin(), peers->end(), [](const Json::Decoded& peer) { return peer.is_object(); }))
        return {};

    // Null when the member is missing or not a string; otherwise the pointer refers into json and
    // is valid only while that lives.
    const auto stringMember = [](const Json::Decoded& object, const char* key) -> const std::string* {
        const auto member = object.find(key);
        return member != object.end() && member->is_string() ? &member->get_ref<const std::string&>() : nullptr;
    };

    std::vector<RemoteHost> hosts;
    for (const auto& peer : *peers) {
        std::string name;
        if (const std::string* dnsName = stringMember(peer, "DNSName")) {
            // The first non-empty label: "mini.tail1234.ts.net." names "mini".
            const std::size_t start = dnsName->find_first_not_of('.');
            // Without a later dot, find returns npos and the length stays larger than what is
            // left, so substr takes the rest. A name made of dots alone leaves name empty and
            // falls through to HostName.
            if (start != std::string::npos)
                name = dnsName->substr(start, dnsName->find('.', start) - start);
        }
        if (name.empty()) {
            if (const std::string* hostName = stringMember(peer, "HostName"))
                name = *hostName;
        }
        if (name.empty())
            continue;

        std::vector<std::string> parts;
        if (const std::string* os = stringMember(peer, "OS"); os && !os->empty())
            parts.push_back(*os);
        // One entry that is not a string drops the addresses altogether; otherwise only the first
        // is shown.
        if (const auto ips = peer.find("TailscaleIPs"); ips != peer.end() && ips->is_array() && !ips->empty()
            && std::all_of(ips->begin(), ips->end(), [](const Json::Decoded& ip) { return ip.is_string(); }))
            parts.push_back(ips->front().get<std::string>());
        std::string detail;
        for (const std::string& part : parts) {
            // The separator goes only between two parts, so an OS or an address on its own stands
            // without it.
            if (!detail.empty())
                detail += " \u00B7 ";
            detail += part;
        }

        std::optional<bool> online;
        if (const auto member = peer.find("Online"); member != peer.end() && member->is_boolean())
            online = member->get<bool>();

        hosts.push_back(RemoteHost{std::move(name), std::move(detail), RemoteHost::Source::tailscale, online});
    }

    // Stable, so peers with the same state and name keep the order they were read in.
    std::stable_sort(hosts.begin(), hosts.end(), [](const RemoteHost& a, const RemoteHost& b) {
        // An absent state does not equal true, so unknown hosts are sorted together with the
        // offline ones.
        const bool aOnline = a.online == true;
        const bool bOnline = b.online == true;
        if (aOnline != bOnline)
            return aOnline;
        return a.name < b.name;
    });
    return hosts;
}

} // namespace KivoWire
