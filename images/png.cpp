// PNG reader and writer (ISO/IEC 15948) with 8-bit RGBA pixels on both sides.
//
// The reader loads the whole file, walks the chunks without checking CRCs or their order (the
// last IHDR, PLTE or tRNS wins), concatenates the IDAT data, strips the RFC 1950 wrapper itself,
// hands the DEFLATE body to nu_inflate, checks the Adler-32, undoes the row filters in place and
// expands every colour type and bit depth to RGBA; 16-bit samples keep their high byte. Interlaced
// images are refused. The writer emits 8-bit RGBA, filter type 0 on every row, in one IDAT.

#include "images/png.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include "codecs/flate.h"
#include "codecs/inflate.h"
#include "codecs/mem.h"
#include "images/png_impl.h"

namespace {

// ISO/IEC 15948 §5.2.
constexpr uint8_t SIGNATURE[8] = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
constexpr int64_t MAX_PIXELS = int64_t{1} << 30;
constexpr uint64_t IDAT_FIRST_CAPACITY = 65536;
// A DEFLATE stream yields at most 258 bytes per two code bits (a one-bit length code for 258 and
// a one-bit distance code), so no input byte expands to more than 1032 output bytes.
constexpr uint64_t MAX_INFLATE_RATIO = 1032;
// ISO/IEC 15948 §5.3: a chunk's length is at most 2^31 - 1.
constexpr uint64_t MAX_CHUNK_LEN = 0x7FFFFFFF;
constexpr uint32_t ADLER_MOD = 65521;

// Each thread has its own message, so one thread's failure cannot overwrite another's.
constinit thread_local char g_png_error[256] = {};

// ISO/IEC 15948 Annex D: the CRC-32 of every byte value, reflected polynomial 0xEDB88320.
struct crc_table {
    uint32_t t[256];
};
constexpr crc_table make_crc_table() {
    crc_table r{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t c = i;
        for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        r.t[i] = c;
    }
    return r;
}
constexpr crc_table s_crc_table = make_crc_table();
static_assert(s_crc_table.t[1] == 0x77073096u && s_crc_table.t[255] == 0x2D02EF8Du);

[[gnu::format(printf, 1, 2)]] void set_error(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(g_png_error, sizeof g_png_error, fmt, ap);
    va_end(ap);
}

uint32_t be32(const uint8_t *p) {
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

uint32_t be16(const uint8_t *p) {
    return (uint32_t{p[0]} << 8) | p[1];
}

void put_be32(uint8_t *p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}

// What the chunk walk keeps. PLTE and tRNS are borrowed views into the file image, which lives
// for the whole call, so keeping them cannot fail.
struct png_info {
    int32_t width;
    int32_t height;
    uint8_t depth;
    uint8_t color;
    uint8_t interlace;
    const uint8_t *plte;
    uint32_t plte_len;
    bool have_plte;
    const uint8_t *trns;
    uint32_t trns_len;
    bool have_trns;
    bool have_idat;
    uint8_t *idat;  // owned; freed by the caller of walk_chunks
    uint64_t idat_len;
    uint64_t idat_cap;
};

// Reads the file whole into a new buffer. False on any failure, with nothing left allocated.
[[nodiscard]] bool read_file(const char *path, uint8_t **out, uint64_t *out_len) {
    if (path == nullptr) return false;
    FILE *f = fopen(path, "rb");
    if (f == nullptr) return false;
    mem::scope_exit closer([f] { fclose(f); });
    if (fseek(f, 0, SEEK_END) != 0) return false;
    const long end = ftell(f);
    if (end < 0) return false;
    if (fseek(f, 0, SEEK_SET) != 0) return false;
    const auto size = static_cast<uint64_t>(end);
    // A directory opens and reports a size on some systems but cannot be read: try one byte
    // before allocating for the whole.
    if (size > 0 && fgetc(f) == EOF) return false;
    if (fseek(f, 0, SEEK_SET) != 0) return false;
    mem::owner<uint8_t> data(mem::alloc_array<uint8_t>(size));
    if (!data) return false;
    if (size > 0 && fread(data.get(), 1, static_cast<size_t>(size), f) != size) return false;
    *out = data.release();
    *out_len = size;
    return true;
}

[[nodiscard]] bool append_idat(png_info *info, const uint8_t *p, uint32_t n) {
    uint64_t need = 0;
    if (!mem::add_ok(info->idat_len, uint64_t{n}, &need)) return false;
    if (need > info->idat_cap) {
        uint64_t cap = info->idat_cap == 0 ? IDAT_FIRST_CAPACITY : info->idat_cap;
        if (info->idat_cap != 0 && !mem::mul_ok(cap, uint64_t{2}, &cap)) cap = need;
        if (cap < need) cap = need;
        if (cap > SIZE_MAX) return false;
        void *grown = realloc(info->idat, static_cast<size_t>(cap));
        if (grown == nullptr) return false;
        info->idat = static_cast<uint8_t *>(grown);
        info->idat_cap = cap;
    }
    if (n > 0) memcpy(info->idat + info->idat_len, p, n);
    info->idat_len = need;
    return true;
}

// Walks the chunks from offset 8 (the signature is checked and the file is at least 16 bytes).
[[nodiscard]] bool walk_chunks(const uint8_t *file, uint64_t size, png_info *info) {
    uint64_t pos = 8;
    for (;;) {
        const uint64_t len = be32(file + pos);
        if (len + 12 > size - pos) {
            set_error("png: truncated chunk");
            return false;
        }
        const uint8_t *type = file + pos + 4;
        const uint8_t *data = file + pos + 8;
        const auto n = static_cast<uint32_t>(len);
        if (memcmp(type, "IHDR", 4) == 0) {
            if (n != 13) {
                set_error("png: bad IHDR length");
                return false;
            }
            const auto w = static_cast<int32_t>(be32(data));
            const auto h = static_cast<int32_t>(be32(data + 4));
            if (w <= 0 || h <= 0 || int64_t{w} * int64_t{h} > MAX_PIXELS) {
                set_error("png: image too large");
                return false;
            }
            info->width = w;
            info->height = h;
            info->depth = data[8];
            info->color = data[9];
            info->interlace = data[12];
        } else if (memcmp(type, "PLTE", 4) == 0) {
            if (n > 768 || n % 3 != 0) {
                set_error("png: bad PLTE");
                return false;
            }
            info->plte = data;
            info->plte_len = n;
            info->have_plte = true;
        } else if (memcmp(type, "tRNS", 4) == 0) {
            info->trns = data;
            info->trns_len = n;
            info->have_trns = true;
        } else if (memcmp(type, "IDAT", 4) == 0) {
            if (!append_idat(info, data, n)) {
                set_error("png: out of memory");
                return false;
            }
            info->have_idat = true;
        } else if (memcmp(type, "IEND", 4) == 0) {
            return true;
        }
        pos += len + 12;
        if (size - pos < 8) return true;
    }
}

// RFC 1950 §8.2; sums are reduced every 1024 bytes, well before 32 bits can overflow.
uint32_t adler32(const uint8_t *p, uint64_t n) {
    uint32_t a = 1;
    uint32_t b = 0;
    while (n > 0) {
        const uint64_t run = n < 1024 ? n : 1024;
        for (uint64_t i = 0; i < run; ++i) {
            a += p[i];
            b += a;
        }
        a %= ADLER_MOD;
        b %= ADLER_MOD;
        p += run;
        n -= run;
    }
    return (b << 16) | a;
}

// Undoes the row filters in place (ISO/IEC 15948 §9.2). Each of the height rows is a filter byte
// and row_bytes bytes; zero_row is row_bytes zero bytes standing in above the first row. Filter
// types above 4 are not an error here: such rows are left as they are.
void unfilter(uint8_t *raw, uint64_t height, uint64_t row_bytes, uint64_t step,
              const uint8_t *zero_row) {
    const uint8_t *prev = zero_row;
    for (uint64_t y = 0; y < height; ++y) {
        uint8_t *line = raw + y * (row_bytes + 1);
        const uint8_t type = line[0];
        uint8_t *cur = line + 1;
        for (uint64_t i = 0; i < row_bytes; ++i) {
            const int left = i >= step ? cur[i - step] : 0;
            const int above = prev[i];
            const int upper_left = i >= step ? prev[i - step] : 0;
            const int add = codecs::png_filter_add(type, left, above, upper_left);
            cur[i] = static_cast<uint8_t>(cur[i] + add);
        }
        prev = cur;
    }
}

// Colour key of a tRNS chunk (ISO/IEC 15948 §11.3.2.1): grey, or red, green, blue, as 16-bit
// big-endian values in the image's sample range.
struct color_key {
    bool grey;  // a grey key is present (tRNS of at least 2 bytes)
    bool rgb;   // an RGB key is present (tRNS of at least 6 bytes)
    uint32_t g, r, gg, b;
};

void write_px(uint8_t *o, uint32_t r, uint32_t g, uint32_t b, uint32_t a) {
    o[0] = static_cast<uint8_t>(r);
    o[1] = static_cast<uint8_t>(g);
    o[2] = static_cast<uint8_t>(b);
    o[3] = static_cast<uint8_t>(a);
}

// An index beyond the palette becomes black; its alpha follows tRNS like any other index.
void palette_px(const png_info *info, uint32_t index, uint8_t *o) {
    const uint32_t a = info->have_trns && index < info->trns_len ? info->trns[index] : 255;
    if (uint64_t{index} * 3 + 3 <= info->plte_len) {
        const uint8_t *e = info->plte + index * 3;
        write_px(o, e[0], e[1], e[2], a);
    } else {
        write_px(o, 0, 0, 0, a);
    }
}

// Expands one unfiltered row of `width` pixels into RGBA.
void expand_row(const png_info *info, const color_key *key, const uint8_t *row, uint8_t *out) {
    const auto width = static_cast<uint32_t>(info->width);
    const uint32_t depth = info->depth;
    const uint8_t color = info->color;
    if (depth == 16) {
        for (uint32_t j = 0; j < width; ++j, out += 4) {
            switch (color) {
                case 0: {
                    const uint8_t *s = row + uint64_t{j} * 2;
                    write_px(out, s[0], s[0], s[0], key->grey && be16(s) == key->g ? 0 : 255);
                    break;
                }
                case 2: {
                    const uint8_t *s = row + uint64_t{j} * 6;
                    const bool clear = key->rgb && be16(s) == key->r && be16(s + 2) == key->gg &&
                                       be16(s + 4) == key->b;
                    write_px(out, s[0], s[2], s[4], clear ? 0 : 255);
                    break;
                }
                case 4: {
                    const uint8_t *s = row + uint64_t{j} * 4;
                    write_px(out, s[0], s[0], s[0], s[2]);
                    break;
                }
                default: {
                    const uint8_t *s = row + uint64_t{j} * 8;
                    write_px(out, s[0], s[2], s[4], s[6]);
                    break;
                }
            }
        }
    } else if (depth == 8) {
        for (uint32_t j = 0; j < width; ++j, out += 4) {
            switch (color) {
                case 0: {
                    const uint8_t g = row[j];
                    write_px(out, g, g, g, key->grey && g == key->g ? 0 : 255);
                    break;
                }
                case 2: {
                    const uint8_t *s = row + uint64_t{j} * 3;
                    const bool clear =
                        key->rgb && s[0] == key->r && s[1] == key->gg && s[2] == key->b;
                    write_px(out, s[0], s[1], s[2], clear ? 0 : 255);
                    break;
                }
                case 3:
                    palette_px(info, row[j], out);
                    break;
                case 4: {
                    const uint8_t *s = row + uint64_t{j} * 2;
                    write_px(out, s[0], s[0], s[0], s[1]);
                    break;
                }
                default: {
                    const uint8_t *s = row + uint64_t{j} * 4;
                    write_px(out, s[0], s[1], s[2], s[3]);
                    break;
                }
            }
        }
    } else {
        // Depths 1, 2, 4: samples are packed from the high bits of each byte. For colour types
        // other than 3 the row is read as `width` grey samples, whatever the channel count.
        const uint32_t per_byte = 8 / depth;
        const uint32_t mask = (1u << depth) - 1;
        for (uint32_t j = 0; j < width; ++j, out += 4) {
            const uint32_t m = j % per_byte;
            const uint32_t sample = (uint32_t{row[j / per_byte]} >> (8 - depth * (m + 1))) & mask;
            if (color == 3) {
                palette_px(info, sample, out);
            } else {
                const uint32_t v = sample * 255 / mask;
                write_px(out, v, v, v, key->grey && sample == key->g ? 0 : 255);
            }
        }
    }
}

// Everything after the chunk walk; the caller owns info->idat and frees it.
uint8_t *decode_image(png_info *info) {
    if (info->width == 0 || !info->have_idat) {
        set_error("png: missing IHDR or IDAT");
        return nullptr;
    }
    if (info->interlace != 0) {
        set_error("png: interlaced PNG not supported");
        return nullptr;
    }
    const uint8_t color = info->color;
    const uint8_t depth = info->depth;
    if (color == 1 || color == 5 || color > 6) {
        set_error("png: unsupported color type");
        return nullptr;
    }
    if (color == 3 && !info->have_plte) {
        set_error("png: palette PNG without PLTE");
        return nullptr;
    }
    if (depth != 1 && depth != 2 && depth != 4 && depth != 8 && depth != 16) {
        set_error("png: unsupported bit depth");
        return nullptr;
    }
    if (color == 3 && depth == 16) {
        set_error("png: 16-bit palette not supported");
        return nullptr;
    }
    const uint64_t channels = color == 4 ? 2 : color == 2 ? 3 : color == 6 ? 4 : 1;

    // width < 2^31 and depth * channels <= 64, so the row sizes fit 64 bits with room to spare;
    // the raw size is checked all the same.
    const uint64_t bits_per_pixel = depth * channels;
    const uint64_t width = static_cast<uint64_t>(info->width);
    const uint64_t height = static_cast<uint64_t>(info->height);
    const uint64_t row_bytes = (bits_per_pixel * width + 7) / 8;
    const uint64_t step = (bits_per_pixel + 7) / 8;
    uint64_t raw_size = 0;
    if (!mem::mul_ok(height, row_bytes + 1, &raw_size)) {
        set_error("png: out of memory");
        return nullptr;
    }
    // A raw image larger than the IDAT data could ever inflate to is refused without allocating
    // it, so that a tiny file declaring 2^30 pixels cannot claim gigabytes; the message is the one
    // the failing inflate would give.
    uint64_t reachable = 0;
    const bool impossible =
        mem::mul_ok(info->idat_len, MAX_INFLATE_RATIO, &reachable) && raw_size > reachable;
    mem::owner<uint8_t> raw;
    if (!impossible) {
        raw.reset(mem::alloc_array<uint8_t>(raw_size));
        if (!raw) {
            set_error("png: out of memory");
            return nullptr;
        }
    }

    // RFC 1950 §2.2: CMF 0x78 is DEFLATE with a 32 KiB window; FLG is not examined.
    const uint8_t *z = info->idat;
    const uint64_t z_len = info->idat_len;
    if (z_len <= 5 || z[0] != 0x78) {
        set_error("png: bad zlib header in IDAT");
        return nullptr;
    }
    if (impossible ||
        nu_inflate(z + 2, z_len - 6, raw.get(), raw_size) != static_cast<int64_t>(raw_size)) {
        set_error("png: inflate failed (corrupt or truncated stream)");
        return nullptr;
    }
    if (adler32(raw.get(), raw_size) != be32(z + z_len - 4)) {
        set_error("png: adler-32 checksum mismatch");
        return nullptr;
    }

    mem::owner<uint8_t> zero_row(mem::calloc_array<uint8_t>(row_bytes));
    if (!zero_row) {
        set_error("png: out of memory");
        return nullptr;
    }
    unfilter(raw.get(), height, row_bytes, step, zero_row.get());
    zero_row.reset();

    uint64_t pixel_bytes = 0;
    if (!mem::mul_ok(width * height, uint64_t{4}, &pixel_bytes)) {
        set_error("png: out of memory");
        return nullptr;
    }
    mem::owner<uint8_t> pixels(mem::alloc_array<uint8_t>(pixel_bytes));
    if (!pixels) {
        set_error("png: out of memory");
        return nullptr;
    }

    color_key key{};
    if (info->have_trns && (color == 0 || depth < 8) && info->trns_len >= 2) {
        key.grey = true;
        key.g = be16(info->trns);
    }
    if (info->have_trns && color == 2 && depth >= 8 && info->trns_len >= 6) {
        key.rgb = true;
        key.r = be16(info->trns);
        key.gg = be16(info->trns + 2);
        key.b = be16(info->trns + 4);
    }
    for (uint64_t y = 0; y < height; ++y) {
        expand_row(info, &key, raw.get() + y * (row_bytes + 1) + 1, pixels.get() + y * width * 4);
    }
    return pixels.release();
}

}  // namespace

namespace png {

uint32_t crc32_update(uint32_t crc, const uint8_t *p, uint64_t n) {
    uint32_t c = ~crc;
    for (uint64_t i = 0; i < n; ++i) c = s_crc_table.t[(c ^ p[i]) & 0xFF] ^ (c >> 8);
    return ~c;
}

bool png_chunk(uint8_t **file_image, uint64_t *file_len, const char *chunk_type,
               const uint8_t *chunk_data, uint32_t chunk_len) {
    uint64_t grown_len = 0;
    if (!mem::add_ok(*file_len, uint64_t{chunk_len} + 12, &grown_len) || grown_len > SIZE_MAX) {
        return false;
    }
    void *grown = realloc(*file_image, static_cast<size_t>(grown_len));
    if (grown == nullptr) return false;
    uint8_t *p = static_cast<uint8_t *>(grown) + *file_len;
    put_be32(p, chunk_len);
    memcpy(p + 4, chunk_type, 4);
    if (chunk_len > 0) memcpy(p + 8, chunk_data, chunk_len);
    put_be32(p + 8 + chunk_len, crc32_update(0, p + 4, uint64_t{chunk_len} + 4));
    *file_image = static_cast<uint8_t *>(grown);
    *file_len = grown_len;
    return true;
}

}  // namespace png

extern "C" {

uint8_t *nu_png_decode(const char *path, int32_t *width, int32_t *height, const char **error) {
    if (width != nullptr) *width = 0;
    if (height != nullptr) *height = 0;
    const char *unused_error = nullptr;
    if (error == nullptr) error = &unused_error;

    uint8_t *file_bytes = nullptr;
    uint64_t size = 0;
    if (!read_file(path, &file_bytes, &size)) {
        set_error("png: cannot read file");
        *error = g_png_error;
        return nullptr;
    }
    mem::owner<uint8_t> file(file_bytes);
    if (size < 8 || memcmp(file.get(), SIGNATURE, 8) != 0) {
        set_error("png: not a PNG file (bad signature)");
        *error = g_png_error;
        return nullptr;
    }
    if (size < 16) {
        set_error("png: missing IHDR or IDAT");
        *error = g_png_error;
        return nullptr;
    }

    png_info info{};
    mem::scope_exit free_idat([&info] { free(info.idat); });
    if (!walk_chunks(file.get(), size, &info)) {
        *error = g_png_error;
        return nullptr;
    }
    uint8_t *pixels = decode_image(&info);
    if (pixels == nullptr) {
        *error = g_png_error;
        return nullptr;
    }
    if (width != nullptr) *width = info.width;
    if (height != nullptr) *height = info.height;
    *error = "";
    return pixels;
}

uint8_t *nu_png_encode(int32_t width, int32_t height, const uint8_t *rgba, uint64_t *out_len) {
    if (width <= 0 || height <= 0 || rgba == nullptr || out_len == nullptr) return nullptr;
    const uint64_t stride = static_cast<uint64_t>(width) * 4;
    uint64_t raw_len = 0;
    if (!mem::mul_ok(static_cast<uint64_t>(height), stride + 1, &raw_len)) return nullptr;
    mem::owner<uint8_t> raw(mem::alloc_array<uint8_t>(raw_len));
    if (!raw) return nullptr;
    for (uint64_t y = 0; y < static_cast<uint64_t>(height); ++y) {
        uint8_t *line = raw.get() + y * (stride + 1);
        line[0] = 0;
        memcpy(line + 1, rgba + y * stride, static_cast<size_t>(stride));
    }

    uint8_t *z_bytes = nullptr;
    uint64_t z_len = 0;
    if (nu_deflate(raw.get(), raw_len, &z_bytes, &z_len) != 0) return nullptr;
    mem::owner<uint8_t> z(z_bytes);
    raw.reset();
    // One IDAT carries the whole stream, so it must fit a chunk's length field.
    if (z_len > MAX_CHUNK_LEN) return nullptr;

    mem::owner<uint8_t> image(mem::alloc_array<uint8_t>(8));
    if (!image) return nullptr;
    memcpy(image.get(), SIGNATURE, 8);
    uint64_t len = 8;

    uint8_t ihdr[13];
    put_be32(ihdr, static_cast<uint32_t>(width));
    put_be32(ihdr + 4, static_cast<uint32_t>(height));
    ihdr[8] = 8;   // bit depth
    ihdr[9] = 6;   // colour type: truecolour with alpha
    ihdr[10] = 0;  // compression method: DEFLATE
    ihdr[11] = 0;  // filter method: adaptive, type 0 on every row
    ihdr[12] = 0;  // no interlace

    uint8_t *p = image.release();
    const bool ok = png::png_chunk(&p, &len, "IHDR", ihdr, 13) &&
                    png::png_chunk(&p, &len, "IDAT", z.get(), static_cast<uint32_t>(z_len)) &&
                    png::png_chunk(&p, &len, "IEND", nullptr, 0);
    image.reset(p);
    if (!ok) return nullptr;
    *out_len = len;
    return image.release();
}

int nu_png_write(const char *path, int32_t width, int32_t height, const uint8_t *rgba) {
    if (path == nullptr) return 0;
    uint64_t len = 0;
    mem::owner<uint8_t> data(nu_png_encode(width, height, rgba, &len));
    if (!data) return 0;
    FILE *f = fopen(path, "wb");
    if (f == nullptr) return 0;
    const size_t written = fwrite(data.get(), 1, static_cast<size_t>(len), f);
    // A failing close can lose buffered bytes, so it counts as a short write.
    const bool closed = fclose(f) == 0;
    return written == len && closed ? 1 : 0;
}

}  // extern "C"
