// The structured output mode (the recommended settings'): a PDF 1.5 file (ISO 32000-1 §7.5) of
// the objects the trailer reaches, identical objects written once, numbered 1..N in reading
// order, the page tree written from the walk, objects packed into object streams (§7.5.7) and
// indexed by a cross-reference stream (§7.5.8), or written plainly with a classic table when
// object streams are off or the document claims PDF/A-1 (then as PDF 1.4). The trailer always
// has an /ID: the input's, or one made from its bytes (ISO 19005-1 §6.1.3 requires it).
#include "varnel/write/write_impl.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "codecs/mem.h"

namespace varnel {

namespace {

// The header's version: 1.5 (the lowest with object streams and cross-reference streams;
// 1.4 for a classic table), or the input's when that is higher; 1.4 always for a PDF/A-1 file,
// whose format is PDF 1.4's (ISO 19005-1 §5.1).
void output_version(const folium_doc *doc, bool streams, bool pdfa1, char out[16]) {
    int major = 1;
    int minor = streams ? 5 : 4;
    const char *v = doc->xref.version;
    if (!pdfa1 && v[0] >= '1' && v[0] <= '9' && v[1] == '.' && v[2] >= '0' && v[2] <= '9' &&
        v[3] == 0) {
        const int in_major = v[0] - '0';
        const int in_minor = v[2] - '0';
        if (in_major > major || (in_major == major && in_minor > minor)) {
            major = in_major;
            minor = in_minor;
        }
    }
    snprintf(out, 16, "%d.%d", major, minor);
}

// Whether a hexadecimal string token "<...>" holds only hex digits and white space
// (ISO 32000-1 §7.3.4.3): another byte in it would make the copy unreadable.
bool hex_digits(const uint8_t *data, int64_t start, int64_t end) {
    for (int64_t i = start + 1; i + 1 < end; ++i) {
        const uint8_t c = data[i];
        const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        if (!hex && !folium::is_ws(c)) return false;
    }
    return true;
}

// Whether the array token `a` holds exactly two byte strings, as an /ID must (ISO 32000-1
// §14.4).
bool two_strings(const uint8_t *data, const folium::token &a) {
    folium::lexer lx = folium::lex_inside(data, &a);
    folium::token t{};
    int strings = 0;
    bool ok = true;
    while (ok && folium::lex_token(&lx, &t)) {
        ok = (t.kind == folium::TOK_STRING ||
              (t.kind == folium::TOK_HEX && hex_digits(data, t.start, t.end))) &&
             !t.unclosed;
        ++strings;
    }
    return ok && strings == 2;
}

// The input's /ID array: the newest one of the cross-reference chain (a trailer or a
// cross-reference stream), else that of the last "trailer" of the file. Null when there is
// none made of two strings.
const uint8_t *input_id(const folium_doc *doc, int64_t *id_len) {
    const uint8_t *data = doc->data;
    const int64_t len = doc->len;
    int64_t at = -1;
    int64_t at_end = -1;
    if (folium::trailer_id(data, len, &at, &at_end) && at >= 0 && at_end > at && at_end <= len) {
        folium::lexer lx{data, at_end, at};
        folium::token a{};
        if (folium::lex_value(&lx, &a) && a.kind == folium::TOK_ARRAY && folium::is_value(&a) &&
            two_strings(data, a)) {
            *id_len = a.end - a.start;
            return data + a.start;
        }
    }
    int64_t dict = -1;
    for (int64_t i = len - 7; i >= 0 && dict < 0; --i) {
        if (data[i] == 't' && memcmp(data + i, "trailer", 7) == 0) dict = i + 7;
    }
    if (dict < 0) return nullptr;
    const folium::value_ref trailer{data, dict, len};
    folium::value_ref id{};
    folium::token a{};
    if (folium::dict_get(&trailer, "ID", &id) && folium::value_token(&id, &a) &&
        a.kind == folium::TOK_ARRAY && folium::is_value(&a) && two_strings(data, a)) {
        *id_len = id.end - id.start;
        return data + id.start;
    }
    return nullptr;
}

// A file identifier made from the input's bytes when it had none (two equal 16-byte strings).
void made_id(const folium_doc *doc, char out[80]) {
    uint64_t a = 14695981039346656037ULL;
    uint64_t b = 0x84222325cbf29ce4ULL;
    for (int64_t i = 0; i < doc->len; ++i) {
        a = (a ^ doc->data[i]) * 1099511628211ULL;
        b = (b + doc->data[i] + 1) * 0x9e3779b97f4a7c15ULL;
    }
    snprintf(out, 80, "[<%016llx%016llx><%016llx%016llx>]", static_cast<unsigned long long>(a),
             static_cast<unsigned long long>(b), static_cast<unsigned long long>(a),
             static_cast<unsigned long long>(b));
}

void put_plain(out_buf *o, graph *g, const gnode *n, int64_t num) {
    put_object_head(o, num, 0);
    if (n->text_len > 0) {
        put_rewritten(o, g, n->text, n->text_len);
    } else {
        put_str(o, "null");
    }
    if (n->is_stream) put_stream_data(o, n->data, n->data_len);
    put_endobj(o);
}

}  // namespace

int build_structured(const folium_doc *doc, const replacement *replacements, const settings &cfg,
                     folium_buf *out, run_stats *st) {
    graph g{};
    mem::scope_exit free_graph([&] { graph_free(&g); });
    if (graph_init(&g, doc, replacements) != 0) return -1;
    g.info = graph_resolve(&g, doc->info);
    if (build_page_tree(&g, doc) != 0) return -1;
    if (graph_mark(&g, !cfg.drop_unused) != 0) return -1;
    int64_t live_records = 0;
    int64_t records = 0;
    for (int32_t i = 0; i < g.n_records; ++i) {
        if (g.nodes[i].excluded) continue;
        ++records;
        if (g.nodes[i].live) ++live_records;
    }
    int64_t merged = 0;
    if (cfg.merge_duplicates) {
        merged = graph_merge(&g);
        if (merged < 0) return -1;
    }
    const int64_t n_objects = graph_number(&g);
    int64_t n_packable = 0;
    for (int32_t k = 0; k < g.order_count; ++k) {
        const int32_t i = g.order[k];
        if (g.nodes[i].new_num > 0 && !g.nodes[i].is_stream) ++n_packable;
    }
    // ISO 19005-1 §6.1.4 and §6.1.7 (PDF 1.4's file structure): a PDF/A-1 file has a classic
    // cross-reference table and no object streams.
    const bool pdfa1 = cfg.pdfa_part == 1;
    const bool streams = cfg.object_streams && !pdfa1;
    const int64_t n_stm = streams ? (n_packable + OBJSTM_MEMBERS - 1) / OBJSTM_MEMBERS : 0;
    const int64_t size = n_objects + n_stm + (streams ? 2 : 1);
    mem::owner<xref_entry> entries(mem::calloc_array<xref_entry>(static_cast<uint64_t>(size)));
    if (!entries) {
        set_error("out of memory");
        return -1;
    }

    out_buf o;
    mem::scope_exit free_buf([&] { folium::buf_free(&o.b); });
    char version[16];
    output_version(doc, streams, pdfa1, version);
    put_str(&o, "%PDF-");
    put_str(&o, version);
    put_bytes(&o, "\n%\xE2\xE3\xCF\xD3\n", 7);

    objstm_packer pk;
    pk.deflate_effort = cfg.deflate_effort;
    mem::scope_exit free_pk([&] { objstm_free(&pk); });
    int64_t next_stm = n_objects + 1;
    for (int32_t k = 0; k < g.order_count && !o.failed; ++k) {
        const int32_t i = g.order[k];
        const gnode *n = &g.nodes[i];
        if (n->new_num <= 0) continue;
        if (!streams || n->is_stream) {
            entries[static_cast<size_t>(n->new_num)] = {1, o.b.size, 0};
            put_plain(&o, &g, n, n->new_num);
            continue;
        }
        objstm_add(&pk, &g, i, n->new_num);
        if (pk.count == OBJSTM_MEMBERS && objstm_flush(&pk, &o, next_stm++, entries.get()) != 0)
            o.failed = true;
    }
    if (!o.failed && pk.count > 0 && objstm_flush(&pk, &o, next_stm++, entries.get()) != 0)
        o.failed = true;

    char made[80];
    trailer_refs t{};
    t.size = size;
    t.root = g.nodes[graph_class(&g, g.root)].new_num;
    t.info = g.info >= 0 && g.nodes[g.info].live ? g.nodes[graph_class(&g, g.info)].new_num : 0;
    t.has_info = t.info > 0;
    t.id = input_id(doc, &t.id_len);
    if (!t.id) {
        made_id(doc, made);
        t.id = reinterpret_cast<const uint8_t *>(made);
        t.id_len = static_cast<int64_t>(strlen(made));
    }
    put_xref_section(&o, entries.get(), t, streams ? XREF_STREAM : XREF_TABLE);
    if (o.failed) {
        set_error("out of memory");
        return -1;
    }
    st->objects_dropped += records - live_records;
    st->objects_merged += merged;
    st->objects_packed += pk.packed;
    *out = o.b;
    o.b = folium_buf{nullptr, 0, 0};
    return 0;
}

}  // namespace varnel
