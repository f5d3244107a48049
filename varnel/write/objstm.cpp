// Object streams out (ISO 32000-1 §7.5.7): up to OBJSTM_MEMBERS objects per stream, the pairs
// "number offset" then the objects, compressed with the project's DEFLATE encoder. Only
// objects that are no streams go in, all of generation 0 (the structural writer renumbers).
#include "varnel/write/write_impl.h"

#include <stdlib.h>

#include "codecs/flate.h"
#include "codecs/mem.h"

namespace varnel {

void objstm_add(objstm_packer *p, graph *g, int32_t node, int64_t num) {
    const gnode *n = &g->nodes[node];
    put_int(&p->head, num);
    put_str(&p->head, " ");
    put_int(&p->head, p->members.b.size);
    put_str(&p->head, " ");
    if (n->text_len > 0) {
        put_rewritten(&p->members, g, n->text, n->text_len);
    } else {
        put_str(&p->members, "null");
    }
    // A member may end in a comment; the line break ends it before the next member.
    put_str(&p->members, "\n");
    p->nums[p->count++] = num;
}

int objstm_flush(objstm_packer *p, out_buf *o, int64_t stm_num, xref_entry *entries) {
    if (p->count == 0) return 0;
    if (p->head.failed || p->members.failed) return -1;
    const int64_t first = p->head.b.size;
    put_bytes(&p->head, p->members.b.data, p->members.b.size);
    if (p->head.failed) return -1;
    uint8_t *z = nullptr;
    uint64_t z_len = 0;
    if (codecs::deflate_at(p->deflate_effort, p->head.b.data, static_cast<uint64_t>(p->head.b.size),
                           &z, &z_len) != 0 ||
        !z) {
        free(z);
        return -1;
    }
    mem::owner<uint8_t> zdata(z);
    entries[stm_num] = {1, o->b.size, 0};
    for (int32_t k = 0; k < p->count; ++k) entries[p->nums[k]] = {2, stm_num, k};
    put_object_head(o, stm_num, 0);
    put_str(o, "<</Type/ObjStm/N ");
    put_int(o, p->count);
    put_str(o, "/First ");
    put_int(o, first);
    put_str(o, "/Filter/FlateDecode/Length ");
    put_int(o, static_cast<int64_t>(z_len));
    put_str(o, ">>");
    put_stream_data(o, zdata.get(), static_cast<int64_t>(z_len));
    put_endobj(o);
    p->packed += p->count;
    p->count = 0;
    folium::buf_free(&p->head.b);
    folium::buf_free(&p->members.b);
    return o->failed ? -1 : 0;
}

void objstm_free(objstm_packer *p) {
    folium::buf_free(&p->head.b);
    folium::buf_free(&p->members.b);
}

}  // namespace varnel
