// JPEG file functions: whole-file reading, decode and write through files, and the frame probe.
#include <gtest/gtest.h>
#include <jpeglib.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "images/jpeg.h"
#include "images/jpeg_impl.h"

namespace {

using bytes = std::vector<uint8_t>;

// Compresses a synthetic picture with libjpeg and returns the stream, so the decoder and the
// probes are fed by an independent encoder. One component is written as grey; any other count is
// handed over as RGB.
bytes lj_encode(int w, int h, int comps, bool progressive) {
    bytes px(static_cast<size_t>(w) * h * comps);
    // 13 and 251 share no factor, so the samples run through 0 to 250 before repeating: index 19
    // gives 247 and index 20 gives 260 % 251 = 9.
    for (size_t i = 0; i < px.size(); ++i) px[i] = static_cast<uint8_t>(i * 13 % 251);
    jpeg_compress_struct c;
    jpeg_error_mgr err;
    c.err = jpeg_std_error(&err);
    jpeg_create_compress(&c);
    unsigned char *out = nullptr;
    unsigned long out_len = 0;
    // With a null buffer libjpeg allocates the output itself and may move it while growing, so out
    // and out_len are final only after jpeg_finish_compress.
    jpeg_mem_dest(&c, &out, &out_len);
    c.image_width = static_cast<JDIMENSION>(w);
    c.image_height = static_cast<JDIMENSION>(h);
    c.input_components = comps;
    c.in_color_space = comps == 1 ? JCS_GRAYSCALE : JCS_RGB;
    // The defaults are derived from in_color_space, so that must be set first; the progressive
    // script then replaces the default scan layout.
    jpeg_set_defaults(&c);
    if (progressive) jpeg_simple_progression(&c);
    jpeg_start_compress(&c, TRUE);
    while (c.next_scanline < c.image_height) {
        // jpeg_write_scanlines advances next_scanline, which both picks the row here and ends the
        // loop.
        JSAMPROW row = px.data() + static_cast<size_t>(c.next_scanline) * w * comps;
        jpeg_write_scanlines(&c, &row, 1);
    }
    jpeg_finish_compress(&c);
    jpeg_destroy_compress(&c);
    // Destroying the compressor does not release the memory destination's buffer, so it is copied
    // and then freed by hand.
    bytes r(out, out + out_len);
    free(out);
    return r;
}

// Gives each test its own temporary directory. Names obtained through path() or put() are recorded
// in made_ and unlinked at the end; a file created any other way would stay and make rmdir fail,
// since that removes only empty directories.
class JpegFile : public testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp overwrites the X characters in place, so the template has to be a writable array
        // and not a pointer to a literal.
        char tmpl[] = "/tmp/jpegfileXXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override {
        // The result of unlink is ignored on purpose of the bookkeeping: made_ also holds names
        // that were never created, such as "missing", and the same name many times over when a
        // loop reuses it.
        for (const std::string &p : made_) unlink(p.c_str());
        rmdir(dir_.c_str());
    }
    std::string put(const char *name, const bytes &data) {
        std::string p = path(name);
        // Mode "wb" truncates, so a repeated name replaces the earlier content. Empty data still
        // leaves a file of length zero.
        FILE *fp = fopen(p.c_str(), "wb");
        EXPECT_NE(fp, nullptr);
        if (!data.empty()) fwrite(data.data(), 1, data.size(), fp);
        fclose(fp);
        return p;
    }
    // Only records and returns the name; nothing is created, which is how tests get a missing file
    // or a target for the writer.
    std::string path(const char *name) {
        std::string p = dir_ + "/" + name;
        made_.push_back(p);
        return p;
    }
    std::string dir_;
    std::vector<std::string> made_;
};

TEST_F(JpegFile, ReadFileNeedsTwoBytes) {
    // The dummy pointer is never dereferenced. It starts non-null so that the null check below
    // proves the failed read overwrote it.
    jpeg::jpg_image img{reinterpret_cast<uint8_t *>(1), 7};
    EXPECT_EQ(jpeg::jpg_read_file(put("empty", {}).c_str(), &img), 0);
    EXPECT_EQ(img.data, nullptr);
    EXPECT_EQ(jpeg::jpg_read_file(put("one", {0xFF}).c_str(), &img), 0);
    EXPECT_EQ(jpeg::jpg_read_file(path("missing").c_str(), &img), 0);
    // Two bytes are the smallest accepted file. They are no JPEG marker, so this also shows that
    // reading does not look at the content; the caller frees the data.
    ASSERT_EQ(jpeg::jpg_read_file(put("two", {1, 2}).c_str(), &img), 1);
    EXPECT_EQ(img.len, 2u);
    EXPECT_EQ(img.data[1], 2);
    free(img.data);
}

TEST_F(JpegFile, DecodeReadsTheFileOrSaysWhy) {
    int32_t w = 11, h = 12;
    const char *err = nullptr;
    EXPECT_EQ(nu_jpeg_decode(put("one", {0xFF}).c_str(), &w, &h, &err), nullptr);
    EXPECT_STREQ(err, "jpeg: cannot read file");
    EXPECT_EQ(w, 11);  // left as they were
    EXPECT_EQ(h, 12);

    bytes jpg = lj_encode(19, 7, 3, false);
    uint8_t *px = nu_jpeg_decode(put("a.jpg", jpg).c_str(), &w, &h, &err);
    ASSERT_NE(px, nullptr);
    int32_t mw = 0, mh = 0;
    uint8_t *mem_px = nu_jpeg_decode_impl(jpg.data(), jpg.size(), &mw, &mh, &err);
    ASSERT_NE(mem_px, nullptr);
    EXPECT_EQ(w, 19);
    EXPECT_EQ(h, 7);
    // The file and memory forms must agree on all 19 * 7 * 4 = 532 bytes of RGBA.
    EXPECT_EQ(memcmp(px, mem_px, 19 * 7 * 4), 0);
    free(px);
    free(mem_px);

    // The decoder's own messages pass through.
    EXPECT_EQ(nu_jpeg_decode(put("cut.jpg", {0xFF, 0xD8, 0x00, 1, 2, 3}).c_str(), &w, &h, &err),
              nullptr);
    EXPECT_STREQ(err, "jpeg: corrupt stream");
    // The width was 19 after the good decode, so a refused stream resets it, while an unreadable
    // file above left it alone.
    EXPECT_EQ(w, 0);
    // The file form is the baseline decoder too: a progressive frame is refused.
    EXPECT_EQ(nu_jpeg_decode(put("p.jpg", lj_encode(40, 20, 3, true)).c_str(), &w, &h, &err),
              nullptr);
    EXPECT_STREQ(err, "jpeg: missing Huffman table");
}

TEST_F(JpegFile, InfoReportsTheFirstFrameHeader) {
    // Expected result of one probe. In the hand-written headers a two-byte length is followed by
    // precision, height, width and component count, so height comes before width: the second
    // header of "zero count goes on" holds 0, 4 and 0, 5 and must give w 5, h 4.
    struct tc {
        const char *name;
        bytes data;
        int ok, w, h, n;
    } cases[] = {
        {"colour", lj_encode(33, 17, 3, false), 1, 33, 17, 3},
        {"grey", lj_encode(5, 300, 1, false), 1, 5, 300, 1},
        {"progressive", lj_encode(40, 20, 3, true), 1, 40, 20, 3},
        {"five bytes", {0xFF, 0xD8, 0xFF, 0xC0, 0x00}, 0, 0, 0, 0},
        {"no FF at 2", {0xFF, 0xD8, 0x00, 0xC0, 0x00, 0x11, 8, 0, 1, 0, 1, 1}, 0, 0, 0, 0},
        {"segment past the end",
         {0xFF, 0xD8, 0xFF, 0xC0, 0x00, 0x11, 8, 0, 1, 0, 1, 1},
         0,
         0,
         0,
         0},
        {"zero count goes on",
         {0xFF, 0xD8, 0xFF, 0xC0, 0, 9, 8, 0, 2, 0, 3, 0, 0, 0xFF, 0xC2, 0, 9, 8, 0, 4, 0, 5, 1, 0},
         1,
         5,
         4,
         1},
        {"count 5", {0xFF, 0xD8, 0xFF, 0xC0, 0, 9, 8, 0, 2, 0, 3, 5, 0, 0, 0}, 0, 0, 0, 0},
        {"zero width", {0xFF, 0xD8, 0xFF, 0xC0, 0, 9, 8, 0, 2, 0, 0, 1, 0, 0, 0}, 0, 0, 0, 0},
        {"length 8 is too short",
         {0xFF, 0xD8, 0xFF, 0xC0, 0, 8, 8, 0, 2, 0, 3, 1, 0, 0},
         0,
         0,
         0,
         0},
    };
    for (const tc &c : cases) {
        SCOPED_TRACE(c.name);
        // The -1 values show that a failed probe leaves all three outputs untouched.
        int32_t w = -1, h = -1, n = -1;
        EXPECT_EQ(nu_jpeg_info(put(c.name, c.data).c_str(), &w, &h, &n), c.ok);
        EXPECT_EQ(w, c.ok ? c.w : -1);
        EXPECT_EQ(h, c.ok ? c.h : -1);
        EXPECT_EQ(n, c.ok ? c.n : -1);
    }

    // A frame header after the first scan is never reached: the walk fails in the scan data.
    bytes jpg = lj_encode(16, 16, 1, false);
    size_t sof = 0, sos = 0;
    // Starts behind the two-byte start marker, so offset 0 can stand for "not found yet" in both
    // variables.
    for (size_t i = 2; i + 1 < jpg.size(); ++i) {
        if (jpg[i] != 0xFF) continue;
        if (jpg[i + 1] == 0xC0 && sof == 0) sof = i;
        if (jpg[i + 1] == 0xDA && sos == 0) sos = i;
    }
    ASSERT_TRUE(sof > 0 && sos > sof);
    // The big-endian length counts its own two bytes but not the marker, hence the extra 2. One
    // component gives a length of 8 + 3 = 11, so 13 bytes move.
    size_t sof_len = 2 + (static_cast<size_t>(jpg[sof + 2]) << 8 | jpg[sof + 3]);
    bytes moved(jpg.begin(), jpg.begin() + static_cast<long>(sof));
    // Takes everything behind the frame header except the two-byte end marker. The header is then
    // appended after the scan data, and the end marker is put back last.
    moved.insert(moved.end(), jpg.begin() + static_cast<long>(sof + sof_len), jpg.end() - 2);
    moved.insert(moved.end(), jpg.begin() + static_cast<long>(sof),
                 jpg.begin() + static_cast<long>(sof + sof_len));
    moved.insert(moved.end(), {0xFF, 0xD9});
    int32_t w = -1, h = -1, n = -1;
    EXPECT_EQ(nu_jpeg_info(put("late.jpg", moved).c_str(), &w, &h, &n), 0);
    EXPECT_EQ(w, -1);
    EXPECT_EQ(nu_jpeg_info(path("missing").c_str(), &w, &h, &n), 0);
}

TEST_F(JpegFile, InfoNeverReadsPastTheFile) {
    bytes jpg = lj_encode(9, 9, 3, false);
    // Each prefix up to 400 bytes is tried, the empty one included. Short ones may fail, but a
    // prefix that succeeds has to report the true width and count.
    for (size_t n = 0; n <= 400 && n <= jpg.size(); ++n) {
        int32_t w = 0, h = 0, c = 0;
        int ok = nu_jpeg_info(
            put("cut", bytes(jpg.begin(), jpg.begin() + static_cast<long>(n))).c_str(), &w, &h, &c);
        if (ok) {
            EXPECT_EQ(w, 9);
            EXPECT_EQ(c, 3);
        }
    }
}

// The frame probe the image routes ask: any frame header (SOFn) before the first scan, whatever
// its coding process; the same walk as nu_jpeg_info's, cut to every length without reading past.
TEST(JpegFrameSize, FirstFrameHeaderBeforeTheScan) {
    // Here ok is a plain flag, the sizes are 64-bit and there is no component count. The DHT row
    // matters because 0xC4 lies among the frame marker codes without being one.
    struct tc {
        const char *name;
        bytes data;
        bool ok;
        int64_t w, h;
    } cases[] = {
        {"baseline", lj_encode(33, 17, 3, false), true, 33, 17},
        {"progressive", lj_encode(40, 20, 3, true), true, 40, 20},
        {"extended sequential",
         {0xFF, 0xD8, 0xFF, 0xC1, 0, 11, 8, 0, 2, 0, 3, 1, 1, 0x11, 0},
         true,
         3,
         2},
        {"DHT is no frame", {0xFF, 0xD8, 0xFF, 0xC4, 0, 4, 0, 0, 0xFF, 0xD9}, false, 0, 0},
        {"scan first",
         {0xFF, 0xD8, 0xFF, 0xDA, 0, 4, 0, 0, 0xFF, 0xC0, 0, 11, 8, 0, 2, 0, 3, 1, 1, 0x11, 0},
         false,
         0,
         0},
        {"length 6 is too short", {0xFF, 0xD8, 0xFF, 0xC0, 0, 6, 8, 0, 2, 0, 3, 0}, false, 0, 0},
    };
    for (const tc &c : cases) {
        SCOPED_TRACE(c.name);
        int64_t w = -1, h = -1;
        EXPECT_EQ(jpeg::frame_size(c.data.data(), c.data.size(), &w, &h), c.ok);
        if (c.ok) {
            EXPECT_EQ(w, c.w);
            EXPECT_EQ(h, c.h);
        }
        for (size_t n = 0; n < c.data.size(); ++n) {
            // A copy of exactly n bytes, instead of a smaller length on the full buffer, lets a
            // memory checker notice a read beyond the cut. The result does not matter.
            const bytes cut(c.data.begin(), c.data.begin() + static_cast<long>(n));
            (void)jpeg::frame_size(cut.data(), cut.size(), &w, &h);
        }
    }
}

TEST_F(JpegFile, WriteThenReadBack) {
    const int32_t w = 23, h = 14;
    bytes rgba(static_cast<size_t>(w) * h * 4);
    for (int32_t y = 0; y < h; ++y) {
        for (int32_t x = 0; x < w; ++x) {
            uint8_t *p = &rgba[(static_cast<size_t>(y) * w + x) * 4];
            // Products stay within a byte: at most 22 * 10 = 220 here and 13 * 15 = 195 for green.
            p[0] = static_cast<uint8_t>(x * 10);
            p[1] = static_cast<uint8_t>(y * 15);
            p[2] = 90;
            // Alpha 0 goes in and 255 is expected back below, because the JPEG stores three
            // components and the decoder fills in opaque alpha.
            p[3] = 0;
        }
    }
    std::string p = path("out.jpg");
    ASSERT_EQ(nu_jpeg_write(p.c_str(), w, h, rgba.data()), 1);
    int32_t iw = 0, ih = 0, n = 0;
    ASSERT_EQ(nu_jpeg_info(p.c_str(), &iw, &ih, &n), 1);
    EXPECT_EQ(iw, w);
    EXPECT_EQ(ih, h);
    EXPECT_EQ(n, 3);

    // Quality 75: the file is exactly what the in-memory encoder makes at 75.
    uint64_t len = 0;
    uint8_t *mem_jpg = nu_jpeg_write_mem(w, h, rgba.data(), 75, &len);
    ASSERT_NE(mem_jpg, nullptr);
    jpeg::jpg_image img;
    ASSERT_EQ(jpeg::jpg_read_file(p.c_str(), &img), 1);
    // Lengths must match before memcmp may use len on both buffers.
    ASSERT_EQ(img.len, len);
    EXPECT_EQ(memcmp(img.data, mem_jpg, len), 0);
    free(img.data);
    free(mem_jpg);

    const char *err = nullptr;
    uint8_t *back = nu_jpeg_decode(p.c_str(), &iw, &ih, &err);
    ASSERT_NE(back, nullptr);
    int worst = 0;
    for (size_t i = 0; i < rgba.size(); i += 4) {
        // The bytes are promoted to int before subtracting, so the difference can be negative and
        // abs gives the true distance.
        for (int c = 0; c < 3; ++c) worst = std::max(worst, std::abs(back[i + c] - rgba[i + c]));
        EXPECT_EQ(back[i + 3], 255);
    }
    EXPECT_LE(worst, 40);
    free(back);
}

TEST_F(JpegFile, WriteFailuresLeaveNothingBehind) {
    bytes rgba(4 * 4 * 4, 100);
    // Built from dir_ directly, not through path(), because the missing parent directories mean
    // there can be nothing to unlink.
    std::string bad = dir_ + "/no/such/dir/x.jpg";
    EXPECT_EQ(nu_jpeg_write(bad.c_str(), 4, 4, rgba.data()), 0);
    EXPECT_NE(access(bad.c_str(), F_OK), 0);
    std::string p = path("zero.jpg");
    EXPECT_EQ(nu_jpeg_write(p.c_str(), 0, 4, rgba.data()), 0);  // the encoder refuses
    EXPECT_NE(access(p.c_str(), F_OK), 0);
    // On Linux this device opens normally but fails writes for lack of space, which reaches the
    // error path after a successful open.
    EXPECT_EQ(nu_jpeg_write("/dev/full", 4, 4, rgba.data()), 0);  // short write
}

}  // namespace
