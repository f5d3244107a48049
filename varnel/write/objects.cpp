// The object writer both modes share: the header, stream data and end of an indirect object
// (ISO 32000-1 §7.3.8.1, §7.3.10), and the dispatcher that picks a mode's builder.
#include "varnel/write/write_impl.h"

namespace varnel {

void put_object_head(out_buf *o, int64_t num, int64_t gen) {
    put_int(o, num);
    put_str(o, " ");
    put_int(o, gen);
    put_str(o, " obj\n");
}

void put_stream_data(out_buf *o, const uint8_t *data, int64_t len) {
    put_str(o, "\nstream\n");
    put_bytes(o, data, len);
    put_str(o, "\nendstream");
}

void put_endobj(out_buf *o) {
    put_str(o, "\nendobj\n");
}

output_mode output_mode_of(const settings &cfg) {
    return cfg.classic ? OUTPUT_CLASSIC : OUTPUT_STRUCTURED;
}

int write_document(const folium_doc *doc, const replacement *reps, const settings &cfg,
                   folium_buf *out, run_stats *st) {
    switch (output_mode_of(cfg)) {
        case OUTPUT_CLASSIC:
            return build_output(doc, reps, out);
        case OUTPUT_STRUCTURED:
            return build_structured(doc, reps, cfg, out, st);
    }
    set_error("unknown output mode");
    return -1;
}

}  // namespace varnel
