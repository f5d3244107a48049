// Progressive JPEG images (ITU-T T.81 Annex G) in a PDF: varnel_file's baseline decoder refuses
// them, so the classic output keeps their streams as stored, while the recommended settings
// decode them and re-encode or repack them as any other JPEG.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>
// libjpeg needs size_t and FILE declared first.
#include <jpeglib.h>

#include <fstream>
#include <iterator>
#include <string>

#include "folium/folium.h"
#include "support/image_fixtures.h"
#include "support/pdf_builder.h"
#include "varnel/varnel.h"

namespace {

// A JPEG of w x h RGB samples made by libjpeg at quality 95, progressive (its default scan
// script) or baseline.
std::string libjpeg_rgb(int w, int h, const std::string &samples, bool progressive) {
    jpeg_compress_struct c;
    jpeg_error_mgr err;
    c.err = jpeg_std_error(&err);
    jpeg_create_compress(&c);
    unsigned char *mem = nullptr;
    unsigned long size = 0;
    jpeg_mem_dest(&c, &mem, &size);
    c.image_width = static_cast<JDIMENSION>(w);
    c.image_height = static_cast<JDIMENSION>(h);
    c.input_components = 3;
    c.in_color_space = JCS_RGB;
    jpeg_set_defaults(&c);
    jpeg_set_quality(&c, 95, TRUE);
    if (progressive) jpeg_simple_progression(&c);
    jpeg_start_compress(&c, TRUE);
    while (c.next_scanline < c.image_height) {
        JSAMPROW row = reinterpret_cast<JSAMPROW>(const_cast<char *>(samples.data())) +
                       static_cast<size_t>(c.next_scanline) * static_cast<size_t>(w) * 3;
        jpeg_write_scanlines(&c, &row, 1);
    }
    jpeg_finish_compress(&c);
    jpeg_destroy_compress(&c);
    std::string out(reinterpret_cast<char *>(mem), size);
    free(mem);
    return out;
}

// A one-page document drawing the DCTDecode image (object 5) over the whole page.
std::string pdf_with_jpeg(const std::string &jpg, int w, int h) {
    const std::string sw = std::to_string(w), sh = std::to_string(h);
    pdftest::pdf_builder b;
    b.obj(1, "<</Type/Catalog/Pages 2 0 R>>");
    b.obj(2, "<</Type/Pages/Kids[3 0 R]/Count 1>>");
    b.obj(3, "<</Type/Page/Parent 2 0 R/MediaBox[0 0 " + sw + " " + sh +
                 "]/Contents 4 0 R/Resources<</XObject<</I 5 0 R>>>>>>");
    b.stream(4, "", "q " + sw + " 0 0 " + sh + " 0 0 cm /I Do Q");
    b.stream(5,
             "/Type/XObject/Subtype/Image/Width " + sw + "/Height " + sh +
                 "/ColorSpace/DeviceRGB/BitsPerComponent 8/Filter/DCTDecode",
             jpg);
    return b.finish("/Root 1 0 R");
}

// The stream data of the output's image object, as the document core reads them; empty when
// the output holds none.
std::string image_data(const std::string &pdf) {
    folium_doc doc = {};
    std::string data;
    if (folium_load_mem(pdf.data(), pdf.size(), "out.pdf", &doc) == 1) {
        for (int32_t i = 0; i < doc.objs.count; ++i) {
            const folium_obj *o = &doc.objs.items[i];
            if (!o->has_stream || o->dict_pos < 0) continue;
            const std::string head(reinterpret_cast<const char *>(doc.data + o->dict_pos),
                                   static_cast<size_t>(o->data_start - o->dict_pos));
            if (head.find("/Subtype/Image") == std::string::npos) continue;
            data.assign(reinterpret_cast<const char *>(doc.data + o->data_start),
                        static_cast<size_t>(o->data_end - o->data_start));
        }
    }
    folium_doc_free(&doc);
    return data;
}

std::string read_file(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// Whether the statistics of the last run give `key` the count n.
bool stats_say(const char *key, int n) {
    char entry[64];
    snprintf(entry, sizeof entry, "\"%s\":%d", key, n);
    const char *at = strstr(varnel_stats(), entry);
    return at != nullptr && (at[strlen(entry)] < '0' || at[strlen(entry)] > '9');
}

TEST(ProgressiveJpeg, ClassicKeepsTheStreamRecommendedRecodesIt) {
    const int w = 160, h = 120;
    const std::string rgb = pdftest::texture(w, h, 3);
    struct source {
        const char *name;
        bool progressive;
    };
    // The baseline stream of the same samples shows that the classic path would re-encode this
    // image if its decoder took it.
    const source sources[] = {{"progressive", true}, {"baseline", false}};
    for (const source &src : sources) {
        const std::string jpg = libjpeg_rgb(w, h, rgb, src.progressive);
        ASSERT_EQ(pdftest::libjpeg_frame(jpg).w, w);
        pdftest::temp_file in(pdf_with_jpeg(jpg, w, h));
        ASSERT_TRUE(image_data(read_file(in.path())) == jpg);
        for (int level = 0; level <= 2; ++level) {
            SCOPED_TRACE(testing::Message() << src.name << " level " << level);
            const std::string out = in.path() + ".out.pdf";
            ASSERT_EQ(varnel_file(in.c_str(), out.c_str(), level), 0) << varnel_last_error();
            const std::string classic = image_data(read_file(out));
            unlink(out.c_str());
            if (src.progressive) {
                EXPECT_TRUE(classic == jpg) << classic.size() << " bytes, stored " << jpg.size();
                EXPECT_TRUE(stats_say("images_reencoded", 0)) << varnel_stats();
            } else {
                EXPECT_FALSE(classic == jpg);
                EXPECT_TRUE(stats_say("images_reencoded", 1)) << varnel_stats();
            }

            varnel_options opts;
            varnel_options_init(&opts, sizeof opts);
            opts.level = level;
            const std::string pdf = read_file(in.path());
            void *buf = nullptr;
            size_t len = 0;
            ASSERT_EQ(varnel_compress_mem(pdf.data(), pdf.size(), &buf, &len, &opts), 0)
                << varnel_last_error();
            const std::string recommended(static_cast<const char *>(buf), len);
            varnel_free(buf);
            const std::string got = image_data(recommended);
            EXPECT_FALSE(got == jpg);
            EXPECT_LT(got.size(), jpg.size());
            // A new JPEG of the decoded pixels (quality 55 at level 2 is far below the rewrite
            // of quality 95 coefficients), or the coefficients repacked.
            EXPECT_TRUE(level == 2
                            ? stats_say("images_reencoded", 1)
                            : stats_say("images_reencoded", 1) || stats_say("images_repacked", 1))
                << varnel_stats();
            EXPECT_EQ(pdftest::libjpeg_frame(got).w, w);
        }
    }
}

}  // namespace
