// Image re-encoding: the gate, the level table, shrinking, acceptance by stored length and the
// rewritten dictionary, with libjpeg as the independent reader of what is written.
#include <gtest/gtest.h>
#include <jpeglib.h>
#include <stdio.h>
#include <string.h>
#include <zlib.h>

#include <string>
#include <vector>

#include "folium/folium.h"
#include "support/image_fixtures.h"
#include "support/pdf_builder.h"
#include "varnel/routes/routes.h"
#include "varnel/varnel.h"

namespace {

using pdftest::libjpeg_encode;
using pdftest::photo;

// The zero defaults stay in place when no header is read, so a failed read cannot match an
// expected size.
struct decoded_jpeg {
    int w = 0, h = 0, comps = 0;
};

// Reads the header alone, without decoding scan data, so it proves the size and component count
// that an independent reader sees but nothing about the pixels. The error manager has to be
// attached before jpeg_create_decompress, which already reports its failures through it, and both
// structs must live until the destroy call.
decoded_jpeg libjpeg_info(const uint8_t *data, size_t len) {
    jpeg_decompress_struct d;
    jpeg_error_mgr err;
    d.err = jpeg_std_error(&err);
    jpeg_create_decompress(&d);
    jpeg_mem_src(&d, data, static_cast<unsigned long>(len));
    decoded_jpeg r;
    if (jpeg_read_header(&d, TRUE) == JPEG_HEADER_OK) {
        r.w = static_cast<int>(d.image_width);
        r.h = static_cast<int>(d.image_height);
        r.comps = d.num_components;
    }
    jpeg_destroy_decompress(&d);
    return r;
}

// ASCII85 encoder for the filter-chain case. Each group of four bytes is read as a big-endian
// number and written as five base-85 digits. A short last group is padded with zero bytes and cut
// to one character more than it has bytes: the single byte 0x41 becomes 0x41000000, whose first
// two digits are 20 and 75, giving "5l~>". A group of four zero bytes is written out as "!!!!!",
// without the "z" shorthand.
std::string a85(const std::string &in) {
    std::string out;
    for (size_t i = 0; i < in.size(); i += 4) {
        uint32_t v = 0;
        size_t n = in.size() - i < 4 ? in.size() - i : 4;
        for (size_t k = 0; k < 4; ++k) v = v << 8 | (k < n ? static_cast<uint8_t>(in[i + k]) : 0u);
        char g[5];
        // Division yields the lowest digit first, so the group is filled from its end.
        for (int k = 4; k >= 0; --k) {
            g[k] = static_cast<char>('!' + v % 85);
            v /= 85;
        }
        out.append(g, n + 1);
    }
    return out + "~>";
}

// Loads a one-page document whose object 5 is the image stream, and runs the attempt on it.
struct attempt {
    varnel::route_outcome outcome = varnel::ROUTE_DECLINED;
    varnel::replacement rep = {};
    int64_t count = 0;
    // The route hands over malloc-style buffers, and the attempt owns them from then on. Freeing
    // null is harmless, so an attempt that produced nothing needs no special case. Copying an
    // attempt would free the buffers twice, which is why it is passed by pointer.
    ~attempt() {
        free(rep.new_dict);
        free(rep.new_data);
    }
};

// Returns void because the ASSERT macros leave the function with a plain return, so the results
// travel through the attempt. If the document cannot be loaded, the attempt keeps its
// ROUTE_DECLINED default, but the fatal failure still fails the test.
void run_attempt(const std::string &dict, const std::string &data, int level, attempt *a) {
    pdftest::pdf_builder b;
    b.obj(1, "<</Type/Catalog/Pages 2 0 R>>");
    b.obj(2, "<</Type/Pages/Kids[3 0 R]/Count 1>>");
    b.obj(3, "<</Type/Page/Parent 2 0 R/MediaBox[0 0 612 792]/Resources<</XObject<</I 5 0 R>>>>>>");
    b.stream(5, "/Type/XObject/Subtype/Image" + dict, data);
    pdftest::temp_file f(b.finish("/Root 1 0 R"));
    folium_doc doc = {};
    ASSERT_EQ(folium_load(f.c_str(), &doc), 1) << folium_last_error();
    const folium_obj *img = folium::obj_find(&doc.objs, 5);
    ASSERT_NE(img, nullptr);
    varnel::settings cfg;  // varnel_file's settings
    cfg.level = level;
    const varnel::route_facts facts{};
    const varnel::route_job job{&doc, img, folium::span_bound(img, doc.len), &cfg, &facts, 0};
    varnel::run_stats stats;
    // The replacement is written straight into the caller's attempt, so its buffers outlive this
    // function and can be inspected after the document is gone.
    const varnel::route_out out{&a->rep, &stats, nullptr, nullptr};
    a->outcome = varnel::route_classic_image(&job, &out);
    a->count = stats.images_reencoded;
    // The job points into the document, so it is freed only after the route has returned.
    folium_doc_free(&doc);
}

// Levels outside 0 to 2 take the nearest row: -5 gives the values of level 0 and 9 those of level
// 2. A max_side of 0 means that no side limit applies.
TEST(Image, LevelTable) {
    struct Case {
        int level, quality, max_side;
    };
    for (const Case &c :
         {Case{-5, 85, 0}, Case{0, 85, 0}, Case{1, 70, 0}, Case{2, 55, 1536}, Case{9, 55, 1536}}) {
        int32_t q = 0, m = 0;
        varnel::image_level_params(c.level, &q, &m);
        EXPECT_EQ(q, c.quality) << c.level;
        EXPECT_EQ(m, c.max_side) << c.level;
    }
}

// The longer side becomes max_side and the other follows in proportion: 3000x2000 gives 2000 *
// 1536 / 3000 = 1024. The shorter side never drops below 8, so 10000x20 gives 8 rather than 3, and
// 1537x1 even grows from 1 to 8. A side equal to the limit is left alone, and so is any size when
// the limit is 0.
TEST(Image, ShrinkSizes) {
    struct Case {
        int32_t w, h, max_side, new_w, new_h;
        bool shrunk;
    };
    const Case cases[] = {
        {3000, 2000, 1536, 1536, 1024, true},  {2000, 3000, 1536, 1024, 1536, true},
        {1536, 1536, 1536, 1536, 1536, false}, {10000, 20, 1536, 1536, 8, true},
        {5000, 5000, 0, 5000, 5000, false},    {1537, 1, 1536, 1536, 8, true},
    };
    for (const Case &c : cases) {
        int32_t w = 0, h = 0;
        EXPECT_EQ(varnel::image_shrink_size(c.w, c.h, c.max_side, &w, &h), c.shrunk) << c.w;
        EXPECT_EQ(w, c.new_w) << c.w << "x" << c.h;
        EXPECT_EQ(h, c.new_h) << c.w << "x" << c.h;
    }
}

TEST(Image, Gate) {
    using varnel::ROUTE_DECLINED;
    using varnel::ROUTE_KEPT;
    using varnel::ROUTE_REPLACED;
    const std::string rgb = photo(64, 64, 3);
    const std::string grey = photo(64, 64, 1);
    // Quality 95 leaves room for the level 0 quality of 85 to come out shorter. The same bytes
    // also serve cut to 200, and under a dictionary that declares only 8x8.
    const std::string jpeg95 = libjpeg_encode(64, 64, 3, rgb, 95);
    // Coded at quality 30, so encoding it again at 85 cannot be expected to save anything.
    const std::string tiny_jpeg = libjpeg_encode(8, 8, 3, photo(8, 8, 3), 30);
    const std::string rgb_dims = "/Width 64/Height 64";
    struct Case {
        const char *what;
        std::string dict, data;
        varnel::route_outcome outcome;
    };
    // Most declined rows change one entry of the accepted raw RGB image, so that entry alone
    // decides the outcome. DeviceRGBX guards against matching a name by its prefix, and the CMYK
    // row carries 24576 bytes where 16384 would do, so a shortage of samples cannot be the cause.
    // The truncated Flate row holds 29999 of the 30000 bytes that 100x100 RGB needs, and expects
    // ROUTE_KEPT instead of ROUTE_DECLINED.
    const Case cases[] = {
        {"raw RGB", rgb_dims + "/ColorSpace/DeviceRGB/BitsPerComponent 8", rgb, ROUTE_REPLACED},
        {"raw grey", rgb_dims + "/ColorSpace /DeviceGray /BitsPerComponent 8", grey,
         ROUTE_REPLACED},
        {"Flate RGB", rgb_dims + "/ColorSpace/DeviceRGB/BitsPerComponent 8/Filter/FlateDecode",
         pdftest::zlib_compress(rgb), ROUTE_REPLACED},
        {"CMYK", rgb_dims + "/ColorSpace/DeviceCMYK/BitsPerComponent 8", rgb + rgb, ROUTE_DECLINED},
        {"ICCBased", rgb_dims + "/ColorSpace[/ICCBased 7 0 R]/BitsPerComponent 8", rgb,
         ROUTE_DECLINED},
        {"colour space by reference", rgb_dims + "/ColorSpace 7 0 R/BitsPerComponent 8", rgb,
         ROUTE_DECLINED},
        {"DeviceRGBX", rgb_dims + "/ColorSpace/DeviceRGBX/BitsPerComponent 8", rgb, ROUTE_DECLINED},
        {"4 bits", rgb_dims + "/ColorSpace/DeviceRGB/BitsPerComponent 4", rgb, ROUTE_DECLINED},
        {"Decode", rgb_dims + "/ColorSpace/DeviceRGB/BitsPerComponent 8/Decode[1 0 1 0 1 0]", rgb,
         ROUTE_DECLINED},
        {"ImageMask false", rgb_dims + "/ColorSpace/DeviceRGB/BitsPerComponent 8/ImageMask false",
         rgb, ROUTE_DECLINED},
        {"SMaskInData", rgb_dims + "/ColorSpace/DeviceRGB/BitsPerComponent 8/SMaskInData 1", rgb,
         ROUTE_DECLINED},
        {"width 0", "/Width 0/Height 64/ColorSpace/DeviceRGB/BitsPerComponent 8", rgb,
         ROUTE_DECLINED},
        {"width 70000", "/Width 70000/Height 64/ColorSpace/DeviceRGB/BitsPerComponent 8", rgb,
         ROUTE_DECLINED},
        {"width by reference", "/Width 64 0 R/Height 64/ColorSpace/DeviceRGB/BitsPerComponent 8",
         rgb, ROUTE_DECLINED},
        {"Flate without BitsPerComponent", rgb_dims + "/ColorSpace/DeviceRGB/Filter/FlateDecode",
         pdftest::zlib_compress(rgb), ROUTE_DECLINED},
        {"LZW last", rgb_dims + "/ColorSpace/DeviceRGB/BitsPerComponent 8/Filter/LZWDecode", rgb,
         ROUTE_DECLINED},
        {"ASCIIHex last",
         rgb_dims + "/ColorSpace/DeviceRGB/BitsPerComponent 8/Filter/ASCIIHexDecode", rgb,
         ROUTE_DECLINED},
        {"filter by reference", rgb_dims + "/ColorSpace/DeviceRGB/BitsPerComponent 8/Filter 9 0 R",
         rgb, ROUTE_DECLINED},
        {"too few samples",
         "/Width 100/Height 100/ColorSpace/DeviceRGB/BitsPerComponent 8/Filter/FlateDecode",
         pdftest::zlib_compress(photo(100, 100, 3).substr(0, 29999)), ROUTE_KEPT},
        {"JPEG without BitsPerComponent", rgb_dims + "/ColorSpace/DeviceRGB/Filter/DCTDecode",
         jpeg95, ROUTE_REPLACED},
        {"JPEG under ASCII85",
         rgb_dims + "/ColorSpace/DeviceRGB/BitsPerComponent 8/Filter[/ASCII85Decode/DCTDecode]",
         a85(jpeg95), ROUTE_REPLACED},
        {"JPEG not shorter", "/Width 8/Height 8/ColorSpace/DeviceRGB/Filter/DCTDecode", tiny_jpeg,
         ROUTE_DECLINED},
        {"JPEG frame far larger than the dictionary",
         "/Width 8/Height 8/ColorSpace/DeviceRGB/Filter/DCTDecode", jpeg95, ROUTE_DECLINED},
        {"JPEG that does not decode", rgb_dims + "/ColorSpace/DeviceRGB/Filter/DCTDecode",
         jpeg95.substr(0, 200), ROUTE_DECLINED},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh attempt for each row, so no buffer or count carries over from the row before.
        attempt a;
        run_attempt(c.dict, c.data, 0, &a);
        EXPECT_EQ(a.outcome, c.outcome);
        EXPECT_EQ(a.count, c.outcome == ROUTE_REPLACED ? 1 : 0);
        // Any outcome but a replacement must leave the data pointer null, with no half-finished
        // result handed out.
        if (c.outcome != ROUTE_REPLACED) {
            EXPECT_EQ(a.rep.new_data, nullptr);
        }
    }
}

TEST(Image, ReplacementDescribesTheJpeg) {
    // A grey image shrunk at level 2: the new dictionary names the JPEG's sides, its length,
    // its single filter and the three components that the encoder writes.
    const std::string grey = photo(2000, 100, 1);
    attempt a;
    run_attempt(
        "/Width 2000/Height 100/ColorSpace/DeviceGray/BitsPerComponent 8"
        "/Filter/FlateDecode/DecodeParms<</Predictor 1>>",
        pdftest::zlib_compress(grey), 2, &a);
    // Fatal checks, because the lines below read through both pointers.
    ASSERT_EQ(a.outcome, varnel::ROUTE_REPLACED);
    ASSERT_NE(a.rep.new_dict, nullptr);
    decoded_jpeg j = libjpeg_info(a.rep.new_data, static_cast<size_t>(a.rep.new_len));
    EXPECT_EQ(j.w, 1536);
    // 100 * 1536 / 2000 is 76.8, and the shrunk side is rounded down.
    EXPECT_EQ(j.h, 76);
    std::string d = a.rep.new_dict;
    EXPECT_NE(d.find("/Width 1536"), std::string::npos) << d;
    EXPECT_NE(d.find("/Height 76"), std::string::npos) << d;
    EXPECT_NE(d.find("/Filter /DCTDecode"), std::string::npos) << d;
    // The trailing space ends the number, so a longer one that merely starts with the same digits
    // does not match.
    EXPECT_NE(d.find("/Length " + std::to_string(a.rep.new_len) + " "), std::string::npos) << d;
    // The stored parameters belonged to the Flate filter and must go with it.
    EXPECT_EQ(d.find("DecodeParms"), std::string::npos) << d;
    // The expected colour space follows the component count libjpeg reports, so the dictionary is
    // checked against the data and not against the grey source.
    const char *space = j.comps == 1 ? "/ColorSpace/DeviceGray" : "/ColorSpace/DeviceRGB";
    EXPECT_NE(d.find(space), std::string::npos) << d;
}

TEST(Image, AcceptanceComparesWithTheStoredLength) {
    // The same samples stored raw are replaced; stored with a zlib stream shorter than any JPEG
    // of them (a flat image), they fall back and reach the DEFLATE path instead.
    const std::string flat(64 * 64 * 3, '\x40');
    const std::string dims = "/Width 64/Height 64/ColorSpace/DeviceRGB/BitsPerComponent 8";
    attempt raw, packed;
    run_attempt(dims, flat, 0, &raw);
    run_attempt(dims + "/Filter/FlateDecode", pdftest::zlib_compress(flat, 9), 0, &packed);
    EXPECT_EQ(raw.outcome, varnel::ROUTE_REPLACED);
    EXPECT_EQ(packed.outcome, varnel::ROUTE_DECLINED);
}

// Takes the public path from file to file at level 1, where no side limit applies, then has qpdf
// judge the output.
TEST(Image, EndToEndCountsAndStaysValid) {
    const std::string rgb = photo(200, 150, 3, 7);
    pdftest::pdf_builder b;
    b.obj(1, "<</Type/Catalog/Pages 2 0 R>>");
    b.obj(2, "<</Type/Pages/Kids[3 0 R]/Count 1>>");
    b.obj(3,
          "<</Type/Page/Parent 2 0 R/MediaBox[0 0 200 150]/Contents 4 0 R"
          "/Resources<</XObject<</I 5 0 R>>>>>>");
    b.stream(4, "", "q 200 0 0 150 0 0 cm /I Do Q");
    b.stream(5,
             "/Type/XObject/Subtype/Image/Width 200/Height 150/ColorSpace/DeviceRGB"
             "/BitsPerComponent 8",
             rgb);
    pdftest::temp_file in(b.finish("/Root 1 0 R"));
    std::string out = in.path() + ".out.pdf";
    ASSERT_EQ(varnel_file(in.c_str(), out.c_str(), 1), 0) << varnel_last_error();
    // The closing brace pins the count to exactly 1, since 10 or more would put another digit
    // before it.
    EXPECT_NE(std::string(varnel_stats()).find("\"images_reencoded\":1}"), std::string::npos)
        << varnel_stats();
    std::string cmd = "qpdf --check '" + out + "' >/dev/null 2>&1";
    int status = system(cmd.c_str());
    // qpdf exits with 3 when it has warnings but no errors, which is accepted here. If qpdf is not
    // installed, the shell returns 127 and the test fails.
    EXPECT_TRUE(WIFEXITED(status) && (WEXITSTATUS(status) == 0 || WEXITSTATUS(status) == 3));
    unlink(out.c_str());
}

}  // namespace
