// The font-usage analysis and its route, until they move to the analysis room. Nothing outside
// varnel/ (and its tests) includes this header.
#ifndef VARNEL_VARNEL_VARNEL_IMPL_H
#define VARNEL_VARNEL_VARNEL_IMPL_H

#include <stdint.h>

#include "codecs/flate.h"
#include "folium/folium.h"
#include "varnel/common/common.h"
#include "varnel/varnel.h"

namespace varnel {

using codecs::deflate_at;
using folium::decode_stream;
using folium::rewrite_dict;
using folium::set_dict_entry;

// The glyphs the document shows with each embedded font program, and whether that is certain.
struct font_plan;
struct font_counts {
    int64_t fonts_subset = 0;
    int64_t font_bytes_saved = 0;  // bytes the program would take otherwise, less the subset's
};
// Reads every content stream that can show text and builds the plan (*plan: new, release with
// font_plan_free). 0, or -1 when memory ran out (*plan null: no font is subset). A document
// the analysis cannot follow gives a plan that subsets nothing; it never fails the call.
int font_plan_build(const folium_doc *doc, font_plan **plan);
void font_plan_free(font_plan *plan);
// Whether object `num` is a font program whose shown glyphs are certain.
bool font_plan_covers(const font_plan *plan, int64_t num);
// For such a program: subsets it, deflates it and fills *rep when that is shorter than the
// stream as stored (counted in *counts). False leaves *rep untouched.
bool try_font_subset(const folium_doc *doc, const font_plan *plan, const folium_obj *obj,
                     int64_t bound, int deflate_effort, replacement *rep, font_counts *counts);

}  // namespace varnel

#endif  // VARNEL_VARNEL_VARNEL_IMPL_H
