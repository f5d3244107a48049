// The compressibility check: does a PDF hold streams stored plain or with LZW or ASCII filters?
//
// A file that cannot be examined (missing, unreadable, refused by the document core) answers 0
// like a file with nothing to gain, and the error text then says why, so that a caller can tell
// the two apart.
#include "varnel/api/api.h"

#include <stdlib.h>

#include "codecs/mem.h"

extern "C" {

int varnel_check(const char *path) {
    if (!path) {
        varnel::set_error("NULL path argument");
        return 0;
    }
    mem::owner<folium_doc> doc(mem::calloc_array<folium_doc>(1));
    if (!doc) {
        varnel::set_error("out of memory");
        return 0;
    }
    mem::scope_exit release([&] { folium_doc_free(doc.get()); });
    if (folium_load(path, doc.get()) != 1) {
        varnel::set_error("%s", folium_last_error());
        return 0;
    }

    const folium_doc *d = doc.get();
    for (int32_t i = 0; i < d->objs.count; ++i) {
        const folium_obj *rec = &d->objs.items[i];
        if (!rec->has_stream || rec->dict_pos < 0) continue;
        const int64_t bound = folium::span_bound(rec, d->len);
        folium::filter_kind kinds[folium::MAX_FILTERS] = {};
        // Only the first filter counts; a /Filter the chain reader cannot read (an indirect
        // reference, say) counts as none.
        const int n = folium::parse_filter_chain(d->data, bound, rec->dict_pos, kinds);
        if (n == 0) return 1;
        if (kinds[0] == folium::FILTER_LZW || kinds[0] == folium::FILTER_ASCIIHEX ||
            kinds[0] == folium::FILTER_ASCII85) {
            return 1;
        }
    }
    return 0;
}

}  // extern "C"
