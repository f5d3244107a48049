// The classic cross-reference table (ISO 32000-1 §7.5.4), shared by the PDF 1.4 writer and by
// the structural writer when it writes no object streams.
#include <inttypes.h>
#include <stdio.h>

#include "varnel/varnel_impl.h"

namespace varnel {

void put_xref_table(out_buf *o, const int64_t *offsets, const int32_t *gens, int64_t size) {
    put_str(o, "xref\n0 ");
    put_int(o, size);
    put_str(o, "\n");
    char entry[64];
    for (int64_t i = 0; i < size && !o->failed; ++i) {
        const int64_t off = offsets[i];
        // 20-byte entries; free entries carry the next free number, here 0 throughout (readers
        // do not follow the chain).
        if (i > 0 && off >= 0) {
            snprintf(entry, sizeof entry, "%010" PRId64 " %05" PRId32 " n \n", off, gens[i]);
        } else {
            snprintf(entry, sizeof entry, "%010" PRId64 " 65535 f \n", int64_t{0});
        }
        put_str(o, entry);
    }
}

}  // namespace varnel
