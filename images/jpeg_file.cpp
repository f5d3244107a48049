// JPEG file functions: whole-file read, decode and write, and a frame-header probe (ITU-T T.81).
//
// Files are read and written in one piece; the in-memory codec does the work. The probe walks the
// markers up to the first frame header without decoding anything.
#include "images/jpeg.h"

#include <stdio.h>

#include "codecs/mem.h"
#include "images/jpeg_impl.h"

namespace jpeg {

int jpg_read_file(const char *path, jpg_image *image) {
    image->data = nullptr;
    image->len = 0;
    if (path == nullptr) return 0;
    FILE *fp = fopen(path, "rb");
    if (fp == nullptr) return 0;
    mem::scope_exit closer([fp] { fclose(fp); });
    if (fseek(fp, 0, SEEK_END) != 0) return 0;
    long size = ftell(fp);  // -1 when the position cannot be told
    if (size <= 1) return 0;
    if (fseek(fp, 0, SEEK_SET) != 0) return 0;
    mem::owner<uint8_t> data(mem::alloc_array<uint8_t>(static_cast<uint64_t>(size)));
    if (!data) return 0;
    size_t got = fread(data.get(), 1, static_cast<size_t>(size), fp);
    if (got != static_cast<size_t>(size)) return 0;
    image->len = static_cast<uint64_t>(size);
    image->data = data.release();
    return 1;
}

bool next_marker(marker_walk *w, marker *m) {
    const uint8_t *d = w->data;
    const uint64_t len = w->len;
    if (w->at + 4 > len || d[w->at] != 0xFF) return false;
    uint64_t f = w->at;
    while (f + 1 < len && d[f + 1] == 0xFF) ++f;
    if (f + 1 >= len) return false;  // fill bytes up to the end
    const uint8_t c = d[f + 1];
    m->code = c;
    m->pos = f;
    m->length = 0;
    if (c == 0x01 || (c >= 0xD0 && c <= 0xD9)) {  // markers without parameters
        w->at = f + 2;
        return true;
    }
    if (c == 0x00) {  // a stuffed byte, no marker: the walk fails at the next byte
        w->at = f + 1;
        return true;
    }
    if (f + 4 > len) return false;
    const uint64_t seg = static_cast<uint64_t>(d[f + 2]) << 8 | d[f + 3];
    if (f + 2 + seg > len) return false;
    m->length = seg;
    w->at = f + 2 + seg;
    return true;
}

bool frame_size(const uint8_t *data, uint64_t len, int64_t *width, int64_t *height) {
    marker_walk walk{data, len, 2};
    marker m{};
    while (next_marker(&walk, &m)) {
        if (m.code == 0xDA) return false;  // a scan before any frame header
        const bool sof =
            m.code >= 0xC0 && m.code <= 0xCF && m.code != 0xC4 && m.code != 0xC8 && m.code != 0xCC;
        if (!sof) continue;
        // T.81 §B.2.2: P, then Y and X after the length.
        if (m.length < 7) return false;
        *height = static_cast<int64_t>(data[m.pos + 5]) << 8 | data[m.pos + 6];
        *width = static_cast<int64_t>(data[m.pos + 7]) << 8 | data[m.pos + 8];
        return true;
    }
    return false;
}

}  // namespace jpeg

namespace {

inline int32_t be16(const uint8_t *p) {
    return static_cast<int32_t>(p[0]) << 8 | p[1];
}

// nu_jpeg_info's question of the walk: the first frame header of baseline (SOF0) or progressive
// (SOF2) coding whose length holds P, Y, X and a non-zero Nf (T.81 §B.2.2). A frame header
// with no components lets the walk go on; every other segment resets what was found. The walk
// does not stop at a scan header: in a valid stream it fails in the entropy-coded data that
// follows. Returns 1 with the three values, else 0.
int probe(const uint8_t *d, uint64_t len, int32_t *width, int32_t *height, int32_t *count) {
    int32_t w = 0, h = 0, n = 0;
    jpeg::marker_walk walk{d, len, 2};
    jpeg::marker m{};
    while (jpeg::next_marker(&walk, &m)) {
        const uint64_t f = m.pos;
        if ((m.code == 0xC0 || m.code == 0xC2) && m.length > 8) {
            h = be16(d + f + 5);
            w = be16(d + f + 7);
            n = d[f + 9];
            if (n != 0) break;
        } else {
            n = 0;
        }
    }
    if (w == 0 || h == 0 || n < 1 || n > 4) return 0;
    *width = w;
    *height = h;
    *count = n;
    return 1;
}

}  // namespace

extern "C" {

uint8_t *nu_jpeg_decode(const char *path, int32_t *width, int32_t *height, const char **error) {
    jpeg::jpg_image img;
    if (!jpeg::jpg_read_file(path, &img)) {
        const char *text = jpeg::set_error("%s", "jpeg: cannot read file");
        if (error != nullptr) *error = text;
        return nullptr;
    }
    uint8_t *rgba = nu_jpeg_decode_impl(img.data, img.len, width, height, error);
    free(img.data);
    return rgba;
}

int nu_jpeg_write(const char *path, int32_t width, int32_t height, const uint8_t *rgba) {
    if (path == nullptr) return 0;
    uint64_t len = 0;
    mem::owner<uint8_t> stream(nu_jpeg_write_mem(width, height, rgba, 75, &len));
    if (!stream) return 0;
    FILE *fp = fopen(path, "wb");
    if (fp == nullptr) return 0;
    size_t put = fwrite(stream.get(), 1, static_cast<size_t>(len), fp);
    // A failed close can mean buffered bytes never reached the file.
    bool closed = fclose(fp) == 0;
    return put == len && closed ? 1 : 0;
}

int nu_jpeg_info(const char *path, int32_t *width, int32_t *height, int32_t *components) {
    jpeg::jpg_image img;
    if (!jpeg::jpg_read_file(path, &img)) return 0;
    mem::owner<uint8_t> data(img.data);
    if (img.len <= 5) return 0;
    int32_t w = 0, h = 0, n = 0;
    if (!probe(img.data, img.len, &w, &h, &n)) return 0;
    if (width != nullptr) *width = w;
    if (height != nullptr) *height = h;
    if (components != nullptr) *components = n;
    return 1;
}

}  // extern "C"
