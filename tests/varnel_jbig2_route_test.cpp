// The JBIG2 candidate of the image route: which bilevel images it codes, the dictionary it
// writes (/JBIG2Decode, no /DecodeParms, /Decode and /ImageMask as stored), that the stream
// decodes with jbig2dec to the stored samples (skipped when jbig2dec is missing), and what it
// leaves alone: palette and deeper images, stored JBIG2 data, too few samples, sides past the
// route's budget, and images Flate codes shorter.
#include <ctype.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "folium/folium.h"
#include "support/bilevel_fixtures.h"
#include "support/image_route_fixture.h"
#include "support/pdf_builder.h"
#include "support/shell.h"
#include "varnel/api/api.h"
#include "varnel/routes/image_impl.h"
#include "varnel/routes/routes.h"

namespace {

using pdftest::text_page;

struct result {
    varnel::route_outcome outcome = varnel::ROUTE_DECLINED;
    std::string dict, data, original;
    varnel::run_stats counts;
    char reason[112] = "";
};

// A one-page document whose image is object 5, with object 6 for a palette's lookup string,
// run through the image route.
result run_route(const std::string &dict, const std::string &data, bool lossless = false) {
    varnel::settings s = varnel::settings_from(nullptr);
    s.lossless = lossless;
    const pdftest::image_route_run run = pdftest::run_image_route(dict, data, s, true);
    result r;
    r.outcome = run.outcome;
    r.dict = run.dict;
    r.data = run.data;
    r.original = run.original;
    r.counts = run.counts;
    memcpy(r.reason, run.log.reason, sizeof r.reason);
    return r;
}

// The samples jbig2dec decodes the stream to, as /JBIG2Decode hands them to a reader (black
// as 0), rows of ceil(w/8) bytes with the bits past w cleared; empty when it fails.
std::string jbig2dec_samples(const std::string &stream, int w, int h) {
    pdftest::scratch_dir tmp;
    pdftest::spit(tmp.dir + "/s.jb2", stream);
    pdftest::shell("jbig2dec -q -e -t pbm -o '" + tmp.dir + "/s.pbm' '" + tmp.dir + "/s.jb2'");
    const std::string pbm = pdftest::slurp(tmp.dir + "/s.pbm");
    const std::string head = "P4\n" + std::to_string(w) + " " + std::to_string(h) + "\n";
    const size_t row = static_cast<size_t>(w + 7) / 8;
    if (pbm.compare(0, head.size(), head) != 0 || pbm.size() != head.size() + row * h) return {};
    std::string s = pbm.substr(head.size());
    for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<char>(~s[i]);
    return s;
}

std::string clear_padding(std::string s, int w) {
    const size_t row = static_cast<size_t>(w + 7) / 8;
    if (w % 8 != 0)
        for (size_t i = row - 1; i < s.size(); i += row)
            s[i] = static_cast<char>(s[i] & (0xFF00 >> (w % 8)));
    return s;
}

TEST(Jbig2Route, CodesBilevelImagesKeepingTheirMeaning) {
    const bool oracle = pdftest::have("jbig2dec");
    struct image_case {
        const char *name;
        std::string dict;
        int w, h;
        bool flate;
        bool lossless;
    };
    const std::string grey = "/ColorSpace/DeviceGray/BitsPerComponent 1";
    const image_case cases[] = {
        {"grey", grey, 400, 300, true, false},
        {"grey, /Decode [1 0]", grey + "/Decode[1 0]", 400, 300, true, false},
        {"stencil mask", "/ImageMask true", 400, 300, true, false},
        {"stencil mask, /Decode [1 0]", "/ImageMask true/Decode[1 0]", 400, 300, true, false},
        {"stencil mask with /BitsPerComponent", "/ImageMask true/BitsPerComponent 1", 400, 300,
         true, false},
        {"/CalGray", "/ColorSpace[/CalGray<</WhitePoint[0.9505 1 1.089]>>]/BitsPerComponent 1", 400,
         300, true, false},
        {"width 301, no filter", grey, 301, 200, false, false},
        {"lossless setting", grey, 400, 300, true, true},
    };
    for (const image_case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string bits = text_page(c.w, c.h, false);
        const std::string data = c.flate ? pdftest::zlib_compress(bits, 9) : bits;
        const std::string dict = "/Width " + std::to_string(c.w) + "/Height " +
                                 std::to_string(c.h) + c.dict +
                                 (c.flate ? "/Filter/FlateDecode" : "");
        const result r = run_route(dict, data, c.lossless);
        ASSERT_EQ(r.outcome, varnel::ROUTE_REPLACED) << r.reason;
        EXPECT_NE(r.dict.find("/JBIG2Decode"), std::string::npos) << r.dict;
        EXPECT_EQ(r.dict.find("/DecodeParms"), std::string::npos) << r.dict;
        EXPECT_EQ(r.dict.find("Flate"), std::string::npos) << r.dict;
        // Every entry but the filter and the length as stored.
        EXPECT_NE(r.dict.find(c.dict), std::string::npos) << r.dict;
        EXPECT_EQ(r.counts.images_jbig2, 1);
        EXPECT_EQ(r.counts.images_repacked, 1);
        EXPECT_STREQ(r.reason, "repacked losslessly as JBIG2");
        EXPECT_LT(r.data.size(), data.size());
        if (oracle) {
            EXPECT_TRUE(clear_padding(jbig2dec_samples(r.data, c.w, c.h), c.w) ==
                        clear_padding(r.original, c.w));
        }
    }
}

// Images whose samples JBIG2 cannot stand for, or that Flate codes shorter, are coded as before.
TEST(Jbig2Route, LeavesOtherImagesToTheOtherCodings) {
    const std::string page = text_page(400, 300, false);
    const std::string dims = "/Width 400/Height 300/Filter/FlateDecode";
    struct other {
        const char *name;
        std::string dict, data;
    };
    const other cases[] = {
        {"1-bit palette",
         dims + "/ColorSpace[/Indexed/DeviceRGB 1<ff000000ff00>]/BitsPerComponent 1",
         pdftest::zlib_compress(page, 9)},
        {"2-bit grey",
         "/Width 200/Height 300/Filter/FlateDecode/ColorSpace/DeviceGray"
         "/BitsPerComponent 2",
         pdftest::zlib_compress(page, 9)},
        {"8 x 2 pixels: Flate is shorter",
         "/Width 8/Height 2/ColorSpace/DeviceGray/BitsPerComponent 1", std::string("\x0f\xf0", 2)},
    };
    for (const other &c : cases) {
        SCOPED_TRACE(c.name);
        const result r = run_route(c.dict, c.data);
        EXPECT_EQ(r.dict.find("JBIG2"), std::string::npos) << r.dict;
        EXPECT_EQ(r.counts.images_jbig2, 0);
    }
}

// Stored JBIG2 data cannot be decoded here, so they are left to the routes after this one,
// which cannot undo the filter either; an image whose data hold fewer samples than its sides
// declare stays as it is.
TEST(Jbig2Route, KeepsStoredJbig2AndShortData) {
    const std::string page = text_page(400, 300, false);
    const result stored = run_route("/Width 400/Height 300/ImageMask true/Filter/JBIG2Decode",
                                    std::string(200, '\x5a'));
    EXPECT_EQ(stored.outcome, varnel::ROUTE_DECLINED);
    EXPECT_STREQ(stored.reason, "kept: a filter that is not undone here");
    const result shortened = run_route(
        "/Width 400/Height 300/ColorSpace/DeviceGray/BitsPerComponent 1"
        "/Filter/FlateDecode",
        pdftest::zlib_compress(page.substr(0, page.size() - 51), 9));
    EXPECT_EQ(shortened.outcome, varnel::ROUTE_KEPT);
    EXPECT_STREQ(shortened.reason, "kept: fewer samples than /Width and /Height declare");
    EXPECT_EQ(shortened.counts.images_jbig2, 0);
}

// CCITT fax data are decoded for the candidates, but only where their rows are /Width wide:
// T.6 codes an all-white row after an all-white one as a single V0 bit, so "\xff\xff" holds
// 16 white rows of whatever /Columns says.
TEST(Jbig2Route, ReadsFaxDataOnlyOfTheImageWidth) {
    const std::string fax = "/ColorSpace/DeviceGray/BitsPerComponent 1/Filter/CCITTFaxDecode";
    const result same =
        run_route("/Width 400/Height 16" + fax + "/DecodeParms<</K -1/Columns 400/Rows 16>>",
                  std::string("\xff\xff", 2));
    EXPECT_EQ(same.outcome, varnel::ROUTE_KEPT);  // decoded, but nothing is shorter than 2 bytes
    EXPECT_STRNE(same.reason, "kept: a filter that is not undone here");
    EXPECT_STRNE(same.reason, "kept: its data do not decode");
    const result wider =
        run_route("/Width 200/Height 16" + fax + "/DecodeParms<</K -1/Columns 400/Rows 16>>",
                  std::string("\xff\xff", 2));
    EXPECT_NE(wider.outcome, varnel::ROUTE_REPLACED);
    EXPECT_STREQ(wider.reason, "kept: its fax data disagree with /Width or /BitsPerComponent");
}

// The candidate on its own: sides past image_pixels_fit's budget of the input are not coded
// (the encoder's time grows with the pixels), the same sides under a larger input's budget are.
TEST(Jbig2Route, CandidateKeepsToTheRouteBudget) {
    const int64_t side = 9000;  // 81 megapixels: past the 256 MiB floor of four bytes a pixel
    const uint64_t row = (side + 7) / 8;
    uint8_t *white = static_cast<uint8_t *>(calloc(row * side, 1));
    ASSERT_NE(white, nullptr);
    memset(white, 0xFF, row * side);  // /DeviceGray 1 is white
    varnel::image_subject s{};
    s.w = s.h = side;
    s.bpc = 1;
    s.comps = 1;
    s.space = varnel::SPACE_GRAY;
    s.decoded = white;
    s.decoded_len = row * side;
    varnel::image_best best{};
    varnel::jbig2_candidate(&best, s, 1 << 20);
    EXPECT_EQ(best.data, nullptr);
    varnel::jbig2_candidate(&best, s, int64_t{64} << 20);
    ASSERT_NE(best.data, nullptr);
    EXPECT_TRUE(best.jbig2);
    EXPECT_LT(best.len, 200u);  // every row after the first is typical
    free(best.data);
    free(white);
}

}  // namespace
