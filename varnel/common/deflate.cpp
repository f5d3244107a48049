// One zlib stream at a chosen effort: nu_deflate's fixed bytes for effort 0, the stronger
// encoder above it.
#include "codecs/flate.h"
#include "varnel/common/common.h"

namespace varnel {

int deflate_at(int effort, const uint8_t *src, uint64_t len, uint8_t **out, uint64_t *out_len) {
    if (effort <= 0) return nu_deflate(src, len, out, out_len);
    return codecs::deflate_strong(src, len, out, out_len, effort);
}

}  // namespace varnel
