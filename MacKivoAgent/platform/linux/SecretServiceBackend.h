#pragma once

#include "KivoWire/pairing/KeychainStore.h"

#include <chrono>
#include <memory>

namespace MacKivo {

using KivoWire::KeychainError;
using KivoWire::SecretBackend;

// Secrets in the desktop's Secret Service (GNOME Keyring, KWallet, KeePassXC...): one item per
// (service, account) with the attributes "service" and "account", in the default keyring.
//
// Every call waits at most `deadline` for an answer: a service that prompts, hangs or never
// answers gives a KeychainError instead of stalling the caller. Error statuses are the Secret
// Service's error codes (a timeout is G_IO_ERROR_TIMED_OUT, 24).
//
// Usable from any thread: calls take turns on a GLib main context of the backend's own, so a call
// that waits holds up only its caller and the calls after it. description() never waits.
class SecretServiceBackend final : public SecretBackend {
public:
    // A connection to the Secret Service whose default keyring is present and unlocked; an error
    // when there is no session bus, no service, no default keyring, it is locked, or the service
    // does not answer within `deadline`. Never prompts.
    static std::expected<std::shared_ptr<SecretServiceBackend>, KeychainError>
    connect(std::chrono::milliseconds deadline);

    ~SecretServiceBackend() override;

    std::expected<std::optional<QByteArray>, KeychainError> read(const std::string& service,
                                                                 const std::string& account) override;
    std::expected<void, KeychainError> write(const std::string& service, const std::string& account,
                                             const QByteArray& data) override;
    std::expected<void, KeychainError> remove(const std::string& service, const std::string& account) override;
    std::string description() const override;

    struct Private;
    explicit SecretServiceBackend(std::unique_ptr<Private> d);

private:
    std::unique_ptr<Private> d;
};

} // namespace MacKivo
