/*
 * Turns the simulator list into destination strings. The JSON's shape is checked first; then each
 * iOS runtime key is split into version numbers, and its usable devices are collected as pairs of
 * version and finished string. The numbers serve only for sorting and are dropped before the macOS
 * entry is added, so the result is never empty.
 */
#include "KivoWire/jobs/Destinations.h"

#include "KivoWire/coding/JsonCoder.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>
#include <utility>

namespace KivoWire {

namespace {

constexpr std::string_view macOS = "platform=macOS";
constexpr std::string_view iOSRuntime = "SimRuntime.iOS-";

// A decimal integer with an optional plus sign that fits 64 bits.
std::optional<std::int64_t> integer(std::string_view text)
{
    // One plus sign is dropped; a lone "+" is then empty and gives nothing.
    if (text.starts_with('+'))
        text.remove_prefix(1);
    if (text.empty())
        return std::nullopt;
    std::int64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        const int digit = c - '0';
        if (value > (std::numeric_limits<std::int64_t>::max() - digit) / 10)
            return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

bool isListOfObjects(const Json::Decoded& value)
{
    return value.is_array() && std::all_of(value.begin(), value.end(), [](const auto& e) { return e.is_object(); });
}

} // namespace

std::vector<std::string> parseDestinations(QByteArrayView data)
{
    const auto json = Json::parse(data);
    if (!json || !json->is_object())
        return {std::string(macOS)};
    // The whole object is checked before any device is read, so the loops below can iterate and
    // look up members without type tests. One malformed list rejects them all, even under a
    // runtime that is not iOS.
    const auto devices = json->find("devices");
    if (devices == json->end() || !devices->is_object()
        || !std::all_of(devices->begin(), devices->end(), isListOfObjects))
        return {std::string(macOS)};

    std::vector<std::pair<std::vector<std::int64_t>, std::string>> found;
    for (const auto& [runtime, list] : devices->items()) {
        const auto at = runtime.find(iOSRuntime);
        if (at == std::string::npos)
            continue;
        std::vector<std::int64_t> version;
        // A key ending in "SimRuntime.iOS-18-2" leaves "18-2", which becomes {18, 2} and then
        // "18.2". Pieces that are not numbers are skipped.
        std::string_view rest = std::string_view(runtime).substr(at + iOSRuntime.size());
        while (!rest.empty()) {
            const auto dash = rest.find('-');
            if (const auto number = integer(rest.substr(0, dash)))
                version.push_back(*number);
            rest = dash == std::string_view::npos ? std::string_view() : rest.substr(dash + 1);
        }
        std::string versionText;
        for (const std::int64_t number : version)
            versionText += (versionText.empty() ? "" : ".") + std::to_string(number);

        for (const auto& device : list) {
            const auto name = device.find("name");
            if (name == device.end() || !name->is_string())
                continue;
            // Only an explicit false drops a device; a missing or non-boolean flag counts as
            // available.
            const auto available = device.find("isAvailable");
            if (available != device.end() && available->is_boolean() && !available->get<bool>())
                continue;
            found.emplace_back(version, "platform=iOS Simulator,name=" + name->get_ref<const std::string&>() + ",OS=" + versionText);
        }
    }

    // Versions compare number by number, so {18, 10} comes before {18, 9}; comparing them as text
    // would reverse the two.
    std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) {
        if (a.first != b.first)
            return a.first > b.first; // newer first; 18.2 before 18
        return a.second < b.second;
    });
    std::vector<std::string> result;
    result.reserve(found.size() + 1);
    for (auto& [version, destination] : found)
        result.push_back(std::move(destination));
    result.emplace_back(macOS);
    return result;
}

} // namespace KivoWire
