// The font route: an embedded font program whose shown glyphs the analysis knows for certain
// is cut to those glyphs (fonts/), deflated, and replaces the stream when shorter.
#include "varnel/routes/routes.h"
#include "varnel/varnel_impl.h"

namespace varnel {

route_outcome route_font_subset(const route_job *job, const route_out *out) {
    const font_plan *plan = job->facts != nullptr ? job->facts->fonts : nullptr;
    if (plan == nullptr) return ROUTE_DECLINED;
    font_counts c;
    if (!try_font_subset(job->doc, plan, job->obj, job->bound, job->cfg->deflate_effort, out->rep,
                         &c))
        return ROUTE_DECLINED;
    out->stats->fonts_subset += c.fonts_subset;
    out->stats->font_bytes_saved += c.font_bytes_saved;
    return ROUTE_REPLACED;
}

}  // namespace varnel
