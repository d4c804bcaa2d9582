#pragma once

// Developer logging of the wire library, off by default; switched on with QT_LOGGING_RULES, for
// example QT_LOGGING_RULES="nimbrel.wire.debug=true;nimbrel.pairing.debug=true". Not the user's log:
// what the user sees goes through the server's `log` callback. Never a key or a secret here.

#include <QLoggingCategory>

namespace KivoWire {
Q_DECLARE_LOGGING_CATEGORY(lcWire)    // "nimbrel.wire": connections, reading held back, closes
Q_DECLARE_LOGGING_CATEGORY(lcPairing) // "nimbrel.pairing": invitations, listener restarts, admission
} // namespace KivoWire
