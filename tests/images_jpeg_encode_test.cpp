// Baseline JPEG encoder: header bytes, entropy-coded data and image fidelity, checked against
// libjpeg (decoding, coefficient reading and its standard tables) as an independent oracle.
#include <gtest/gtest.h>
#include <setjmp.h>
#include <stdio.h>
// clang-format off
#include <jpeglib.h>
// clang-format on

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "images/jpeg.h"
#include "images/jpeg_impl.h"

#if defined(__SANITIZE_ADDRESS__)
// GCC defines __SANITIZE_ADDRESS__ while Clang answers through __has_feature. The feature test
// sits in its own nested #if because a preprocessor without __has_feature could not parse it as
// part of the #elif condition.
#define ENCODE_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ENCODE_TEST_ASAN 1
#endif
#endif

#ifdef ENCODE_TEST_ASAN
// Allocations above 64 MiB fail with null instead of aborting, so that the encoder's
// allocation failure path can be reached without exhausting the machine.
extern "C" __attribute__((visibility("default"))) const char *__asan_default_options() {
    // The AddressSanitizer runtime reads this string at start-up, so the cap holds for the whole
    // test process. Buffers built by the other tests have to stay below 64 MiB as well.
    return "allocator_may_return_null=1:max_allocation_size_mb=64";
}
#endif

namespace {

// Maps a zig-zag position to its natural index, row * 8 + column: kZZ[2] = 8 is row 1, column 0.
// Reading through it turns a natural-order table into stream order, and writing through it does
// the reverse.
constexpr int kZZ[64] = {0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,
                         12, 19, 26, 33, 40, 48, 41, 34, 27, 20, 13, 6,  7,  14, 21, 28,
                         35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23, 30, 37, 44, 51,
                         58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};
// The sum of SOI with APP0 (20), two DQT segments (2 * 69), SOF0 (19), four DHT segments (33 + 183
// + 33 + 183) and SOS (14). Entropy-coded data starts at this offset in a three-component stream.
constexpr size_t kHeaderLen = 623;

// Copies the encoder's buffer into a vector and releases it with free(), since the caller owns it.
// A null result becomes an empty vector, so tests have to check the size before they index into
// the stream.
std::vector<uint8_t> encode(int32_t w, int32_t h, const std::vector<uint8_t> &rgba, int32_t q) {
    uint64_t len = 0;
    uint8_t *p = nu_jpeg_write_mem(w, h, rgba.data(), q, &len);
    if (p == nullptr) return {};
    std::vector<uint8_t> v(p, p + len);
    free(p);
    return v;
}

// Same ownership and same empty-on-null rule as encode(), but through the one-component entry
// point.
std::vector<uint8_t> encode_grey(int32_t w, int32_t h, const std::vector<uint8_t> &rgba,
                                 int32_t q) {
    uint64_t len = 0;
    uint8_t *p = jpeg::write_mem_grey(w, h, rgba.data(), q, &len);
    if (p == nullptr) return {};
    std::vector<uint8_t> v(p, p + len);
    free(p);
    return v;
}

// Photo-like: smooth gradients and waves plus a little deterministic noise.
std::vector<uint8_t> photo(int32_t w, int32_t h, uint32_t seed = 1) {
    std::vector<uint8_t> px(static_cast<size_t>(w) * static_cast<size_t>(h) * 4);
    // The generator state depends on the seed alone, so the same size and seed give the same
    // picture on each run.
    uint32_t r = seed;
    for (int32_t y = 0; y < h; y++) {
        for (int32_t x = 0; x < w; x++) {
            uint8_t *p = &px[(static_cast<size_t>(y) * static_cast<size_t>(w) + x) * 4];
            // Dividing by w - 1 makes the ramp run from 0 to exactly 1 across the row. The
            // fallback divisor 1 avoids 0/0 when the image is one pixel wide; the next line does
            // the same for the height.
            double fx = static_cast<double>(x) / (w > 1 ? w - 1 : 1);
            double fy = static_cast<double>(y) / (h > 1 ? h - 1 : 1);
            double base[3] = {40 + 160 * fx + 20 * std::sin(y * 0.05),
                              60 + 120 * fy + 25 * std::cos(x * 0.07),
                              200 - 120 * fx * fy + 15 * std::sin((x + y) * 0.03)};
            for (int c = 0; c < 3; c++) {
                // The unsigned arithmetic wraps by definition. The noise is taken from bit 16
                // upwards because the low bits of such a generator repeat with short periods.
                r = r * 1103515245u + 12345u;
                // The remainder 0..12 minus 6 gives noise from -6 to 6. With these base patterns
                // the result stays between 14 and 226, so the clamp below matters only if the
                // constants change.
                double v = base[c] + static_cast<double>((r >> 16) % 13) - 6.0;
                p[c] = static_cast<uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : v));
            }
            p[3] = 255;
        }
    }
    return px;
}

// Equal samples leave only the DC coefficient in a block, which lets the tests predict its value
// by hand.
std::vector<uint8_t> flat(int32_t w, int32_t h, uint8_t r, uint8_t g, uint8_t b) {
    std::vector<uint8_t> px(static_cast<size_t>(w) * static_cast<size_t>(h) * 4);
    for (size_t i = 0; i < px.size(); i += 4) {
        px[i] = r;
        px[i + 1] = g;
        px[i + 2] = b;
        px[i + 3] = 7;  // alpha is ignored
    }
    return px;
}

std::vector<uint8_t> noise(int32_t w, int32_t h, uint32_t seed) {
    std::vector<uint8_t> px(static_cast<size_t>(w) * static_cast<size_t>(h) * 4);
    uint32_t r = seed;
    for (auto &b : px) {
        // One generator step per byte, alpha included. The top byte is used because the low bits
        // of the state are the least random.
        r = r * 1664525u + 1013904223u;
        b = static_cast<uint8_t>(r >> 24);
    }
    return px;
}

// --- libjpeg oracle -------------------------------------------------------------------------

struct oracle_err {
    // Must stay the first member: libjpeg hands back a pointer to this struct, and
    // oracle_error_exit casts it to oracle_err to reach the jump buffer.
    jpeg_error_mgr pub;
    jmp_buf jump;
};

void oracle_error_exit(j_common_ptr cinfo) {
    // libjpeg does not expect error_exit to return, and its default ends the process. Jumping back
    // to the setjmp in the calling oracle function turns a broken stream into a failed check
    // instead.
    longjmp(reinterpret_cast<oracle_err *>(cinfo->err)->jump, 1);
}
void oracle_silent(j_common_ptr, int) {}

struct decoded {
    // Set as the last step of oracle_decode, so it stays false when a libjpeg error jumps out
    // half-way. The other fields may then be partly filled.
    bool ok = false;
    long warnings = 0;
    int w = 0, h = 0, comps = 0;
    std::vector<uint8_t> rgb;
};

void oracle_decode(const std::vector<uint8_t> &jpg, decoded *out) {
    jpeg_decompress_struct cinfo;
    oracle_err err;
    // The error manager has to be in place before jpeg_create_decompress, because creation can
    // already report errors through it.
    cinfo.err = jpeg_std_error(&err.pub);
    err.pub.error_exit = oracle_error_exit;
    err.pub.emit_message = oracle_silent;
    // setjmp returns 0 on the direct call and 1 when oracle_error_exit jumps here. The early
    // return leaves out->ok false.
    if (setjmp(err.jump)) {
        jpeg_destroy_decompress(&cinfo);
        return;
    }
    jpeg_create_decompress(&cinfo);
    jpeg_mem_src(&cinfo, jpg.data(), static_cast<unsigned long>(jpg.size()));
    jpeg_read_header(&cinfo, TRUE);
    out->comps = cinfo.num_components;
    // Has to come after jpeg_read_header, which fills in the default output settings. Asking for
    // RGB also makes a one-component stream come out as three equal channels, so psnr() can treat
    // both kinds alike.
    cinfo.out_color_space = JCS_RGB;
    // The floating-point inverse DCT keeps the decoder's own rounding error small, so the measured
    // error comes mainly from the encoder.
    cinfo.dct_method = JDCT_FLOAT;
    jpeg_start_decompress(&cinfo);
    out->w = static_cast<int>(cinfo.output_width);
    out->h = static_cast<int>(cinfo.output_height);
    // The output size is final only after jpeg_start_decompress, so the buffer is sized here, at
    // three bytes per pixel with no row padding.
    out->rgb.resize(static_cast<size_t>(out->w) * static_cast<size_t>(out->h) * 3);
    while (cinfo.output_scanline < cinfo.output_height) {
        // jpeg_read_scanlines advances output_scanline, so the row pointer is worked out afresh on
        // each pass and the loop needs no counter of its own.
        JSAMPROW row = &out->rgb[static_cast<size_t>(cinfo.output_scanline) * out->w * 3];
        jpeg_read_scanlines(&cinfo, &row, 1);
    }
    jpeg_finish_decompress(&cinfo);
    out->warnings = err.pub.num_warnings;
    jpeg_destroy_decompress(&cinfo);
    out->ok = true;
}

// Quantised coefficients of each component, per block in raster order, natural order inside.
struct coefs {
    bool ok = false;
    long warnings = 0;
    int comps = 0;
    // Width and height of the grid in blocks. Coefficient n of block (bx, by) in component ci is
    // c[ci][(by * bw[ci] + bx) * 64 + n].
    int bw[3] = {0, 0, 0}, bh[3] = {0, 0, 0};
    std::vector<int> c[3];
};

void oracle_coefs(const std::vector<uint8_t> &jpg, coefs *out) {
    jpeg_decompress_struct cinfo;
    oracle_err err;
    cinfo.err = jpeg_std_error(&err.pub);
    err.pub.error_exit = oracle_error_exit;
    err.pub.emit_message = oracle_silent;
    if (setjmp(err.jump)) {
        jpeg_destroy_decompress(&cinfo);
        return;
    }
    jpeg_create_decompress(&cinfo);
    jpeg_mem_src(&cinfo, jpg.data(), static_cast<unsigned long>(jpg.size()));
    jpeg_read_header(&cinfo, TRUE);
    // Undoes only the entropy coding, with no dequantisation and no inverse DCT. The integers are
    // therefore exactly those the encoder wrote, and tests can compare them for equality.
    jvirt_barray_ptr *arrays = jpeg_read_coefficients(&cinfo);
    out->comps = cinfo.num_components;
    // The bound of 3 protects the fixed arrays in coefs; a one-component stream fills only index
    // 0.
    for (int ci = 0; ci < 3 && ci < cinfo.num_components; ci++) {
        jpeg_component_info *comp = &cinfo.comp_info[ci];
        out->bw[ci] = static_cast<int>(comp->width_in_blocks);
        out->bh[ci] = static_cast<int>(comp->height_in_blocks);
        for (JDIMENSION by = 0; by < comp->height_in_blocks; by++) {
            // Maps one block row at a time from libjpeg's virtual array. The final FALSE says the
            // blocks are only read, not modified.
            JBLOCKARRAY rows = (*cinfo.mem->access_virt_barray)(
                reinterpret_cast<j_common_ptr>(&cinfo), arrays[ci], by, 1, FALSE);
            for (JDIMENSION bx = 0; bx < comp->width_in_blocks; bx++) {
                // libjpeg keeps each block in natural order, so no zig-zag mapping is needed here.
                for (int i = 0; i < 64; i++) out->c[ci].push_back(rows[0][bx][i]);
            }
        }
    }
    jpeg_finish_decompress(&cinfo);
    out->warnings = err.pub.num_warnings;
    jpeg_destroy_decompress(&cinfo);
    out->ok = true;
}

// libjpeg's own tables: the Annex K quantisation tables scaled for a quality, and the Annex K
// Huffman tables it installs by default. Written as the DQT/DHT bytes our header must hold.
struct std_tables {
    uint8_t dqt[2][64];  // zig-zag order
    // Ordered DC 0, AC 0, DC 1, AC 1, as in the colour header. Each entry is the 16 code-length
    // counts followed by the symbols, which is the DHT payload after its class/id byte.
    std::vector<uint8_t> dht[4];
};

std_tables libjpeg_tables(int quality) {
    std_tables t;
    jpeg_compress_struct cinfo;
    jpeg_error_mgr jerr;
    cinfo.err = jpeg_std_error(&jerr);
    jpeg_create_compress(&cinfo);
    // jpeg_set_defaults reads the input colour space, so it has to be set first. No destination is
    // attached because compression is never started; only the tables in cinfo are wanted.
    cinfo.in_color_space = JCS_RGB;
    cinfo.input_components = 3;
    jpeg_set_defaults(&cinfo);
    // TRUE forces baseline tables, limiting entries to 255, so the narrowing to uint8_t below
    // loses nothing.
    jpeg_set_quality(&cinfo, quality, TRUE);
    for (int i = 0; i < 2; i++) {
        for (int k = 0; k < 64; k++) {
            // quantval is in natural order while a DQT segment stores zig-zag order, hence the
            // lookup through kZZ.
            t.dqt[i][k] = static_cast<uint8_t>(cinfo.quant_tbl_ptrs[i]->quantval[kZZ[k]]);
        }
    }
    JHUFF_TBL *tabs[4] = {cinfo.dc_huff_tbl_ptrs[0], cinfo.ac_huff_tbl_ptrs[0],
                          cinfo.dc_huff_tbl_ptrs[1], cinfo.ac_huff_tbl_ptrs[1]};
    for (int i = 0; i < 4; i++) {
        int n = 0;
        // bits[0] is unused, so the counts start at length 1. Their sum n is the number of symbols
        // to copy from huffval.
        for (int l = 1; l <= 16; l++) {
            t.dht[i].push_back(tabs[i]->bits[l]);
            n += tabs[i]->bits[l];
        }
        for (int s = 0; s < n; s++) t.dht[i].push_back(tabs[i]->huffval[s]);
    }
    jpeg_destroy_compress(&cinfo);
    return t;
}

// Takes four-byte source pixels and three-byte decoded pixels and skips alpha. A mean squared
// error of 65.025 gives 10 * log10(1000) = 30 dB. The rgb vector must not be empty because its
// pixel count is a divisor, so callers check the decoded size first.
double psnr(const std::vector<uint8_t> &rgba, const std::vector<uint8_t> &rgb) {
    double se = 0;
    size_t n = rgb.size() / 3;
    for (size_t i = 0; i < n; i++) {
        for (int c = 0; c < 3; c++) {
            double d = static_cast<double>(rgba[i * 4 + c]) - rgb[i * 3 + c];
            se += d * d;
        }
    }
    double mse = se / static_cast<double>(n * 3);
    // Identical images would divide by zero, so they get 99 dB, which passes each floor used here.
    return mse == 0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 / mse);
}

int max_abs_error(const std::vector<uint8_t> &rgba, const std::vector<uint8_t> &rgb) {
    int m = 0;
    for (size_t i = 0; i < rgb.size() / 3; i++) {
        // The bytes are promoted to int before the subtraction, so the difference can go negative
        // without wrapping.
        for (int c = 0; c < 3; c++) m = std::max(m, std::abs(rgba[i * 4 + c] - rgb[i * 3 + c]));
    }
    return m;
}

// --- Header ---------------------------------------------------------------------------------

TEST(JpegEncode, HeaderMatchesLayoutInEveryBand) {
    struct band {
        int quality;
        int nominal;  // the quality whose scaled Annex K tables the band uses
    };
    // 30 and 55 share the lowest band, and 85 and 100 the highest, so the nominal quality differs
    // from the requested one in several rows.
    const band bands[] = {{30, 45}, {55, 45}, {62, 60}, {70, 70}, {75, 70}, {85, 85}, {100, 85}};
    const int32_t w = 259, h = 5;  // 0x0103 x 0x0005
    auto px = photo(w, h);
    for (const band &b : bands) {
        SCOPED_TRACE(b.quality);
        auto jpg = encode(w, h, px, b.quality);
        // Guards the fixed-offset comparisons below against reading past a short stream; the extra
        // 2 stands for the EOI marker.
        ASSERT_GT(jpg.size(), kHeaderLen + 2);
        std_tables ref = libjpeg_tables(b.nominal);
        const uint8_t *p = jpg.data();

        // SOI, then a 16-byte APP0: JFIF version 1.01, density 48 x 48 in dots per inch, no
        // thumbnail.
        const uint8_t soi_app0[20] = {0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x10, 'J',  'F',  'I',  'F',
                                      0x00, 0x01, 0x01, 0x01, 0x00, 0x30, 0x00, 0x30, 0x00, 0x00};
        EXPECT_EQ(0, memcmp(p, soi_app0, 20));
        for (int t = 0; t < 2; t++) {
            // Each DQT segment takes 69 bytes: marker 2, length 2, precision/id 1 and 64 entries.
            // The length field holds 0x43 = 67 because it counts itself but not the marker.
            const uint8_t *d = p + 20 + 69 * t;
            const uint8_t seg[5] = {0xFF, 0xDB, 0x00, 0x43, static_cast<uint8_t>(t)};
            EXPECT_EQ(0, memcmp(d, seg, 5)) << "DQT " << t;
            EXPECT_EQ(0, memcmp(d + 5, ref.dqt[t], 64)) << "DQT " << t;
        }
        // Height comes before width. All three components have sampling 0x11, so chroma is not
        // subsampled and an MCU is one block of each. Y uses quantisation table 0, Cb and Cr table
        // 1.
        const uint8_t sof[19] = {0xFF, 0xC0, 0x00, 0x11, 0x08, 0x00, 0x05, 0x01, 0x03, 0x03,
                                 0x01, 0x11, 0x00, 0x02, 0x11, 0x01, 0x03, 0x11, 0x01};
        EXPECT_EQ(0, memcmp(p + 158, sof, 19));
        size_t off = 177;
        // The high nibble is the class (0 DC, 1 AC) and the low nibble the table id, in the same
        // order as std_tables::dht.
        const uint8_t class_id[4] = {0x00, 0x10, 0x01, 0x11};
        for (int t = 0; t < 4; t++) {
            SCOPED_TRACE(t);
            size_t seglen = ref.dht[t].size() + 3;  // Tc/Th byte and the length field
            ASSERT_EQ(p[off], 0xFF);
            ASSERT_EQ(p[off + 1], 0xC4);
            EXPECT_EQ(static_cast<size_t>(p[off + 2] << 8 | p[off + 3]), seglen);
            EXPECT_EQ(p[off + 4], class_id[t]);
            EXPECT_EQ(0, memcmp(p + off + 5, ref.dht[t].data(), ref.dht[t].size()));
            // The length field leaves out the two marker bytes. From 177 the steps are 33, 183, 33
            // and 183, which ends at 609, where SOS starts.
            off += 2 + seglen;
        }
        EXPECT_EQ(off, 609u);
        // Y uses Huffman tables 0/0, Cb and Cr 1/1. The last three bytes select coefficients 0 to
        // 63 with no successive approximation, as a baseline scan requires.
        const uint8_t sos[14] = {0xFF, 0xDA, 0x00, 0x0C, 0x03, 0x01, 0x00,
                                 0x02, 0x11, 0x03, 0x11, 0x00, 0x3F, 0x00};
        EXPECT_EQ(0, memcmp(p + 609, sos, 14));
    }
}

TEST(JpegEncode, PresetFirstRows) {
    // Row 0 of the luminance and chrominance tables, natural order, for each band.
    struct row {
        int quality;
        uint8_t luma[8], chroma[8];
    };
    // Fixed numbers that do not depend on the linked libjpeg. Quality 55 falls in the band scaled
    // for 45: the factor is 5000 / 45 = 111, and the Annex K entry 16 becomes (16 * 111 + 50) /
    // 100 = 18.
    const row rows[] = {
        {55, {18, 12, 11, 18, 27, 44, 57, 68}, {19, 20, 27, 52, 110, 110, 110, 110}},
        {60, {13, 9, 8, 13, 19, 32, 41, 49}, {14, 14, 19, 38, 79, 79, 79, 79}},
        {70, {10, 7, 6, 10, 14, 24, 31, 37}, {10, 11, 14, 28, 59, 59, 59, 59}},
        {85, {5, 3, 3, 5, 7, 12, 15, 18}, {5, 5, 7, 14, 30, 30, 30, 30}},
    };
    auto px = flat(8, 8, 1, 2, 3);
    for (const row &r : rows) {
        SCOPED_TRACE(r.quality);
        auto jpg = encode(8, 8, px, r.quality);
        ASSERT_GT(jpg.size(), kHeaderLen);
        uint8_t natural[2][64];
        for (int t = 0; t < 2; t++) {
            // Undoes the zig-zag order. The offset skips SOI and APP0 (20), any earlier table (69
            // * t) and the 5 bytes ahead of the entries.
            for (int k = 0; k < 64; k++) natural[t][kZZ[k]] = jpg[20 + 69 * t + 5 + k];
        }
        EXPECT_EQ(0, memcmp(natural[0], r.luma, 8));
        EXPECT_EQ(0, memcmp(natural[1], r.chroma, 8));
        // The chrominance table has the same base value in its last entry as at the end of its
        // first row, so this also checks the far end of the table.
        EXPECT_EQ(natural[1][63], r.chroma[7]);
    }
}

TEST(JpegEncode, QualityBandsSelectPresets) {
    auto px = photo(40, 24);
    // 57 is the top of the lowest band, so its stream is the reference for everything at or below
    // it, zero and negative values included.
    auto q57 = encode(40, 24, px, 57);
    ASSERT_FALSE(q57.empty());
    for (int q : {0, -5, 30, 55, INT32_MIN}) EXPECT_EQ(encode(40, 24, px, q), q57) << q;
    // Compares the 138 bytes of both DQT segments, so the difference shown is in the tables
    // themselves and not merely somewhere in the stream.
    EXPECT_NE(memcmp(encode(40, 24, px, 58).data() + 20, q57.data() + 20, 138), 0);
    EXPECT_EQ(encode(40, 24, px, 58), encode(40, 24, px, 66));
    EXPECT_EQ(encode(40, 24, px, 67), encode(40, 24, px, 77));
    // Together with the checks around it this fixes the band edges: up to 57, 58 to 66, 67 to 77,
    // and 78 upwards. Values above 100 fall in the last band and are not rejected.
    EXPECT_NE(encode(40, 24, px, 77), encode(40, 24, px, 78));
    EXPECT_EQ(encode(40, 24, px, 101), encode(40, 24, px, 100));
    EXPECT_EQ(encode(40, 24, px, INT32_MAX), encode(40, 24, px, 78));
}

// --- Entropy-coded data ---------------------------------------------------------------------

TEST(JpegEncode, BlackPixelStreamIsExact) {
    // Y: DC -205 (F00 = -1024 over preset entry 5), category 8: code 111110, bits 00110010,
    // EOB 1010. Cb, Cr: DC category 0 (00) and EOB (00) each. Then eleven 1-bits and 0-padding.
    auto jpg = encode(1, 1, flat(1, 1, 0, 0, 0), 85);
    // The 18 luma bits, 8 chroma bits and eleven 1-bits make 37, and three zero bits fill the
    // fifth byte. The third byte, 0x80, holds the last two bits of Y's EOB and the first six
    // chroma bits.
    const std::vector<uint8_t> tail = {0xF8, 0xCA, 0x80, 0x3F, 0xF8, 0xFF, 0xD9};
    ASSERT_EQ(jpg.size(), kHeaderLen + tail.size());
    EXPECT_EQ(std::vector<uint8_t>(jpg.begin() + kHeaderLen, jpg.end()), tail);
}

TEST(JpegEncode, ExtremeDcValues) {
    struct c {
        uint8_t grey;
        int dc;
    };
    // The DC term of a flat block is 8 * (sample - 128). For 0 that is -1024 / 5 = -204.8, rounded
    // to -205; for 255 it is 1016 / 5 = 203.2, rounded to 203.
    for (c k : {c{0, -205}, c{255, 203}}) {
        SCOPED_TRACE(static_cast<int>(k.grey));
        coefs co;
        oracle_coefs(encode(8, 8, flat(8, 8, k.grey, k.grey, k.grey), 85), &co);
        ASSERT_TRUE(co.ok);
        EXPECT_EQ(co.c[0][0], k.dc);
        for (int i = 1; i < 64; i++) EXPECT_EQ(co.c[0][i], 0);
        for (int ci = 1; ci < 3; ci++) {
            // Equal R, G and B give chroma samples of 128, which the level shift turns into 0, so
            // even the DC terms vanish.
            for (int v : co.c[ci]) EXPECT_EQ(v, 0);
        }
    }
}

// Reference coefficients computed straight from the DCT definition (T.81 §A.3.3), without the
// separable order; a coefficient whose quotient lies within a hair of a rounding boundary may go
// either way and is not compared.
struct ref_block {
    // Both arrays use natural order, to line up with what oracle_coefs returns.
    int z[64];
    bool unsure[64];
};

void reference_planes(int32_t w, int32_t h, const std::vector<uint8_t> &px,
                      std::vector<uint8_t> planes[3]) {
    for (int c = 0; c < 3; c++) planes[c].resize(static_cast<size_t>(w) * h);
    for (size_t i = 0; i < planes[0].size(); i++) {
        double r = px[i * 4], g = px[i * 4 + 1], b = px[i * 4 + 2];
        // Y adds 0.5 before the cast and so rounds to nearest, while chroma adds only 128 and
        // truncates. Pure red gives Y = 76.745, stored as 76, and Cr = 255.5, stored as 255.
        // Coefficients are compared exactly, so a change in the encoder's rounding has to be
        // mirrored here.
        double v[3] = {0.299 * r + 0.587 * g + 0.114 * b + 0.5,
                       -0.168736 * r - 0.331264 * g + 0.5 * b + 128,
                       0.5 * r - 0.418688 * g - 0.081312 * b + 128};
        for (int c = 0; c < 3; c++) {
            int t = static_cast<int>(v[c]);
            planes[c][i] = static_cast<uint8_t>(t < 0 ? 0 : (t > 255 ? 255 : t));
        }
    }
}

ref_block reference_block(const std::vector<uint8_t> &plane, int32_t w, int32_t h, int bx, int by,
                          const uint8_t *q_zz) {
    ref_block rb;
    for (int k = 0; k < 64; k++) {
        // k is the stream position and n the natural index; v is the vertical frequency (row) and
        // u the horizontal one (column).
        int n = kZZ[k], v = n / 8, u = n % 8;
        double f = 0;
        for (int y = 0; y < 8; y++) {
            for (int x = 0; x < 8; x++) {
                // Samples beyond the image repeat the last row or column. With w = 17, block 2
                // covers x = 16 to 23 and all eight columns read column 16.
                int py = std::min(8 * by + y, h - 1), pxx = std::min(8 * bx + x, w - 1);
                double s = plane[static_cast<size_t>(py) * w + pxx] - 128.0;
                // With both factors at sqrt(0.5) the weight is 0.25 * 0.5 = 1/8, so the DC term is
                // the sum of the 64 shifted samples divided by 8.
                double cu = u == 0 ? std::sqrt(0.5) : 1.0, cv = v == 0 ? std::sqrt(0.5) : 1.0;
                f += 0.25 * cu * cv * s * std::cos((2 * x + 1) * u * M_PI / 16) *
                     std::cos((2 * y + 1) * v * M_PI / 16);
            }
        }
        double r = f / q_zz[k];
        double frac = std::fabs(r) - std::floor(std::fabs(r));
        // A quotient such as 2.5 may land on either side of the boundary through tiny
        // floating-point differences, so it is marked instead of counting as a mismatch.
        rb.unsure[n] = std::fabs(frac - 0.5) < 1e-6;
        // The cast truncates toward zero, so the half is added away from zero: -204.8 becomes
        // -205.3 and then -205.
        rb.z[n] = static_cast<int>(r >= 0 ? r + 0.5 : r - 0.5);
    }
    return rb;
}

TEST(JpegEncode, CoefficientsMatchDefinition) {
    struct cse {
        const char *name;
        int32_t w, h;
        std::vector<uint8_t> px;
        int quality;
    };
    // Noise at high quality leaves the last coefficient non-zero (no EOB); a smooth image with
    // sparse detail at low quality gives zero runs longer than 16 (ZRL codes); odd sizes
    // exercise the repeated edge samples; grey gives all-zero chroma.
    std::vector<uint8_t> sparse = flat(48, 40, 120, 120, 120);
    // The step of 37 shares no factor with the width of 48, so the bright dots drift across
    // columns and blocks. Only R and G change, which puts detail in the chroma planes too.
    for (int i = 0; i < 48 * 40; i += 37) {
        sparse[i * 4] = 255;
        sparse[i * 4 + 1] = 0;
    }
    std::vector<cse> cases = {
        {"noise q95", 24, 16, noise(24, 16, 7), 95},
        {"noise q55", 17, 9, noise(17, 9, 3), 55},
        {"photo q70", 33, 19, photo(33, 19), 70},
        {"sparse q55", 48, 40, sparse, 55},
        {"grey q85", 16, 16, flat(16, 16, 77, 77, 77), 85},
    };
    // Counted from the reference blocks, to prove that the chosen images really reach the rare
    // code paths. Without the final checks a change of test image could silently lose that
    // coverage.
    int no_eob_blocks = 0, long_runs = 0;
    for (const cse &c : cases) {
        SCOPED_TRACE(c.name);
        auto jpg = encode(c.w, c.h, c.px, c.quality);
        coefs co;
        oracle_coefs(jpg, &co);
        ASSERT_TRUE(co.ok);
        EXPECT_EQ(co.warnings, 0);
        std::vector<uint8_t> planes[3];
        reference_planes(c.w, c.h, c.px, planes);
        // Rounds up to whole blocks: 33 x 19 gives 5 x 3. Without subsampling the grid is the same
        // for all three components.
        int bw = (c.w + 7) / 8, bh = (c.h + 7) / 8;
        int mismatches = 0;
        for (int ci = 0; ci < 3; ci++) {
            ASSERT_EQ(co.bw[ci], bw);
            ASSERT_EQ(co.bh[ci], bh);
            // The divisors come from the stream's own DQT entries, so this test checks the
            // transform and rounding independently of which preset was chosen.
            const uint8_t *q_zz = jpg.data() + 20 + 69 * (ci == 0 ? 0 : 1) + 5;
            for (int by = 0; by < bh; by++) {
                for (int bx = 0; bx < bw; bx++) {
                    ref_block rb = reference_block(planes[ci], c.w, c.h, bx, by, q_zz);
                    const int *got = &co.c[ci][static_cast<size_t>(by * bw + bx) * 64];
                    for (int n = 0; n < 64; n++) {
                        // Mismatches are summed and checked once per case, so a wrong transform
                        // does not print thousands of failures.
                        if (!rb.unsure[n] && got[n] != rb.z[n]) mismatches++;
                    }
                    // A non-zero coefficient at the last zig-zag position means the block ends
                    // without an EOB code.
                    if (rb.z[63] != 0) no_eob_blocks++;
                    // Position 0 is the DC term, so the first AC run is counted from there.
                    int last = 0;
                    for (int k = 1; k < 64; k++) {
                        if (rb.z[kZZ[k]] == 0) continue;
                        // The run field of an AC code holds at most 15 zeros. With last = 3 and k
                        // = 20 there are 16 zeros between them, so a ZRL code is needed first.
                        if (k - last - 1 > 15) long_runs++;
                        last = k;
                    }
                    if (std::string(c.name) == "grey q85" && ci > 0) {
                        for (int n = 0; n < 64; n++) EXPECT_EQ(got[n], 0);
                    }
                }
            }
        }
        EXPECT_EQ(mismatches, 0);
    }
    EXPECT_GT(no_eob_blocks, 0);
    EXPECT_GT(long_runs, 0);
}

TEST(JpegEncode, EntropyDataIsStuffedAndEndsWithEoi) {
    auto jpg = encode(64, 48, noise(64, 48, 11), 95);
    ASSERT_GT(jpg.size(), kHeaderLen + 2);
    EXPECT_EQ(jpg[jpg.size() - 2], 0xFF);
    EXPECT_EQ(jpg[jpg.size() - 1], 0xD9);
    int ff = 0;
    // Stops ahead of the closing EOI, whose 0xFF is a real marker and is not followed by a zero.
    for (size_t i = kHeaderLen; i + 2 < jpg.size(); i++) {
        if (jpg[i] != 0xFF) continue;
        ff++;
        EXPECT_EQ(jpg[i + 1], 0x00) << "at " << i;
        // Steps over the stuffed zero together with the loop's own increment.
        i++;
    }
    EXPECT_GT(ff, 0);  // noise makes 0xFF data bytes
}

// --- Fidelity -------------------------------------------------------------------------------

TEST(JpegEncode, DecodesWithinErrorPerBand) {
    struct cse {
        int quality;
        double photo_floor, flat_floor;
    };
    // Floors are in dB. 95 falls in the same band as 85 and so has the same floor. The flat image
    // has a higher one because it has no detail to lose, only colour and DC rounding.
    const cse cases[] = {{55, 32, 45}, {70, 33, 45}, {85, 35, 45}, {95, 35, 45}};
    const int32_t w = 160, h = 120;
    auto ph = photo(w, h);
    auto fl = flat(w, h, 90, 160, 200);
    for (const cse &c : cases) {
        SCOPED_TRACE(c.quality);
        for (int kind = 0; kind < 2; kind++) {
            const auto &px = kind == 0 ? ph : fl;
            decoded d;
            oracle_decode(encode(w, h, px, c.quality), &d);
            ASSERT_TRUE(d.ok);
            EXPECT_EQ(d.warnings, 0);
            EXPECT_EQ(d.comps, 3);
            ASSERT_EQ(d.w, w);
            ASSERT_EQ(d.h, h);
            double p = psnr(px, d.rgb);
            printf("quality %d %s: PSNR %.2f dB\n", c.quality, kind == 0 ? "photo" : "flat", p);
            EXPECT_GE(p, kind == 0 ? c.photo_floor : c.flat_floor);
        }
    }
}

TEST(JpegEncode, OddSizesDecode) {
    struct sz {
        int32_t w, h;
    };
    // Covers a single pixel, sizes just below and above a block multiple, and the longest sides
    // libjpeg will decode, in each direction.
    const sz sizes[] = {{1, 1}, {7, 9}, {9, 9}, {17, 33}, {333, 101}, {65500, 1}, {1, 65500}};
    for (sz s : sizes) {
        SCOPED_TRACE(testing::Message() << s.w << "x" << s.h);
        // The size feeds the seed, so the noise differs from case to case but repeats between
        // runs.
        auto px = photo(s.w, s.h, static_cast<uint32_t>(s.w * 31 + s.h));
        auto jpg = encode(s.w, s.h, px, 95);
        ASSERT_FALSE(jpg.empty());
        decoded d;
        oracle_decode(jpg, &d);
        ASSERT_TRUE(d.ok);
        EXPECT_EQ(d.warnings, 0);
        ASSERT_EQ(d.w, s.w);
        ASSERT_EQ(d.h, s.h);
        // The two limits complement each other: the largest error exposes a single bad block or
        // edge that the average over a big image would hide.
        EXPECT_LE(max_abs_error(px, d.rgb), 40);
        EXPECT_GE(psnr(px, d.rgb), 30);
    }
}

TEST(JpegEncode, LargestSidesFitFrameHeader) {
    // 65535 is the largest side the 16-bit SOF fields hold (libjpeg itself stops at 65500, so
    // only the frame header and the stream's completeness are checked here).
    struct sz {
        int32_t w, h;
    };
    for (sz s : {sz{65535, 2}, sz{3, 65535}}) {
        SCOPED_TRACE(testing::Message() << s.w << "x" << s.h);
        auto jpg = encode(s.w, s.h, photo(s.w, s.h), 85);
        ASSERT_GT(jpg.size(), kHeaderLen + 2);
        // SOF0 starts at 158; after its marker, length and precision byte the height is at 163 and
        // the width at 165, high byte first.
        EXPECT_EQ(jpg[163] << 8 | jpg[164], s.h);
        EXPECT_EQ(jpg[165] << 8 | jpg[166], s.w);
        EXPECT_EQ(jpg[jpg.size() - 2], 0xFF);
        EXPECT_EQ(jpg[jpg.size() - 1], 0xD9);
    }
}

TEST(JpegEncode, RefusesBadArguments) {
    auto px = flat(2, 2, 1, 2, 3);
    struct cse {
        int32_t w, h;
        const uint8_t *rgba;
        bool null_len;
    };
    // The pixel buffer holds only 2 x 2 pixels, so the oversized cases rely on being refused
    // before any pixel is read.
    const cse cases[] = {
        {0, 2, px.data(), false},
        {2, 0, px.data(), false},
        {-1, 2, px.data(), false},
        {2, INT32_MIN, px.data(), false},
        {2, 2, nullptr, false},
        {2, 2, px.data(), true},
        {65536, 1, px.data(), false},
        {1, 65536, px.data(), false},
        {INT32_MAX, INT32_MAX, px.data(), false},
    };
    for (const cse &c : cases) {
        SCOPED_TRACE(testing::Message() << c.w << "x" << c.h);
        // Both entry points share one signature, so the same table of bad arguments runs against
        // each of them.
        for (auto *enc : {nu_jpeg_write_mem, jpeg::write_mem_grey}) {
            uint64_t len = 12345;
            EXPECT_EQ(enc(c.w, c.h, c.rgba, 85, c.null_len ? nullptr : &len), nullptr);
            // Refused arguments must leave the caller's length untouched. This differs from an
            // allocation failure, which sets it to 0.
            EXPECT_EQ(len, 12345u);
        }
    }
}

TEST(JpegEncode, LargeOutputGrowsBuffer) {
    // Noise at high quality needs several times the initial 64 KiB working buffer.
    const int32_t w = 512, h = 256;
    auto px = noise(w, h, 5);
    auto jpg = encode(w, h, px, 100);
    // Confirms that the output really outgrew the initial buffer; the decode below then shows that
    // the bytes survived the growth.
    ASSERT_GT(jpg.size(), 2u * 65536u);
    decoded d;
    oracle_decode(jpg, &d);
    ASSERT_TRUE(d.ok);
    EXPECT_EQ(d.warnings, 0);
    EXPECT_GE(psnr(px, d.rgb), 24);  // uniform noise keeps much of its energy above q
}

TEST(JpegEncode, FailedPlaneAllocationGivesNull) {
#ifdef ENCODE_TEST_ASAN
    // 9000 x 9000 planes need 81 MB each, above the allocation cap; the pixels are never read
    // because the planes are allocated first.
    void *probe = malloc(81000000);
    if (probe != nullptr) {
        free(probe);
        GTEST_SKIP() << "the allocator does not refuse large blocks here";
    }
    uint8_t pixel[4] = {1, 2, 3, 4};
    for (auto *enc : {nu_jpeg_write_mem, jpeg::write_mem_grey}) {
        uint64_t len = 12345;
        EXPECT_EQ(enc(9000, 9000, pixel, 85, &len), nullptr);
        // By this point the arguments have been accepted, so the length has been reset to 0 and no
        // longer holds the marker value.
        EXPECT_EQ(len, 0u);
    }
#else
    GTEST_SKIP() << "needs the sanitizer allocator's size cap";
#endif
}

// --- One component --------------------------------------------------------------------------

// Photo-like grey: the photo pattern's channels averaged into R = G = B.
std::vector<uint8_t> grey_photo(int32_t w, int32_t h) {
    auto px = photo(w, h);
    for (size_t i = 0; i < px.size(); i += 4) {
        // The sum is computed as int and reaches at most 765, so the average fits a byte.
        uint8_t g = static_cast<uint8_t>((px[i] + px[i + 1] + px[i + 2]) / 3);
        px[i] = px[i + 1] = px[i + 2] = g;
    }
    return px;
}

// Header length of the one-component stream: SOI and APP0 20, one DQT 69, SOF0 13, two DHT
// 33 + 183, SOS 10.
constexpr size_t kGreyHeaderLen = 328;

TEST(JpegEncodeGrey, HeaderHoldsOnlyLuminanceTables) {
    struct band {
        int quality, nominal;
    };
    const band bands[] = {{30, 45}, {62, 60}, {75, 70}, {100, 85}};
    const int32_t w = 259, h = 5;  // 0x0103 x 0x0005
    auto px = grey_photo(w, h);
    for (const band &b : bands) {
        SCOPED_TRACE(b.quality);
        auto jpg = encode_grey(w, h, px, b.quality);
        ASSERT_GT(jpg.size(), kGreyHeaderLen + 2);
        auto colour = encode(w, h, px, b.quality);
        EXPECT_EQ(0, memcmp(jpg.data(), colour.data(), 20));  // SOI and the same APP0
        std_tables ref = libjpeg_tables(b.nominal);

        // Walk the marker segments from APP0 to SOS.
        std::vector<uint8_t> markers;
        // Starts after SOI, which has no length field.
        size_t off = 2;
        while (off + 4 <= jpg.size() && jpg[off] == 0xFF) {
            uint8_t m = jpg[off + 1];
            size_t seglen = static_cast<size_t>(jpg[off + 2] << 8 | jpg[off + 3]);
            // Checks that the whole segment lies inside the stream before its payload is compared.
            ASSERT_LE(off + 2 + seglen, jpg.size());
            const uint8_t *d = jpg.data() + off + 4;  // after the length field
            markers.push_back(m);
            if (m == 0xDB) {
                ASSERT_EQ(seglen, 67u);
                EXPECT_EQ(d[0], 0x00);  // 8-bit entries, table 0
                EXPECT_EQ(0, memcmp(d + 1, ref.dqt[0], 64));
            } else if (m == 0xC0) {
                // The frame length is 8 + 3 per component, so 11 here against 17 in the colour
                // header.
                const uint8_t sof[9] = {0x08, 0x00, 0x05, 0x01, 0x03, 0x01, 0x01, 0x11, 0x00};
                ASSERT_EQ(seglen, 11u);
                EXPECT_EQ(0, memcmp(d, sof, 9));
            } else if (m == 0xC4) {
                // Accepts only class/id 0x00 and 0x10, the luminance tables, and maps them to
                // entries 0 and 1 of ref.dht. A chrominance table gives -1 and fails.
                int t = d[0] == 0x00 ? 0 : (d[0] == 0x10 ? 1 : -1);
                ASSERT_GE(t, 0) << "DHT class/id " << static_cast<int>(d[0]);
                ASSERT_EQ(seglen, ref.dht[t].size() + 3);
                EXPECT_EQ(0, memcmp(d + 1, ref.dht[t].data(), ref.dht[t].size()));
            } else if (m == 0xDA) {
                const uint8_t sos[6] = {0x01, 0x01, 0x00, 0x00, 0x3F, 0x00};
                ASSERT_EQ(seglen, 8u);
                EXPECT_EQ(0, memcmp(d, sos, 6));
            }
            off += 2 + seglen;
            // Entropy-coded data follows SOS and has no length field, so the walk cannot continue
            // past it.
            if (m == 0xDA) break;
        }
        // Fixes the order and the number of segments: one DQT and two DHT, with nothing in
        // between.
        EXPECT_EQ(markers, (std::vector<uint8_t>{0xE0, 0xDB, 0xC0, 0xC4, 0xC4, 0xDA}));
        EXPECT_EQ(off, kGreyHeaderLen);
    }
}

TEST(JpegEncodeGrey, BlackPixelStreamIsExact) {
    // The colour stream's Y bits without the chroma blocks: DC -205 as 111110 00110010, EOB 1010,
    // then eleven 1-bits and 0-padding.
    auto jpg = encode_grey(1, 1, flat(1, 1, 0, 0, 0), 85);
    // 18 luma bits and eleven 1-bits make 29, and three zero bits complete the fourth byte. The
    // third byte is 10 from the EOB followed by six 1-bits, 0xBF.
    const std::vector<uint8_t> tail = {0xF8, 0xCA, 0xBF, 0xF8, 0xFF, 0xD9};
    ASSERT_EQ(jpg.size(), kGreyHeaderLen + tail.size());
    EXPECT_EQ(std::vector<uint8_t>(jpg.begin() + kGreyHeaderLen, jpg.end()), tail);
}

TEST(JpegEncodeGrey, CoefficientsEqualColourLuma) {
    // The grey stream codes the colour stream's Y plane: colour input turns into its luma, and
    // partial blocks, band tables and the single DC predictor behave as in the colour path.
    struct cse {
        const char *name;
        int32_t w, h;
        std::vector<uint8_t> px;
        int quality;
    };
    std::vector<cse> cases = {
        {"colour photo q70", 33, 19, photo(33, 19), 70},
        {"grey photo q55", 64, 40, grey_photo(64, 40), 55},
        {"noise q95", 17, 9, noise(17, 9, 3), 95},
        {"one pixel q85", 1, 1, flat(1, 1, 200, 10, 90), 85},
    };
    for (const cse &c : cases) {
        SCOPED_TRACE(c.name);
        coefs grey, colour;
        oracle_coefs(encode_grey(c.w, c.h, c.px, c.quality), &grey);
        oracle_coefs(encode(c.w, c.h, c.px, c.quality), &colour);
        ASSERT_TRUE(grey.ok);
        ASSERT_TRUE(colour.ok);
        EXPECT_EQ(grey.warnings, 0);
        EXPECT_EQ(grey.comps, 1);
        EXPECT_EQ(grey.bw[0], (c.w + 7) / 8);
        EXPECT_EQ(grey.bh[0], (c.h + 7) / 8);
        // Compared inside EXPECT_TRUE so that a failure does not print both coefficient vectors.
        EXPECT_TRUE(grey.c[0] == colour.c[0]);
    }
}

TEST(JpegEncodeGrey, SmallerThanColourAtSameFidelity) {
    const int32_t w = 512, h = 512;
    auto px = grey_photo(w, h);
    for (int q : {55, 70, 85}) {
        SCOPED_TRACE(q);
        auto grey = encode_grey(w, h, px, q);
        auto colour = encode(w, h, px, q);
        decoded dg, dc;
        oracle_decode(grey, &dg);
        oracle_decode(colour, &dc);
        ASSERT_TRUE(dg.ok);
        ASSERT_TRUE(dc.ok);
        EXPECT_EQ(dg.warnings, 0);
        EXPECT_EQ(dg.comps, 1);
        ASSERT_EQ(dg.w, w);
        ASSERT_EQ(dg.h, h);
        double pg = psnr(px, dg.rgb), pc = psnr(px, dc.rgb);
        printf(
            "quality %d grey 512x512: 1 component %zu bytes %.2f dB, 3 components %zu bytes "
            "%.2f dB\n",
            q, grey.size(), pg, colour.size(), pc);
        // Grey input gives the colour stream neutral chroma, so both streams decode to nearly the
        // same picture and the third component adds no quality.
        EXPECT_NEAR(pg, pc, 0.05);
        EXPECT_GE(pg, 30);
        // At least the chroma tables and the chroma blocks' DC-0 and EOB codes (a byte per MCU).
        EXPECT_GE(colour.size(), grey.size() + 295 + 4096 - 64);
    }
}

}  // namespace
