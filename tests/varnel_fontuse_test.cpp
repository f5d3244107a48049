// The glyphs a document shows with each embedded font and the subsets that replace the programs:
// composite fonts under Identity-H, simple TrueType fonts with /Differences, Type 1 and CFF
// programs, Type 3 glyph procedures, and the documents whose fonts must stay whole.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <zlib.h>

#include <algorithm>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "folium/folium.h"
#include "fonts/fonts.h"
#include "support/font_builder.h"
#include "support/pdf_builder.h"
#include "varnel/analysis/analysis.h"
#include "varnel/routes/routes.h"
#include "varnel/varnel.h"

namespace {

using namespace fonttest;
using pdftest::pdf_builder;

// Only the FontUse fixture reads this file; the Type 1 and CFF tests build their own small
// programs.
const char *const DEJAVU = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";

// A file that cannot be opened yields an empty string, which SetUp takes as the sign to skip.
std::string slurp(const char *path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Output is limited to 4 MiB (1 << 22). Data that are corrupt or inflate to more both give an
// empty string, which subset_of's callers read as "no subset".
std::string inflate_all(const uint8_t *p, int64_t n) {
    std::string out(1 << 22, '\0');
    // uncompress takes the capacity in len and returns the real length there, hence the resize
    // afterwards.
    uLongf len = out.size();
    if (uncompress(reinterpret_cast<Bytef *>(&out[0]), &len, p, static_cast<uLong>(n)) != Z_OK)
        return std::string();
    out.resize(len);
    return out;
}

// Only a view of the string's own bytes: the string must outlive the use of the pointer.
const uint8_t *bytes(const std::string &s) {
    return reinterpret_cast<const uint8_t *>(s.data());
}

// One page showing `content` with the font resources `fonts` (dictionary entries); `objects`
// adds numbered objects from 10 on; `catalog` joins the catalog's entries.
std::string one_page(
    const std::string &fonts, const std::string &content,
    const std::vector<std::pair<int, std::string>> &objects,
    const std::vector<std::pair<int, std::pair<std::string, std::string>>> &streams,
    const std::string &page_extra = "", const std::string &catalog = "") {
    pdf_builder b;
    b.obj(1, "<</Type/Catalog/Pages 2 0 R" + catalog + ">>");
    b.obj(2, "<</Type/Pages/Kids[3 0 R]/Count 1>>");
    b.obj(3, "<</Type/Page/Parent 2 0 R/MediaBox[0 0 200 200]/Resources<</Font<<" + fonts +
                 ">>>>/Contents 4 0 R" + page_extra + ">>");
    b.stream(4, "", content);
    // Each object carries its own number, so callers may list them in any order; objects 1 to 4
    // are taken above.
    for (const auto &o : objects) b.obj(o.first, o.second);
    for (const auto &s : streams) b.stream(s.first, s.second.first, s.second.second);
    return b.finish("/Root 1 0 R");
}

// The analysis of a document, and the subset it makes of program `num` (empty when the program
// is left whole), inflated.
struct outcome {
    // The plan's own answer for the program, kept apart from whether a subset was in fact made.
    bool covered = false;
    std::string program;
    // /Length1 to /Length3 of the rewritten dictionary, 0 for a key it lacks.
    uint64_t lens[3] = {0, 0, 0};
};

outcome subset_of(const std::string &pdf, int64_t num) {
    outcome r;
    folium_doc doc{};
    EXPECT_EQ(folium_load_mem(pdf.data(), pdf.size(), "t", &doc), 1) << folium_last_error();
    varnel::font_plan *plan = nullptr;
    EXPECT_EQ(varnel::font_plan_build(&doc, &plan), 0);
    r.covered = varnel::font_plan_covers(plan, num);
    for (int32_t i = 0; i < doc.objs.count; i++) {
        const folium_obj *o = &doc.objs.items[i];
        if (o->num != num) continue;
        varnel::replacement rep{};
        varnel::run_stats counts;
        varnel::settings cfg;  // deflate effort 0: nu_deflate's stream
        const varnel::route_facts facts{nullptr, plan};
        const varnel::route_job job{&doc, o, folium::span_bound(o, doc.len), &cfg, &facts, i};
        const varnel::route_out out{&rep, &counts, nullptr, nullptr};
        if (varnel::route_font_subset(&job, &out) == varnel::ROUTE_REPLACED) {
            EXPECT_EQ(counts.fonts_subset, 1);
            EXPECT_GT(counts.font_bytes_saved, 0);
            r.program = inflate_all(rep.new_data, rep.new_len);
            std::string d(rep.new_dict);
            const char *keys[3] = {"/Length1 ", "/Length2 ", "/Length3 "};
            for (int k = 0; k < 3; k++) {
                size_t at = d.find(keys[k]);
                if (at != std::string::npos) r.lens[k] = strtoull(d.c_str() + at + 9, nullptr, 10);
            }
        }
        free(rep.new_dict);
        free(rep.new_data);
    }
    varnel::font_plan_free(plan);
    folium_doc_free(&doc);
    return r;
}

// Looks in the (3, 1) cmap, Windows Unicode, of the font given. A character the font lacks fails
// the expectation here instead of silently standing for glyph 0.
uint32_t gid_of(const std::string &font, uint32_t unicode) {
    uint32_t gid = 0;
    EXPECT_EQ(fonts::truetype_cmap_lookup(bytes(font), font.size(), 3, 1, unicode, &gid), 1);
    return gid;
}

// The glyph ids whose outlines a subset kept.
std::vector<uint32_t> kept_glyphs(const std::string &font) {
    std::vector<uint32_t> out;
    // The index into the slices is the glyph id. Subsets empty the unused glyphs without
    // renumbering the others, so these ids compare directly with those gid_of finds in the full
    // font.
    auto slices = glyph_slices(font);
    // A glyph that has no outline to begin with, such as a space, is never listed, even when it is
    // shown.
    for (size_t i = 0; i < slices.size(); i++)
        if (!slices[i].empty()) out.push_back(static_cast<uint32_t>(i));
    return out;
}

// The table tags of an sfnt, in directory order, joined by commas.
std::string table_tags(const std::string &font) {
    std::string out;
    if (font.size() < 12) return out;
    const size_t n =
        static_cast<size_t>(static_cast<uint8_t>(font[4])) << 8 | static_cast<uint8_t>(font[5]);
    for (size_t i = 0; i < n && 12 + 16 * i + 4 <= font.size(); i++) {
        if (!out.empty()) out.push_back(',');
        out.append(font.data() + 12 + 16 * i, 4);
    }
    return out;
}

// /Length1 is the size of the program before any compression.
std::string ttf_stream_dict(const std::string &font) {
    return "/Length1 " + std::to_string(font.size());
}

class FontUse : public ::testing::Test {
  protected:
    void SetUp() override {
        ttf_ = slurp(DEJAVU);
        // A skip in SetUp keeps the test body from running, so the tests may take ttf_ as filled.
        if (ttf_.empty()) GTEST_SKIP() << "no DejaVu Sans";
    }
    std::string ttf_;
};

TEST_F(FontUse, CompositeFontUnderIdentityHKeepsTheShownCidsThroughItsMap) {
    // Identity map: CIDs are glyph ids. A stream map: CID 1 shows glyph gid('Z').
    const uint32_t a = gid_of(ttf_, 'A'), z = gid_of(ttf_, 'Z');
    char shown[64];
    snprintf(shown, sizeof shown, "BT /F1 12 Tf <%04X> Tj [(\\000\\001) 5 <%04X>] TJ ET", a, a);
    std::string map(4, '\0');
    map[2] = static_cast<char>(z >> 8);
    map[3] = static_cast<char>(z & 0xFF);
    for (bool identity : {true, false}) {
        std::string cid =
            "<</Type/Font/Subtype/CIDFontType2/BaseFont/DejaVuSans/CIDSystemInfo"
            "<</Registry(Adobe)/Ordering(Identity)/Supplement 0>>/FontDescriptor 12 "
            "0 R/CIDToGIDMap " +
            std::string(identity ? "/Identity" : "14 0 R") + ">>";
        std::vector<std::pair<int, std::pair<std::string, std::string>>> streams = {
            {13, {ttf_stream_dict(ttf_), ttf_}}};
        if (!identity) streams.push_back({14, {"", map}});
        std::string pdf = one_page(
            "/F1 10 0 R", shown,
            {{10,
              "<</Type/Font/Subtype/Type0/BaseFont/DejaVuSans/Encoding/Identity-H"
              "/DescendantFonts[11 0 R]>>"},
             {11, cid},
             {12, "<</Type/FontDescriptor/FontName/DejaVuSans/Flags 32/FontFile2 13 0 R>>"}},
            streams);
        outcome r = subset_of(pdf, 13);
        ASSERT_TRUE(r.covered);
        ASSERT_FALSE(r.program.empty());
        EXPECT_EQ(r.lens[0], r.program.size());
        // <0001> is glyph 1 under Identity, glyph 'Z' through the map; CID 0 is glyph 0.
        std::vector<uint32_t> want =
            identity ? std::vector<uint32_t>{0, a} : std::vector<uint32_t>{0, z};
        std::vector<uint32_t> got = kept_glyphs(r.program);
        for (uint32_t g : want) EXPECT_NE(std::find(got.begin(), got.end(), g), got.end()) << g;
        EXPECT_LE(got.size(), want.size() + 2) << "identity " << identity;  // plus composites
        // Drawn by CID alone, the program keeps only the tables a reader reads: no cmap, post,
        // name, layout or kerning tables.
        EXPECT_EQ(table_tags(r.program), "OS/2,cvt ,fpgm,glyf,head,hhea,hmtx,loca,maxp,prep");
    }
}

TEST_F(FontUse, SimpleTrueTypeFollowsDifferencesToTheNamedGlyph) {
    // Codes 65 to 68 are named through /Differences: a WinAnsi name, a name that merely starts
    // like "uXXXX", a "uniXXXX" name and a Standard name WinAnsi lacks. Their glyphs must stay;
    // Z's, which no route reaches, must not.
    std::string pdf =
        one_page("/F1 10 0 R", "BT /F1 12 Tf (ABCD) Tj ET",
                 {{10,
                   "<</Type/Font/Subtype/TrueType/BaseFont/DejaVuSans/FirstChar 65/LastChar 68"
                   "/Widths[600 600 600 600]/Encoding<</BaseEncoding/WinAnsiEncoding"
                   "/Differences[65/ntilde/ugrave/uni0416/Lslash]>>/FontDescriptor 12 0 R>>"},
                  {12, "<</Type/FontDescriptor/FontName/DejaVuSans/Flags 32/FontFile2 13 0 R>>"}},
                 {{13, {ttf_stream_dict(ttf_), ttf_}}});
    outcome r = subset_of(pdf, 13);
    ASSERT_FALSE(r.program.empty());
    std::vector<uint32_t> got = kept_glyphs(r.program);
    // In the order of the codes: ntilde is U+00F1, ugrave U+00F9, uni0416 U+0416 and Lslash
    // U+0141. What follows the u in "ugrave" is not hexadecimal, so it has to be looked up as a
    // glyph name.
    for (uint32_t u : {0xF1u, 0xF9u, 0x416u, 0x141u})
        EXPECT_NE(std::find(got.begin(), got.end(), gid_of(ttf_, u)), got.end()) << u;
    // The font does have a Z, so its absence shows that outlines were really removed.
    EXPECT_EQ(std::find(got.begin(), got.end(), gid_of(ttf_, 'Z')), got.end());
    // Both sizes are uncompressed, so the gain comes from dropped glyph data and not from deflate.
    EXPECT_LT(r.program.size(), ttf_.size() / 2);
}

TEST(FontUseType1, BuiltInEncodingSelectsTheCharStringsKept) {
    // B is in the program but never shown, so it is the one charstring that must go.
    type1_program t1 = type1({{".notdef", "\x0e"}, {"A", "\x0e"}, {"B", "\x0e"}});
    // With this, the second dictionary claims twice the program's size in total, so the lengths
    // cannot be used as they stand.
    const std::string total = std::to_string(t1.bytes.size());
    // The lengths as the program has them, and lengths that describe the whole program (as
    // some writers give them), which the bytes correct.
    for (const std::string &dict :
         {"/Length1 " + std::to_string(t1.len1) + "/Length2 " + std::to_string(t1.len2) +
              "/Length3 " + std::to_string(t1.len3),
          "/Length1 " + total + "/Length2 " + total + "/Length3 0"}) {
        std::string pdf =
            one_page("/F1 10 0 R", "BT /F1 12 Tf (AA) Tj ET",
                     {{10, "<</Type/Font/Subtype/Type1/BaseFont/Test/FontDescriptor 12 0 R>>"},
                      {12, "<</Type/FontDescriptor/FontName/Test/Flags 4/FontFile 13 0 R>>"}},
                     {{13, {dict, t1.bytes}}});
        outcome r = subset_of(pdf, 13);
        ASSERT_FALSE(r.program.empty()) << dict;
        // The three parts must add up to the program exactly. The next steps cut it at these
        // offsets, so a wrong sum stops the test here.
        ASSERT_EQ(r.lens[0] + r.lens[1] + r.lens[2], r.program.size());
        EXPECT_EQ(r.lens[0], t1.len1);
        // The private part starts after the first len1 bytes and is len2 bytes long.
        std::string priv = t1_private_text(r.program, r.lens[0], r.lens[1]);
        // The slash and the trailing space keep "/A " from matching inside a longer glyph name.
        EXPECT_NE(priv.find("/A "), std::string::npos);
        // Kept although no text shows it.
        EXPECT_NE(priv.find("/.notdef "), std::string::npos);
        EXPECT_EQ(priv.find("/B "), std::string::npos);
    }
}

TEST(FontUseCff, DifferencesNameTheGlyphsKept) {
    cff_spec c;
    // Gives glyphs 1 to 3 a body longer than the lone 0x0e that a dropped glyph is reduced to, so
    // kept and dropped can be told apart.
    std::string move = num(10, true) + num(20, true) + std::string(1, '\x15');
    c.charstrings = {"\x0e", move + "\x0e", move + "\x0e", move + "\x0e"};
    // One entry fewer than there are charstrings: glyph 0 takes none, so 35 belongs to glyph 2.
    c.sids = {34, 35, 36};  // A B C
    c.subrs = {{}};
    std::string font = cff(c);
    // The text "x" is code 120, which /Differences names B. The lookup goes code, name, charset,
    // glyph 2.
    std::string pdf =
        one_page("/F1 10 0 R", "BT /F1 12 Tf (x) Tj ET",
                 {{10,
                   "<</Type/Font/Subtype/Type1/BaseFont/Test/Encoding<</Differences[120/B]>>"
                   "/FontDescriptor 12 0 R>>"},
                  {12, "<</Type/FontDescriptor/FontName/Test/Flags 4/FontFile3 13 0 R>>"}},
                 {{13, {"/Subtype/Type1C", font + std::string(4096, '\0')}}});
    // The padding makes the subset shorter than the stored stream.
    outcome r = subset_of(pdf, 13);
    ASSERT_TRUE(r.covered);
    ASSERT_FALSE(r.program.empty());
    std::vector<std::string> cs = cff_charstrings(r.program);
    // Dropped glyphs are emptied and not removed, so the count and the indices stay. The indexing
    // below depends on it.
    ASSERT_EQ(cs.size(), 4u);
    EXPECT_EQ(cs[1], "\x0e");         // A dropped
    EXPECT_EQ(cs[2], move + "\x0e");  // B kept
    EXPECT_EQ(cs[3], "\x0e");         // C dropped
}

TEST(FontUseCff, CidKeyedProgramMapsCidsThroughItsCharset) {
    cff_spec c;
    std::string move = num(10, true) + num(20, true) + std::string(1, '\x15');
    c.charstrings = {"\x0e", move + "\x0e", move + "\x0e", move + "\x0e"};
    c.sids = {100, 200, 300};  // the CIDs of glyphs 1, 2 and 3
    c.fd_of = {0, 0, 0, 0};
    c.subrs = {{}};
    std::string font = cff(c);
    std::string pdf = one_page(
        "/F1 10 0 R", "BT /F1 12 Tf <00C8> Tj ET",
        {{10,
          "<</Type/Font/Subtype/Type0/BaseFont/T/Encoding/Identity-H/DescendantFonts[11 0 R]>>"},
         {11,
          "<</Type/Font/Subtype/CIDFontType0/BaseFont/T/CIDSystemInfo<</Registry(Adobe)"
          "/Ordering(Identity)/Supplement 0>>/FontDescriptor 12 0 R>>"},
         {12, "<</Type/FontDescriptor/FontName/T/Flags 4/FontFile3 13 0 R>>"}},
        {{13, {"/Subtype/CIDFontType0C", font + std::string(4096, '\0')}}});
    outcome r = subset_of(pdf, 13);
    ASSERT_TRUE(r.covered);
    // Dense numbers: .notdef and the glyph of CID 200, which the charset still names.
    std::vector<std::string> cs = cff_charstrings(r.program);
    ASSERT_EQ(cs.size(), 2u);
    EXPECT_EQ(cs[1], move + "\x0e");
    uint16_t *map = fonts::cff_cid_map(bytes(r.program), r.program.size());
    ASSERT_NE(map, nullptr);
    EXPECT_EQ(map[200], 1);
    EXPECT_EQ(map[100] + map[300], 0);
    free(map);
}

TEST_F(FontUse, Type3GlyphProceduresShowTextWithTheirFonts) {
    // The Type 3 glyph shows "B" with the TrueType font of its own resources.
    std::string pdf =
        one_page("/T3 20 0 R", "BT /T3 1 Tf (a) Tj ET",
                 {{20,
                   "<</Type/Font/Subtype/Type3/FontBBox[0 0 1 1]/FontMatrix[1 0 0 1 0 0]"
                   "/CharProcs<</a 21 0 R>>/Encoding<</Differences[97/a]>>/FirstChar 97/LastChar 97"
                   "/Widths[1]/Resources<</Font<</F1 10 0 R>>>>>>"},
                  {10, "<</Type/Font/Subtype/TrueType/BaseFont/DejaVuSans/FontDescriptor 12 0 R>>"},
                  {12, "<</Type/FontDescriptor/FontName/DejaVuSans/Flags 32/FontFile2 13 0 R>>"}},
                 {{13, {ttf_stream_dict(ttf_), ttf_}}, {21, {"", "1 0 d0 BT /F1 1 Tf (B) Tj ET"}}});
    // Code 97 leads to /a, then to procedure 21, and there to /F1. The page's resources name only
    // /T3, so /F1 can be found solely in the Type 3 font's own resources.
    outcome r = subset_of(pdf, 13);
    ASSERT_FALSE(r.program.empty());
    std::vector<uint32_t> got = kept_glyphs(r.program);
    EXPECT_NE(std::find(got.begin(), got.end(), gid_of(ttf_, 'B')), got.end());
    EXPECT_EQ(std::find(got.begin(), got.end(), gid_of(ttf_, 'A')), got.end());
}

// Fonts a form may set new text with, or whose use is in doubt, keep every glyph (and lose only
// the tables no reader reads); the other fonts of a document with a form are subset.
TEST_F(FontUse, FontsStayWholeWhenTheirUseIsInDoubt) {
    const std::string font =
        "<</Type/Font/Subtype/TrueType/BaseFont/DejaVuSans"
        "/FontDescriptor 12 0 R>>";
    const std::string desc =
        "<</Type/FontDescriptor/FontName/DejaVuSans/Flags 32/FontFile2 13 0 R>>";
    // Font 18 embeds program 17, a second copy of the same bytes, for the form's resources.
    const std::pair<int, std::string> other_font = {
        18, "<</Type/Font/Subtype/TrueType/BaseFont/DejaVuSans/FontDescriptor 16 0 R>>"};
    const std::pair<int, std::string> other_desc = {
        16, "<</Type/FontDescriptor/FontName/DejaVuSans/Flags 32/FontFile2 17 0 R>>"};
    const std::string appearance =
        "/Type/XObject/Subtype/Form/BBox[0 0 10 10]/Resources<</Font<</F1 10 0 R>>>>";
    struct doubt_case {
        const char *what;
        std::string content, page_extra, catalog;
        std::vector<std::pair<int, std::string>> extra;
        bool covered;  // program 13
    };
    const doubt_case cases[] = {
        {"a form field with /DA",
         "BT /F1 12 Tf (A) Tj ET",
         "/Annots[30 0 R]",
         "/AcroForm<</Fields[30 0 R]/DR<</Font<</F1 10 0 R>>>>/DA(/F1 0 Tf 0 g)>>",
         {{30, "<</Type/Annot/Subtype/Widget/FT/Tx/Rect[0 0 10 10]/DA(/F1 0 Tf 0 g)/V(x)>>"}},
         false},
        {"default resources of a form without fields",
         "BT /F1 12 Tf (A) Tj ET",
         "",
         "/AcroForm<</Fields[]/DR<</Font<</F1 10 0 R>>>>>>",
         {},
         false},
        {"a form whose default resources hold another font",
         "BT /F1 12 Tf (A) Tj ET",
         "/Annots[30 0 R]",
         "/AcroForm<</Fields[30 0 R]/DR<</Font<</Helv 18 0 R>>>>/DA(/Helv 0 Tf 0 g)>>",
         {{30, "<</Type/Annot/Subtype/Widget/FT/Tx/Rect[0 0 10 10]/V(x)>>"},
          other_font,
          other_desc},
         true},
        {"the /DA font of a field's appearance resources, inherited from its parent",
         "",
         "/Annots[30 0 R]",
         "/AcroForm<</Fields[32 0 R]/DR<</Font<</Helv 18 0 R>>>>>>",
         {{30, "<</Type/Annot/Subtype/Widget/Parent 32 0 R/Rect[0 0 10 10]/AP<</N 31 0 R>>>>"},
          {32, "<</FT/Tx/Kids[30 0 R]/T(a)/DA(/F1 9 Tf 0 g)>>"},
          other_font,
          other_desc},
         false},
        {"a free-text annotation without an appearance or a font",
         "BT /F1 12 Tf (A) Tj ET",
         "/Annots[<</Type/Annot/Subtype/FreeText/Rect[0 0 9 9]/Contents(x)>>]",
         "",
         {},
         true},
        {"an unknown font name", "BT /F9 12 Tf (A) Tj ET", "", "", {}, false},
        {"a code the font cannot map",
         "BT /F2 12 Tf (\\001) Tj ET",
         "",
         "",
         {{11,
           "<</Type/Font/Subtype/TrueType/BaseFont/DejaVuSans/FontDescriptor 12 0 R"
           "/Encoding<</Differences[1/nosuchglyphname]>>>>"}},
         false},
        {"a CMap other than Identity",
         "BT /F3 12 Tf <0041> Tj ET",
         "",
         "",
         {{14,
           "<</Type/Font/Subtype/Type0/BaseFont/X/Encoding/UniGB-UCS2-H"
           "/DescendantFonts[<</Type/Font/Subtype/CIDFontType2/FontDescriptor 12 0 R>>]>>"}},
         false},
        {"a form that cannot be decoded", "BT /F1 12 Tf (A) Tj ET /X1 Do", "", "", {}, false},
    };
    const std::vector<uint32_t> every_glyph = kept_glyphs(ttf_);
    for (const doubt_case &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::pair<int, std::string>> objs = {{10, font}, {12, desc}};
        for (const auto &e : c.extra) objs.push_back(e);
        std::vector<std::pair<int, std::pair<std::string, std::string>>> streams = {
            {13, {ttf_stream_dict(ttf_), ttf_}},
            {17, {ttf_stream_dict(ttf_), ttf_}},
            {31, {appearance, "BT /F1 9 Tf (B) Tj ET"}}};
        std::string fonts = "/F1 10 0 R/F2 11 0 R/F3 14 0 R";
        std::string pdf = one_page(fonts, c.content, objs, streams, c.page_extra, c.catalog);
        if (std::string(c.what) == "a form that cannot be decoded") {
            // The page names a form whose data do not inflate.
            pdf_builder b;
            b.obj(1, "<</Type/Catalog/Pages 2 0 R>>");
            b.obj(2, "<</Type/Pages/Kids[3 0 R]/Count 1>>");
            b.obj(3,
                  "<</Type/Page/Parent 2 0 R/MediaBox[0 0 200 200]/Resources<</XObject<</X1 "
                  "15 0 R>>/Font<<" +
                      fonts + ">>>>/Contents 4 0 R>>");
            b.stream(4, "", c.content);
            for (const auto &o : objs) b.obj(o.first, o.second);
            b.stream(13, ttf_stream_dict(ttf_), ttf_);
            b.stream(15, "/Type/XObject/Subtype/Form/BBox[0 0 1 1]/Filter/FlateDecode", "garbage");
            pdf = b.finish("/Root 1 0 R");
        }
        outcome r = subset_of(pdf, 13);
        EXPECT_EQ(r.covered, c.covered);
        // A walk that stops before it reaches the font leaves the program as stored.
        if (r.program.empty()) {
            EXPECT_FALSE(c.covered);
        } else if (c.covered) {
            EXPECT_LT(kept_glyphs(r.program).size(), 8u);
        } else {
            // Every glyph, and the cmap and post that new text is set through.
            EXPECT_EQ(kept_glyphs(r.program), every_glyph);
            EXPECT_EQ(table_tags(r.program),
                      "OS/2,cmap,cvt ,fpgm,glyf,head,hhea,hmtx,loca,maxp,post,prep");
        }
        // The form's own font keeps every glyph wherever the document has one.
        if (c.catalog.find("Helv 18") != std::string::npos) {
            outcome o = subset_of(pdf, 17);
            EXPECT_FALSE(o.covered);
            EXPECT_EQ(kept_glyphs(o.program), every_glyph);
        }
    }
}

// One font embedded twice (two subsets that keep glyph numbers, here two copies of one program):
// the later program names the earlier as the same font, with the descriptors that point at it.
TEST_F(FontUse, OneFontEmbeddedTwiceIsGroupedInThePlan) {
    const std::string simple = "<</Type/Font/Subtype/TrueType/BaseFont/DejaVuSans/FontDescriptor ";
    const std::string desc = "<</Type/FontDescriptor/FontName/DejaVuSans/Flags 32/FontFile2 ";
    struct group_case {
        const char *what;
        std::string second_font;
        int64_t same_as;
    } cases[] = {
        {"descriptors of their own", simple + "16 0 R>>", 13},
        {"a direct descriptor", simple + desc + "17 0 R>>>>", -1},
    };
    for (const group_case &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string pdf =
            one_page("/F1 10 0 R/F2 18 0 R", "BT /F1 12 Tf (A) Tj /F2 12 Tf (B) Tj ET",
                     {{10, simple + "12 0 R>>"},
                      {12, desc + "13 0 R>>"},
                      {16, desc + "17 0 R>>"},
                      {18, c.second_font}},
                     {{13, {ttf_stream_dict(ttf_), ttf_}}, {17, {ttf_stream_dict(ttf_), ttf_}}});
        folium_doc doc{};
        ASSERT_EQ(folium_load_mem(pdf.data(), pdf.size(), "t", &doc), 1);
        varnel::font_plan *plan = nullptr;
        ASSERT_EQ(varnel::font_plan_build(&doc, &plan), 0);
        const varnel::font_program *first = varnel::font_plan_program(plan, 13);
        const varnel::font_program *second = varnel::font_plan_program(plan, 17);
        ASSERT_NE(first, nullptr);
        ASSERT_NE(second, nullptr);
        EXPECT_EQ(first->same_as, -1);
        EXPECT_EQ(second->same_as, c.same_as);
        ASSERT_EQ(first->descriptor_count, 1);
        EXPECT_EQ(first->descriptors[0], 12);
        varnel::font_plan_free(plan);
        folium_doc_free(&doc);
    }
}

// A document written with the recommended settings, loaded again: which stream each object
// names under `key`, and those streams decoded, by object number.
struct written {
    std::vector<std::pair<int64_t, std::string>> programs;
    std::vector<std::pair<int64_t, int64_t>> names;  // object, program it names
    std::string stats;
    std::string program(int64_t num) const {
        for (const auto &p : programs)
            if (p.first == num) return p.second;
        return std::string();
    }
};

written compress_and_read(const std::string &pdf, const char *key) {
    written w;
    varnel_options o;
    varnel_options_init(&o, sizeof o);
    void *out = nullptr;
    size_t n = 0;
    EXPECT_EQ(varnel_compress_mem(pdf.data(), pdf.size(), &out, &n, &o), 0);
    w.stats = varnel_stats();
    folium_doc doc{};
    EXPECT_EQ(folium_load_mem(out, n, "out", &doc), 1);
    for (int32_t i = 0; i < doc.objs.count; i++) {
        const folium_obj *rec = &doc.objs.items[i];
        // At any depth: a direct descriptor names its program inside its font's dictionary.
        folium::value_ref v{};
        if (!folium::obj_value(&doc, rec, &v)) continue;
        folium::lexer lx{v.data, v.end, v.start};
        folium::token t{};
        bool after_key = false;
        while (folium::lex_item(&lx, &t)) {
            if (after_key && t.kind == folium::TOK_REF) w.names.push_back({rec->num, t.value});
            after_key = t.kind == folium::TOK_NAME && folium::name_is(v.data, &t, key);
        }
    }
    for (const auto &nm : w.names) {
        const folium_obj *rec = folium::obj_find(&doc.objs, nm.second);
        if (rec == nullptr || !rec->has_stream || !w.program(nm.second).empty()) continue;
        uint64_t len = 0;
        int32_t pred = 0;
        int64_t rb = 0;
        uint8_t *d = folium::decode_stream(rec, doc.data, doc.len, &len, &pred, &rb);
        w.programs.push_back({nm.second, std::string(reinterpret_cast<char *>(d), len)});
        free(d);
    }
    folium_doc_free(&doc);
    varnel_free(out);
    return w;
}

int64_t stat_of(const std::string &stats, const std::string &key) {
    const size_t at = stats.find("\"" + key + "\":");
    return at == std::string::npos ? -1 : strtoll(stats.c_str() + at + key.size() + 3, nullptr, 10);
}

// Whether glyph slice `got` is `want` followed by at most three bytes of zero padding.
bool same_glyph(const std::string &want, const std::string &got) {
    return got.size() >= want.size() && got.size() < want.size() + 4 &&
           got.compare(0, want.size(), want) == 0 &&
           got.find_first_not_of('\0', want.size()) == std::string::npos;
}

TEST_F(FontUse, OneFontEmbeddedTwiceIsWrittenOnce) {
    const std::string simple = "<</Type/Font/Subtype/TrueType/BaseFont/DejaVuSans/FontDescriptor ";
    const std::string desc = "<</Type/FontDescriptor/FontName/DejaVuSans/Flags 32/FontFile2 ";
    struct merge_case {
        const char *what;
        std::string second_font;
        size_t programs;
        int64_t merged;
    } cases[] = {
        {"descriptors of their own", simple + "16 0 R>>", 1, 1},
        // A direct descriptor cannot be pointed elsewhere by the analysis's record of it.
        {"a direct descriptor", simple + desc + "17 0 R>>>>", 2, 0},
    };
    const uint32_t a = gid_of(ttf_, 'A'), b = gid_of(ttf_, 'B');
    const std::vector<std::string> whole = glyph_slices(ttf_);
    for (const merge_case &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string pdf =
            one_page("/F1 10 0 R/F2 18 0 R", "BT /F1 12 Tf (A) Tj /F2 12 Tf (B) Tj ET",
                     {{10, simple + "12 0 R>>"},
                      {12, desc + "13 0 R>>"},
                      // Unlike 12, so that the writer does not merge the two as equal objects.
                      {16, desc + "17 0 R/ItalicAngle 0>>"},
                      {18, c.second_font}},
                     {{13, {ttf_stream_dict(ttf_), ttf_}}, {17, {ttf_stream_dict(ttf_), ttf_}}});
        const written w = compress_and_read(pdf, "FontFile2");
        ASSERT_EQ(w.programs.size(), c.programs);
        EXPECT_EQ(stat_of(w.stats, "fonts_merged"), c.merged) << w.stats;
        // Merged, the one program holds both glyphs (as the whole font draws them), and both
        // descriptors name it; apart, each program holds its own font's glyph alone.
        if (c.merged == 1) {
            ASSERT_EQ(w.names.size(), 2u);
            EXPECT_EQ(w.names[0].second, w.names[1].second);
        }
        int shown = 0;
        for (const auto &prog : w.programs) {
            const std::vector<std::string> got = glyph_slices(prog.second);
            ASSERT_EQ(got.size(), whole.size());
            for (uint32_t g : {a, b}) {
                if (got[g].empty()) continue;
                EXPECT_TRUE(same_glyph(whole[g], got[g])) << g;
                shown++;
            }
        }
        EXPECT_EQ(shown, 2);
    }
}

// The glyph's bytes with each component's glyph index zeroed, then its components' expansions:
// what a composite draws, whatever the components are numbered.
// Slices are padded to four bytes, as the subsetter pads them.
std::string expand(const std::vector<std::string> &glyphs, uint32_t g, int depth = 0) {
    std::string s = glyphs[g];
    s.resize((s.size() + 3) & ~size_t{3}, '\0');
    if (depth > 8 || s.size() < 10 || static_cast<int16_t>(rd16(s, 0)) >= 0) return s;
    std::string tail;
    size_t at = 10;
    for (;;) {
        const uint32_t flags = rd16(s, at), gid = rd16(s, at + 2);
        s[at + 2] = s[at + 3] = '\0';
        tail += expand(glyphs, gid, depth + 1);
        at += 4 + (flags & 1 ? 4 : 2) + (flags & 8 ? 2 : flags & 0x40 ? 4 : flags & 0x80 ? 8 : 0);
        if ((flags & 0x20) == 0) break;
    }
    return s + "|" + tail;
}

TEST_F(FontUse, CidTrueTypeWithAMapStreamIsNumberedDensely) {
    // CID 1 shows Z, CID 2 Aacute (a composite of A and an accent); CID 3's Q is never shown.
    const uint32_t z = gid_of(ttf_, 'Z'), acute = gid_of(ttf_, 0xC1), q = gid_of(ttf_, 'Q');
    std::string map(8, '\0');
    const uint32_t old_of[4] = {0, z, acute, q};
    for (int c = 1; c < 4; ++c) {
        map[2 * c] = static_cast<char>(old_of[c] >> 8);
        map[2 * c + 1] = static_cast<char>(old_of[c]);
    }
    const std::vector<std::string> whole = glyph_slices(ttf_);
    const std::string bold = slurp("/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf");
    struct dense_case {
        const char *what;
        const char *map;  // the CIDFont's /CIDToGIDMap
        bool shared;      // a font of another program maps its CIDs through the same stream
        bool dense;
    } cases[] = {
        {"map stream", "14 0 R", false, true},
        {"Identity", "/Identity", false, false},  // no map to carry new numbers
        {"map another program shares", "14 0 R", true, false},
    };
    for (const dense_case &c : cases) {
        SCOPED_TRACE(c.what);
        if (c.shared && bold.empty()) continue;
        auto cid_font = [&c](int desc) {
            return "<</Type/Font/Subtype/CIDFontType2/BaseFont/DejaVuSans/CIDSystemInfo"
                   "<</Registry(Adobe)/Ordering(Identity)/Supplement 0>>/FontDescriptor " +
                   std::to_string(desc) + " 0 R/CIDToGIDMap " + c.map + ">>";
        };
        const std::string type0 =
            "<</Type/Font/Subtype/Type0/BaseFont/DejaVuSans/Encoding"
            "/Identity-H/DescendantFonts[";
        const std::string desc = "<</Type/FontDescriptor/FontName/DejaVuSans/Flags 32/FontFile2 ";
        std::vector<std::pair<int, std::string>> objects = {
            {10, type0 + "11 0 R]>>"}, {11, cid_font(12)}, {12, desc + "13 0 R>>"}};
        std::vector<std::pair<int, std::pair<std::string, std::string>>> streams = {
            {13, {ttf_stream_dict(ttf_), ttf_}}, {14, {"", map}}};
        std::string fonts = "/F1 10 0 R", shown = "BT /F1 12 Tf <00010002> Tj ET";
        if (c.shared) {
            objects.push_back({20, type0 + "21 0 R]>>"});
            objects.push_back({21, cid_font(22)});
            objects.push_back({22, desc + "23 0 R/FontWeight 700>>"});
            streams.push_back({23, {ttf_stream_dict(bold), bold}});
            fonts += "/F2 20 0 R";
            shown = "BT /F1 12 Tf <0001> Tj /F2 12 Tf <0002> Tj ET";
        }
        const std::string pdf = one_page(fonts, shown, objects, streams);
        const written fw = compress_and_read(pdf, "FontFile2");
        ASSERT_EQ(fw.programs.size(), c.shared ? 2u : 1u);
        const std::vector<std::string> got = glyph_slices(fw.program(fw.names[0].second));
        if (!c.dense) {
            // Numbering kept: every program keeps its glyph count, the map stays as it was.
            for (const auto &prog : fw.programs) EXPECT_GT(glyph_slices(prog.second).size(), 1000u);
            if (c.map[0] != '/') {
                EXPECT_EQ(compress_and_read(pdf, "CIDToGIDMap").programs[0].second, map);
            }
            continue;
        }
        const written mw = compress_and_read(pdf, "CIDToGIDMap");
        ASSERT_EQ(mw.programs.size(), 1u);
        const std::string &new_map = mw.programs[0].second;
        ASSERT_EQ(new_map.size(), map.size());
        // .notdef, Z, Aacute, A and the accent: the shown glyphs and the components, no more.
        EXPECT_EQ(got.size(), 5u);
        for (uint32_t k = 1; k < 3; ++k) {
            const uint32_t ng = rd16(new_map, 2 * k);
            ASSERT_LT(ng, got.size()) << k;
            EXPECT_EQ(expand(got, ng), expand(whole, old_of[k])) << k;
        }
        EXPECT_EQ(rd16(new_map, 6), 0u);  // Q was dropped: CID 3 shows .notdef
        EXPECT_EQ(rd16(new_map, 0), 0u);
    }
}

TEST_F(FontUse, OptionsTurnSubsettingOnAndOffAndCountIt) {
    std::string pdf =
        one_page("/F1 10 0 R", "BT /F1 12 Tf (Hello) Tj ET",
                 {{10, "<</Type/Font/Subtype/TrueType/BaseFont/DejaVuSans/FontDescriptor 12 0 R>>"},
                  {12, "<</Type/FontDescriptor/FontName/DejaVuSans/Flags 32/FontFile2 13 0 R>>"}},
                 {{13, {ttf_stream_dict(ttf_), ttf_}}});
    // Indexed by the value of the option: off, then on.
    size_t sizes[2] = {0, 0};
    for (int on : {0, 1}) {
        varnel_options o;
        varnel_options_init(&o, sizeof o);
        // Subsetting is on by default after varnel_options_init.
        EXPECT_EQ(o.subset_fonts, 1);
        o.subset_fonts = on;
        void *out = nullptr;
        size_t n = 0;
        ASSERT_EQ(varnel_compress_mem(pdf.data(), pdf.size(), &out, &n, &o), 0);
        varnel_free(out);
        sizes[on] = n;
        // Read right after the call it belongs to, since the next round's call brings new figures.
        std::string stats = varnel_stats();
        EXPECT_NE(stats.find(on ? "\"fonts_subset\":1" : "\"fonts_subset\":0"), std::string::npos)
            << stats;
    }
    // The font makes up nearly the whole document, so keeping the few letters of "Hello" must
    // leave less than a quarter of the size.
    EXPECT_LT(sizes[1] * 4, sizes[0]);
}

}  // namespace
