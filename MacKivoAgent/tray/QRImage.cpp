#include "QRImage.h"

#include <qrencode.h>

#include <algorithm>
#include <memory>

namespace MacKivo {

std::optional<QImage> makeQRImage(const QString& text, int side)
{
    const QByteArray bytes = text.toUtf8();
    const std::unique_ptr<QRcode, decltype(&QRcode_free)> code(
        QRcode_encodeData(int(bytes.size()), reinterpret_cast<const unsigned char*>(bytes.constData()), 0, QR_ECLEVEL_M),
        &QRcode_free);
    if (!code || side < code->width)
        return std::nullopt;
    // Every module the same whole number of pixels, the code centred on white: scaled by a fraction,
    // some modules would come out a pixel wider than others.
    const int width = code->width;
    const int module = side / width;
    const int offset = (side - module * width) / 2;
    QImage image(side, side, QImage::Format_RGB32);
    image.fill(Qt::white);
    for (int y = 0; y < width; ++y)
        for (int x = 0; x < width; ++x)
            if (code->data[y * width + x] & 1)
                for (int dy = 0; dy < module; ++dy)
                    std::fill_n(reinterpret_cast<QRgb*>(image.scanLine(offset + y * module + dy)) + offset + x * module, module,
                                qRgb(0, 0, 0));
    return image;
}

} // namespace MacKivo
