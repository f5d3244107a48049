// Image fixtures for tests: photo-like samples and JPEGs made by the system libjpeg.
//
// Tests only: uses the standard containers and libjpeg.
#ifndef VARNEL_TESTS_SUPPORT_IMAGE_FIXTURES_H
#define VARNEL_TESTS_SUPPORT_IMAGE_FIXTURES_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
// libjpeg needs size_t and FILE declared first.
#include <jpeglib.h>

#include <string>

namespace pdftest {

// A smooth, photo-like image of comps interleaved 8-bit components that JPEG codes far below
// its raw size.
inline std::string photo(int w, int h, int comps, uint32_t seed = 1) {
    std::string s;
    s.reserve(static_cast<size_t>(w) * h * comps);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            for (int c = 0; c < comps; ++c) {
                seed = seed * 1664525u + 1013904223u;
                int v =
                    (x * 255 / (w > 1 ? w - 1 : 1) + y * 128 / (h > 1 ? h - 1 : 1) + c * 60) % 256 +
                    static_cast<int>((seed >> 28) & 3);
                s += static_cast<char>(v > 255 ? 255 : v);
            }
    return s;
}

// A photo-like image with fine texture (a gradient, waves and noise of about +-12 levels): no
// lossless coder gets near a JPEG of it, as with real photographs.
inline std::string texture(int w, int h, int comps, uint32_t seed = 3) {
    std::string s;
    s.reserve(static_cast<size_t>(w) * h * comps);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            for (int c = 0; c < comps; ++c) {
                seed = seed * 1664525u + 1013904223u;
                int v = 40 + (x * 120 / (w > 1 ? w - 1 : 1)) + ((x * 7 + y * 3 + c * 11) % 23) * 3 +
                        static_cast<int>((seed >> 27) % 25) - 12;
                s += static_cast<char>(v < 0 ? 0 : (v > 255 ? 255 : v));
            }
    return s;
}

// Bytes from a linear congruential generator: incompressible by any codec.
inline std::string noise_bytes(size_t n, uint32_t seed = 7) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) {
        seed = seed * 1103515245u + 12345u;
        s[i] = static_cast<char>(seed >> 23);
    }
    return s;
}

// A baseline JPEG of RGB (3) or grey (1) samples made by libjpeg.
inline std::string libjpeg_encode(int w, int h, int comps, const std::string &samples,
                                  int quality) {
    jpeg_compress_struct c;
    jpeg_error_mgr err;
    c.err = jpeg_std_error(&err);
    jpeg_create_compress(&c);
    unsigned char *mem = nullptr;
    unsigned long size = 0;
    jpeg_mem_dest(&c, &mem, &size);
    c.image_width = static_cast<JDIMENSION>(w);
    c.image_height = static_cast<JDIMENSION>(h);
    c.input_components = comps;
    c.in_color_space = comps == 3 ? JCS_RGB : JCS_GRAYSCALE;
    jpeg_set_defaults(&c);
    jpeg_set_quality(&c, quality, TRUE);
    jpeg_start_compress(&c, TRUE);
    while (c.next_scanline < c.image_height) {
        JSAMPROW row = reinterpret_cast<JSAMPROW>(const_cast<char *>(samples.data())) +
                       static_cast<size_t>(c.next_scanline) * w * comps;
        jpeg_write_scanlines(&c, &row, 1);
    }
    jpeg_finish_compress(&c);
    jpeg_destroy_compress(&c);
    std::string out(reinterpret_cast<char *>(mem), size);
    free(mem);
    return out;
}

// The frame of a JPEG as libjpeg reads it (zeros when it cannot).
struct jpeg_frame {
    int w = 0, h = 0, comps = 0;
};

inline jpeg_frame libjpeg_frame(const std::string &data) {
    jpeg_decompress_struct d;
    jpeg_error_mgr err;
    d.err = jpeg_std_error(&err);
    jpeg_create_decompress(&d);
    jpeg_mem_src(&d, reinterpret_cast<const unsigned char *>(data.data()),
                 static_cast<unsigned long>(data.size()));
    jpeg_frame r;
    if (jpeg_read_header(&d, TRUE) == JPEG_HEADER_OK) {
        r.w = static_cast<int>(d.image_width);
        r.h = static_cast<int>(d.image_height);
        r.comps = d.num_components;
    }
    jpeg_destroy_decompress(&d);
    return r;
}

}  // namespace pdftest

#endif  // VARNEL_TESTS_SUPPORT_IMAGE_FIXTURES_H
