#pragma once

#include "KivoWire/pairing/KeychainStore.h"

#include <chrono>
#include <functional>
#include <memory>
#include <string>

// Where the agent keeps its secrets: the desktop's Secret Service, or, on a machine without one,
// owner-only files in Paths::secretsFolder().
namespace MacKivo::SecretStore {

// How long the Secret Service may take to answer before it counts as unavailable.
inline constexpr std::chrono::milliseconds defaultDeadline{3000};

// The store for `service`, decided once when the agent starts, so that secrets never split
// between two stores:
//  - items already kept in files for this service stay there;
//  - else the Secret Service when it answers (unlocked, within the deadline);
//  - else, when secrets of this service have been kept in the Secret Service before, a store
//    that fails every call until a later start reaches it (nothing is hidden or forked);
//  - else files.
// `connectSecretService` is SecretServiceBackend::connect in the agent. The store returned is usable
// from any thread when the Secret Service's backend is (the agent's are).
using SecretServiceConnector =
    std::function<std::expected<std::shared_ptr<KivoWire::SecretBackend>, KivoWire::KeychainError>()>;
std::shared_ptr<KivoWire::SecretBackend> selectBackend(const std::string& service, const std::string& fileFolder,
                                                       const SecretServiceConnector& connectSecretService);

// selectBackend over the files in Paths::secretsFolder() and the session's Secret Service.
std::shared_ptr<KivoWire::SecretBackend> open(const std::string& service,
                                              std::chrono::milliseconds deadline = defaultDeadline);

} // namespace MacKivo::SecretStore
