// The cross-reference and the trailer, for both output modes (ISO 32000-1 §7.5.4, §7.5.5,
// §7.5.8): a classic table of 20-byte entries followed by the trailer dictionary, or a
// cross-reference stream whose dictionary holds the trailer's entries; then "startxref" and
// "%%EOF".
//
// The stream has one row per present object number in the narrowest field widths that hold
// the values, rows PNG-Up filtered (ISO/IEC 15948 §9.2, predictor 12 of ISO 32000-1 §7.4.4.4)
// and compressed with nu_deflate; /Index only where the numbers have gaps.
#include "varnel/write/write_impl.h"

#include <inttypes.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "codecs/flate.h"
#include "codecs/mem.h"

namespace varnel {

namespace {

int width_of(int64_t v) {
    int w = 0;
    for (uint64_t u = static_cast<uint64_t>(v); u != 0; u >>= 8) ++w;
    return w;
}

void put_field(uint8_t *p, int64_t v, int w) {
    for (int k = w - 1; k >= 0; --k) {
        p[k] = static_cast<uint8_t>(v & 0xff);
        v >>= 8;
    }
}

void put_ref(out_buf *o, int64_t num, int64_t gen) {
    put_int(o, num);
    put_str(o, " ");
    put_int(o, gen);
    put_str(o, " R");
}

// The trailer's references and identifier, as the trailer dictionary and the cross-reference
// stream's dictionary both state them (ISO 32000-1 §7.5.5, Table 15).
void put_trailer_entries(out_buf *o, const trailer_refs &t) {
    put_str(o, "/Root ");
    put_ref(o, t.root, t.root_gen);
    if (t.has_info) {
        put_str(o, "/Info ");
        put_ref(o, t.info, t.info_gen);
    }
    if (t.id) {
        put_str(o, "/ID");
        put_bytes(o, t.id, t.id_len);
    }
}

void put_startxref(out_buf *o, int64_t pos, const trailer_refs &t) {
    put_str(o, t.offset_on_keyword_line ? "startxref " : "startxref\n");
    put_int(o, pos);
    put_str(o, "\n%%EOF\n");
}

void put_table(out_buf *o, const xref_entry *entries, const trailer_refs &t) {
    const int64_t xref_pos = o->b.size;
    put_str(o, "xref\n0 ");
    put_int(o, t.size);
    put_str(o, "\n");
    char entry[64];
    for (int64_t i = 0; i < t.size && !o->failed; ++i) {
        // 20-byte entries; free entries carry the next free number, here 0 throughout (readers
        // do not follow the chain).
        if (i > 0 && entries[i].type == 1) {
            snprintf(entry, sizeof entry, "%010" PRId64 " %05" PRId64 " n \n", entries[i].f2,
                     entries[i].f3);
        } else {
            snprintf(entry, sizeof entry, "%010" PRId64 " 65535 f \n", int64_t{0});
        }
        put_str(o, entry);
    }
    put_str(o, "trailer\n<</Size ");
    put_int(o, t.size);
    put_trailer_entries(o, t);
    put_str(o, ">>\n");
    put_startxref(o, xref_pos, t);
}

void put_stream(out_buf *o, xref_entry *entries, const trailer_refs &t) {
    const int64_t size = t.size;
    if (size < 1 || o->failed) return;
    const int64_t self_pos = o->b.size;
    entries[size - 1] = {1, self_pos, 0};
    int64_t max2 = 0;
    int64_t max3 = 0;
    for (int64_t i = 0; i < size; ++i) {
        if (entries[i].f2 > max2) max2 = entries[i].f2;
        if (entries[i].f3 > max3) max3 = entries[i].f3;
    }
    const int w2 = width_of(max2);
    const int w3 = width_of(max3);
    const int cols = 1 + w2 + w3;
    // Rows of present entries only; a run of free numbers after object 0 starts a new
    // subsection, listed in /Index.
    const uint64_t rows_cap = static_cast<uint64_t>(size);
    mem::owner<uint8_t> raw(mem::calloc_array<uint8_t>(rows_cap * static_cast<uint64_t>(cols + 1)));
    mem::owner<int64_t> index(mem::alloc_array<int64_t>(rows_cap * 2 + 2));
    mem::owner<uint8_t> prev(mem::calloc_array<uint8_t>(static_cast<uint64_t>(cols)));
    mem::owner<uint8_t> row(mem::calloc_array<uint8_t>(static_cast<uint64_t>(cols)));
    if (!raw || !index || !prev || !row) {
        o->failed = true;
        return;
    }
    int64_t *ix = index.get();
    int64_t n_rows = 0;
    int64_t n_sub = 0;
    for (int64_t i = 0; i < size; ++i) {
        const xref_entry &e = entries[i];
        if (i > 0 && e.type == 0) continue;
        if (n_sub == 0 || ix[n_sub * 2 - 2] + ix[n_sub * 2 - 1] != i) {
            ix[n_sub * 2] = i;
            ix[n_sub * 2 + 1] = 0;
            ++n_sub;
        }
        ix[n_sub * 2 - 1] += 1;
        row[0] = e.type;
        put_field(row.get() + 1, e.f2, w2);
        put_field(row.get() + 1 + w2, e.f3, w3);
        uint8_t *out = raw.get() + n_rows * (cols + 1);
        out[0] = 2;  // PNG filter type Up
        for (int k = 0; k < cols; ++k) {
            out[1 + k] =
                static_cast<uint8_t>(row[static_cast<size_t>(k)] - prev[static_cast<size_t>(k)]);
        }
        memcpy(prev.get(), row.get(), static_cast<size_t>(cols));
        ++n_rows;
    }
    uint8_t *z = nullptr;
    uint64_t z_len = 0;
    if (nu_deflate(raw.get(), static_cast<uint64_t>(n_rows * (cols + 1)), &z, &z_len) != 0 || !z) {
        free(z);
        o->failed = true;
        return;
    }
    mem::owner<uint8_t> zdata(z);
    put_object_head(o, size - 1, 0);
    put_str(o, "<</Type/XRef/Size ");
    put_int(o, size);
    if (!(n_sub == 1 && ix[0] == 0)) {
        put_str(o, "/Index[");
        for (int64_t s = 0; s < n_sub; ++s) {
            if (s > 0) put_str(o, " ");
            put_int(o, ix[s * 2]);
            put_str(o, " ");
            put_int(o, ix[s * 2 + 1]);
        }
        put_str(o, "]");
    }
    put_str(o, "/W[1 ");
    put_int(o, w2);
    put_str(o, " ");
    put_int(o, w3);
    put_str(o, "]");
    put_trailer_entries(o, t);
    put_str(o, "/Filter/FlateDecode/DecodeParms<</Columns ");
    put_int(o, cols);
    put_str(o, "/Predictor 12>>/Length ");
    put_int(o, static_cast<int64_t>(z_len));
    put_str(o, ">>");
    put_stream_data(o, zdata.get(), static_cast<int64_t>(z_len));
    put_endobj(o);
    put_startxref(o, self_pos, t);
}

}  // namespace

void put_xref_section(out_buf *o, xref_entry *entries, const trailer_refs &t, xref_form form) {
    if (form == XREF_STREAM)
        put_stream(o, entries, t);
    else
        put_table(o, entries, t);
}

}  // namespace varnel
