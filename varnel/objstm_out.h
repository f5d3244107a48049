// Object streams out: the packer the structural writer fills one member at a time.
#ifndef VARNEL_VARNEL_OBJSTM_OUT_H
#define VARNEL_VARNEL_OBJSTM_OUT_H

#include "varnel/structure.h"

namespace varnel {

// About a hundred objects per stream: enough for DEFLATE to find the repetition between them,
// few enough that a reader fetching one object decodes little.
constexpr int32_t OBJSTM_MEMBERS = 100;

struct objstm_packer {
    out_buf head;     // "number offset" pairs
    out_buf members;  // the member texts
    int64_t nums[OBJSTM_MEMBERS];
    int32_t count = 0;
    int64_t packed = 0;      // members written so far
    int deflate_effort = 0;  // as deflate_at's
};

// Adds node `node` as member `num` (its references rewritten). Call only while count is below
// OBJSTM_MEMBERS.
void objstm_add(objstm_packer *p, graph *g, int32_t node, int64_t num);
// Writes the pending members as object stream `stm_num` and fills their entries; nothing when
// none is pending. False when out of memory.
bool objstm_flush(objstm_packer *p, out_buf *o, int64_t stm_num, xref_entry *entries);
void objstm_free(objstm_packer *p);

}  // namespace varnel

#endif  // VARNEL_VARNEL_OBJSTM_OUT_H
