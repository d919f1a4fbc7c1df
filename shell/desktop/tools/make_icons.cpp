// Writes the installed icon set of the program into a folder: 32x32.png, 128x128.png,
// 128x128@2x.png, icon.icns and icon.ico, all drawn from the program's own icon.
//
//     qm_make_icons OUT_DIR
#include <gdk-pixbuf/gdk-pixbuf.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "shell/desktop/icon_drawing.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;

// Draws the icon at size by size pixels and returns it encoded as PNG. A failure ends the program
// with status 1, so callers need no check.
Bytes png_of(int size) {
    const auto pixels = shell::desktop::draw_icon_pixels(size);
    // The pixbuf borrows the pixels without copying them, and the null destroy function leaves
    // them owned here, so they must outlive the image. Rows are packed at four bytes a pixel: 128
    // bytes for size 32.
    GdkPixbuf* image = gdk_pixbuf_new_from_data(pixels.data(), GDK_COLORSPACE_RGB, TRUE, 8, size, size,
                                                size * 4, nullptr, nullptr);
    gchar* buffer = nullptr;
    gsize length = 0;
    GError* error = nullptr;
    const bool saved = gdk_pixbuf_save_to_buffer(image, &buffer, &length, "png", &error, nullptr);
    g_object_unref(image);
    if (!saved) {
        std::fprintf(stderr, "qm_make_icons: %s\n", error ? error->message : "PNG not written");
        if (error) g_error_free(error);
        std::exit(1);
    }
    // GLib allocated the buffer, so it is copied into the vector and then released with g_free.
    Bytes out(buffer, buffer + length);
    g_free(buffer);
    return out;
}

// Highest byte first: 0x00000108 is written as 00 00 01 08.
void put_be32(Bytes& out, std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}
// Lowest byte first: the value 32 in two bytes is written as 20 00. The count must not exceed 4,
// since shifting a 32-bit value by 32 or more is undefined.
void put_le(Bytes& out, std::uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// Apple's container: "icns", the total length, then typed PNG entries (ic07 128 px, ic08 256 px).
Bytes icns(const Bytes& png128, const Bytes& png256) {
    Bytes out{'i', 'c', 'n', 's'};
    // The total counts the file's own 8-byte header and an 8-byte header per entry. PNGs of 1000
    // and 3000 bytes give 8 + 1008 + 3008 = 4024.
    put_be32(out, static_cast<std::uint32_t>(8 + 8 + png128.size() + 8 + png256.size()));
    for (const auto& [type, png] : {std::pair{"ic07", &png128}, std::pair{"ic08", &png256}}) {
        out.insert(out.end(), type, type + 4);
        // An entry's length includes its type and length fields, hence the extra 8.
        put_be32(out, static_cast<std::uint32_t>(8 + png->size()));
        out.insert(out.end(), png->begin(), png->end());
    }
    return out;
}

// The Windows icon file with PNG images: a header, one directory entry per image, the images.
Bytes ico(const std::vector<std::pair<int, Bytes>>& images) {
    Bytes out;
    // The 6-byte header: a reserved zero, type 1 for an icon, and the number of images.
    put_le(out, 0, 2);
    put_le(out, 1, 2);
    put_le(out, static_cast<std::uint32_t>(images.size()), 2);
    // Image data starts after the header and the 16-byte directory entries: at 54 for three
    // images. If the first PNG has 500 bytes, the second starts at 554.
    std::uint32_t offset = 6 + 16 * static_cast<std::uint32_t>(images.size());
    for (const auto& [size, png] : images) {
        out.push_back(static_cast<std::uint8_t>(size >= 256 ? 0 : size));  // 0 means 256
        out.push_back(static_cast<std::uint8_t>(size >= 256 ? 0 : size));
        put_le(out, 0, 2);   // no palette, reserved
        put_le(out, 1, 2);   // colour planes
        put_le(out, 32, 2);  // bits per pixel
        put_le(out, static_cast<std::uint32_t>(png.size()), 4);
        put_le(out, offset, 4);
        offset += static_cast<std::uint32_t>(png.size());
    }
    // The images must follow in directory order, because the offsets above were added up in that
    // order.
    for (const auto& [size, png] : images) out.insert(out.end(), png.begin(), png.end());
    return out;
}

void write(const std::filesystem::path& path, const Bytes& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    // A failed open is caught here too: it leaves the stream in a failed state, and write() then
    // does nothing.
    if (!out) {
        std::fprintf(stderr, "qm_make_icons: cannot write %s\n", path.c_str());
        std::exit(1);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: qm_make_icons OUT_DIR\n");
        return 2;
    }
    const std::filesystem::path dir = argv[1];
    std::filesystem::create_directories(dir);
    // Each size is drawn and encoded once; the containers below reuse the same PNG bytes.
    const Bytes png32 = png_of(32), png128 = png_of(128), png256 = png_of(256);
    write(dir / "32x32.png", png32);
    write(dir / "128x128.png", png128);
    // The @2x file is the 128-point icon at double density, hence the 256-pixel image.
    write(dir / "128x128@2x.png", png256);
    write(dir / "icon.icns", icns(png128, png256));
    write(dir / "icon.ico", ico({{32, png32}, {128, png128}, {256, png256}}));
    return 0;
}
