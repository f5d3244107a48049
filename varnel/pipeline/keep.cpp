// The phases that keep the input: a signed document (ISO 32000-1 §12.8) is written unchanged,
// since any rewrite moves the bytes its /ByteRange covers and so breaks every signature, and a
// rewrite that is not smaller than the input gives way to the input itself. Both apply to the
// recommended settings only; the classic output always rewrites.
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include "codecs/mem.h"
#include "varnel/pipeline/pipeline_impl.h"

namespace varnel {

int phase_signatures(run *r) {
    if (r->cfg->classic) return 0;
    signature_scan *s = &r->signatures;
    signatures_find(r->doc, s);
    run_stats *st = &r->stats;
    st->signatures = s->signatures;
    st->signed_perms = s->perms ? 1 : 0;
    st->sig_no_byterange = s->no_byterange;
    static_assert(sizeof st->signed_fields == sizeof s->names);
    memcpy(st->signed_fields, s->names, sizeof s->names);
    if (s->signatures == 0 && !s->perms) return 0;
    if (!r->cfg->unsign) {
        r->keep_signed = true;
        return 0;
    }
    return remove_signatures(r);
}

bool rewrite_wanted(const run *r) {
    return !r->keep_signed || r->cfg->report != nullptr;
}

int phase_keep(run *r) {
    const settings &cfg = *r->cfg;
    if (cfg.classic) return 0;
    run_stats *st = &r->stats;
    const bool made = r->out.data != nullptr;
    if (!r->keep_signed && (cfg.always_rewrite || (made && r->out.size < st->input_size))) return 0;
    const int64_t n = r->doc->len;
    uint8_t *copy = mem::alloc_array<uint8_t>(static_cast<uint64_t>(n) + 1);
    if (!copy) {
        set_error("out of memory");
        return -1;
    }
    memcpy(copy, r->doc->data, static_cast<size_t>(n));
    copy[n] = 0;
    folium::buf_free(&r->out);
    r->out = folium_buf{copy, n, n + 1};
    // The counts describe the output, which now holds none of the rewrite's work; the size the
    // rewrite had stays as rewrite_size.
    const run_stats was = *st;
    run_stats kept{};
    kept.input_size = was.input_size;
    kept.output_size = n;
    kept.signatures = was.signatures;
    kept.signed_perms = was.signed_perms;
    kept.sig_no_byterange = was.sig_no_byterange;
    // Under `unsign` the kept input still holds its signatures.
    kept.signatures_removed = 0;
    kept.signed_kept = r->keep_signed ? 1 : 0;
    kept.kept_original = 1;
    kept.rewrite_size = made ? was.output_size : 0;
    memcpy(kept.signed_fields, was.signed_fields, sizeof kept.signed_fields);
    *st = kept;
    return 0;
}

bool same_file(const char *a, const char *b) {
    struct stat sa, sb;
    return stat(a, &sa) == 0 && stat(b, &sb) == 0 && sa.st_dev == sb.st_dev &&
           sa.st_ino == sb.st_ino;
}

}  // namespace varnel
