#pragma once

#include "CodingError.h"
#include "JsonCoder.h"

#include <QByteArray>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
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

    // "Keychain error <status>: <message>", with "unknown" when there is no message.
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

// A small typed store of JSON values keyed by account name, all under one service name. Values are
// kept in the desktop's Secret Service, or, on a machine without one, in owner-only files under
// $XDG_DATA_HOME/MacKivo/secrets. No caching: every call goes to the store. Usable from any thread.
class KeychainStore {
public:
    // How long the Secret Service may take to answer before it counts as unavailable.
    static constexpr std::chrono::milliseconds defaultDeadline{3000};

    // Why a load or save failed: the store, or the JSON of the value.
    struct Failure {
        std::variant<KeychainError, CodingError> reason;
        std::string description() const;
    };

    // Picks the store for `service` (see selectBackend) and keeps it for the life of this object.
    explicit KeychainStore(std::string service, std::chrono::milliseconds deadline = defaultDeadline);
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

    // The store for `service`, decided once when the agent starts, so that secrets never split
    // between two stores:
    //  - items already kept in files for this service stay there;
    //  - else the Secret Service when it answers (unlocked, within the deadline);
    //  - else, when secrets of this service have been kept in the Secret Service before, a store
    //    that fails every call until a later start reaches it (nothing is hidden or forked);
    //  - else files.
    // `connectSecretService` is SecretServiceBackend::connect in the agent.
    using SecretServiceConnector = std::function<std::expected<std::shared_ptr<SecretBackend>, KeychainError>()>;
    static std::shared_ptr<SecretBackend> selectBackend(const std::string& service, const std::string& fileFolder,
                                                        const SecretServiceConnector& connectSecretService);

private:
    std::string service_;
    std::shared_ptr<SecretBackend> backend_;
};

} // namespace KivoWire
