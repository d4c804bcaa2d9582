#include "MacKivoAgent/platform/linux/CursorOverlay.h"

#include <algorithm>
#include <cmath>

namespace MacKivo {

namespace {

// BT.601 limited range, as libyuv's ARGB to I420 conversion.
inline int lumaOf(int r, int g, int b) { return ((66 * r + 129 * g + 25 * b + 128) >> 8) + 16; }
inline int blueDiffOf(int r, int g, int b) { return ((-38 * r - 74 * g + 112 * b + 128) >> 8) + 128; }
inline int redDiffOf(int r, int g, int b) { return ((112 * r - 94 * g - 18 * b + 128) >> 8) + 128; }

bool drawable(const std::optional<CursorOverlay::Cursor>& cursor)
{
    return cursor && cursor->image && cursor->image->width > 0 && cursor->image->height > 0
        && cursor->image->pixels.size() >= std::size_t(cursor->image->width) * cursor->image->height;
}

PixelBox areaOf(const std::optional<CursorOverlay::Cursor>& cursor)
{
    if (!drawable(cursor))
        return {};
    return {cursor->x, cursor->y, cursor->image->width, cursor->image->height};
}

} // namespace

PixelBox CursorOverlay::update(std::optional<Cursor> cursor)
{
    if (cursor == m_cursor)
        return {};
    const PixelBox changed = areaOf(m_cursor) | areaOf(cursor);
    m_cursor = std::move(cursor);
    return changed;
}

PixelBox CursorOverlay::area() const { return areaOf(m_cursor); }

void CursorOverlay::draw(VideoImage& image, int sourceWidth, int sourceHeight) const
{
    if (!drawable(m_cursor) || sourceWidth <= 0 || sourceHeight <= 0)
        return;
    const Cursor& cursor = *m_cursor;
    const CursorImage& sprite = *cursor.image;
    const int w = image.width, h = image.height;
    const double sx = double(w) / sourceWidth, sy = double(h) / sourceHeight;
    const PixelBox area = PixelBox{int(std::floor(cursor.x * sx)), int(std::floor(cursor.y * sy)),
                                   int(std::ceil(sprite.width * sx)), int(std::ceil(sprite.height * sy))}
                              .even()
        & PixelBox{0, 0, w, h};
    for (int y = area.y; y < area.y + area.h; y += 2) {
        for (int x = area.x; x < area.x + area.w; x += 2) {
            int alphaSum = 0, rSum = 0, gSum = 0, bSum = 0;
            for (int dy = 0; dy < 2; ++dy) {
                for (int dx = 0; dx < 2; ++dx) {
                    const int cx = int((x + dx) / sx) - cursor.x;
                    const int cy = int((y + dy) / sy) - cursor.y;
                    if (cx < 0 || cy < 0 || cx >= sprite.width || cy >= sprite.height)
                        continue;
                    const std::uint32_t p = sprite.pixels[std::size_t(cy) * sprite.width + cx];
                    const int a = int(p >> 24);
                    if (a == 0)
                        continue;
                    // Premultiplied: the colour at full strength.
                    const int r = std::min(255, int((p >> 16) & 0xff) * 255 / a);
                    const int g = std::min(255, int((p >> 8) & 0xff) * 255 / a);
                    const int b = std::min(255, int(p & 0xff) * 255 / a);
                    std::uint8_t& luma = image.y()[std::size_t(y + dy) * w + x + dx];
                    luma = std::uint8_t((lumaOf(r, g, b) * a + luma * (255 - a)) / 255);
                    alphaSum += a;
                    rSum += r * a;
                    gSum += g * a;
                    bSum += b * a;
                }
            }
            if (alphaSum == 0)
                continue;
            const int r = rSum / alphaSum, g = gSum / alphaSum, b = bSum / alphaSum, a = alphaSum / 4;
            std::uint8_t& u = image.u()[std::size_t(y / 2) * (w / 2) + x / 2];
            std::uint8_t& v = image.v()[std::size_t(y / 2) * (w / 2) + x / 2];
            u = std::uint8_t((blueDiffOf(r, g, b) * a + u * (255 - a)) / 255);
            v = std::uint8_t((redDiffOf(r, g, b) * a + v * (255 - a)) / 255);
        }
    }
}

} // namespace MacKivo
