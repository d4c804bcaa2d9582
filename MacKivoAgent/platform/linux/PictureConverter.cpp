#include "MacKivoAgent/platform/linux/PictureConverter.h"

#include <libyuv/convert.h>
#include <libyuv/convert_from_argb.h>
#include <libyuv/scale_argb.h>

#include <cmath>

namespace MacKivo {

PictureConverter::PictureConverter(int width, int height) : m_image(std::make_shared<VideoImage>(width, height))
{
    std::fill(m_image->y(), m_image->u(), std::uint8_t(16));
    std::fill(m_image->u(), m_image->planes.data() + m_image->planes.size(), std::uint8_t(128));
}

void PictureConverter::setSource(int width, int height, ChannelOrder order)
{
    m_sourceWidth = width;
    m_sourceHeight = height;
    m_order = order;
    if (scaling())
        m_scaled.assign(std::size_t(m_image->width) * m_image->height * 4, 0);
    else
        m_scaled = {};
}

bool PictureConverter::scaling() const { return m_sourceWidth != m_image->width || m_sourceHeight != m_image->height; }

PixelBox PictureConverter::grownForScaling(const PixelBox& dirty) const
{
    return PixelBox{dirty.x - 2, dirty.y - 2, dirty.w + 4, dirty.h + 4} & PixelBox{0, 0, m_sourceWidth, m_sourceHeight};
}

PixelBox PictureConverter::convert(const std::uint8_t* source, int stride, const PixelBox& dirty)
{
    VideoImage& image = *m_image;
    const int w = image.width;
    PixelBox out;
    const std::uint8_t* from = source;
    int fromStride = stride;
    if (!scaling()) {
        out = dirty.even() & PixelBox{0, 0, w, image.height};
    } else {
        const double sx = double(w) / m_sourceWidth, sy = double(image.height) / m_sourceHeight;
        const int left = int(std::floor(dirty.x * sx)) - 1, top = int(std::floor(dirty.y * sy)) - 1;
        const int right = int(std::ceil((dirty.x + dirty.w) * sx)) + 1;
        const int bottom = int(std::ceil((dirty.y + dirty.h) * sy)) + 1;
        out = PixelBox{left, top, right - left, bottom - top}.even() & PixelBox{0, 0, w, image.height};
        // Scaling treats the four bytes alike, whatever their order.
        libyuv::ARGBScaleClip(source, stride, m_sourceWidth, m_sourceHeight, m_scaled.data(), w * 4, w, image.height,
                              out.x, out.y, out.w, out.h, libyuv::kFilterBilinear);
        from = m_scaled.data();
        fromStride = w * 4;
    }
    if (out.empty())
        return out;
    // libyuv names formats by their order in a 32-bit word: its ARGB is blue first in memory.
    const auto toI420 = m_order == ChannelOrder::bgr ? &libyuv::ARGBToI420 : &libyuv::ABGRToI420;
    toI420(from + std::size_t(out.y) * fromStride + std::size_t(out.x) * 4, fromStride,
           image.y() + std::size_t(out.y) * w + out.x, w, image.u() + std::size_t(out.y / 2) * (w / 2) + out.x / 2, w / 2,
           image.v() + std::size_t(out.y / 2) * (w / 2) + out.x / 2, w / 2, out.w, out.h);
    return out;
}

} // namespace MacKivo
