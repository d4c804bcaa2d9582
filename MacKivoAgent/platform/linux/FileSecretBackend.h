#pragma once

#include "KivoWire/pairing/KeychainStore.h"

namespace MacKivo {

using KivoWire::KeychainError;
using KivoWire::SecretBackend;

// Secrets as owner-only files, for machines without a Secret Service: one file per account in
// <folder>/<service>/, folders 0700, files 0600, each written atomically. Service and account
// names are percent-encoded into file names, so no name can point outside the folder.
//
// Usable from any thread, calls at once included: the backend keeps no state but its folder, and a
// reader sees a file before or after a write's rename, never half of it.
class FileSecretBackend final : public SecretBackend {
public:
    explicit FileSecretBackend(std::string folder);

    const std::string& folder() const { return folder_; }
    // Whether any item of `service` is kept here.
    bool holdsItems(const std::string& service) const;
    // The note that secrets of `service` are kept in the Secret Service (it holds no secret).
    bool hasSecretServiceNote(const std::string& service) const;
    std::expected<void, KeychainError> writeSecretServiceNote(const std::string& service);

    std::expected<std::optional<QByteArray>, KeychainError> read(const std::string& service,
                                                                 const std::string& account) override;
    std::expected<void, KeychainError> write(const std::string& service, const std::string& account,
                                             const QByteArray& data) override;
    std::expected<void, KeychainError> remove(const std::string& service, const std::string& account) override;
    std::string description() const override;

private:
    std::string serviceFolder(const std::string& service) const;
    std::expected<void, KeychainError> makeServiceFolder(const std::string& service) const;

    std::string folder_;
};

} // namespace MacKivo
