// Image placements: the CTM through q/Q/cm, forms, annotation appearances, patterns and masks.
#include <gtest/gtest.h>
#include <string.h>

#include <random>
#include <string>
#include <utility>
#include <vector>

#include "folium/folium.h"
#include "support/pdf_builder.h"

namespace {

using pdftest::pdf_builder;

// Objects every fixture has: the image 10 (100 x 50 pixels, soft mask 12 of 20 x 10), the
// never-drawn image 14, forms 11 (draws Im1 at 10 x 10) and 13 (its own /Matrix), pattern 15,
// appearance 16 (BBox 10 x 10 drawing Im1 at 10 x 10).
const char *IMG_RES = "/Resources<</XObject<</Im1 10 0 R>>>>";

std::string fixture(const std::string &content, const std::string &page_extra = "",
                    const std::vector<std::pair<int, std::string>> &objs = {}) {
    pdf_builder b;
    b.obj(1, "<</Type/Catalog/Pages 2 0 R>>");
    // Resources live on the tree node: the page inherits them.
    b.obj(2,
          "<</Type/Pages/Kids[3 0 R]/Count 1/Resources<</XObject<</Im1 10 0 R/Fm1 11 0 R/Fm2 13 "
          "0 R/Cyc 17 0 R/Bad 19 0 R/Im#20x 10 0 R>>/Pattern<</P1 15 0 R>>/ExtGState<</G1 "
          "20 0 R>>/Font<</T3 22 0 R/T4 24 0 R>>>>>>");
    b.obj(3, "<</Type/Page/Parent 2 0 R/MediaBox[0 0 612 792]/Contents 4 0 R" + page_extra + ">>");
    b.stream(4, "", content);
    b.stream(10,
             "/Type/XObject/Subtype/Image/Width 100/Height 50/BitsPerComponent 8/ColorSpace"
             "/DeviceGray/SMask 12 0 R",
             std::string(5000, 'x'));
    b.stream(11, "/Type/XObject/Subtype/Form/BBox[0 0 1 1]", "q 10 0 0 10 0 0 cm /Im1 Do Q");
    b.stream(12,
             "/Type/XObject/Subtype/Image/Width 20/Height 10/BitsPerComponent 8/ColorSpace"
             "/DeviceGray",
             std::string(200, 'x'));
    b.stream(13,
             std::string("/Type/XObject/Subtype/Form/BBox[0 0 1 1]/Matrix[3 0 0 3 0 0]") + IMG_RES,
             "10 0 0 10 5 5 cm /Im1 Do");
    b.stream(14, "/Type/XObject/Subtype/Image/Width 8/Height 8/BitsPerComponent 8", "x");
    b.stream(15,
             std::string("/Type/Pattern/PatternType 1/PaintType 1/TilingType 1/BBox[0 0 1 1]"
                         "/XStep 1/YStep 1/Matrix[2 0 0 2 0 0]") +
                 IMG_RES,
             "10 0 0 10 0 0 cm /Im1 Do");
    b.stream(16, std::string("/Type/XObject/Subtype/Form/BBox[0 0 10 10]") + IMG_RES,
             "10 0 0 10 0 0 cm /Im1 Do");
    // Form 17 draws Im1 and then itself (through 18 and back).
    b.stream(17,
             "/Type/XObject/Subtype/Form/BBox[0 0 1 1]/Resources<</XObject<</Im1 10 0 R/Next 18 0 "
             "R>>>>",
             "2 0 0 2 0 0 cm /Im1 Do /Next Do");
    b.stream(18, "/Type/XObject/Subtype/Form/BBox[0 0 1 1]/Resources<</XObject<</Back 17 0 R>>>>",
             "3 0 0 3 0 0 cm /Back Do");
    // A form whose stream is not decoded here: what it draws is unknown.
    b.stream(
        19,
        std::string("/Type/XObject/Subtype/Form/BBox[0 0 1 1]/Filter/RunLengthDecode") + IMG_RES,
        "\x80\x0b\x60\x50\x22\x0c\x0c\x85\x01");
    b.obj(20, "<</Type/ExtGState/SMask<</S/Luminosity/G 11 0 R>>>>");
    // Type 3 fonts without resources of their own: 22's glyph paints an XObject, 24's does not.
    const std::string t3 =
        "<</Type/Font/Subtype/Type3/FontBBox[0 0 1 1]/FontMatrix[1 0 0 1 0 0]"
        "/FirstChar 97/LastChar 97/Widths[1]/Encoding<</Differences[97/a]>>";
    b.obj(22, t3 + "/CharProcs<</a 23 0 R>>>>");
    b.stream(23, "", "1 0 0 1 0 0 d0 q 900 0 0 900 0 0 cm /Im1 Do Q");
    b.obj(24, t3 + "/CharProcs<</a 25 0 R>>>>");
    b.stream(25, "", "1 0 0 1 0 0 d0 0 0 1 1 re f");
    for (const auto &o : objs) b.obj(o.first, o.second);
    return b.finish("/Root 1 0 R");
}

struct analysed {
    folium_doc doc{};
    folium::placement_table table{};
    explicit analysed(const std::string &pdf) {
        EXPECT_EQ(folium_load_mem(pdf.data(), pdf.size(), "fixture", &doc), 1)
            << folium_last_error();
        EXPECT_EQ(folium::placements_build(&doc, &table), 0);
    }
    ~analysed() {
        folium::placements_free(&table);
        folium_doc_free(&doc);
    }
    const folium::image_placement &at(int64_t num) {
        static const folium::image_placement none{};
        const auto *e = folium::placement_find(&table, num);
        EXPECT_NE(e, nullptr) << num;
        return e ? *e : none;
    }
};

TEST(Placement, ContentCases) {
    const std::string big = "1" + std::string(200, '0');
    // The only drawing after the lost states is inside a form: the form inherits their
    // uncertainty.
    std::string deep = "q 4 0 0 4 0 0 cm /Im1 Do Q ";
    for (int i = 0; i < 100000; i++) deep += "q ";
    deep += "3 0 0 3 0 0 cm /Fm1 Do";
    for (int i = 0; i < 100000; i++) deep += " Q";
    struct row {
        const char *name;
        std::string content;
        double w, h;  // points
        uint32_t flags;
    };
    const uint32_t D = folium::PLACED_DRAWN, U = folium::PLACED_UNCERTAIN;
    const row rows[] = {
        {"plain", "q 200 0 0 100 0 0 cm /Im1 Do Q", 200, 100, D},
        {"nested q/cm/Q", "q 2 0 0 2 0 0 cm q 50 0 0 25 10 10 cm /Im1 Do Q /Im1 Do Q /Im1 Do", 100,
         50, D},
        {"restored", "q 300 0 0 300 0 0 cm Q 20 0 0 10 0 0 cm /Im1 Do", 20, 10, D},
        {"unbalanced Q", "Q Q 10 0 0 10 0 0 cm q 2 0 0 2 0 0 cm Q Q /Im1 Do", 10, 10, D},
        // The x unit vector gives the width whatever the rotation.
        {"rotated", "0 100 -50 0 0 0 cm /Im1 Do", 100, 50, D},
        {"sheared", "30 40 0 10 0 0 cm /Im1 Do", 50, 10, D},
        {"form twice, larger wins", "q 2 0 0 2 0 0 cm /Fm1 Do Q q 5 0 0 5 0 0 cm /Fm1 Do Q", 50, 50,
         D},
        {"form matrix", "2 0 0 2 0 0 cm /Fm2 Do", 60, 60, D},
        {"encoded name", "7 0 0 7 0 0 cm /Im#20x Do", 7, 7, D},
        {"inline image holds EI and Do",
         "BI /W 27 /H 1 /BPC 8 /CS /G ID EI 99 0 0 99 0 0 cm /Im1 Do\nEI 7 0 0 7 0 0 cm /Im1 Do", 7,
         7, D},
        // An image whose end is lost takes the rest of the stream: what it held is unknown.
        {"inline image without EI", "2 0 0 2 0 0 cm /Im1 Do BI /W 1 /H 1 /F /DCT ID \xff Q /Im1 Do",
         2, 2, D | U},
        {"bad operands", "1 0 0 cm /Im1 cm 4 0 0 (x) 0 0 cm 6 0 0 6 0 0 cm 1 Do /Im1 Do", 6, 6, D},
        {"singular", "0 0 0 0 0 0 cm /Im1 Do", 0, 0, U},
        {"overflows", big + " 0 0 " + big + " 0 0 cm " + big + " 0 0 " + big + " 0 0 cm /Im1 Do", 0,
         0, U},
        {"pattern in default space", "5 0 0 5 0 0 cm /Pattern cs /P1 scn 0 0 1 1 re f", 20, 20, D},
        {"soft-mask group", "3 0 0 3 0 0 cm /G1 gs", 30, 30, D},
        {"cycle of forms", "/Cyc Do", 2, 2, D | U},
        {"unreadable form", "/Bad Do", 0, 0, U},
        {"100000-deep q", deep, 30, 30, D | U},
        {"not drawn", "/Nope Do BT ET", 0, 0, 0},
        // Glyphs are not followed: a Type 3 font that may paint images makes them uncertain.
        {"type 3 painting", "BT /T3 12 Tf (a) Tj ET 2 0 0 2 0 0 cm /Im1 Do", 2, 2, D | U},
        {"type 3 plain", "BT /T4 12 Tf (a) Tj ET 2 0 0 2 0 0 cm /Im1 Do", 2, 2, D},
        {"type 3 again", "BT /T4 1 Tf /T3 2 Tf /T4 3 Tf /T3 4 Tf ET 2 0 0 2 0 0 cm /Im1 Do", 2, 2,
         D | U},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        analysed a(fixture(r.content));
        EXPECT_EQ(a.table.incomplete, 0);
        const auto &e = a.at(10);
        EXPECT_NEAR(e.max_w_pt, r.w, 1e-9);
        EXPECT_NEAR(e.max_h_pt, r.h, 1e-9);
        EXPECT_EQ(e.flags, r.flags);
        if (r.flags & D) {
            EXPECT_NEAR(e.ppi_x, 100 * 72 / r.w, 1e-9);
            EXPECT_NEAR(e.ppi_y, 50 * 72 / r.h, 1e-9);
        } else {
            EXPECT_EQ(e.ppi_x, 0.0);
        }
        // The soft mask follows its image; its resolution comes from its own pixels.
        const auto &m = a.at(12);
        EXPECT_EQ(m.flags, r.flags);
        EXPECT_NEAR(m.max_w_pt, r.w, 1e-9);
        if (r.flags & D) {
            EXPECT_NEAR(m.ppi_x, 20 * 72 / r.w, 1e-9);
        }
        EXPECT_EQ(a.at(14).flags, 0u);
    }
}

TEST(Placement, AnnotationAppearances) {
    struct row {
        const char *name;
        std::string annot;
        double w, h;
    };
    // Algorithm 8.1 of ISO 32000-1 §12.5.5: the BBox (10 x 10) transformed by /Matrix fills
    // /Rect (200 x 100); the form draws the image over its whole BBox.
    const row rows[] = {
        {"direct stream", "<</Subtype/Stamp/Rect[300 200 100 100]/AP<</N 16 0 R>>>>", 200, 100},
        {"state by AS",
         "<</Subtype/Widget/Rect[100 100 300 200]/AS/On/AP<</N<</Off 30 0 R/On 16 0 "
         "R>>>>>>",
         200, 100},
        {"hidden", "<</Subtype/Stamp/F 2/Rect[100 100 300 200]/AP<</N 16 0 R>>>>", 0, 0},
        {"rotated matrix", "<</Subtype/Stamp/Rect[100 100 300 200]/AP<</N 31 0 R>>>>", 100, 200},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        const std::string res = "/Resources<</XObject<</Im1 10 0 R>>>>";
        analysed a(fixture("", "/Annots[21 0 R]",
                           {{21, r.annot},
                            {30, "<</Subtype/Form/BBox[0 0 10 10]" + res +
                                     "/Length 23>>stream\n900 0 0 900 0 0 cm /Im1 Do\nendstream"},
                            {31, "<</Subtype/Form/BBox[0 0 10 10]/Matrix[0 1 -1 0 0 0]" + res +
                                     "/Length 24>>stream\n10 0 0 10 0 0 cm /Im1 Do\nendstream"}}));
        const auto &e = a.at(10);
        EXPECT_NEAR(e.max_w_pt, r.w, 1e-9);
        EXPECT_NEAR(e.max_h_pt, r.h, 1e-9);
        EXPECT_EQ(e.flags, r.w > 0 ? folium::PLACED_DRAWN : 0u);
    }
}

// Many lookups in a large XObject dictionary are paid from the document's budget: the analysis
// stops, and says that nothing it found is certain.
TEST(Placement, BudgetBoundsLookups) {
    std::string entries, content = "2 0 0 2 0 0 cm /Im1 Do ";
    for (int i = 0; i < 3000; i++) entries += "/X" + std::to_string(i) + " 10 0 R";
    for (int i = 0; i < 30000; i++) content += "/X2999 Do ";
    analysed a(fixture(content, "/Resources<</XObject<<" + entries + "/Im1 10 0 R>>>>"));
    EXPECT_EQ(a.table.incomplete, 1);
    EXPECT_EQ(a.at(10).flags, folium::PLACED_DRAWN | folium::PLACED_UNCERTAIN);
    EXPECT_EQ(a.at(14).flags, folium::PLACED_UNCERTAIN);
}

TEST(Placement, HostileContentEnds) {
    const std::string content =
        "q 2 0 0 2 0 0 cm /Fm1 Do Q BI /W 4 /H 1 /BPC 8 /CS /G ID EI D EI /G1 gs /P1 scn "
        "q 0 1 -1 0 0 0 cm /Fm2 Do /Cyc Do Q [(a) <</A 1>>] TJ";
    for (size_t n = 0; n <= content.size(); n++) {
        analysed a(fixture(content.substr(0, n)));
        const auto &e = a.at(10);
        // Nothing read can claim more than the whole stream draws.
        EXPECT_LE(e.max_w_pt, 60.0 + 1e-9);
    }
    std::mt19937 rng(11);
    const char alphabet[] = "()<>[]/ \n0123456789.-qQcmDo/Im1/Fm1/Cyc BI ID EI";
    for (int i = 0; i < 100; i++) {
        std::string s(1 + rng() % 2000, '\0');
        for (char &c : s)
            c = i % 3 == 0 ? static_cast<char>(rng()) : alphabet[rng() % (sizeof alphabet - 1)];
        analysed a(fixture(s));
        EXPECT_EQ(a.table.count, 3);
    }
}

}  // namespace
