// PNG reader and writer: compared with libpng on files it writes, on hand-built chunk sequences
// for every refusal, and on truncated and corrupted files under the sanitizers.
#include "images/png.h"

#include <gtest/gtest.h>
#include <png.h>
#include <zlib.h>

#include <unistd.h>
#include <algorithm>
#include <chrono>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "images/png_impl.h"

namespace {

using bytes = std::vector<uint8_t>;

// Each case runs in a process of its own and in parallel with the others: the pid keeps their
// files apart.
std::string temp_path(const std::string &name) {
    // A name with slashes leads into directories that nothing here creates; the tests for an
    // unreadable file and a failed write rely on that.
    return testing::TempDir() + "varnel_png_" + std::to_string(getpid()) + "_" + name;
}

// An ASSERT needs a function returning void and leaves just this function. After a failure the
// caller still goes on, with the test already marked as failed.
void write_file(const std::string &path, const bytes &data) {
    FILE *f = fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    // An empty vector may have a null data(), so the write is skipped. The file still exists with
    // length 0, because fopen with "wb" has created or emptied it.
    if (!data.empty()) {
        ASSERT_EQ(fwrite(data.data(), 1, data.size(), f), data.size());
    }
    fclose(f);
}

// A file that cannot be opened gives the same empty vector as an empty file, so a caller must
// compare the result with content that is not empty.
bytes read_file(const std::string &path) {
    bytes out;
    FILE *f = fopen(path.c_str(), "rb");
    if (f == nullptr) return out;
    // Kept as int: in an 8-bit type the byte 0xFF could not be told apart from EOF, and reading
    // would stop in the middle of binary data.
    int c;
    while ((c = fgetc(f)) != EOF) out.push_back(static_cast<uint8_t>(c));
    fclose(f);
    return out;
}

// Width and height start at -1, a value the tests never expect. A check for 0 after a refusal
// therefore shows that the reader itself wrote the zeros.
struct decoded {
    bool ok = false;
    int32_t width = -1;
    int32_t height = -1;
    bytes rgba;
    std::string error;
};

// The reader takes a path, so the bytes go through a file. The name is the same on every call and
// each call overwrites the last file, so calls within one process must not overlap.
decoded decode_bytes(const bytes &file) {
    const std::string path = temp_path("case.png");
    write_file(path, file);
    decoded d;
    const char *err = nullptr;
    uint8_t *px = nu_png_decode(path.c_str(), &d.width, &d.height, &err);
    d.ok = px != nullptr;
    // A null message turns into visible text instead of crashing std::string. Since success is
    // compared with "", the reader must also set the message to an empty string when it decodes.
    d.error = err != nullptr ? err : "<null>";
    if (px != nullptr) {
        // The reader's buffer holds four bytes per pixel whatever the file's colour type. It is
        // copied before being freed, so the result owns its pixels.
        d.rgba.assign(px, px + static_cast<size_t>(d.width) * static_cast<size_t>(d.height) * 4);
        free(px);
    }
    return d;
}

// ---- hand-built files -------------------------------------------------------------------

void put32(bytes &b, uint32_t v) {
    // Most significant byte first, as PNG stores its integers: 32768 is 0x00008000 and becomes 00
    // 00 80 00.
    for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<uint8_t>(v >> s));
}

// Frames the data with length, type and CRC. The type must have at least four characters, and
// neither it nor the data is checked, so tests can build unknown chunks and chunks of a wrong
// size.
bytes chunk(const char *type, const bytes &data) {
    // Sized up front and filled in place: gcc 12's flow analysis misreads the equivalent
    // sequence of inserts as an overflow at -O2.
    const size_t n = data.size();
    // The 12 extra bytes are 4 for the length, 4 for the type and 4 for the CRC, so the data
    // starts at offset 8 and the CRC at n + 8.
    bytes c(n + 12);
    for (int i = 0; i < 4; ++i) c[static_cast<size_t>(i)] = static_cast<uint8_t>(n >> (24 - 8 * i));
    memcpy(c.data() + 4, type, 4);
    if (n) memcpy(c.data() + 8, data.data(), n);
    // The CRC covers the type and the data but not the length field, hence the start at offset 4
    // and the count n + 4.
    const uLong crc = crc32(0, c.data() + 4, static_cast<uInt>(n + 4));
    for (int i = 0; i < 4; ++i)
        c[n + 8 + static_cast<size_t>(i)] = static_cast<uint8_t>(crc >> (24 - 8 * i));
    return c;
}

// Values go in unchecked, so that the refusal cases can ask for width 0, depth 3 or colour type 7.
bytes ihdr(uint32_t w, uint32_t h, uint8_t depth, uint8_t color, uint8_t interlace = 0) {
    bytes d;
    put32(d, w);
    put32(d, h);
    // After the 8 bytes of width and height come depth, colour type, compression 0, filter method
    // 0 and interlace: 13 data bytes, 25 with the chunk framing.
    d.insert(d.end(), {depth, color, 0, 0, interlace});
    return chunk("IHDR", d);
}

// compressBound gives the worst-case size, compress2 replaces len with the real one, and the
// resize drops the rest. The level also shows in the second zlib header byte: 1 gives 78 01, 6
// gives 78 9C and 9 gives 78 DA, which the tests of accepted headers use.
bytes zlib_of(const bytes &raw, int level = 6) {
    uLongf len = compressBound(static_cast<uLong>(raw.size()));
    bytes z(len);
    EXPECT_EQ(compress2(z.data(), &len, raw.data(), static_cast<uLong>(raw.size()), level), Z_OK);
    z.resize(len);
    return z;
}

const bytes SIG = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};

// Joins the pieces in the given order without checking them. Chunks may be missing, repeated or
// damaged, and a piece need not be a chunk at all: seven zero bytes after the signature make the
// 15-byte file of the refusal tests.
bytes png_of(const std::vector<bytes> &chunks) {
    bytes f = SIG;
    for (const bytes &c : chunks) f.insert(f.end(), c.begin(), c.end());
    return f;
}

const bytes IEND = chunk("IEND", {});

// A 2 x 2 8-bit RGB image, unfiltered, as a valid file.
bytes small_rgb() {
    // Each row is a filter byte 0 followed by 2 pixels of 3 bytes, so two rows take 2 x 7 = 14
    // bytes.
    const bytes raw = {0, 10, 20, 30, 40, 50, 60, 0, 70, 80, 90, 100, 110, 120};
    return png_of({ihdr(2, 2, 8, 2), chunk("IDAT", zlib_of(raw)), IEND});
}

// ---- libpng as writer and oracle --------------------------------------------------------

struct mem_reader {
    // Borrowed, not owned: the file bytes must outlive the libpng read that uses this reader.
    const bytes *data;
    size_t pos;
};

void lib_read_fn(png_structp png, png_bytep out, size_t n) {
    auto *r = static_cast<mem_reader *>(png_get_io_ptr(png));
    // A libpng read callback has to deliver all n bytes or not return. png_error jumps back to the
    // setjmp in lib_decode, so the memcpy below never runs past the end of the file.
    if (r->pos + n > r->data->size()) png_error(png, "read past end");
    memcpy(out, r->data->data() + r->pos, n);
    r->pos += n;
}

void lib_write_fn(png_structp png, png_bytep p, size_t n) {
    auto *out = static_cast<bytes *>(png_get_io_ptr(png));
    out->insert(out->end(), p, p + n);
}

// Memory needs no flushing, but the function must exist: given a null flush callback, libpng falls
// back to its stdio one, which would take the bytes vector for a FILE.
void lib_flush_fn(png_structp) {}

// Decodes with libpng, expanded to 8-bit RGBA: palette and low depths expanded, tRNS turned into
// alpha, 16-bit samples cut to their high byte, grey copied to RGB, opaque alpha added.
bool lib_decode(const bytes &file, bytes *rgba, uint32_t *w, uint32_t *h) {
    // With null handlers libpng reports errors on stderr and then jumps to the setjmp below. When
    // this returns false, the output arguments may already have been written and must not be used.
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    mem_reader reader{&file, 0};
    // Declared ahead of setjmp, so that a jump back does not pass over the construction of an
    // object that has a destructor.
    std::vector<png_bytep> rows;
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_read_struct(&png, &info, nullptr);
        return false;
    }
    png_set_read_fn(png, &reader, lib_read_fn);
    png_read_info(png, info);
    png_set_expand(png);
    png_set_strip_16(png);
    png_set_gray_to_rgb(png);
    // Adds the filler only where the image still has no alpha after the expansion; alpha from the
    // file or from tRNS stays as it is.
    png_set_add_alpha(png, 0xFF, PNG_FILLER_AFTER);
    // Has to follow the transformation requests: it updates info to the output layout, and
    // png_get_rowbytes would otherwise describe the rows as stored in the file.
    png_read_update_info(png, info);
    *w = png_get_image_width(png, info);
    *h = png_get_image_height(png, info);
    // The row pointers below are spaced four bytes per pixel, which holds only if the
    // transformations really ended in 8-bit RGBA.
    EXPECT_EQ(png_get_rowbytes(png, info), size_t{*w} * 4);
    rgba->assign(size_t{*w} * *h * 4, 0);
    rows.resize(*h);
    for (uint32_t y = 0; y < *h; ++y) rows[y] = rgba->data() + size_t{y} * *w * 4;
    png_read_image(png, rows.data());
    // Reads on to IEND, so damage after the pixel data also makes the decode fail.
    png_read_end(png, nullptr);
    png_destroy_read_struct(&png, &info, nullptr);
    return true;
}

// Input for lib_encode. The rows carry no filter bytes, since libpng adds them, and all have the
// same size, because the stride is computed as rows.size() / height. Palette alpha takes
// precedence over the key when both are set.
struct lib_image {
    uint32_t width, height;
    int depth, color;
    bytes rows;  // packed rows as libpng takes them
    bytes plte;
    bytes trns_alpha;  // palette alpha
    bool has_key = false;
    // Samples at the image's own depth, not scaled to 8 bits, as tRNS stores them.
    png_color_16 key{};
};

// The filters argument is a mask of PNG_FILTER_ flags: a single flag makes libpng use that filter,
// several let it choose row by row. An empty result means that writing failed, and the failure is
// already recorded. The height must not be 0, as the stride is divided by it.
bytes lib_encode(const lib_image &im, int filters) {
    bytes out;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    std::vector<png_bytep> rows(im.height);
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        ADD_FAILURE() << "libpng could not write the fixture";
        return {};
    }
    png_set_write_fn(png, &out, lib_write_fn, lib_flush_fn);
    png_set_IHDR(png, info, im.width, im.height, im.depth, im.color, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_set_filter(png, PNG_FILTER_TYPE_BASE, filters);
    std::vector<png_color> pal;
    // Takes whole RGB triples; one or two bytes left over at the end are ignored.
    for (size_t i = 0; i + 2 < im.plte.size(); i += 3) {
        pal.push_back({im.plte[i], im.plte[i + 1], im.plte[i + 2]});
    }
    if (!pal.empty()) png_set_PLTE(png, info, pal.data(), static_cast<int>(pal.size()));
    if (!im.trns_alpha.empty()) {
        png_set_tRNS(png, info, im.trns_alpha.data(), static_cast<int>(im.trns_alpha.size()),
                     nullptr);
    } else if (im.has_key) {
        png_set_tRNS(png, info, nullptr, 0, &im.key);
    }
    // Writes the chunks that come before the pixels, so PLTE and tRNS must have been set by now to
    // land ahead of IDAT.
    png_write_info(png, info);
    const size_t stride = im.rows.size() / im.height;
    for (uint32_t y = 0; y < im.height; ++y) {
        // libpng's interface wants non-const row pointers even for writing; the cast only
        // satisfies that signature.
        rows[y] = const_cast<png_bytep>(im.rows.data() + y * stride);
    }
    png_write_image(png, rows.data());
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return out;
}

// One generator state shared by all fixtures of the process. The values are repeatable, but they
// depend on which fixtures were built before, so a test must not expect particular numbers.
uint32_t s_seed = 1;
uint32_t next_rand() {
    s_seed = s_seed * 1103515245u + 12345u;
    // The low bits of a generator modulo 2^32 repeat after short periods, so the lowest eight are
    // dropped, leaving 24 bits.
    return s_seed >> 8;
}

// Grey (0) and palette (3) both fall through to one sample per pixel.
int channels_of(int color) {
    return color == 2 ? 3 : color == 4 ? 2 : color == 6 ? 4 : 1;
}

// Builds a test image: smooth ramps with noise, so that libpng's filter heuristic picks
// different filters on different rows. Big enough (raw data above 16 KiB) that libpng keeps a
// 32 KiB window and writes CMF 0x78. With a key, some pixels equal it and some differ from it
// only in the low bits, which a comparison of high bytes alone would confuse.
lib_image make_image(int color, int depth, bool with_trns) {
    lib_image im{};
    // Not a multiple of 8, so packed rows end in a partly used byte: at depth 1, 67 samples fill
    // eight bytes and 3 bits of a ninth.
    im.width = 67;
    im.depth = depth;
    im.color = color;
    const int ch = channels_of(color);
    const uint32_t maxval = (1u << depth) - 1;
    // At 8 bits the palette stops at 200 entries, short of the full 256; lower depths get a full
    // palette. The samples are reduced modulo this count, so no index points beyond the palette.
    const uint32_t entries = color == 3 ? (depth == 8 ? 200u : (1u << depth)) : 0;
    const size_t row_bytes = (size_t{im.width} * ch * depth + 7) / 8;
    // The + 1 counts the filter byte of each row, and the + 3 makes up for the rounded division.
    // 1-bit grey has 9-byte rows, so 16384 / 10 + 3 = 1641 rows and 16410 raw bytes; 16-bit RGBA
    // has 536-byte rows, so 33 rows and 17721 bytes.
    im.height = static_cast<uint32_t>(16384 / (row_bytes + 1) + 3);

    std::vector<uint32_t> samples(size_t{im.width} * im.height * ch);
    for (uint32_t y = 0; y < im.height; ++y) {
        for (uint32_t x = 0; x < im.width; ++x) {
            for (int c = 0; c < ch; ++c) {
                // The last factor widens the ramp with the depth: 1 below 8 bits, 2 at 8 bits and
                // 258 at 16 bits, so that the high byte of 16-bit samples changes from pixel to
                // pixel too. Values past the maximum wrap when stored.
                uint32_t v = (x * (7u + c) + y * 3u) * (maxval / 255 + 1) + next_rand() % 5;
                if (y % 7 == 3) v = next_rand();  // noisy rows
                samples[(size_t{y} * im.width + x) * ch + c] =
                    color == 3 ? v % entries : v & maxval;
            }
        }
    }
    if (color == 3) {
        for (uint32_t i = 0; i < entries; ++i) {
            // Green holds the index and blue its complement, so no two entries are equal and a
            // wrongly read index shows up as a wrong colour.
            im.plte.insert(im.plte.end(), {static_cast<uint8_t>(next_rand()),
                                           static_cast<uint8_t>(i), static_cast<uint8_t>(~i)});
        }
        // Shorter than the palette: the entries beyond it stay opaque.
        if (with_trns) {
            // 200 entries get 101 alpha values, 16 get 9 and 4 get 3; a palette of two gets a
            // value for both.
            for (uint32_t i = 0; i < entries / 2 + 1; ++i) {
                im.trns_alpha.push_back(static_cast<uint8_t>(next_rand()));
            }
        }
    } else if (with_trns) {
        // Pixel 0 supplies the key, pixel 2 is made equal to it and pixel 1 differs in the lowest
        // bit of one sample. At 16 bits, pixels 0 and 1 share their high bytes and look alike
        // after the cut to 8 bits, so only alpha tells them apart.
        im.has_key = true;
        uint32_t *px0 = &samples[0];
        if (color == 0) {
            im.key.gray = static_cast<png_uint_16>(px0[0]);
            samples[2] = px0[0];
            samples[1] = px0[0] ^ 1;
        } else {
            im.key.red = static_cast<png_uint_16>(px0[0]);
            im.key.green = static_cast<png_uint_16>(px0[1]);
            im.key.blue = static_cast<png_uint_16>(px0[2]);
            for (int c = 0; c < 3; ++c) samples[6 + c] = px0[c];
            // Red and green still match the key and only blue is off by one bit, so a reader that
            // skips the blue sample would wrongly clear this pixel.
            for (int c = 0; c < 3; ++c) samples[3 + c] = px0[c] ^ (c == 2 ? 1u : 0u);
        }
    }

    // Must start as zeros: samples below 8 bits are merged into their byte with OR.
    im.rows.assign(row_bytes * im.height, 0);
    for (uint32_t y = 0; y < im.height; ++y) {
        uint8_t *row = im.rows.data() + y * row_bytes;
        for (size_t i = 0; i < size_t{im.width} * ch; ++i) {
            const uint32_t v = samples[y * size_t{im.width} * ch + i];
            if (depth == 16) {
                // PNG stores 16-bit samples with the high byte first.
                row[2 * i] = static_cast<uint8_t>(v >> 8);
                row[2 * i + 1] = static_cast<uint8_t>(v);
            } else if (depth == 8) {
                row[i] = static_cast<uint8_t>(v);
            } else {
                const size_t bit = i * static_cast<size_t>(depth);
                // The leftmost sample takes the highest bits. At depth 2, sample 1 starts at bit 2
                // and is shifted by 8 - 2 - 2 = 4, into bits 5 and 4. The samples were masked to
                // the depth before, so they cannot spill into a neighbour.
                row[bit / 8] |= static_cast<uint8_t>(v << (8 - depth - bit % 8));
            }
        }
    }
    return im;
}

// ---- reader against libpng --------------------------------------------------------------

TEST(PngDecode, MatchesLibpngForEveryColorTypeDepthAndFilter) {
    struct format {
        int color;
        std::vector<int> depths;
        bool trns;
    };
    // The flag says whether a variant with tRNS is tried as well; types 4 and 6 already carry
    // alpha. This makes 26 images, each written with 6 filter settings.
    const std::vector<format> formats = {
        {0, {1, 2, 4, 8, 16}, true}, {2, {8, 16}, true},  {3, {1, 2, 4, 8}, true},
        {4, {8, 16}, false},         {6, {8, 16}, false},
    };
    const int filters[] = {PNG_FILTER_NONE, PNG_FILTER_SUB,   PNG_FILTER_UP,
                           PNG_FILTER_AVG,  PNG_FILTER_PAETH, PNG_ALL_FILTERS};
    for (const format &f : formats) {
        for (int depth : f.depths) {
            for (int trns = 0; trns <= (f.trns ? 1 : 0); ++trns) {
                // Built once per format and then encoded with every filter setting, so a
                // difference between settings comes from the filtering and not from the pixels.
                const lib_image im = make_image(f.color, depth, trns != 0);
                for (int filter : filters) {
                    SCOPED_TRACE("color " + std::to_string(f.color) + " depth " +
                                 std::to_string(depth) + " trns " + std::to_string(trns) +
                                 " filters " + std::to_string(filter));
                    const bytes file = lib_encode(im, filter);
                    ASSERT_FALSE(file.empty());
                    bytes expect;
                    uint32_t w = 0, h = 0;
                    ASSERT_TRUE(lib_decode(file, &expect, &w, &h));
                    const decoded got = decode_bytes(file);
                    ASSERT_TRUE(got.ok) << got.error;
                    EXPECT_EQ(got.error, "");
                    EXPECT_EQ(got.width, static_cast<int32_t>(w));
                    EXPECT_EQ(got.height, static_cast<int32_t>(h));
                    ASSERT_EQ(got.rgba.size(), expect.size());
                    // Looks for the first differing byte by hand, because EXPECT_EQ on the vectors
                    // would print thousands of values on a failure.
                    size_t diff = 0;
                    while (diff < expect.size() && got.rgba[diff] == expect[diff]) ++diff;
                    EXPECT_EQ(diff, expect.size()) << "first difference at byte " << diff;
                    // Bytes 3, 7 and 11 are the alpha of pixels 0, 1 and 2, which make_image
                    // prepared as key, near miss and key. Palette images are left out because
                    // their alpha values are random.
                    if (trns != 0 && f.color != 3) {
                        // The key pixels really became transparent, and only they did.
                        EXPECT_EQ(got.rgba[3], 0);
                        EXPECT_EQ(got.rgba[11], 0);
                        EXPECT_EQ(got.rgba[7], 255);
                    }
                }
            }
        }
    }
}

// ---- reader on hand-built pixels --------------------------------------------------------

TEST(PngDecode, HandBuiltPixels) {
    struct pixel_case {
        const char *name;
        bytes file;
        int32_t width, height;
        bytes rgba;
    };
    // The row includes its leading filter byte, and samples are packed from the high bits down:
    // {0, 0x1B} at depth 2 is filter 0 and the samples 0, 1, 2, 3. The extra chunks go between
    // IHDR and IDAT, where PLTE and tRNS belong.
    auto one_row = [](uint32_t w, uint8_t depth, uint8_t color, const bytes &row,
                      std::vector<bytes> extra = {}) {
        std::vector<bytes> chunks = {ihdr(w, 1, depth, color)};
        chunks.insert(chunks.end(), extra.begin(), extra.end());
        chunks.push_back(chunk("IDAT", zlib_of(row)));
        chunks.push_back(IEND);
        return png_of(chunks);
    };
    const bytes plte4 = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    // Expected pixels are worked out by hand. In the filter case, row 3 averages: its first byte
    // is 2 + (0 + 2) / 2 = 3, and its fifth is 2 + (3 + 7) / 2 = 7, with the left neighbour four
    // bytes back. Row 4 is Paeth: its fifth byte has left 4, above 7 and upper left 3, so the
    // estimate is 8, the nearest is 7, and the result is 1 + 7 = 8.
    const std::vector<pixel_case> cases = {
        {"1-bit grey maps 0 and 1 to 0 and 255",
         one_row(3, 1, 0, {0, 0xA0}),
         3, 1,
         {255, 255, 255, 255, 0, 0, 0, 255, 255, 255, 255, 255}},
        {"2-bit grey scales by 85",
         one_row(4, 2, 0, {0, 0x1B}),
         4, 1,
         {0, 0, 0, 255, 85, 85, 85, 255, 170, 170, 170, 255, 255, 255, 255, 255}},
        {"4-bit grey scales by 17 and honours a grey key",
         one_row(2, 4, 0, {0, 0x3F}, {chunk("tRNS", {0, 3})}),
         2, 1,
         {51, 51, 51, 0, 255, 255, 255, 255}},
        {"2-bit palette uses entries 0 to 3",
         one_row(4, 2, 3, {0, 0x1B}, {chunk("PLTE", plte4)}),
         4, 1,
         {1, 2, 3, 255, 4, 5, 6, 255, 7, 8, 9, 255, 10, 11, 12, 255}},
        {"palette tRNS shorter than the palette leaves the rest opaque",
         one_row(3, 8, 3, {0, 0, 1, 2}, {chunk("PLTE", plte4), chunk("tRNS", {9, 0x80})}),
         3, 1,
         {1, 2, 3, 9, 4, 5, 6, 0x80, 7, 8, 9, 255}},
        {"palette index beyond the palette is black, alpha from tRNS",
         one_row(3, 8, 3, {0, 4, 255, 0}, {chunk("PLTE", plte4), chunk("tRNS", bytes(5, 7))}),
         3, 1,
         {0, 0, 0, 7, 0, 0, 0, 255, 1, 2, 3, 7}},
        {"16-bit RGB keeps the high bytes and is opaque",
         one_row(1, 16, 2, {0, 0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC}),
         1, 1,
         {0x12, 0x56, 0x9A, 255}},
        {"16-bit grey and alpha keeps the high bytes",
         one_row(1, 16, 4, {0, 0xAB, 0xCD, 0x42, 0x01}),
         1, 1,
         {0xAB, 0xAB, 0xAB, 0x42}},
        {"16-bit grey key compares all 16 bits",
         one_row(2, 16, 0, {0, 0x12, 0x34, 0x12, 0x35}, {chunk("tRNS", {0x12, 0x34})}),
         2, 1,
         {0x12, 0x12, 0x12, 0, 0x12, 0x12, 0x12, 255}},
        {"8-bit grey tRNS 00 80 clears exactly grey 128",
         one_row(3, 8, 0, {0, 128, 127, 128}, {chunk("tRNS", {0, 0x80})}),
         3, 1,
         {128, 128, 128, 0, 127, 127, 127, 255, 128, 128, 128, 0}},
        {"8-bit RGB key clears matching pixels only",
         one_row(2, 8, 2, {0, 1, 2, 3, 1, 2, 4}, {chunk("tRNS", {0, 1, 0, 2, 0, 3})}),
         2, 1,
         {1, 2, 3, 0, 1, 2, 4, 255}},
        {"colour type 2 at depth 4 is read as grey samples",
         one_row(2, 4, 2, {0, 0x1F, 0x00, 0x00}),
         2, 1,
         {17, 17, 17, 255, 255, 255, 255, 255}},
        {"filter type 7 leaves the row unchanged",
         png_of({ihdr(2, 2, 8, 0), chunk("IDAT", zlib_of({7, 5, 6, 7, 9, 8})), IEND}),
         2, 2,
         {5, 5, 5, 255, 6, 6, 6, 255, 9, 9, 9, 255, 8, 8, 8, 255}},
        {"every filter on 8-bit RGBA with a 4-byte step",
         png_of({ihdr(2, 5, 8, 6),
                 chunk("IDAT", zlib_of({0, 10, 20, 30, 40, 50, 60, 70, 80,  //
                                        1, 1, 2, 3, 4, 5, 5, 5, 5,          //
                                        2, 1, 1, 1, 1, 1, 1, 1, 1,          //
                                        3, 2, 2, 2, 2, 2, 2, 2, 2,          //
                                        4, 1, 1, 1, 1, 1, 1, 1, 1})),
                 IEND}),
         2, 5,
         {10,  20,  30, 40, 50,  60,  70,  80,   //
          1,   2,   3,  4,  6,   7,   8,   9,    //
          2,   3,   4,  5,  7,   8,   9,   10,   //
          3,   3,   4,  4,  7,   7,   8,   9,    //
          4,   4,   5,  5,  8,   8,   9,   10}},
        {"IDAT split over chunks, unknown chunks and a bad CRC, no IEND",
         [] {
             const bytes z = zlib_of({0, 200, 100});
             // The cut after 3 bytes falls just behind the first deflate byte, so neither piece is
             // a stream by itself: the reader must join the data across the unknown chunk in
             // between.
             bytes bad = chunk("IDAT", bytes(z.begin() + 3, z.end()));
             // Flips the last CRC byte. The case expects the pixels all the same, which pins down
             // that the reader does not refuse a chunk for its CRC.
             bad[bad.size() - 1] ^= 0xFF;
             return png_of({chunk("teXt", {'a'}), ihdr(2, 1, 8, 0),
                            chunk("IDAT", bytes(z.begin(), z.begin() + 3)), chunk("ZZZZ", {}),
                            bad});
         }(),
         2, 1,
         {200, 200, 200, 255, 100, 100, 100, 255}},
        {"IDAT starting 78 DA is accepted",
         png_of({ihdr(1, 1, 8, 0), chunk("IDAT", zlib_of({0, 9}, 9)), IEND}),
         1, 1,
         {9, 9, 9, 255}},
        {"the last IHDR wins",
         png_of({ihdr(5, 5, 16, 6), ihdr(1, 1, 8, 0), chunk("IDAT", zlib_of({0, 9}, 1)), IEND}),
         1, 1,
         {9, 9, 9, 255}},
    };
    for (const pixel_case &c : cases) {
        SCOPED_TRACE(c.name);
        const decoded d = decode_bytes(c.file);
        ASSERT_TRUE(d.ok) << d.error;
        EXPECT_EQ(d.width, c.width);
        EXPECT_EQ(d.height, c.height);
        EXPECT_EQ(d.rgba, c.rgba);
    }
}

// ---- refusals ---------------------------------------------------------------------------

TEST(PngDecode, RefusalMessages) {
    // A correct stream for the 1 x 1 8-bit grey header: one filter byte and one sample. Cases that
    // use it are refused for something else in the file.
    const bytes idat = chunk("IDAT", zlib_of({0, 1}));
    const bytes plte = chunk("PLTE", {1, 2, 3});
    auto with_idat_bytes = [](const bytes &z) {
        return png_of({ihdr(1, 1, 8, 0), chunk("IDAT", z), IEND});
    };
    bytes bad_adler = zlib_of({0, 1});
    // The last byte belongs to the Adler-32, so the deflate data still unpacks to the right size
    // and only the checksum comparison can fail.
    bad_adler.back() ^= 1;
    // A fixed block cut after its first byte, then four bytes standing for the Adler-32.
    const bytes cut_deflate = {0x78, 0x9C, 0x63, 0, 0, 0, 0};
    // One byte short of the 13 that an IHDR holds.
    bytes bad_ihdr_data(12, 0);
    struct refusal {
        const char *name;
        bytes file;
        const char *message;
    };
    // Some files break two rules at once to fix the order of the checks; a reordering in the
    // reader changes their message. The size limit is tested with 32769 x 32768, one column more
    // than the 32768 x 32768 that the huge image test expects to pass it. The header 08 1D
    // satisfies zlib's own check, as 0x081D = 31 x 67, and is still refused.
    const std::vector<refusal> cases = {
        {"empty file", {}, "png: not a PNG file (bad signature)"},
        {"7 signature bytes", bytes(SIG.begin(), SIG.begin() + 7),
         "png: not a PNG file (bad signature)"},
        {"wrong signature",
         [] {
             bytes f = small_rgb();
             f[1] = 'Q';
             return f;
         }(),
         "png: not a PNG file (bad signature)"},
        {"signature only", SIG, "png: missing IHDR or IDAT"},
        {"15 bytes", png_of({bytes(7, 0)}), "png: missing IHDR or IDAT"},
        {"no IDAT", png_of({ihdr(1, 1, 8, 0), IEND}), "png: missing IHDR or IDAT"},
        {"no IHDR", png_of({idat, IEND}), "png: missing IHDR or IDAT"},
        {"IHDR of 0x01010101 squared", png_of({chunk("IHDR", bytes(13, 1))}),
         "png: image too large"},
        {"first chunk passes the end",
         [] {
             bytes f = png_of({ihdr(1, 1, 8, 0)});
             // Byte 11 is the low byte of the IHDR length, after 8 signature bytes and 3 zeros.
             // Raising 13 to 14 makes the chunk end at 34 in a file of 33 bytes.
             f[11] = 14;
             return f;
         }(),
         "png: truncated chunk"},
        {"later chunk passes the end",
         [&] {
             bytes f = png_of({ihdr(1, 1, 8, 0), idat});
             // Drops the last CRC byte: the data is complete, but the chunk as a whole is not.
             f.pop_back();
             return f;
         }(),
         "png: truncated chunk"},
        {"8 to 11 bytes left over",
         [&] {
             bytes f = png_of({ihdr(1, 1, 8, 0), idat});
             // Nine bytes are enough for a length and a type but not for the 12 bytes of even an
             // empty chunk.
             f.insert(f.end(), 9, 0);
             return f;
         }(),
         "png: truncated chunk"},
        {"IHDR length 12", png_of({chunk("IHDR", bad_ihdr_data), idat, IEND}),
         "png: bad IHDR length"},
        {"width 0", png_of({ihdr(0, 1, 8, 0), idat, IEND}), "png: image too large"},
        {"negative height", png_of({ihdr(1, 0x80000000u, 8, 0), idat, IEND}),
         "png: image too large"},
        {"2^30 + 1 pixels", png_of({ihdr(32769, 32768, 8, 0), idat, IEND}), "png: image too large"},
        {"PLTE of 769 bytes", png_of({ihdr(1, 1, 8, 3), chunk("PLTE", bytes(769, 0))}),
         "png: bad PLTE"},
        {"PLTE of 4 bytes", png_of({ihdr(1, 1, 8, 3), chunk("PLTE", bytes(4, 0))}),
         "png: bad PLTE"},
        {"interlaced, checked before the colour type", png_of({ihdr(1, 1, 8, 1, 1), idat, IEND}),
         "png: interlaced PNG not supported"},
        {"colour type 1", png_of({ihdr(1, 1, 8, 1), idat, IEND}), "png: unsupported color type"},
        {"colour type 5", png_of({ihdr(1, 1, 8, 5), idat, IEND}), "png: unsupported color type"},
        {"colour type 7", png_of({ihdr(1, 1, 8, 7), idat, IEND}), "png: unsupported color type"},
        {"palette without PLTE, checked before the depth", png_of({ihdr(1, 1, 3, 3), idat, IEND}),
         "png: palette PNG without PLTE"},
        {"depth 3", png_of({ihdr(1, 1, 3, 0), idat, IEND}), "png: unsupported bit depth"},
        {"depth 0", png_of({ihdr(1, 1, 0, 6), idat, IEND}), "png: unsupported bit depth"},
        {"16-bit palette", png_of({ihdr(1, 1, 16, 3), plte, idat, IEND}),
         "png: 16-bit palette not supported"},
        {"IDAT of 5 bytes", with_idat_bytes({0x78, 0x9C, 3, 0, 0}), "png: bad zlib header in IDAT"},
        {"IDAT starting 08 1D", with_idat_bytes({0x08, 0x1D, 0x63, 0, 0, 0, 2, 0, 2}),
         "png: bad zlib header in IDAT"},
        {"truncated deflate", with_idat_bytes(cut_deflate),
         "png: inflate failed (corrupt or truncated stream)"},
        {"too little data", with_idat_bytes(zlib_of({0})),
         "png: inflate failed (corrupt or truncated stream)"},
        {"too much data", with_idat_bytes(zlib_of({0, 1, 2})),
         "png: inflate failed (corrupt or truncated stream)"},
        {"Adler-32 mismatch", with_idat_bytes(bad_adler), "png: adler-32 checksum mismatch"},
    };
    for (const refusal &c : cases) {
        SCOPED_TRACE(c.name);
        const decoded d = decode_bytes(c.file);
        EXPECT_FALSE(d.ok);
        EXPECT_EQ(d.error, c.message);
        EXPECT_EQ(d.width, 0);
        EXPECT_EQ(d.height, 0);
    }
}

TEST(PngDecode, UnreadableFile) {
    // Neither starts at 0, so the checks below show that the reader clears both even when it
    // cannot open the file.
    int32_t w = 7, h = 7;
    const char *err = nullptr;
    EXPECT_EQ(nu_png_decode(temp_path("does/not/exist.png").c_str(), &w, &h, &err), nullptr);
    EXPECT_STREQ(err, "png: cannot read file");
    EXPECT_EQ(w, 0);
    EXPECT_EQ(h, 0);
    EXPECT_EQ(nu_png_decode(nullptr, &w, &h, &err), nullptr);
    EXPECT_STREQ(err, "png: cannot read file");
    // The path is a directory. On Linux fopen can open one for reading and only the read fails, so
    // this reaches a different failure than a missing file does.
    EXPECT_EQ(nu_png_decode(testing::TempDir().c_str(), &w, &h, &err), nullptr);
    EXPECT_STREQ(err, "png: cannot read file");
}

// A file of a hundred bytes that declares 2^30 pixels of 16-bit RGBA (8 GiB of raw data) is
// refused at once with the inflate message, without allocating for the image.
TEST(PngDecode, HugeDeclaredImageIsRefusedCheaply) {
    // The second format is 1-bit grey: about 128 MiB of raw rows, yet 4 GiB once expanded to RGBA,
    // so a limit on the raw size alone would not cover it. Both streams unpack to just 300 bytes.
    for (uint8_t color : {uint8_t{6}, uint8_t{0}}) {
        const bytes file = png_of({ihdr(32768, 32768, color == 6 ? 16 : 1, color),
                                   chunk("IDAT", zlib_of(bytes(300, 0))), IEND});
        // A steady clock is not moved by changes of the system time. The measured span includes
        // writing the small file.
        const auto start = std::chrono::steady_clock::now();
        const decoded d = decode_bytes(file);
        EXPECT_FALSE(d.ok);
        EXPECT_EQ(d.error, "png: inflate failed (corrupt or truncated stream)");
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    }
}

// Every prefix and many corruptions of valid files either decode or fail with one of the
// reader's messages; the sanitizers catch any read outside a buffer.
TEST(PngDecode, TruncatedAndCorruptedFiles) {
    // The messages a damaged file may give, compared as whole strings; a message added to the
    // reader or reworded there has to be changed here as well.
    const std::vector<std::string> messages = {
        "png: cannot read file",
        "png: not a PNG file (bad signature)",
        "png: missing IHDR or IDAT",
        "png: truncated chunk",
        "png: bad IHDR length",
        "png: image too large",
        "png: bad PLTE",
        "png: out of memory",
        "png: interlaced PNG not supported",
        "png: unsupported color type",
        "png: palette PNG without PLTE",
        "png: unsupported bit depth",
        "png: 16-bit palette not supported",
        "png: bad zlib header in IDAT",
        "png: inflate failed (corrupt or truncated stream)",
        "png: adler-32 checksum mismatch",
    };
    // Either outcome is accepted, since a flipped bit in a palette or a CRC can leave a file that
    // still decodes. What must hold is a positive size on success, or a listed message and width 0
    // on failure.
    auto check = [&](const bytes &file) {
        const decoded d = decode_bytes(file);
        if (d.ok) {
            EXPECT_GT(d.width, 0);
            EXPECT_GT(d.height, 0);
            return;
        }
        EXPECT_NE(std::find(messages.begin(), messages.end(), d.error), messages.end()) << d.error;
        EXPECT_EQ(d.width, 0);
    };
    // Small fixtures: a palette image with tRNS and a 16-bit grey-alpha image.
    const bytes plte = chunk("PLTE", {1, 2, 3, 4, 5, 6});
    bytes raw;
    // 11 pixels of 2 bits take 22 bits, so each row is a filter byte and 3 data bytes. The filter
    // y % 5 runs through 0 to 4 and returns to 0 on the sixth row.
    for (int y = 0; y < 6; ++y)
        raw.insert(raw.end(), {static_cast<uint8_t>(y % 5), 0x5A, 0xC3, 0x7E});
    const bytes pal =
        png_of({ihdr(11, 6, 2, 3), plte, chunk("tRNS", {0}), chunk("IDAT", zlib_of(raw)), IEND});
    bytes raw16;
    for (int y = 0; y < 4; ++y) {
        // Rows use filters 1 to 4, followed by 3 pixels of 4 bytes each.
        raw16.push_back(static_cast<uint8_t>(y + 1));
        for (int i = 0; i < 12; ++i) raw16.push_back(static_cast<uint8_t>(i * 37 + y));
    }
    const bytes ga16 = png_of({ihdr(3, 4, 16, 4), chunk("IDAT", zlib_of(raw16)), IEND});
    for (const bytes *fixture : {&pal, &ga16}) {
        // The undamaged fixture must decode first; otherwise the variants below would all stop at
        // the same early refusal and test little.
        ASSERT_TRUE(decode_bytes(*fixture).ok);
        for (size_t n = 0; n < fixture->size(); ++n) {
            SCOPED_TRACE("prefix " + std::to_string(n));
            check(bytes(fixture->begin(), fixture->begin() + static_cast<long>(n)));
        }
        // Starts behind the signature, where a change could only lead to the signature message.
        for (size_t i = 8; i < fixture->size(); ++i) {
            // The masks flip the lowest bit, the highest bit and the whole byte, so length fields
            // get both small and huge errors.
            for (uint8_t x : {uint8_t{0x01}, uint8_t{0x80}, uint8_t{0xFF}}) {
                SCOPED_TRACE("byte " + std::to_string(i) + " xor " + std::to_string(x));
                bytes f = *fixture;
                f[i] ^= x;
                check(f);
            }
        }
    }
}

// ---- writer -----------------------------------------------------------------------------

bytes random_rgba(int32_t w, int32_t h) {
    bytes px(static_cast<size_t>(w) * static_cast<size_t>(h) * 4);
    for (size_t i = 0; i < px.size(); ++i) {
        // Every seventh byte is random. As 7 and 4 share no factor, the random bytes fall on all
        // four channels in turn, while the rest follows a regular pattern.
        px[i] = static_cast<uint8_t>(i % 7 == 0 ? next_rand() : i * 13 / 5);
    }
    return px;
}

TEST(PngEncode, RoundTripsThroughLibpngAndTheReader) {
    const std::pair<int32_t, int32_t> sizes[] = {{1, 1}, {3, 2}, {1, 300}, {301, 1}, {97, 61}};
    for (const auto &[w, h] : sizes) {
        SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h));
        const bytes px = random_rgba(w, h);
        uint64_t len = 0;
        uint8_t *out = nu_png_encode(w, h, px.data(), &len);
        ASSERT_NE(out, nullptr);
        const bytes file(out, out + len);
        free(out);

        // Layout: signature, IHDR (8-bit RGBA), one IDAT holding a 78 01 zlib stream, IEND.
        ASSERT_GE(file.size(), 8u + 25 + 12 + 12);
        EXPECT_TRUE(std::equal(SIG.begin(), SIG.end(), file.begin()));
        bytes ihdr_data;
        put32(ihdr_data, static_cast<uint32_t>(w));
        put32(ihdr_data, static_cast<uint32_t>(h));
        ihdr_data.insert(ihdr_data.end(), {8, 6, 0, 0, 0});
        const bytes expect_ihdr = chunk("IHDR", ihdr_data);
        EXPECT_TRUE(std::equal(expect_ihdr.begin(), expect_ihdr.end(), file.begin() + 8));
        // The first chunk takes 25 bytes after the 8 of the signature, so IDAT starts at 33: its
        // length is in bytes 33 to 36, its type in 37 to 40 and its data from 41 on.
        EXPECT_EQ(memcmp(file.data() + 37, "IDAT", 4), 0);
        EXPECT_EQ(file[41], 0x78);
        EXPECT_EQ(file[42], 0x01);
        const uint32_t idat_len = (uint32_t{file[33]} << 24) | (uint32_t{file[34]} << 16) |
                                  (uint32_t{file[35]} << 8) | file[36];
        // An exact total leaves no room for a second IDAT or other chunks between this one and
        // IEND.
        EXPECT_EQ(file.size(), 8u + 25 + 12 + idat_len + 12);
        EXPECT_TRUE(std::equal(IEND.begin(), IEND.end(), file.end() - 12));

        // libpng checks every CRC and the zlib stream.
        bytes lib_px;
        uint32_t lw = 0, lh = 0;
        ASSERT_TRUE(lib_decode(file, &lib_px, &lw, &lh));
        EXPECT_EQ(lw, static_cast<uint32_t>(w));
        EXPECT_EQ(lh, static_cast<uint32_t>(h));
        EXPECT_EQ(lib_px, px);

        // Checked after libpng has accepted the file, so a mistake shared by the writer and the
        // reader cannot hide behind a matching round trip.
        const decoded d = decode_bytes(file);
        ASSERT_TRUE(d.ok) << d.error;
        EXPECT_EQ(d.width, w);
        EXPECT_EQ(d.height, h);
        EXPECT_EQ(d.rgba, px);
    }
}

TEST(PngEncode, RefusesBadArguments) {
    const bytes px(16, 0);
    // An arbitrary value that must survive: the refused calls leave the length untouched instead
    // of setting it to 0.
    uint64_t len = 12345;
    EXPECT_EQ(nu_png_encode(0, 1, px.data(), &len), nullptr);
    EXPECT_EQ(nu_png_encode(1, -1, px.data(), &len), nullptr);
    EXPECT_EQ(nu_png_encode(1, 1, nullptr, &len), nullptr);
    EXPECT_EQ(nu_png_encode(1, 1, px.data(), nullptr), nullptr);
    EXPECT_EQ(len, 12345u);
    const std::string path = temp_path("bad_args.png");
    EXPECT_EQ(nu_png_write(path.c_str(), 0, 1, px.data()), 0);
    EXPECT_EQ(nu_png_write(path.c_str(), 1, 0, px.data()), 0);
    EXPECT_EQ(nu_png_write(path.c_str(), 1, 1, nullptr), 0);
    // The arguments are valid here and the directory is missing, so this is the failure to open
    // the output file.
    EXPECT_EQ(nu_png_write(temp_path("no/such/dir.png").c_str(), 1, 1, px.data()), 0);
}

TEST(PngEncode, WriteStoresTheEncodedFile) {
    const bytes px = random_rgba(5, 4);
    uint64_t len = 0;
    uint8_t *out = nu_png_encode(5, 4, px.data(), &len);
    ASSERT_NE(out, nullptr);
    const bytes encoded(out, out + len);
    free(out);
    const std::string path = temp_path("written.png");
    ASSERT_EQ(nu_png_write(path.c_str(), 5, 4, px.data()), 1);
    // Holds only while the encoder gives the same bytes for the same pixels, since the file and
    // the buffer come from separate calls.
    EXPECT_EQ(read_file(path), encoded);
}

TEST(PngChunk, AppendsLengthTypeDataAndCrc) {
    uint8_t *image = nullptr;
    uint64_t len = 0;
    const uint8_t data[3] = {1, 2, 3};
    // Starts from a null buffer of length 0, so the first call has to allocate and the second has
    // to extend what is there. The second also passes null data, allowed with length 0.
    ASSERT_TRUE(png::png_chunk(&image, &len, "abCD", data, 3));
    ASSERT_TRUE(png::png_chunk(&image, &len, "IEND", nullptr, 0));
    const bytes got(image, image + len);
    free(image);
    // The expected bytes come from the test's own chunk(), which takes its CRC from zlib and so is
    // independent of the function under test.
    bytes expect = chunk("abCD", {1, 2, 3});
    expect.insert(expect.end(), IEND.begin(), IEND.end());
    EXPECT_EQ(got, expect);
    // The IEND CRC of every PNG file, ISO/IEC 15948 §5.4.
    EXPECT_EQ(got[got.size() - 4], 0xAE);
    EXPECT_EQ(got[got.size() - 1], 0x82);
}

}  // namespace
