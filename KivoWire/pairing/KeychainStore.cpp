/*
 * Holds the non-template parts of the secret store: the error texts, and removal, which goes
 * straight to the backend under this store's service name.
 */
#include "KivoWire/pairing/KeychainStore.h"

namespace KivoWire {

std::string KeychainError::description() const
{
    return "Secret store error " + std::to_string(status) + ": " + (message.empty() ? std::string("unknown") : message);
}

std::string KeychainStore::Failure::description() const
{
    // Converting to std::string gives both alternatives the same return type, as std::visit
    // requires.
    return std::visit([](const auto& error) { return std::string(error.description()); }, reason);
}

KeychainStore::KeychainStore(std::string service, std::shared_ptr<SecretBackend> backend)
    : service_(std::move(service)), backend_(std::move(backend))
{
}

std::expected<void, KeychainError> KeychainStore::remove(const std::string& account) const
{
    return backend_->remove(service_, account);
}

} // namespace KivoWire
