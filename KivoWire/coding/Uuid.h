#pragma once

#include <QString>
#include <QUuid>

#include <optional>
#include <string>
#include <string_view>

namespace KivoWire {

// The form every identity takes wherever it is stored or sent (JSON, TLS identities, settings,
// links): 36 characters, 8-4-4-4-12 hexadecimal digits, upper case.
std::string uuidText(const QUuid& id);
inline QString uuidString(const QUuid& id) { return QString::fromLatin1(uuidText(id)); }

// That form read back, in either case; nothing for any other text (no braces, no missing hyphens).
std::optional<QUuid> parseUuid(std::string_view text);

} // namespace KivoWire
