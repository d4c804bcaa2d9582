#pragma once
// The I420 picture of a captured source, kept between frames and brought up to date one changed
// rectangle at a time: a small change costs little however large the screen. The source's pixels
// (4 bytes each, blue-green-red or red-green-blue, the fourth byte ignored) are kept by the caller.

#include "MacKivoAgent/platform/ScreenCapture.h"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <vector>

namespace MacKivo {

// A rectangle of whole pixels; empty when either side is 0 or less.
struct PixelBox {
    int x = 0, y = 0, w = 0, h = 0;
    bool empty() const { return w <= 0 || h <= 0; }
    PixelBox operator&(const PixelBox& o) const
    {
        const int left = std::max(x, o.x), top = std::max(y, o.y);
        const int right = std::min(x + w, o.x + o.w), bottom = std::min(y + h, o.y + o.h);
        return {left, top, right - left, bottom - top};
    }
    PixelBox operator|(const PixelBox& o) const
    {
        if (empty())
            return o;
        if (o.empty())
            return *this;
        const int left = std::min(x, o.x), top = std::min(y, o.y);
        const int right = std::max(x + w, o.x + o.w), bottom = std::max(y + h, o.y + o.h);
        return {left, top, right - left, bottom - top};
    }
    PixelBox moved(int dx, int dy) const { return {x + dx, y + dy, w, h}; }
    // Grown outwards to even edges (4:2:0 pictures share chroma between pixel pairs).
    PixelBox even() const
    {
        const int left = x & ~1, top = y & ~1;
        const int right = (x + w + 1) & ~1, bottom = (y + h + 1) & ~1;
        return {left, top, right - left, bottom - top};
    }
    bool operator==(const PixelBox&) const = default;
};

class PictureConverter {
public:
    enum class ChannelOrder { bgr, rgb };

    // A picture of the output size, black.
    PictureConverter(int width, int height);

    const std::shared_ptr<VideoImage>& image() const { return m_image; }
    // The source's size and byte order; the picture is scaled when the size differs from it.
    void setSource(int width, int height, ChannelOrder order = ChannelOrder::bgr);
    int sourceWidth() const { return m_sourceWidth; }
    int sourceHeight() const { return m_sourceHeight; }
    bool scaling() const;
    // The source pixels a scaled change reads: a little more than the change, for the filter.
    PixelBox grownForScaling(const PixelBox& dirty) const;
    // Converts the changed source rectangle (in source pixels, rows of `stride` bytes) into the
    // picture; gives the picture's changed rectangle.
    PixelBox convert(const std::uint8_t* source, int stride, const PixelBox& dirty);

private:
    std::shared_ptr<VideoImage> m_image;
    int m_sourceWidth = 0;
    int m_sourceHeight = 0;
    ChannelOrder m_order = ChannelOrder::bgr;
    std::vector<std::uint8_t> m_scaled; // the source at the picture's size (only when scaling)
};

} // namespace MacKivo
