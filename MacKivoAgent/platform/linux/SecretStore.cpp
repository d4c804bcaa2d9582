#include "MacKivoAgent/platform/SecretStore.h"

#include "MacKivoAgent/platform/Paths.h"
#include "MacKivoAgent/platform/linux/FileSecretBackend.h"
#include "MacKivoAgent/platform/linux/SecretServiceBackend.h"

namespace MacKivo::SecretStore {

using KivoWire::KeychainError;
using KivoWire::SecretBackend;

namespace {

// Each store below keeps nothing that changes: usable from any thread when what it wraps is.

// The Secret Service, leaving a note in the file store once it holds secrets of a service, so that
// a later start which cannot reach it does not begin an empty second store in files.
class NotedSecretService final : public SecretBackend {
public:
    NotedSecretService(std::shared_ptr<SecretBackend> service, std::shared_ptr<FileSecretBackend> files)
        : service_(std::move(service)), files_(std::move(files))
    {
    }

    std::expected<std::optional<QByteArray>, KeychainError> read(const std::string& service,
                                                                 const std::string& account) override
    {
        auto data = service_->read(service, account);
        if (data && *data)
            note(service);
        return data;
    }
    std::expected<void, KeychainError> write(const std::string& service, const std::string& account,
                                             const QByteArray& data) override
    {
        // The note goes first: a secret in the keyring without it could be forked later.
        note(service);
        return service_->write(service, account, data);
    }
    std::expected<void, KeychainError> remove(const std::string& service, const std::string& account) override
    {
        return service_->remove(service, account);
    }
    std::string description() const override { return service_->description(); }

private:
    void note(const std::string& service)
    {
        // Best effort: the secret itself is safe in the keyring either way. Two calls at once may
        // both write it: the same note, replaced atomically.
        if (!files_->hasSecretServiceNote(service))
            (void)files_->writeSecretServiceNote(service);
    }

    std::shared_ptr<SecretBackend> service_;
    std::shared_ptr<FileSecretBackend> files_;
};

// The Secret Service holds this service's secrets but cannot be reached now: every call fails with
// the reason, so callers neither lose nor duplicate what it holds.
class UnreachableSecretService final : public SecretBackend {
public:
    explicit UnreachableSecretService(KeychainError reason) : reason_(std::move(reason)) {}

    std::expected<std::optional<QByteArray>, KeychainError> read(const std::string&, const std::string&) override
    {
        return std::unexpected(reason_);
    }
    std::expected<void, KeychainError> write(const std::string&, const std::string&, const QByteArray&) override
    {
        return std::unexpected(reason_);
    }
    std::expected<void, KeychainError> remove(const std::string&, const std::string&) override
    {
        return std::unexpected(reason_);
    }
    std::string description() const override
    {
        return "Secret Service, unavailable (" + reason_.description()
            + "); the secrets kept there cannot be read or changed until it answers";
    }

private:
    KeychainError reason_;
};

// The file store, saying why it was chosen.
class ChosenFiles final : public SecretBackend {
public:
    ChosenFiles(std::shared_ptr<FileSecretBackend> files, std::string why) : files_(std::move(files)), why_(std::move(why)) {}

    std::expected<std::optional<QByteArray>, KeychainError> read(const std::string& service,
                                                                 const std::string& account) override
    {
        return files_->read(service, account);
    }
    std::expected<void, KeychainError> write(const std::string& service, const std::string& account,
                                             const QByteArray& data) override
    {
        return files_->write(service, account, data);
    }
    std::expected<void, KeychainError> remove(const std::string& service, const std::string& account) override
    {
        return files_->remove(service, account);
    }
    std::string description() const override { return files_->description() + " (" + why_ + ")"; }

private:
    std::shared_ptr<FileSecretBackend> files_;
    std::string why_;
};

} // namespace

std::shared_ptr<SecretBackend> selectBackend(const std::string& service, const std::string& fileFolder,
                                             const SecretServiceConnector& connectSecretService)
{
    auto files = std::make_shared<FileSecretBackend>(fileFolder);
    if (files->holdsItems(service))
        return std::make_shared<ChosenFiles>(files, "secrets already kept there stay there");
    auto secretService = connectSecretService();
    if (secretService)
        return std::make_shared<NotedSecretService>(std::move(*secretService), std::move(files));
    if (files->hasSecretServiceNote(service))
        return std::make_shared<UnreachableSecretService>(std::move(secretService.error()));
    return std::make_shared<ChosenFiles>(files, "no Secret Service: " + secretService.error().description());
}

std::shared_ptr<SecretBackend> open(const std::string& service, std::chrono::milliseconds deadline)
{
    return selectBackend(service, Paths::secretsFolder().toStdString(),
                         [deadline]() -> std::expected<std::shared_ptr<SecretBackend>, KeychainError> {
                             auto connected = SecretServiceBackend::connect(deadline);
                             if (!connected)
                                 return std::unexpected(std::move(connected.error()));
                             return std::shared_ptr<SecretBackend>(std::move(*connected));
                         });
}

} // namespace MacKivo::SecretStore
