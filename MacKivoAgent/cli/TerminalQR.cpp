/*
 * Turns bytes into a QR code with libqrencode and draws it as text, two module rows per line. The
 * margin is never stored: coordinates outside the code simply read as light.
 */
#include "TerminalQR.h"

#include <qrencode.h>

#include <memory>

namespace MacKivo::Cli::TerminalQR {

std::optional<QString> render(const QByteArray& message, bool colors)
{
    // Version 0 lets the library pick the smallest symbol that holds the message.
    const std::unique_ptr<QRcode, decltype(&QRcode_free)> code(
        QRcode_encodeData(int(message.size()), reinterpret_cast<const unsigned char*>(message.constData()), 0, QR_ECLEVEL_M),
        &QRcode_free);
    if (!code)
        return std::nullopt;

    const int width = code->width;
    const int side = width + 2 * quietZone;
    // Whether the module at (x, y) of the drawing, quiet zone included, is dark.
    const auto dark = [&](int x, int y) {
        x -= quietZone;
        y -= quietZone;
        if (x < 0 || y < 0 || x >= width || y >= width)
            return false;
        // Only the lowest bit is the colour; libqrencode keeps other facts about the module in the
        // rest.
        return (code->data[y * width + x] & 1) != 0;
    };

    QString text;
    for (int y = 0; y < side; y += 2) {
        if (colors)
            text += QStringLiteral("\x1b[30;107m");
        for (int x = 0; x < side; ++x) {
            const bool top = dark(x, y);
            // The side is odd: a 21-module code gives 29 rows, so the 15th line has y = 28 and no
            // row below it.
            const bool bottom = y + 1 < side && dark(x, y + 1);
            text += top && bottom ? QChar(0x2588) : top ? QChar(0x2580) : bottom ? QChar(0x2584) : QChar(' ');
        }
        if (colors)
            text += QStringLiteral("\x1b[0m");
        text += '\n';
    }
    return text;
}

} // namespace MacKivo::Cli::TerminalQR
