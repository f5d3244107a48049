// The output buffer that the writer and the report assemble their files in, with a failure flag
// that sticks so that one check at the end covers every append.
#include <string.h>

#include "varnel/common/common.h"

namespace varnel {

void put_bytes(out_buf *o, const void *p, int64_t n) {
    if (o->failed || n <= 0) return;
    folium::buf_bytes(&o->b, p, n);
    if (!o->b.data) o->failed = true;
}

void put_str(out_buf *o, const char *s) {
    put_bytes(o, s, static_cast<int64_t>(strlen(s)));
}

void put_int(out_buf *o, int64_t v) {
    if (o->failed) return;
    folium::buf_int(&o->b, v);
    if (!o->b.data) o->failed = true;
}

}  // namespace varnel
