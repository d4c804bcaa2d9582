#pragma once

#include <QString>

#include <expected>
#include <memory>

namespace MacKivo {

// Whether the agent starts when the user logs in.
class LoginItem {
public:
    virtual ~LoginItem() = default;
    virtual bool isEnabled() const = 0;
    // The error is a sentence for the user.
    virtual std::expected<void, QString> setEnabled(bool enabled) = 0;
};

// An XDG autostart entry starting `program` (Paths::autostartFile).
std::unique_ptr<LoginItem> makeLoginItem(const QString& program);

} // namespace MacKivo
