#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

// The product's icon, drawn rather than stored: a filled disc in the product's colour with a lighter
// ring, as RGBA of `size` by `size`. The window, the tray and the installed icon set all use it.
namespace shell::desktop {

inline std::vector<std::uint8_t> draw_icon_pixels(int size) {
    std::vector<std::uint8_t> pixels(static_cast<std::size_t>(size) * static_cast<std::size_t>(size) * 4, 0);
    const double scale = size / 32.0;  // the shapes were laid out on 32 pixels
    const double centre = (size - 1) / 2.0;
    for (int y = 0; y < size; ++y) {
        for (int x = 0; x < size; ++x) {
            const double r = std::hypot(x - centre, y - centre) / scale;
            std::uint8_t* p = &pixels[static_cast<std::size_t>((y * size + x) * 4)];
            if (r > 15.5) continue;  // transparent corners
            const bool ring = r > 12.0 || (r > 5.0 && r < 8.0);
            p[0] = ring ? 0x9a : 0x2b;
            p[1] = ring ? 0xd0 : 0x4c;
            p[2] = ring ? 0xf5 : 0x7e;
            p[3] = 0xff;
        }
    }
    return pixels;
}

}  // namespace shell::desktop
