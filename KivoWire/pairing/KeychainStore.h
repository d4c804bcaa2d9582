#pragma once

#include "KivoWire/coding/CodingError.h"
#include "KivoWire/coding/JsonCoder.h"

#include <QByteArray>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <variant>

namespace KivoWire {

// A failure of the secret store. `status` is the store's numeric code (a Secret Service error
// code, or errno for the file store); `message` is the system's text for it, if it gave one.
struct KeychainError {
    std::int32_t status = 0;
    std::string message;

    // "Secret store error <status>: <message>", with "unknown" when there is no message.
    std::string description() const;

    bool operator==(const KeychainError&) const = default;
};

// Where secrets are kept: bytes per (service, account). Implementations never log what they keep.
class SecretBackend {
public:
    virtual ~SecretBackend() = default;

    // The bytes stored for (service, account); nothing when there is no such item.
    virtual std::expected<std::optional<QByteArray>, KeychainError> read(const std::string& service,
                                                                         const std::string& account) = 0;
    // Stores the bytes, replacing any earlier item for (service, account).
    virtual std::expected<void, KeychainError> write(const std::string& service, const std::string& account,
                                                     const QByteArray& data) = 0;
    // Removes the item; removing a missing item succeeds.
    virtual std::expected<void, KeychainError> remove(const std::string& service, const std::string& account) = 0;

    // Which store this is, for one log line ("Secret Service (keyring "Login")", "files in ...").
    virtual std::string description() const = 0;
};

// A small typed store of JSON values keyed by account name, all under one service name, kept in a
// SecretBackend. No caching: every call goes to the store. Usable from any thread when the backend is.
class KeychainStore {
public:
    // Why a load or save failed: the store, or the JSON of the value.
    struct Failure {
        std::variant<KeychainError, CodingError> reason;
        std::string description() const;
    };

    // Keeps the values of `service` in `backend` for the life of this object (the agent's backend
    // comes from MacKivo::SecretStore::open).
    KeychainStore(std::string service, std::shared_ptr<SecretBackend> backend);

    const std::string& service() const { return service_; }
    // Which store is in use, to be logged once at start-up.
    std::string backendDescription() const { return backend_->description(); }

    // The value saved under `account`; nothing when none was saved.
    template <class T>
    std::expected<std::optional<T>, Failure> load(const std::string& account) const
    {
        auto data = backend_->read(service_, account);
        if (!data)
            return std::unexpected(Failure{std::move(data.error())});
        if (!*data)
            return std::optional<T>();
        auto value = decodeJSON<T>(**data);
        if (!value)
            return std::unexpected(Failure{std::move(value.error())});
        return std::optional<T>(std::move(*value));
    }

    // Saves `value` as JSON under `account`, replacing what was there. Nothing is written when the
    // value cannot be encoded.
    template <class T>
    std::expected<void, Failure> save(const T& value, const std::string& account) const
    {
        auto data = encodeJSON(value);
        if (!data)
            return std::unexpected(Failure{std::move(data.error())});
        auto written = backend_->write(service_, account, *data);
        if (!written)
            return std::unexpected(Failure{std::move(written.error())});
        return {};
    }

    // Forgets `account`; forgetting one that does not exist succeeds.
    std::expected<void, KeychainError> remove(const std::string& account) const;

private:
    std::string service_;
    std::shared_ptr<SecretBackend> backend_;
};

} // namespace KivoWire
