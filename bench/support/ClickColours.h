#pragma once
// The colours click_probe fills its window with, one more at each press (the first before any), and
// how a decoded 4:2:0 picture is told to show one of them: its BT.601 video-range values, at points
// spread over the picture, within a tolerance that the encoders' loss stays inside.

#include <array>
#include <cstdint>
#include <cstdlib>

namespace ClickColours {

// Neighbours differ widely in luma or chroma.
constexpr std::array<std::uint32_t, 8> palette{0x202020, 0xe0e0e0, 0xd02020, 0x20c040,
                                               0x2040d0, 0xe0c020, 0x20c0c0, 0xc020c0};

// The colour after `presses` presses.
constexpr std::uint32_t after(std::int64_t presses) { return palette[std::size_t(presses % std::int64_t(palette.size()))]; }

struct Yuv {
    int y, u, v;
};
constexpr Yuv yuvOf(std::uint32_t rgb)
{
    const int r = int(rgb >> 16) & 0xff, g = int(rgb >> 8) & 0xff, b = int(rgb) & 0xff;
    return {((66 * r + 129 * g + 25 * b + 128) >> 8) + 16, ((-38 * r - 74 * g + 112 * b + 128) >> 8) + 128,
            ((112 * r - 94 * g - 18 * b + 128) >> 8) + 128};
}

constexpr int tolerance = 20;

// Whether the planes (with their strides) of a width x height picture show `rgb` at every sample
// point: a grid of 4 x 3 points away from the edges and the middle (where a pointer may be).
inline bool shows(std::uint32_t rgb, const std::uint8_t* const planes[3], const int strides[3], int width, int height)
{
    const Yuv want = yuvOf(rgb);
    for (int row = 0; row < 3; ++row) {
        for (int column = 0; column < 4; ++column) {
            const int x = width * (2 * column + 1) / 8, y = height * (2 * row + 1) / 6 + (row == 1 ? height / 8 : 0);
            const int luma = planes[0][std::size_t(y) * strides[0] + x];
            const int u = planes[1][std::size_t(y / 2) * strides[1] + x / 2];
            const int v = planes[2][std::size_t(y / 2) * strides[2] + x / 2];
            if (std::abs(luma - want.y) > tolerance || std::abs(u - want.u) > tolerance || std::abs(v - want.v) > tolerance)
                return false;
        }
    }
    return true;
}

} // namespace ClickColours
