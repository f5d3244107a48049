// The content-stream walker's policies, through a processor that writes down what the walk shows
// it: images with the CTM's x scale, strings with the current font, what could not be followed.
#include <gtest/gtest.h>
#include <stdio.h>

#include <string>

#include "folium/walk.h"
#include "support/pdf_builder.h"

namespace {

using pdftest::pdf_builder;

struct recorder {
    std::string log;
    folium::value_ref type3{};  // the Type 3 font's dictionary, once selected
    bool halt;                  // on anything unfollowed, as a strict processor does
};

void note(recorder *r, const std::string &s) {
    r->log += (r->log.empty() ? "" : " ") + s;
}

void on_unfollowed(void *ctx, folium::walk *w, const folium::value_ref *) {
    auto *r = static_cast<recorder *>(ctx);
    note(r, "unfollowed");
    if (r->halt) folium::walk_halt(w);
}

void on_image(void *ctx, folium::walk *, const folium::walk_frame *f, const folium_obj *) {
    char s[64];
    snprintf(s, sizeof s, "image%g%s", f->ctm.a, f->lost ? "?" : "");
    note(static_cast<recorder *>(ctx), s);
}

// A font's id is its object number.
int32_t on_font(void *ctx, folium::walk *w, const folium::walk_frame *, const folium::value_ref *d,
                const folium_obj *rec) {
    if (folium::walk_get_name_is(w, d, "Subtype", "Type3"))
        static_cast<recorder *>(ctx)->type3 = *d;
    return rec ? static_cast<int32_t>(rec->num) : folium::WALK_UNKNOWN_FONT;
}

void on_text(void *ctx, folium::walk *w, const folium::walk_frame *f, const folium::token *s) {
    auto *r = static_cast<recorder *>(ctx);
    std::string text(static_cast<size_t>(folium::string_bytes(f->data, s, nullptr, 0)), '\0');
    folium::string_bytes(f->data, s, reinterpret_cast<uint8_t *>(text.data()),
                         static_cast<int64_t>(text.size()));
    note(r, "text(" + text + ")@" + std::to_string(f->font));
    if (f->font == 30) folium::walk_glyph_procedures(w, f, &r->type3, 0);
}

void on_gstate(void *ctx, folium::walk *, const folium::walk_frame *, const folium::value_ref *) {
    note(static_cast<recorder *>(ctx), "gstate");
}

// One page showing `content` (or the /Contents in page_extra); its resources, inherited from the
// tree node: the image Im1, forms Fm1 (draws Im1 at 2 and shows "f"), Sing (a singular
// /Matrix), Cyc (draws Im1, then itself), Empty (no data, filters not read here), the tiling
// pattern P1 (its /Matrix scales by 2) and the shading-type pattern stream P2, the soft-mask
// state G1 (group Fm1), the font F1 and the Type 3 font T3, whose glyph "a" draws the image its
// own resources name /G. Annotation appearances 40, 41 and 42 show "on", "off" and "down" (40
// also draws Im1 over its 5 x 5 box).
std::string fixture(const std::string &content, const std::string &page_extra) {
    pdf_builder b;
    b.obj(1, "<</Type/Catalog/Pages 2 0 R>>");
    b.obj(2,
          "<</Type/Pages/Kids[3 0 R]/Count 1/Resources<</XObject<</Im1 10 0 R/Fm1 11 0 R/Sing 12 "
          "0 R/Cyc 13 0 R/Empty 16 0 R>>/Pattern<</P1 14 0 R/P2 15 0 R>>/ExtGState<</G1 17 0 R>>"
          "/Font<</F1 20 0 R/T3 30 0 R>>>>>>");
    const bool own_contents = page_extra.find("/Contents") != std::string::npos;
    b.obj(3, std::string("<</Type/Page/Parent 2 0 R/MediaBox[0 0 612 792]") +
                 (own_contents ? "" : "/Contents 4 0 R") + page_extra + ">>");
    b.stream(4, "", content);
    b.stream(5, "", "2 0 0 2 0 0 cm /Im1 Do");
    b.stream(10, "/Subtype/Image/Width 1/Height 1/BitsPerComponent 8", "x");
    b.stream(11, "/Subtype/Form/BBox[0 0 1 1]", "q 2 0 0 2 0 0 cm /Im1 Do Q BT (f) Tj ET");
    b.stream(12, "/Subtype/Form/BBox[0 0 1 1]/Matrix[0 0 0 0 0 0]", "/Im1 Do");
    b.stream(13, "/Subtype/Form/BBox[0 0 1 1]", "/Im1 Do /Cyc Do");
    b.stream(
        14,
        "/PatternType 1/PaintType 1/TilingType 1/BBox[0 0 1 1]/XStep 1/YStep 1/Matrix[2 0 0 2 0 0]",
        "/Im1 Do");
    b.stream(15, "/PatternType 2", "/Im1 Do");
    b.stream(16, "/Subtype/Form/BBox[0 0 1 1]/Filter/DCTDecode", "");
    b.obj(17, "<</Type/ExtGState/SMask<</S/Luminosity/G 11 0 R>>>>");
    b.obj(20, "<</Type/Font/Subtype/TrueType/BaseFont/Helvetica>>");
    b.obj(30,
          "<</Type/Font/Subtype/Type3/FontBBox[0 0 1 1]/FontMatrix[1 0 0 1 0 0]/CharProcs<</a 31 "
          "0 R>>/Resources<</XObject<</G 10 0 R>>>>>>");
    b.stream(31, "", "1 0 d0 (g) Tj /G Do");
    const std::string res = "/Resources<</XObject<</Im1 10 0 R>>>>";
    b.stream(40, "/Subtype/Form/BBox[0 0 5 5]" + res, "(on) Tj /Im1 Do");
    b.stream(41, "/Subtype/Form/BBox[0 0 5 5]", "(off) Tj");
    b.stream(42, "/Subtype/Form/BBox[0 0 5 5]", "(down) Tj");
    b.obj(50,
          "<</Subtype/Widget/Rect[0 0 10 10]/AS/On/AP<</N<</On 40 0 R/Off 41 0 R>>/D 42 0 R>>>>");
    b.obj(51, "<</Subtype/Square/F 2/Rect[0 0 10 10]/AP<</N 40 0 R>>>>");
    return b.finish("/Root 1 0 R");
}

std::string walked(const std::string &content, const std::string &page_extra, uint32_t flags) {
    folium_doc doc{};
    const std::string pdf = fixture(content, page_extra);
    EXPECT_EQ(folium_load_mem(pdf.data(), pdf.size(), "walk", &doc), 1) << folium_last_error();
    recorder r{};
    r.halt = (flags & folium::WALK_STRICT) != 0;
    folium::walk_hooks hooks{};
    hooks.ctx = &r;
    hooks.unfollowed = on_unfollowed;
    hooks.image = on_image;
    hooks.font = on_font;
    hooks.text = on_text;
    hooks.gstate = on_gstate;
    const folium::walk_options opts{flags, 64};
    folium::walk w{};
    EXPECT_EQ(folium::walk_begin(&w, &doc, &hooks, &opts), 0);
    folium::walk_pages(&w);
    folium::walk_end(&w);
    folium_doc_free(&doc);
    return r.log;
}

TEST(Walk, PoliciesShowInWhatTheProcessorSees) {
    using namespace folium;
    std::string deep;
    for (int i = 0; i < MAX_GSTATE_DEPTH + 1; i++) deep += "q ";
    deep += "/Im1 Do";
    for (int i = 0; i < MAX_GSTATE_DEPTH + 1; i++) deep += " Q";
    deep += " /Im1 Do";
    const std::string annots = "/Annots[50 0 R 51 0 R]";
    struct row {
        const char *name;
        std::string content, page_extra;
        uint32_t flags;
        const char *log;
    };
    const row rows[] = {
        {"a form starts with its caller's CTM and font", "/F1 1 Tf 3 0 0 3 0 0 cm /Fm1 Do", "", 0,
         "image6 text(f)@20"},
        {"q and Q save and restore both", "q /F1 1 Tf 2 0 0 2 0 0 cm Q BT (x) Tj ET /Im1 Do", "", 0,
         "text(x)@-1 image1"},
        {"Tf naming no font", "/F9 1 Tf (x) Tj", "", 0, "text(x)@-2"},
        {"the memo by the linear CTM", "/Fm1 Do 1 0 0 1 5 5 cm /Fm1 Do 2 0 0 2 0 0 cm /Fm1 Do", "",
         WALK_MEMO_CTM, "image2 text(f)@-1 image4 text(f)@-1"},
        {"the memo by the font", "/Fm1 Do 2 0 0 2 0 0 cm /Fm1 Do /F1 1 Tf /Fm1 Do", "",
         WALK_MEMO_FONT, "image2 text(f)@-1 image4 text(f)@20"},
        {"lost saves, counted", deep, "", 0, "image1? image1?"},
        {"lost saves, strict", deep, "", WALK_STRICT, "unfollowed"},
        {"a singular form", "/Sing Do", "", 0, "image0"},
        {"a singular form, measured", "/Sing Do", "", WALK_MEASURED, "unfollowed"},
        {"every pattern, in the stream's default space", "5 0 0 5 0 0 cm /P1 scn /P2 scn", "", 0,
         "image2 image1"},
        {"tiling patterns only", "/P1 scn /P2 scn", "", WALK_TILING_ONLY, "image2"},
        {"a soft-mask group", "3 0 0 3 0 0 cm /G1 gs", "", 0, "gstate image6 text(f)@-1"},
        {"a cycle", "/Cyc Do", "", 0, "image1 unfollowed"},
        {"an inline image without end", "BI /W 1 /H 1 /F /DCT ID \xff /Im1 Do", "", 0,
         "unfollowed"},
        {"a form without data whose filters are not read", "/Empty Do", "", 0, "unfollowed"},
        {"the same through every filter", "/Empty Do", "", WALK_ANY_FILTER, ""},
        {"Type 3 glyphs with the font's resources, once", "/T3 1 Tf (a) Tj (a) Tj", "",
         WALK_MEMO_FONT, "text(a)@30 text(g)@-1 image1 text(a)@30"},
        {"/UserUnit", "/Im1 Do", "/UserUnit 3", 0, "image3"},
        {"contents pieces, past what is no piece", "", "/Contents[4 0 R (x) 5 0 R]", 0, "image2"},
        {"contents pieces, strict", "", "/Contents[4 0 R (x) 5 0 R]", WALK_STRICT, "unfollowed"},
        {"contents pieces, past one that cannot be read", "", "/Contents[99 0 R 5 0 R]", 0,
         "unfollowed image2"},
        {"contents pieces that cannot be read, strict", "", "/Contents[99 0 R 5 0 R]", WALK_STRICT,
         "unfollowed"},
        {"contents of another type", "", "/Contents 20 0 R", 0, ""},
        {"contents of another type, strict", "", "/Contents 20 0 R", WALK_STRICT, "unfollowed"},
        // The /AS state fitted to /Rect (a 5 x 5 box onto 10 x 10); the hidden one skipped. Read
        // with the same resources, 40 is read once.
        {"the appearances a viewer shows", "", annots, 0, "text(on)@-1 image2"},
        {"every appearance", "", annots, WALK_EVERY_APPEARANCE,
         "text(on)@-1 image1 text(off)@-1 text(down)@-1"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(walked(r.content, r.page_extra, r.flags), r.log);
    }
}

}  // namespace
