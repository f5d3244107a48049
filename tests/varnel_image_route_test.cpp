// The image routes of the recommended settings: which route each kind of image takes, that
// lossless results decode to exactly the stored samples, that nothing grows, and that the
// rewritten dictionary describes the new data.
#include <gtest/gtest.h>
#include <math.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "folium/folium.h"
#include "support/image_fixtures.h"
#include "support/image_route_fixture.h"
#include "support/pdf_builder.h"
#include "varnel/api/api.h"
#include "varnel/report/report.h"
#include "varnel/routes/routes.h"
#include "varnel/varnel.h"

namespace {

using pdftest::photo;

// The tests' own names for an outcome, worked out by route_of from what the run returned. JPEG is
// a lossy re-encoding, PACKED a lossless repacking of the samples, REWRITTEN the same JPEG coded
// again, KEPT an image left as stored, and DRIVER one the routes declined to handle.
enum route { KEPT, JPEG, PACKED, REWRITTEN, DRIVER };

using result = pdftest::image_route_run;

// A one-page document whose image is object 5 (its extra objects from `extra`), run through
// the routes with the given settings.
result run_route(const std::string &dict, const std::string &data, int level = 0,
                 bool lossless = false,
                 const std::string &extra =
                     "7 0 obj\n<</N 3/Length 0>>stream\n\nendstream\n"
                     "endobj\n") {
    // The defaults come first and the two fields under test are set over them, so whatever else
    // the settings hold stays as settings_from(nullptr) gives it. The false passed on below asks
    // for no report entry; run_logged passes true there.
    varnel::settings s = varnel::settings_from(nullptr);
    s.level = level;
    s.lossless = lossless;
    return pdftest::run_image_route(dict, data, s, false, extra);
}

// The order of the tests matters. The outcome is read first, because a kept or declined image may
// itself carry /DCTDecode. Of the replaced ones, a dictionary without /DCTDecode is PACKED; with
// it, images_repacked tells a JPEG coded again without loss (counted as repacked) from a new lossy
// one (counted as re-encoded).
route route_of(const result &r) {
    if (r.outcome == varnel::ROUTE_DECLINED) return DRIVER;
    if (r.outcome == varnel::ROUTE_KEPT) return KEPT;
    if (r.dict.find("/DCTDecode") == std::string::npos) return PACKED;
    return r.counts.images_repacked ? REWRITTEN : JPEG;
}

// The samples a replacement decodes to, read back through the document core.
std::string decode_replacement(const result &r) {
    // The replacement's dictionary goes in as the route wrote it, so a wrong /Filter, /Predictor
    // or /Columns shows up as wrong samples here. Nothing on the page refers to object 5; it is
    // fetched by its number below.
    pdftest::pdf_builder b;
    b.obj(1, "<</Type/Catalog/Pages 2 0 R>>");
    b.obj(2, "<</Type/Pages/Kids[3 0 R]/Count 1>>");
    b.obj(3, "<</Type/Page/Parent 2 0 R/MediaBox[0 0 612 792]>>");
    b.obj(5, r.dict + "\nstream\n" + r.data + "\nendstream");
    pdftest::temp_file f(b.finish("/Root 1 0 R"));
    folium_doc doc = {};
    // Stays empty when the document does not load, object 5 is not found or the decode fails, so a
    // caller that compares only part of the result must check for empty first.
    std::string out;
    if (folium_load(f.c_str(), &doc) == 1) {
        const folium_obj *img = folium::obj_find(&doc.objs, 5);
        uint64_t n = 0;
        int32_t pr = 0;
        int64_t row = 0;
        // A budget, for the well-packed replacements that decode to more than 20 times their size.
        uint8_t *dec =
            img ? folium::decode_stream(img, doc.data, doc.len, &n, &pr, &row, uint64_t{1} << 26)
                : nullptr;
        if (dec) out.assign(reinterpret_cast<char *>(dec), static_cast<size_t>(n));
        free(dec);
    }
    // Reached after a failed load as well, which is why doc starts zeroed. The decoded buffer is a
    // separate allocation and has already been copied and freed.
    folium_doc_free(&doc);
    return out;
}

// Widens 8-bit samples to 16 bits, high byte first: 0x80 becomes the bytes 80 DA, since 0x80 ^
// 0x5a is 0xDA. The high bytes are therefore exactly the 8-bit picture, while the low bytes are
// neither zero nor a copy of the high ones.
std::string big_endian16(const std::string &samples8) {
    std::string s;
    for (char c : samples8) {
        s += c;
        s += static_cast<char>(static_cast<uint8_t>(c) ^ 0x5a);
    }
    return s;
}

// Runs one image of each kind at level 0 and checks the route, the counters and the size together,
// then the samples where the samples were repacked. The order of the cases carries no meaning, as
// each gets its own run.
TEST(ImageRoute, EachKindTakesItsRoute) {
    const std::string dims = "/Width 64/Height 64/BitsPerComponent 8";
    const std::string rgb = pdftest::texture(64, 64, 3), grey = pdftest::texture(64, 64, 1);
    const std::string cmyk = pdftest::texture(64, 64, 4);
    const std::string flate = "/Filter/FlateDecode";
    // A soft mask (object 8) of this image's size, and one of another size (object 9).
    const std::string masks =
        "8 0 obj\n<</Type/XObject/Subtype/Image/Width 64/Height 64/ColorSpace/DeviceGray"
        "/BitsPerComponent 8/Length 1>>stream\n\x01\nendstream\nendobj\n"
        "9 0 obj\n<</Type/XObject/Subtype/Image/Width 32/Height 32/ColorSpace/DeviceGray"
        "/BitsPerComponent 8/Length 1>>stream\n\x01\nendstream\nendobj\n"
        "7 0 obj\n<</N 3/Length 0>>stream\n\nendstream\nendobj\n"
        "10 0 obj\n[/ICCBased 11 0 R]\nendobj\n11 0 obj\n<</N 1/Length 0>>stream\n\nendstream\n"
        "endobj\n";
    struct Case {
        const char *what;
        std::string dict, data;
        route expect;
    };
    // Sizes that decide a case: a full RGB image here is 64 x 64 x 3 = 12,288 bytes, so 1,000
    // bytes are too few samples; the stencil has one bit per pixel, 64 x 64 / 8 = 512 bytes.
    // Several cases differ in one entry only, such as the default and the inverting /Decode, or
    // /SMask 8 and /SMask 9, to show that this entry alone moves the image from JPEG to PACKED.
    const Case cases[] = {
        {"raw RGB", dims + "/ColorSpace/DeviceRGB", rgb, JPEG},
        {"Flate grey", dims + "/ColorSpace/DeviceGray" + flate, pdftest::zlib_compress(grey), JPEG},
        {"ICCBased RGB", dims + "/ColorSpace[/ICCBased 7 0 R]" + flate, pdftest::zlib_compress(rgb),
         JPEG},
        {"ICCBased grey by reference", dims + "/ColorSpace 10 0 R", grey, JPEG},
        {"16-bit RGB", "/Width 64/Height 64/BitsPerComponent 16/ColorSpace/DeviceRGB",
         big_endian16(rgb), JPEG},
        {"default Decode", dims + "/ColorSpace/DeviceRGB/Decode[0 1 0 1 0 1]", rgb, JPEG},
        {"CMYK", dims + "/ColorSpace/DeviceCMYK" + flate, pdftest::zlib_compress(cmyk), JPEG},
        {"Indexed", dims + "/ColorSpace[/Indexed/DeviceRGB 255 <00>]", grey, PACKED},
        {"inverting Decode", dims + "/ColorSpace/DeviceRGB/Decode[1 0 1 0 1 0]", rgb, PACKED},
        {"colour-key Mask", dims + "/ColorSpace/DeviceRGB/Mask[0 10 0 10 0 10]", rgb, PACKED},
        {"colour key overridden by a soft mask",
         dims + "/ColorSpace/DeviceRGB/Mask[0 10 0 10 0 10]/SMask 8 0 R", rgb, JPEG},
        {"own soft mask of the same size", dims + "/ColorSpace/DeviceRGB/SMask 8 0 R", rgb, JPEG},
        {"soft mask of another size", dims + "/ColorSpace/DeviceRGB/SMask 9 0 R", rgb, PACKED},
        {"1-bit stencil", "/Width 64/Height 64/ImageMask true", std::string(512, '\xf0'), PACKED},
        {"incompressible", dims + "/ColorSpace/DeviceRGB/Decode[1 0 1 0 1 0]",
         pdftest::noise_bytes(64 * 64 * 3), KEPT},
        {"too few samples", dims + "/ColorSpace/DeviceRGB" + flate,
         pdftest::zlib_compress(rgb.substr(0, 1000)), KEPT},
        {"JPEG q95", dims + "/ColorSpace/DeviceRGB/Filter/DCTDecode",
         pdftest::libjpeg_encode(64, 64, 3, rgb, 95), JPEG},
        {"JPEG whose coding alone shrinks",
         "/Width 8/Height 8/ColorSpace/DeviceRGB/Filter/DCTDecode",
         pdftest::libjpeg_encode(8, 8, 3, photo(8, 8, 3), 30), REWRITTEN},
        {"JPEG with /ColorTransform",
         dims + "/ColorSpace/DeviceRGB/Filter/DCTDecode/DecodeParms<</ColorTransform 0>>",
         pdftest::libjpeg_encode(64, 64, 3, rgb, 95), KEPT},
        {"JPEG frame far larger than the dictionary",
         "/Width 8/Height 8/ColorSpace/DeviceRGB/Filter/DCTDecode",
         pdftest::libjpeg_encode(64, 64, 3, rgb, 95), KEPT},
        {"JPX", dims + "/ColorSpace/DeviceRGB/Filter/JPXDecode", rgb, DRIVER},
        {"not an image", "/Width 64/Height 64/Subtype/Form", rgb, DRIVER},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Passing masks replaces run_route's default extra objects, which is why masks has to
        // define object 7, the colour profile, again.
        result r = run_route(c.dict, c.data, 0, false, masks);
        EXPECT_EQ(route_of(r), c.expect) << r.dict;
        // The two counters exclude each other: a lossy JPEG counts as re-encoded, both lossless
        // outcomes count as repacked, and a kept or declined image leaves both at zero.
        EXPECT_EQ(r.counts.images_reencoded, c.expect == JPEG ? 1 : 0);
        EXPECT_EQ(r.counts.images_repacked, c.expect == PACKED || c.expect == REWRITTEN ? 1 : 0);
        // The new data must be strictly smaller than the stream as stored. For a Flate or JPEG
        // input that means the compressed size, not the size of its samples.
        if (c.expect == JPEG || c.expect == PACKED || c.expect == REWRITTEN) {
            EXPECT_LT(r.data.size(), c.data.size());
        }
        if (c.expect == PACKED) {
            // Lossless means the very samples the stored stream decodes to.
            const std::string dec = decode_replacement(r);
            // Needed before the comparison below, which covers only as many bytes as were decoded:
            // an empty result would equal an empty prefix and pass.
            EXPECT_FALSE(dec.empty());
            EXPECT_EQ(dec, r.original.substr(0, dec.size()));
        }
    }
}

// The same kind of grey image takes the JPEG route in EachKindTakesItsRoute. Here the one thing
// that rules it out is a reference from another object, so the route has to look beyond the
// image's own dictionary.
TEST(ImageRoute, SoftMasksOfOtherImagesStayExact) {
    // Object 5 is named as the /SMask of object 12: it takes only the lossless route.
    const std::string grey = pdftest::texture(64, 64, 1);
    const std::string extra =
        "12 0 obj\n<</Type/XObject/Subtype/Image/Width 64/Height 64/ColorSpace/DeviceRGB"
        "/BitsPerComponent 8/SMask 5 0 R/Length 1>>stream\n\x01\nendstream\nendobj\n";
    result r = run_route("/Width 64/Height 64/BitsPerComponent 8/ColorSpace/DeviceGray", grey, 0,
                         false, extra);
    EXPECT_EQ(route_of(r), PACKED);
    EXPECT_EQ(decode_replacement(r), grey);
}

// Level 2 is set together with lossless to show that lossless wins over the level. The q95 JPEG,
// which is re-encoded at level 0 without the setting, may now only have its coding redone.
TEST(ImageRoute, LosslessSettingNeverReencodes) {
    const std::string rgb = pdftest::texture(64, 64, 3);
    result r =
        run_route("/Width 64/Height 64/BitsPerComponent 8/ColorSpace/DeviceRGB", rgb, 2, true);
    EXPECT_EQ(route_of(r), PACKED);
    EXPECT_EQ(decode_replacement(r), rgb);
    result j = run_route("/Width 64/Height 64/ColorSpace/DeviceRGB/Filter/DCTDecode",
                         pdftest::libjpeg_encode(64, 64, 3, rgb, 95), 2, true);
    EXPECT_EQ(route_of(j), REWRITTEN);
}

TEST(ImageRoute, RewrittenDictionaryDescribesTheData) {
    // 16 bits become 8 in the JPEG, and the predictor's parameters describe the rows.
    const std::string rgb = pdftest::texture(2000, 40, 3);
    // At level 2 the longer side comes down from 2000 to 1536. The other side follows in
    // proportion, 40 x 1536 / 2000 = 30.72, and is expected as 30: the fraction is dropped, not
    // rounded.
    result j = run_route("/Width 2000/Height 40/BitsPerComponent 16/ColorSpace/DeviceRGB",
                         big_endian16(rgb), 2);
    ASSERT_EQ(route_of(j), JPEG);
    const pdftest::jpeg_frame f = pdftest::libjpeg_frame(j.data);
    EXPECT_EQ(f.w, 1536);
    EXPECT_EQ(f.h, 30);
    EXPECT_EQ(f.comps, 3);
    // The dictionary must agree with the frame header read above. /BitsPerComponent has to change
    // too, since the source said 16 and the JPEG holds 8.
    EXPECT_NE(j.dict.find("/Width 1536"), std::string::npos) << j.dict;
    EXPECT_NE(j.dict.find("/Height 30"), std::string::npos) << j.dict;
    EXPECT_NE(j.dict.find("/BitsPerComponent 8"), std::string::npos) << j.dict;

    const std::string cmyk = photo(50, 30, 4);  // smooth: row filters win
    // The inverting /Decode keeps this image off the JPEG route, so the lossless coding is the one
    // examined.
    result p = run_route(
        "/Width 50/Height 30/BitsPerComponent 8/ColorSpace/DeviceCMYK/Decode[1 0 1 0 1 0 1 0]",
        cmyk);
    ASSERT_EQ(route_of(p), PACKED);
    // The predictor can be undone only if these match the rows: 4 colours x 50 columns x 8 bits
    // give 200 bytes of samples, each row preceded by its filter byte. A wrong value would shift
    // the later rows, which the comparison of samples below would catch.
    EXPECT_NE(p.dict.find("/Predictor 15/Colors 4/BitsPerComponent 8/Columns 50"),
              std::string::npos)
        << p.dict;
    EXPECT_EQ(decode_replacement(p), cmyk);
}

// The lossless codings are tried around the JPEG candidate: the plain coding before it, the row
// filters after it. When the filters then beat a JPEG that had beaten the plain coding, the
// result is the lossless one with its own sides and sample depth, not the JPEG's.
TEST(ImageRoute, RowFiltersAfterTheJpegCandidate) {
    // 16-bit samples whose high bytes are stripes of noise across the image, each row one more
    // than the row above, and whose low bytes are the same noise in every row: no row repeats
    // the one above, which defeats the plain coding; the JPEG (of the high bytes) beats it; the
    // Up filter leaves rows of ones and zeros, which beat the JPEG.
    const std::string noise = pdftest::noise_bytes(96 * 3 * 2);
    // Each sample takes two bytes of noise: the even one plus the row number as the high byte, the
    // odd one unchanged as the low byte. The sum wraps at 256, so 200 in row 100 becomes 44, yet
    // the step from row to row stays 1 modulo 256. Rows 256 apart are equal, but at 576 bytes a
    // row that is 147,456 bytes back, beyond deflate's 32 KiB window.
    std::string ramp;
    for (int y = 0; y < 384; ++y)
        for (size_t i = 0; i < 96 * 3; ++i) {
            ramp += static_cast<char>(static_cast<uint8_t>(noise[2 * i]) + y);
            ramp += noise[2 * i + 1];
        }
    struct Case {
        const char *what;
        std::string dict, data;
        route expect;
        std::string depth;  // the rewritten dictionary's /BitsPerComponent
    };
    // The two cases end on opposite sides of the last comparison. In the first the row filters win
    // and the depth must still be 16, though a JPEG candidate of 8 bits was made in between; in
    // the second the JPEG stays the smallest and the depth must be 8.
    const Case cases[] = {
        {"16-bit ramp", "/Width 96/Height 384/BitsPerComponent 16/ColorSpace/DeviceRGB", ramp,
         PACKED, "/BitsPerComponent 16"},
        {"photograph, far smaller as JPEG",
         "/Width 160/Height 120/BitsPerComponent 8/ColorSpace/DeviceRGB", photo(160, 120, 3), JPEG,
         "/BitsPerComponent 8"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const result r = run_route(c.dict, c.data);
        // An assertion, not an expectation: the checks that follow read the dictionary in the
        // light of this route, so a wrong one ends the test here.
        ASSERT_EQ(route_of(r), c.expect) << r.dict;
        EXPECT_NE(r.dict.find(c.depth), std::string::npos) << r.dict;
        if (c.expect == PACKED) {
            EXPECT_NE(r.dict.find("/Predictor 15/Colors 3/BitsPerComponent 16/Columns 96"),
                      std::string::npos)
                << r.dict;
            const std::string dec = decode_replacement(r);
            // Compared inside EXPECT_TRUE so that a mismatch prints the dictionary and not 96 x
            // 384 x 6 = 221,184 bytes of binary samples.
            EXPECT_TRUE(dec == c.data) << r.dict;
        }
    }
}

// Whether a frame of w x h pixels may be decoded, given the size of the whole input. The bound has
// a fixed floor and grows with the input, so a large frame is accepted only when the file is large
// too.
TEST(ImageRoute, PixelBudget) {
    struct Case {
        int64_t w, h, input;
        bool fits;
    };
    // The figures count 4 bytes a pixel: 8192 x 8192 x 4 is 256 MiB. 14142 x 14142 is about 200
    // million pixels or 800 MB, roughly 1,000 times an input of 800,000 bytes but only 13 times
    // one of 60,000,000. With INT64_MAX as the input, multiplying it up would overflow unless the
    // budget is capped. The negative width must be refused by its sign, since -1 x 5 would be
    // below any budget.
    const Case cases[] = {
        {8192, 8192, 1000, true},         // 256 MiB: the floor
        {8192, 8193, 1000, false},        // just past it
        {14142, 14142, 800000, false},    // a small stream claiming a huge frame
        {14142, 14142, 60000000, true},   // the same frame in a large input
        {65535, 65535, INT64_MAX, true},  // no overflow in the budget
        {-1, 5, 1000, false},
    };
    for (const Case &c : cases)
        EXPECT_EQ(varnel::image_pixels_fit(c.w, c.h, c.input), c.fits) << c.w << "x" << c.h;
}

// The same kind of image as the CMYK cases above, sent through the classic entry point and judged
// by the bytes of the finished file.
TEST(ImageRoute, ClassicOutputIsUntouched) {
    // varnel_file keeps its own path: a CMYK image is re-deflated there, never predicted.
    const std::string cmyk = photo(64, 64, 4);
    pdftest::pdf_builder b;
    b.obj(1, "<</Type/Catalog/Pages 2 0 R>>");
    b.obj(2, "<</Type/Pages/Kids[3 0 R]/Count 1>>");
    b.obj(3, "<</Type/Page/Parent 2 0 R/MediaBox[0 0 612 792]/Resources<</XObject<</I 5 0 R>>>>>>");
    b.stream(5,
             "/Type/XObject/Subtype/Image/Width 64/Height 64/BitsPerComponent 8"
             "/ColorSpace/DeviceCMYK",
             cmyk);
    pdftest::temp_file in(b.finish("/Root 1 0 R"));
    std::string out = in.path() + ".out.pdf";
    ASSERT_EQ(varnel_file(in.c_str(), out.c_str(), 0), 0) << varnel_last_error();
    FILE *f = fopen(out.c_str(), "rb");
    ASSERT_NE(f, nullptr);
    std::string bytes;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) bytes.append(buf, n);
    fclose(f);
    unlink(out.c_str());
    EXPECT_EQ(bytes.find("/Predictor"), std::string::npos);
    // The key itself must be absent from the classic statistics, so even a count of zero would
    // fail.
    EXPECT_EQ(std::string(varnel_stats()).find("images_repacked"), std::string::npos);
}

}  // namespace

namespace {

// A route's result together with the report entry written for that image, so that a test can hold
// the reason and sizes reported against the data really produced.
struct logged {
    result r;
    varnel::image_report log = {};
};

logged run_logged(const std::string &dict, const std::string &data, int level = 0) {
    varnel::settings s = varnel::settings_from(nullptr);
    s.level = level;
    // The true asks the fixture to fill in the report entry, which run_route leaves out. The extra
    // objects are the fixture's own defaults, and of the settings only the level is changed.
    const pdftest::image_route_run run = pdftest::run_image_route(dict, data, s, true);
    logged out;
    out.r = run;
    out.log = run.log;
    return out;
}

// Decodes a JPEG with libjpeg into RGB or grey samples.
std::string libjpeg_decode(const std::string &data) {
    jpeg_decompress_struct d;
    jpeg_error_mgr err;
    // libjpeg needs the error manager in place before the decompressor is created. The standard
    // one exits the process on a fatal error, so this helper is for JPEGs that are expected to be
    // well formed.
    d.err = jpeg_std_error(&err);
    jpeg_create_decompress(&d);
    jpeg_mem_src(&d, reinterpret_cast<const unsigned char *>(data.data()),
                 static_cast<unsigned long>(data.size()));
    jpeg_read_header(&d, TRUE);
    // These two must be set after the header is read, which resets the decoding parameters to
    // their defaults, and before decompression starts, which fixes them. They select the
    // floating-point transform and plain repetition of subsampled colour.
    d.dct_method = JDCT_FLOAT;
    d.do_fancy_upsampling = FALSE;
    jpeg_start_decompress(&d);
    // The output size and component count are valid only once decompression has started, so the
    // buffer cannot be allocated earlier.
    std::string out(static_cast<size_t>(d.output_width) * d.output_height * d.output_components,
                    '\0');
    // jpeg_read_scanlines moves output_scanline forward itself, so the loop has no counter of its
    // own and the row address is worked out afresh each time. The rows must all be read before
    // jpeg_finish_decompress, which treats an early call as an error.
    while (d.output_scanline < d.output_height) {
        JSAMPROW row =
            reinterpret_cast<JSAMPROW>(out.data()) +
            static_cast<size_t>(d.output_scanline) * d.output_width * d.output_components;
        jpeg_read_scanlines(&d, &row, 1);
    }
    jpeg_finish_decompress(&d);
    jpeg_destroy_decompress(&d);
    return out;
}

}  // namespace

// Two parts: the reason and byte counts reported for replaced and kept images alike, then the PSNR
// of one re-encoded image checked against a figure computed independently.
TEST(ImageReport, ReasonsSizesAndPsnr) {
    const std::string rgb = pdftest::texture(96, 64, 3);
    const std::string dims = "/Width 96/Height 64/BitsPerComponent 8";
    struct Case {
        const char *what;
        std::string dict, data;
        int level;
        const char *reason;
    };
    // The reasons are compared word for word, so rewording one in the report means changing it
    // here. The short case gives 100 bytes where 96 x 64 x 3 = 18,432 are declared, and the 300
    // bytes of 'x' contain no JPEG marker at all.
    const Case cases[] = {
        {"JPEG", dims + "/ColorSpace/DeviceRGB", rgb, 1, "re-encoded as JPEG q70"},
        {"lossless", dims + "/ColorSpace/DeviceCMYK/Decode[1 0 1 0 1 0 1 0]", photo(96, 64, 4), 0,
         "repacked losslessly with PNG row filters"},
        {"JPEG rewritten", "/Width 8/Height 8/ColorSpace/DeviceRGB/Filter/DCTDecode",
         pdftest::libjpeg_encode(8, 8, 3, photo(8, 8, 3), 30), 0,
         "repacked losslessly: JPEG coded again with optimal tables"},
        {"not a JPEG", "/Width 8/Height 8/ColorSpace/DeviceRGB/Filter/DCTDecode",
         std::string(300, 'x'), 0, "kept: JPEG without a frame header"},
        {"JPEG with /ColorTransform",
         dims + "/ColorSpace/DeviceRGB/Filter/DCTDecode/DecodeParms<</ColorTransform 1>>",
         pdftest::libjpeg_encode(96, 64, 3, rgb, 95), 0, "kept: JPEG with /ColorTransform"},
        {"short data", dims + "/ColorSpace/DeviceRGB", rgb.substr(0, 100), 0,
         "kept: fewer samples than /Width and /Height declare"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        logged l = run_logged(c.dict, c.data, c.level);
        // A kept image is entered in the report as well, under its object number.
        EXPECT_EQ(l.log.used, 1);
        EXPECT_EQ(l.log.num, 5);
        EXPECT_STREQ(l.log.reason, c.reason);
        EXPECT_EQ(l.log.bytes0, static_cast<int64_t>(c.data.size()));
        // When nothing was replaced, the size after must equal the size before, so that the image
        // shows no saving.
        if (l.r.outcome == varnel::ROUTE_REPLACED)
            EXPECT_EQ(l.log.bytes1, static_cast<int64_t>(l.r.data.size()));
        else
            EXPECT_EQ(l.log.bytes1, l.log.bytes0);
    }

    // PSNR by hand, from libjpeg's decode of the written JPEG; the two decoders agree within a
    // level, so the figures agree closely.
    logged l = run_logged(dims + "/ColorSpace/DeviceRGB", rgb, 1);
    // Everything below depends on a lossy result having been measured; without one there is no
    // JPEG to decode.
    ASSERT_EQ(l.log.has_psnr, 1);
    const std::string back = libjpeg_decode(l.r.data);
    ASSERT_EQ(back.size(), rgb.size());
    double se = 0;
    for (size_t i = 0; i < rgb.size(); ++i) {
        // Both bytes go through uint8_t first, because plain char may be signed and 0xF0 would
        // then count as -16 instead of 240.
        const double d =
            static_cast<uint8_t>(rgb[i]) - static_cast<double>(static_cast<uint8_t>(back[i]));
        se += d * d;
    }
    // 10 log10(255^2 / mean squared error), with the mean taken over the samples of the three
    // channels together. If every sample were off by 5, the mean would be 25 and the result 10
    // log10(65025 / 25), about 34.2 dB.
    const double psnr = 10 * log10(255.0 * 255.0 * static_cast<double>(rgb.size()) / se);
    EXPECT_NEAR(l.log.psnr, psnr, 0.3);
    EXPECT_EQ(l.log.crop_x % varnel::REPORT_CROP, 0);
    EXPECT_EQ(l.log.w1, 96);
    EXPECT_STREQ(l.log.filter0, "none");
    EXPECT_STREQ(l.log.filter1, "DCT");
    EXPECT_STREQ(l.log.space, "RGB");
}

// The report of a one-page document that draws image object 5 (dictionary `image`, stream
// `data`) by `draw`, compressed with the recommended settings.
std::string report_of(const std::string &image, const std::string &data, const std::string &draw) {
    pdftest::pdf_builder b;
    b.obj(1, "<</Type/Catalog/Pages 2 0 R>>");
    b.obj(2, "<</Type/Pages/Kids[3 0 R]/Count 1>>");
    b.obj(3,
          "<</Type/Page/Parent 2 0 R/MediaBox[0 0 612 792]/Resources<</XObject<</I 5 0 R>>>>"
          "/Contents 4 0 R>>");
    b.stream(4, "", draw);
    b.stream(5, "/Type/XObject/Subtype/Image" + image, data);
    pdftest::temp_file in(b.finish("/Root 1 0 R"));
    const std::string out = in.path() + ".out.pdf", report = in.path() + ".html";
    varnel_options o;
    varnel_options_init(&o, sizeof o);
    // The option holds a bare pointer into the report string, which therefore has to outlive the
    // call to varnel_compress.
    o.report = report.c_str();
    std::string html;
    // A fatal assertion cannot be used in a function that returns a value, so a failure is
    // recorded and the function goes on. The page then comes back empty if no report was written,
    // which callers rule out with their own ASSERT_FALSE.
    EXPECT_EQ(varnel_compress(in.c_str(), out.c_str(), &o), 0) << varnel_last_error();
    if (FILE *f = fopen(report.c_str(), "rb")) {
        char buf[8192];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, f)) > 0) html.append(buf, n);
        fclose(f);
    }
    unlink(report.c_str());
    unlink(out.c_str());
    return html;
}

// An image whose data deflate far better than 20:1 decodes only within its dictionary's size,
// as the route decodes it; the report shows the pictures the route made of it.
TEST(ImageReport, PicturesOfWhatTheRouteDecoded) {
    // 16,384 grey samples of one value, with a different one at each multiple of 1,000 (17 in
    // all), so that the picture is not entirely flat but still deflates to very little.
    std::string flat(128 * 128, '\x80');
    for (size_t i = 0; i < flat.size(); i += 1000) flat[i] = '\x40';
    const std::string z = pdftest::zlib_compress(flat, 9);
    // Makes sure the data really are past the ratio the test is about: 20 times the stream plus
    // 4,096 must stay below 16,384, so the stream may have at most 614 bytes.
    ASSERT_LT(z.size() * 20 + 4096, flat.size());
    const std::string html = report_of(
        "/Width 128/Height 128/BitsPerComponent 8/ColorSpace/DeviceGray/Filter/FlateDecode", z,
        "q 128 0 0 128 0 0 cm /I Do Q");
    ASSERT_FALSE(html.empty());
    EXPECT_EQ(html.find("No thumbnail"), std::string::npos);
    EXPECT_NE(html.find("alt=\"before\""), std::string::npos);
}

// First the contents of a report written with default options, then a report path that cannot be
// opened and what becomes of an output file already there.
TEST(ImageReport, WrittenBesideTheOutput) {
    const std::string html = report_of(
        "/Width 96/Height 64/BitsPerComponent 8/ColorSpace/DeviceRGB", pdftest::texture(96, 64, 3),
        "q 96 0 0 64 0 0 cm /I Do Q");  // 72 ppi
    ASSERT_FALSE(html.empty());
    // The default options give quality 85, where level 1 gives 70 in ReasonsSizesAndPsnr.
    EXPECT_NE(html.find("re-encoded as JPEG q85"), std::string::npos);
    // Drawn on page 1, 96 pixels across 96 points: 72 pixels per inch.
    EXPECT_NE(html.find("<td>1</td><td>96x64</td><td>96x64</td><td class=\"n\">72</td>"),
              std::string::npos)
        << html.substr(0, 3000);
    // The pictures are embedded as data URIs, so the page stands on its own as a single file.
    EXPECT_NE(html.find("data:image/png;base64,iVBORw0KGgo"), std::string::npos);
    EXPECT_EQ(html.find("<script"), std::string::npos);
    EXPECT_EQ(html.find("http"), std::string::npos);  // nothing fetched

    // A report path that cannot be written fails before anything else: the output stays.
    pdftest::pdf_builder b;
    b.obj(1, "<</Type/Catalog/Pages 2 0 R>>");
    b.obj(2, "<</Type/Pages/Kids[3 0 R]/Count 1>>");
    b.obj(3, "<</Type/Page/Parent 2 0 R/MediaBox[0 0 612 792]>>");
    pdftest::temp_file in(b.finish("/Root 1 0 R"));
    const std::string out = in.path() + ".out.pdf";
    varnel_options o;
    varnel_options_init(&o, sizeof o);
    // Puts known contents at the output path beforehand. If the compression opened its output
    // before finding that the report cannot be written, these bytes would be lost.
    FILE *keep = fopen(out.c_str(), "wb");
    ASSERT_NE(keep, nullptr);
    fputs("old", keep);
    fclose(keep);
    o.report = "/nonexistent-dir/r.html";
    EXPECT_EQ(varnel_compress(in.c_str(), out.c_str(), &o), -1);
    EXPECT_STREQ(varnel_last_error(), "cannot write /nonexistent-dir/r.html");
    FILE *f = fopen(out.c_str(), "rb");
    ASSERT_NE(f, nullptr);
    // One byte more than is read, and zeroed, so that the three bytes end as a string for the
    // comparison below.
    char three[4] = {};
    EXPECT_EQ(fread(three, 1, 3, f), 3u);
    fclose(f);
    EXPECT_STREQ(three, "old");
    unlink(out.c_str());
}

// A document with text alone must still produce a report file with its summary, with a sentence in
// place of the table and no image rows.
TEST(ImageReport, NoImagesGivesTheSummaryOnly) {
    pdftest::pdf_builder b;
    b.obj(1, "<</Type/Catalog/Pages 2 0 R>>");
    b.obj(2, "<</Type/Pages/Kids[3 0 R]/Count 1>>");
    b.obj(3, "<</Type/Page/Parent 2 0 R/MediaBox[0 0 612 792]/Contents 4 0 R>>");
    std::string text;
    while (text.size() < 4000) text += "BT /F1 12 Tf 72 712 Td (Hello) Tj ET\n";
    b.stream(4, "", text);
    pdftest::temp_file in(b.finish("/Root 1 0 R"));
    const std::string out = in.path() + ".out.pdf", report = in.path() + ".html";
    varnel_options o;
    varnel_options_init(&o, sizeof o);
    o.report = report.c_str();
    ASSERT_EQ(varnel_compress(in.c_str(), out.c_str(), &o), 0) << varnel_last_error();
    std::string html;
    FILE *f = fopen(report.c_str(), "rb");
    ASSERT_NE(f, nullptr);
    char buf[8192];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) html.append(buf, n);
    fclose(f);
    EXPECT_NE(html.find("class=\"summary\""), std::string::npos);
    EXPECT_NE(html.find("no image streams"), std::string::npos);
    EXPECT_EQ(html.find("image-row"), std::string::npos);
    unlink(report.c_str());
    unlink(out.c_str());
}

TEST(ImageRoute, ResamplesByTheResolutionItIsDrawnAt) {
    // A 600 x 400 image drawn 2 x 1.33 inches: 300 pixels per inch.
    const std::string rgb = pdftest::texture(600, 400, 3);
    // Only the content stream varies between the cases; the image and its 600 x 400 samples stay
    // the same, so a difference in the written width comes from how it is drawn and from the
    // options.
    auto build = [&](const std::string &content) {
        pdftest::pdf_builder b;
        b.obj(1, "<</Type/Catalog/Pages 2 0 R>>");
        b.obj(2, "<</Type/Pages/Kids[3 0 R]/Count 1>>");
        b.obj(3,
              "<</Type/Page/Parent 2 0 R/MediaBox[0 0 612 792]/Contents 4 0 R"
              "/Resources<</XObject<</I 5 0 R>>>>>>");
        b.stream(4, "", content);
        b.stream(5,
                 "/Type/XObject/Subtype/Image/Width 600/Height 400/BitsPerComponent 8"
                 "/ColorSpace/DeviceRGB",
                 rgb);
        return b.finish("/Root 1 0 R");
    };
    struct Case {
        const char *what;
        std::string content;
        int level, ppi;  // ppi: the option (-1 by the level)
        int width;       // of the image written
    };
    // The width wanted is the drawn width in inches times the target: 144 points are 2 inches, so
    // 150 ppi gives 300 pixels and 100 ppi gives 200. At level 1 the image's 300 ppi would have to
    // exceed 450 to be reduced. Drawn at both 72 and 288 points, the larger use counts: 600 pixels
    // over 4 inches are 150 ppi, already at the target. An image never drawn is held only to the
    // longest side, and 600 is below level 2's 1536.
    const Case cases[] = {
        {"level 2: 150 ppi", "q 144 0 0 96 0 0 cm /I Do Q", 2, -1, 300},
        {"level 1: 300 ppi is not above 1.5 x 300", "q 144 0 0 96 0 0 cm /I Do Q", 1, -1, 600},
        {"level 0: none", "q 144 0 0 96 0 0 cm /I Do Q", 0, -1, 600},
        {"an explicit target", "q 144 0 0 96 0 0 cm /I Do Q", 0, 100, 200},
        {"drawn twice, the larger wins", "q 72 0 0 48 0 0 cm /I Do Q q 288 0 0 192 0 0 cm /I Do Q",
         2, -1, 600},
        {"never drawn: the level's longest side", "", 2, -1, 600},
        {"a singular matrix makes it uncertain", "q 0 0 0 0 0 0 cm /I Do Q", 2, -1, 600},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        pdftest::temp_file in(build(c.content));
        const std::string out = in.path() + ".out.pdf";
        varnel_options o;
        varnel_options_init(&o, sizeof o);
        o.level = c.level;
        // A value of -1 leaves the target to the level; 100 applies even at level 0, which has no
        // target of its own.
        o.target_ppi = c.ppi;
        ASSERT_EQ(varnel_compress(in.c_str(), out.c_str(), &o), 0) << varnel_last_error();
        const std::string stats = varnel_stats();
        folium_doc d = {};
        ASSERT_EQ(folium_load(out.c_str(), &d), 1) << folium_last_error();
        int64_t width = -1;
        // The image is looked for by its dictionary, not by number, so the test does not depend on
        // how the output numbers its objects. Of the two streams put in, the page content has no
        // /Subtype and is passed over. If no image is found, width stays -1 and matches no case.
        for (int32_t i = 0; i < d.objs.count; ++i) {
            const folium_obj *r = &d.objs.items[i];
            if (!r->has_stream || r->dict_pos < 0) continue;
            const int64_t bound = folium::span_bound(r, d.len);
            if (folium::find_name(d.data, bound, r->dict_pos, bound, "Subtype") < 0) continue;
            width = folium::dict_direct_int(d.data, bound, r->dict_pos, "Width");
        }
        folium_doc_free(&d);
        unlink(out.c_str());
        EXPECT_EQ(width, c.width);
        // The counter must agree with the width: one image resampled when it changed from 600,
        // none when it did not.
        EXPECT_NE(stats.find(c.width != 600 ? "\"images_resampled\":1" : "\"images_resampled\":0"),
                  std::string::npos)
            << stats;
    }
}
