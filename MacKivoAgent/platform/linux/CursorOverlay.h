#pragma once
// The pointer drawn over captured pictures, for sources whose pictures come without it: X11 (the
// XFixes cursor image) and compositors that send the pointer beside their pictures (PipeWire's
// cursor metadata). The picture is converted from a pointer-free copy of the source and the pointer
// blended in afterwards, so:
//  - where the pointer was and where it is now are converted again when it moves or changes
//    (update() gives that rectangle), and the old place shows no trace;
//  - every picture converts the pointer's own rectangle again before draw() (area()), so that the
//    pointer is blended over the source once, never over its own earlier blend.

#include "MacKivoAgent/platform/linux/PictureConverter.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace MacKivo {

// A pointer's image: premultiplied ARGB words (alpha in the top byte), rows packed.
struct CursorImage {
    int width = 0;
    int height = 0;
    std::vector<std::uint32_t> pixels;
};

class CursorOverlay {
public:
    struct Cursor {
        int x = 0, y = 0; // the image's top-left corner in source pixels (position less hot spot)
        // Shared while the pointer's shape stays the same: a new shape is a new image.
        std::shared_ptr<const CursorImage> image;
        bool operator==(const Cursor&) const = default;
    };

    // The pointer now; nothing when none shows (hidden, or outside the source). Gives the source
    // rectangle to convert again: where it was and where it is, when either changed; else empty.
    PixelBox update(std::optional<Cursor> cursor);
    // The source rectangle the pointer covers now; empty without one.
    PixelBox area() const;
    // Blends the pointer into the picture, scaled as the source (`sourceWidth` x `sourceHeight`)
    // is scaled to the picture.
    void draw(VideoImage& image, int sourceWidth, int sourceHeight) const;

    const std::optional<Cursor>& cursor() const { return m_cursor; }

private:
    std::optional<Cursor> m_cursor;
};

} // namespace MacKivo
