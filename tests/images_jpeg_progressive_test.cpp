// Progressive JPEG output (ITU-T T.81 Annex G) and the encoder's strips: libjpeg decodes every
// progressive stream to exactly the coefficients and samples of the baseline coding of the same
// image, the shorter-of-both mode keeps the shorter, and the strips give the same bytes on any
// number of threads.
#include <gtest/gtest.h>
#include <setjmp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "images/jpeg.h"
#include "support/image_fixtures.h"

namespace {

using bytes = std::vector<uint8_t>;

struct oracle_err {
    jpeg_error_mgr pub;
    jmp_buf jump;
};

void oracle_error_exit(j_common_ptr cinfo) {
    longjmp(reinterpret_cast<oracle_err *>(cinfo->err)->jump, 1);
}
void oracle_silent(j_common_ptr, int) {}

// What libjpeg reads from a stream: the samples in the stream's own colour space (RGB for
// YCbCr, CMYK as stored), every component's coefficients, the frame's kind, its warnings.
struct reading {
    bool ok = false;
    bool progressive = false;
    long warnings = 0;
    std::vector<uint8_t> samples;
    std::vector<int> coefs;
};

reading oracle_read(const bytes &jpg) {
    reading out;
    for (int pass = 0; pass < 2; ++pass) {
        jpeg_decompress_struct cinfo;
        oracle_err err;
        cinfo.err = jpeg_std_error(&err.pub);
        err.pub.error_exit = oracle_error_exit;
        err.pub.emit_message = oracle_silent;
        if (setjmp(err.jump)) {
            jpeg_destroy_decompress(&cinfo);
            out.ok = false;
            return out;
        }
        jpeg_create_decompress(&cinfo);
        jpeg_mem_src(&cinfo, jpg.data(), static_cast<unsigned long>(jpg.size()));
        jpeg_read_header(&cinfo, TRUE);
        out.progressive = cinfo.progressive_mode != 0;
        if (pass == 0) {
            jvirt_barray_ptr *arrays = jpeg_read_coefficients(&cinfo);
            for (int ci = 0; ci < cinfo.num_components; ci++) {
                jpeg_component_info *comp = &cinfo.comp_info[ci];
                for (JDIMENSION by = 0; by < comp->height_in_blocks; by++) {
                    JBLOCKARRAY rows = (*cinfo.mem->access_virt_barray)(
                        reinterpret_cast<j_common_ptr>(&cinfo), arrays[ci], by, 1, FALSE);
                    for (JDIMENSION bx = 0; bx < comp->width_in_blocks; bx++)
                        for (int i = 0; i < 64; i++) out.coefs.push_back(rows[0][bx][i]);
                }
            }
        } else {
            cinfo.dct_method = JDCT_ISLOW;
            jpeg_start_decompress(&cinfo);
            const size_t row = static_cast<size_t>(cinfo.output_width) *
                               static_cast<size_t>(cinfo.output_components);
            out.samples.resize(row * cinfo.output_height);
            while (cinfo.output_scanline < cinfo.output_height) {
                JSAMPROW r = &out.samples[cinfo.output_scanline * row];
                jpeg_read_scanlines(&cinfo, &r, 1);
            }
        }
        jpeg_finish_decompress(&cinfo);
        out.warnings += err.pub.num_warnings;
        jpeg_destroy_decompress(&cinfo);
    }
    out.ok = true;
    return out;
}

// Runs the strip loop on `workers` std::threads taking indices from one counter.
void thread_loop(void *, int32_t workers, int64_t count, void (*body)(void *, int32_t, int64_t),
                 void *ctx) {
    std::atomic<int64_t> next{0};
    std::vector<std::thread> pool;
    for (int32_t t = 0; t < workers; t++) {
        pool.emplace_back([&, t] {
            for (int64_t i; (i = next.fetch_add(1)) < count;) body(ctx, t, i);
        });
    }
    for (auto &t : pool) t.join();
}

bytes encode(const std::string &px, int w, int h, int comps, bool sub, int quality, int mode,
             int workers = 0, bool continuous = true) {
    jpeg::encode_params p{};
    p.quality = quality;
    p.continuous_quality = continuous;
    p.components = comps;
    p.subsample_420 = sub;
    p.optimize_huffman = true;
    p.adobe_cmyk = comps == 4;
    p.progressive = mode;
    p.workers = workers;
    p.parallel = workers > 1 ? thread_loop : nullptr;
    uint8_t *out = nullptr;
    uint64_t len = 0;
    if (!jpeg::encode(reinterpret_cast<const uint8_t *>(px.data()), w, h, &p, &out, &len))
        return {};
    bytes r(out, out + len);
    free(out);
    return r;
}

bytes repack(const bytes &src, int32_t mode) {
    uint8_t *out = nullptr;
    uint64_t len = 0;
    if (!jpeg::optimize_lossless_mode(src.data(), src.size(), mode, &out, &len)) return {};
    bytes r(out, out + len);
    free(out);
    return r;
}

// The progressive stream reads as the baseline one: same coefficients, same samples.
void expect_same_reading(const bytes &baseline, const bytes &progressive) {
    const reading b = oracle_read(baseline), p = oracle_read(progressive);
    ASSERT_TRUE(b.ok && p.ok);
    EXPECT_FALSE(b.progressive);
    EXPECT_TRUE(p.progressive);
    EXPECT_EQ(p.warnings, 0);
    EXPECT_TRUE(b.coefs == p.coefs);
    EXPECT_TRUE(b.samples == p.samples);
}

// Scans of a progressive stream that refine AC coefficients (SOS with Ss > 0 and Ah > 0), and
// those that code AC bands whole (Ss > 0, Ah = Al = 0).
struct ac_scans {
    int refinements = 0, whole = 0;
};

ac_scans count_ac_scans(const bytes &jpg) {
    ac_scans r;
    for (size_t at = 2; at + 4 <= jpg.size();) {
        if (jpg[at] != 0xFF) break;
        const uint8_t code = jpg[at + 1];
        const size_t len = static_cast<size_t>(jpg[at + 2]) << 8 | jpg[at + 3];
        if (code == 0xDA) {
            const size_t tail = at + 4 + 1 + 2 * jpg[at + 4];
            if (tail + 2 >= jpg.size()) break;
            if (jpg[tail] > 0 && (jpg[tail + 2] >> 4) > 0) r.refinements++;
            if (jpg[tail] > 0 && jpg[tail + 2] == 0) r.whole++;
            // The entropy-coded data run to the next marker other than a stuffed 0xFF 0x00.
            at += 2 + len;
            while (at + 1 < jpg.size() && !(jpg[at] == 0xFF && jpg[at + 1] != 0x00)) at++;
            continue;
        }
        at += 2 + len;
    }
    return r;
}

struct image_case {
    const char *name;
    int w, h, comps;
    bool sub;
    int quality;
    bool smooth;  // the photo fixture, else the textured one
};

TEST(JpegProgressive, DecodesAsTheBaselineCodingOfTheSameImage) {
    // Quality 100 gives quantisation steps of 1, so large AC values; 1 x 1 and 17 x 9 have
    // partial MCUs and padding blocks; the large one has long end-of-band runs.
    const image_case cases[] = {
        {"grey 1x1", 1, 1, 1, false, 75, false},
        {"grey 17x9", 17, 9, 1, false, 75, false},
        {"rgb 444 17x9", 17, 9, 3, false, 85, false},
        {"rgb 420 17x9", 17, 9, 3, true, 60, false},
        {"rgb 420 1x1", 1, 1, 3, true, 60, false},
        {"cmyk 33x20", 33, 20, 4, false, 70, false},
        {"rgb 444 q100 64x40", 64, 40, 3, false, 100, false},
        {"grey q100 40x24", 40, 24, 1, false, 100, false},
        {"rgb 420 q10 smooth 300x200", 300, 200, 3, true, 10, true},
        {"rgb 420 2500x1700", 2500, 1700, 3, true, 75, false},
        // Detail at high quality, where holding bits back pays: the refinement scans.
        {"rgb 444 q95 256x256", 256, 256, 3, false, 95, false},
        {"grey q92 256x256", 256, 256, 1, false, 92, false},
        {"rgb 420 q90 512x512", 512, 512, 3, true, 90, false},
    };
    int refinements = 0, whole = 0;
    for (const image_case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string px =
            c.smooth ? pdftest::photo(c.w, c.h, c.comps) : pdftest::texture(c.w, c.h, c.comps);
        const bytes base = encode(px, c.w, c.h, c.comps, c.sub, c.quality, jpeg::PROGRESSIVE_OFF);
        const bytes prog = encode(px, c.w, c.h, c.comps, c.sub, c.quality, jpeg::PROGRESSIVE_ON);
        ASSERT_FALSE(base.empty());
        ASSERT_FALSE(prog.empty());
        expect_same_reading(base, prog);
        const ac_scans kinds = count_ac_scans(prog);
        refinements += kinds.refinements;
        whole += kinds.whole;
        // The shorter of both, the baseline stream itself when it is not longer.
        const bytes best =
            encode(px, c.w, c.h, c.comps, c.sub, c.quality, jpeg::PROGRESSIVE_SHORTER);
        EXPECT_TRUE(best == (prog.size() < base.size() ? prog : base));
        if (c.w * c.h >= 1000000) {
            EXPECT_LT(prog.size(), base.size());
        }
        if (c.w * c.h == 1) {
            EXPECT_TRUE(best == base);
        }
    }
    // Both ways of sending AC coefficients were chosen somewhere, so both were checked.
    EXPECT_GT(refinements, 0);
    EXPECT_GT(whole, 0);
}

// A JPEG made by libjpeg with the given sampling of the first component, restart interval (in
// MCU rows) and progression.
bytes libjpeg_make(const std::string &px, int w, int h, int comps, int hs, int vs, int restart_rows,
                   bool progressive) {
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
    jpeg_set_quality(&c, 80, TRUE);
    c.comp_info[0].h_samp_factor = hs;
    c.comp_info[0].v_samp_factor = vs;
    c.restart_in_rows = restart_rows;
    if (progressive) jpeg_simple_progression(&c);
    jpeg_start_compress(&c, TRUE);
    while (c.next_scanline < c.image_height) {
        JSAMPROW row = reinterpret_cast<JSAMPROW>(const_cast<char *>(px.data())) +
                       static_cast<size_t>(c.next_scanline) * w * comps;
        jpeg_write_scanlines(&c, &row, 1);
    }
    jpeg_finish_compress(&c);
    jpeg_destroy_compress(&c);
    bytes out(mem, mem + size);
    free(mem);
    return out;
}

TEST(JpegProgressive, RepackKeepsEverySampleOfTheSource) {
    struct src_case {
        const char *name;
        int w, h, comps, hs, vs, restart_rows;
        bool progressive;
    };
    const src_case cases[] = {
        {"rgb 420", 301, 203, 3, 2, 2, 0, false},
        {"rgb 422 restarts", 150, 77, 3, 2, 1, 2, false},
        {"rgb 444 progressive source", 99, 61, 3, 1, 1, 0, true},
        {"grey restarts", 129, 65, 1, 1, 1, 1, false},
    };
    for (const src_case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string px = pdftest::texture(c.w, c.h, c.comps);
        const bytes src =
            libjpeg_make(px, c.w, c.h, c.comps, c.hs, c.vs, c.restart_rows, c.progressive);
        const bytes base = repack(src, jpeg::PROGRESSIVE_OFF);
        const bytes prog = repack(src, jpeg::PROGRESSIVE_ON);
        const bytes best = repack(src, jpeg::PROGRESSIVE_SHORTER);
        ASSERT_FALSE(base.empty());
        ASSERT_FALSE(prog.empty());
        expect_same_reading(base, prog);
        const reading s = oracle_read(src), p = oracle_read(prog);
        EXPECT_TRUE(s.samples == p.samples);
        EXPECT_TRUE(best == (prog.size() < base.size() ? prog : base));
    }
    const std::string px = pdftest::texture(16, 16, 3);
    const bytes src = libjpeg_make(px, 16, 16, 3, 2, 2, 0, false);
    EXPECT_TRUE(repack(src, 3).empty());
    EXPECT_TRUE(repack(src, -1).empty());
}

TEST(JpegProgressive, StripsGiveTheSameBytesOnAnyNumberOfThreads) {
    // Heights that leave a partial MCU row, widths a partial MCU column.
    const image_case cases[] = {
        {"rgb 420", 257, 83, 3, true, 70, false},        {"rgb 444", 131, 45, 3, false, 85, false},
        {"grey", 67, 129, 1, false, 55, false},          {"cmyk", 40, 17, 4, false, 70, false},
        {"rgb 420 one row", 300, 7, 3, true, 70, false},
    };
    for (const image_case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string px = pdftest::texture(c.w, c.h, c.comps);
        const bytes one = encode(px, c.w, c.h, c.comps, c.sub, c.quality, jpeg::PROGRESSIVE_OFF, 1);
        ASSERT_FALSE(one.empty());
        const bytes prog = encode(px, c.w, c.h, c.comps, c.sub, c.quality, jpeg::PROGRESSIVE_ON);
        const bytes re = repack(one, jpeg::PROGRESSIVE_ON);
        for (int workers : {2, 3, 8}) {
            SCOPED_TRACE(workers);
            EXPECT_TRUE(one == encode(px, c.w, c.h, c.comps, c.sub, c.quality,
                                      jpeg::PROGRESSIVE_OFF, workers));
            // The progressive scans, coded side by side on the encode's threads.
            EXPECT_TRUE(prog == encode(px, c.w, c.h, c.comps, c.sub, c.quality,
                                       jpeg::PROGRESSIVE_ON, workers));
            // The thread's strip threads (which small images leave unused).
            jpeg::set_thread_encode_workers(workers, thread_loop, nullptr);
            EXPECT_TRUE(one ==
                        encode(px, c.w, c.h, c.comps, c.sub, c.quality, jpeg::PROGRESSIVE_OFF));
            EXPECT_TRUE(prog ==
                        encode(px, c.w, c.h, c.comps, c.sub, c.quality, jpeg::PROGRESSIVE_ON));
            EXPECT_TRUE(re == repack(one, jpeg::PROGRESSIVE_ON));
            jpeg::set_thread_encode_workers(0, nullptr, nullptr);
        }
        if (c.comps != 3) continue;
        // The strips' coefficients against the whole-image planes of nu_jpeg_write_mem (4:4:4,
        // the same preset): Y, Cb and Cr alike; under 4:2:0, Y alone.
        std::string rgba;
        for (size_t i = 0; i < px.size(); i += 3) rgba += px.substr(i, 3) + '\xff';
        uint64_t len = 0;
        uint8_t *legacy = nu_jpeg_write_mem(
            c.w, c.h, reinterpret_cast<const uint8_t *>(rgba.data()), c.quality, &len);
        ASSERT_NE(legacy, nullptr);
        const reading want = oracle_read(bytes(legacy, legacy + len));
        free(legacy);
        const reading got =
            oracle_read(encode(px, c.w, c.h, 3, c.sub, c.quality, jpeg::PROGRESSIVE_OFF, 3, false));
        ASSERT_TRUE(want.ok && got.ok);
        const size_t luma = static_cast<size_t>((c.w + 7) / 8) * ((c.h + 7) / 8) * 64;
        if (c.sub) {
            EXPECT_TRUE(
                std::equal(want.coefs.begin(), want.coefs.begin() + luma, got.coefs.begin()));
        } else {
            EXPECT_TRUE(want.coefs == got.coefs);
        }
    }
}

}  // namespace
