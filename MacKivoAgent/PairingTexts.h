#pragma once

// What the pairing window and `nimbrel-agent pair` say about an invitation, so both say the same.

#include <optional>
#include <string>

namespace MacKivo::PairingTexts {

inline constexpr const char* offNetworkHint =
    "This computer isn't on a network. This code only works from this computer itself.";
inline constexpr const char* lanOnlyHint =
    "Works while your iPhone is on the same Wi-Fi as this computer. To reach it from anywhere, turn on Tailscale on "
    "both before pairing.";
inline constexpr const char* lifetimeNote = "Works once, for 5 minutes.";

// How far a phone can reach this computer, when that is worth a word: nothing with a Tailscale
// address, the Wi-Fi hint with only a local-network address, the warning with neither.
inline const char* reachabilityHint(const std::optional<std::string>& tailscaleAddress,
                                    const std::optional<std::string>& lanAddress)
{
    if (tailscaleAddress)
        return nullptr;
    return lanAddress ? lanOnlyHint : offNetworkHint;
}

} // namespace MacKivo::PairingTexts
