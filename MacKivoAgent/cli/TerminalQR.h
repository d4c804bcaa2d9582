#pragma once

#include <QByteArray>
#include <QString>

#include <optional>

// QR codes drawn with text, for a pairing link shown in a terminal.
namespace MacKivo::Cli::TerminalQR {

// Modules of light margin around the code, as scanners expect.
inline constexpr int quietZone = 4;

// The QR code of `message` (its bytes as they are, error-correction level M), drawn with the
// half-block characters ▀ ▄ █ so that each line of text holds two rows of modules, the quiet zone
// included. Dark modules are drawn, light ones left blank; with `colors` every line is set black on
// white, so that the code reads the same on a dark terminal. Nothing when the message does not fit.
std::optional<QString> render(const QByteArray& message, bool colors);

} // namespace MacKivo::Cli::TerminalQR
