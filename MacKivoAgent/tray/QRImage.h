#pragma once

#include <QImage>
#include <QString>

#include <optional>

namespace MacKivo {

// The QR code of `text` (its UTF-8 bytes, error-correction level M), black on white, `side` ×
// `side` pixels: each module a square of the same whole number of pixels, the code centred with the
// few pixels left over as white around it. Nothing when the text does not fit in a code or the side
// is smaller than the code.
std::optional<QImage> makeQRImage(const QString& text, int side);

} // namespace MacKivo
