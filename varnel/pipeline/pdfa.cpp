// The pipeline's part of keeping a PDF/A claim (ISO 19005): the claim read from the catalog's
// XMP packet and the lists of what it keeps (analysis/conformance.cpp), applied to the run: the
// font programs that must stay whole are put in doubt in the font plan, the streams kept as
// stored are offered to no route (decide.cpp), and the writer is told the part (run.cpp).
#include "varnel/pipeline/pipeline_impl.h"

namespace varnel {

void analyse_pdfa(run *r) {
    pdfa_claim_read(r->doc, &r->claim);
    if (r->claim.read == PDFA_NONE) return;
    r->keep_all = pdfa_keep_build(r->doc, r->claim, &r->keep) != 0;
    r->stats.pdfa =
        r->claim.read == PDFA_CLAIMED ? int64_t{r->claim.part} * 256 + r->claim.conformance : -1;
    if (r->fonts == nullptr) return;
    for (int32_t k = 0; k < r->fonts->count; ++k) {
        font_program *p = &r->fonts->progs[k];
        if (r->keep_all || !pdfa_may_subset(&r->keep, p->num)) p->doubt = true;
    }
}

bool pdfa_stored(const run *r, int32_t i) {
    if (r->claim.read == PDFA_NONE) return false;
    return r->keep_all || pdfa_keeps_stored(&r->keep, r->doc->objs.items[i].num);
}

}  // namespace varnel
