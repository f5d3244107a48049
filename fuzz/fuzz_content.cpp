// Fuzz harness for the content-stream reader and the walker's two processors, the image
// placements and the font usage (ISO 32000-1 §7.8.2, §8.9.7).
//
// The bytes are read twice: by the reader alone, whose operators must advance and whose spans
// must stay inside the bytes, and as the content of the one page of a small document whose
// resources hold an image with a soft mask, forms (one with its own /Matrix, one drawing itself),
// a tiling pattern, a soft-mask group and a Type 3 font, and whose page has an annotation
// appearance. Every table entry must then be consistent: flags from the defined set, and sizes
// and resolutions finite, positive exactly when the image was drawn; the font plan of the same
// document must be built (its programs in order, none covered when it is in doubt).
#include <math.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "folium/folium.h"
#include "varnel/analysis/analysis.h"

namespace {

constexpr size_t MAX_INPUT = size_t{1} << 20;

void check_token(const uint8_t *data, size_t size, const folium::token &t) {
    if (t.start < 0 || t.end < t.start || t.end > static_cast<int64_t>(size)) abort();
    int64_t n = folium::string_bytes(data, &t, nullptr, 0);
    if (n < 0 || n > t.end - t.start) abort();
}

void read_alone(const uint8_t *data, size_t size) {
    folium::content_reader r{};
    folium::content_begin(&r, data, static_cast<int64_t>(size));
    folium::content_op op{};
    int64_t last = -1;
    while (folium::content_next(&r, &op)) {
        check_token(data, size, op.op);
        if (op.op.end <= last || op.count < 0 || op.count > folium::CONTENT_MAX_OPERANDS) abort();
        last = op.op.end;
        for (int i = 0; i < op.count; i++) check_token(data, size, op.operands[i]);
        if (op.image_data_start >= 0 && (op.image_data_end < op.image_data_start ||
                                         op.image_data_end > static_cast<int64_t>(size)))
            abort();
    }
}

void add_obj(folium::buf *b, int num, const char *body) {
    folium::buf_int(b, num);
    folium::buf_str(b, " 0 obj\n");
    folium::buf_str(b, body);
    folium::buf_str(b, "\nendobj\n");
}

void add_stream(folium::buf *b, int num, const char *dict, const void *data, int64_t n) {
    folium::buf_int(b, num);
    folium::buf_str(b, " 0 obj\n<<");
    folium::buf_str(b, dict);
    folium::buf_str(b, "/Length ");
    folium::buf_int(b, n);
    folium::buf_str(b, ">>\nstream\n");
    folium::buf_bytes(b, data, n);
    folium::buf_str(b, "\nendstream\nendobj\n");
}

void analyse_as_page(const uint8_t *data, size_t size) {
    folium::buf b{};
    folium::buf_str(&b, "%PDF-1.7\n");
    add_obj(&b, 1, "<</Type/Catalog/Pages 2 0 R>>");
    add_obj(&b, 2,
            "<</Type/Pages/Kids[3 0 R]/Count 1/Resources<</XObject<</Im1 10 0 R/Fm1 11 0 R"
            "/Fm2 12 0 R/Cyc 13 0 R>>/Pattern<</P1 14 0 R>>/ExtGState<</G1 15 0 R>>"
            "/Font<</T3 16 0 R>>>>>>");
    add_obj(&b, 3,
            "<</Type/Page/Parent 2 0 R/MediaBox[0 0 612 792]/Contents 4 0 R"
            "/Annots[<</Subtype/Stamp/Rect[10 10 110 60]/AP<</N 18 0 R>>>>]>>");
    add_stream(&b, 4, "", data, static_cast<int64_t>(size));
    const char pixels[] = "abcdefgh";
    add_stream(&b, 10, "/Subtype/Image/Width 4/Height 2/BitsPerComponent 8/SMask 19 0 R", pixels,
               8);
    add_stream(&b, 19, "/Subtype/Image/Width 2/Height 1/BitsPerComponent 8", pixels, 2);
    const char *draw = "q 10 0 0 10 0 0 cm /Im1 Do Q";
    const auto draw_n = static_cast<int64_t>(strlen(draw));
    add_stream(&b, 11, "/Subtype/Form/BBox[0 0 1 1]", draw, draw_n);
    add_stream(&b, 12, "/Subtype/Form/BBox[0 0 1 1]/Matrix[0 2 -2 0 5 5]", draw, draw_n);
    const char *cyc = "2 0 0 2 0 0 cm /Im1 Do /Cyc Do";
    add_stream(&b, 13, "/Subtype/Form/BBox[0 0 1 1]", cyc, static_cast<int64_t>(strlen(cyc)));
    add_stream(&b, 14,
               "/PatternType 1/PaintType 1/TilingType 1/BBox[0 0 1 1]/XStep 1/YStep 1"
               "/Matrix[3 0 0 3 0 0]",
               draw, draw_n);
    add_obj(&b, 15, "<</Type/ExtGState/SMask<</S/Luminosity/G 11 0 R>>>>");
    add_obj(&b, 16,
            "<</Type/Font/Subtype/Type3/FontBBox[0 0 1 1]/FontMatrix[1 0 0 1 0 0]"
            "/CharProcs<</a 17 0 R>>/FirstChar 97/LastChar 97/Widths[1]>>");
    const char *glyph = "1 0 0 1 0 0 d0 /Im1 Do";
    add_stream(&b, 17, "", glyph, static_cast<int64_t>(strlen(glyph)));
    add_stream(&b, 18, "/Subtype/Form/BBox[0 0 10 10]/Resources<</XObject<</Im1 10 0 R>>>>", draw,
               draw_n);
    folium::buf_str(&b, "trailer\n<</Root 1 0 R>>\n%%EOF\n");
    if (b.data == nullptr) return;

    folium_doc doc{};
    if (folium_load_mem(b.data, static_cast<size_t>(b.size), "fuzz", &doc) == 1) {
        folium::placement_table t{};
        if (folium::placements_build(&doc, &t) == 0) {
            for (int32_t i = 0; i < t.count; i++) {
                const folium::image_placement &e = t.items[i];
                const bool drawn = (e.flags & folium::PLACED_DRAWN) != 0;
                if ((e.flags & ~uint32_t{3}) != 0) abort();
                if (!isfinite(e.max_w_pt) || !isfinite(e.ppi_x) || !isfinite(e.ppi_y)) abort();
                if (drawn != (e.max_w_pt > 0 && e.max_h_pt > 0)) abort();
                if (i > 0 && t.items[i - 1].num >= e.num) abort();
            }
        }
        folium::placements_free(&t);
        varnel::font_plan *plan = nullptr;
        if (varnel::font_plan_build(&doc, &plan) == 0) {
            if (plan == nullptr) abort();
            for (int32_t i = 0; i < plan->count; i++) {
                if (i > 0 && plan->progs[i - 1].num >= plan->progs[i].num) abort();
                if (plan->doubt && varnel::font_plan_covers(plan, plan->progs[i].num)) abort();
            }
        }
        varnel::font_plan_free(plan);
    }
    folium_doc_free(&doc);
    folium::buf_free(&b);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > MAX_INPUT) return 0;
    read_alone(data, size);
    analyse_as_page(data, size);
    return 0;
}
