// What the write room's files share: the two modes' builders, the one object writer
// (objects.cpp), the one cross-reference and trailer emitter (xref.cpp), and the structured
// mode's object graph (nodes for the loaded objects and for the page-tree objects written anew:
// reachability, duplicate merging, renumbering and the rewriting of references, graph.cpp), its
// page tree (page_tree.cpp) and its object-stream packer (objstm.cpp). Nothing outside
// varnel/write/ includes this header.
#ifndef VARNEL_WRITE_WRITE_IMPL_H
#define VARNEL_WRITE_WRITE_IMPL_H

#include <stdint.h>

#include "varnel/write/write.h"

namespace varnel {

// ---- The modes ----

// The classic mode (classic.cpp): build_output.
// The structured mode (structured.cpp). Takes *out over as build_output does and adds to *st.
// 0, or -1 with the error text set and *out untouched.
[[nodiscard]] int build_structured(const folium_doc *doc, const replacement *replacements,
                                   const settings &cfg, folium_buf *out, run_stats *st);

// ---- The object writer (objects.cpp) ----

// "num gen obj" and its line break: the header of an indirect object (ISO 32000-1 §7.3.10).
void put_object_head(out_buf *o, int64_t num, int64_t gen);
// A stream's data after its dictionary (ISO 32000-1 §7.3.8.1): "stream", the bytes,
// "endstream", each keyword on a line of its own.
void put_stream_data(out_buf *o, const uint8_t *data, int64_t len);
// The end of an indirect object: "endobj" on a line of its own.
void put_endobj(out_buf *o);

// One object of the output graph. Texts are the object's value (a stream's dictionary), in
// the source numbering; nodes made by the writer refer to each other with numbers from
// graph::virtual_base up.
struct gnode {
    const uint8_t *text;
    int64_t text_len;
    const uint8_t *data;  // stream data, null for other objects
    int64_t data_len;
    uint64_t data_hash;
    int64_t new_num;  // output number, 0 while unassigned
    int32_t cls;      // the node this one is written as (itself unless merged away)
    uint8_t is_stream;
    uint8_t keep_identity;  // never merged with another node
    uint8_t live;           // to be written
    uint8_t excluded;       // never written (object and cross-reference streams of the input)
};

struct graph {
    gnode *nodes;  // owned
    int32_t count;
    int32_t cap;
    int32_t n_records;  // nodes [0, n_records) are the document's records, node i = record i
    const folium_objvec *objs;  // the document's records (node i is record i)
    folium::obj_index by_num;   // owned: the records by number
    int64_t max_indexed;        // numbers above this name no node
    int64_t virtual_base;       // number of the first node made by the writer
    int32_t root;               // catalog node
    int32_t info;               // information dictionary node, -1
    uint8_t **owned;            // owned texts
    int32_t owned_count;
    int32_t owned_cap;
    int32_t *order;  // owned: live nodes in writing order
    int32_t order_count;
};

// Builds the nodes of every record of doc (streams get the replacement data when there is
// one, and a dictionary whose /Length is the data's). 0, or -1 with the error text set.
[[nodiscard]] int graph_init(graph *g, const folium_doc *doc, const replacement *reps);
void graph_free(graph *g);
// Appends a node made by the writer with a malloc'd text it takes over (freed when it cannot
// be added); the node index, or -1 with the error text set.
int32_t graph_add(graph *g, uint8_t *text, int64_t text_len);
// Gives node i a new text (malloc'd, taken over). 0, or -1 with the error text set (text freed).
[[nodiscard]] int graph_set_text(graph *g, int32_t i, uint8_t *text, int64_t text_len);
// Keeps a malloc'd block alive as long as the graph. 0, or -1 with the error text set (block
// freed).
[[nodiscard]] int graph_keep(graph *g, uint8_t *block);
// The node a reference names, or -1 for missing objects and numbers out of range.
int32_t graph_resolve(const graph *g, int64_t num);
// The node that node i is written as.
int32_t graph_class(graph *g, int32_t i);

// Marks the nodes to write: everything reachable from the catalog and the information
// dictionary, or, with keep_all, every record node that is not excluded. Fills the writing
// order. 0, or -1 with the error text set.
[[nodiscard]] int graph_mark(graph *g, bool keep_all);
// Merges live nodes whose texts (with references through their classes) and data are equal,
// repeating until nothing more merges. The number merged away, or -1 with the error text set.
int64_t graph_merge(graph *g);
// Numbers the live class representatives 1..N in writing order; returns N.
int64_t graph_number(graph *g);

// Appends text with every reference rewritten to its target's output number ("null" for a
// reference to no written object).
void put_rewritten(out_buf *o, graph *g, const uint8_t *text, int64_t text_len);

// ---- The structured mode's page tree (page_tree.cpp) ----

// Writes the page tree from the loader's walk: new /Pages nodes (at most PAGE_NODE_KIDS kids
// each), every page's /Parent and inherited attributes, and the catalog's /Type and /Pages.
// 0, or -1 with the error text set.
constexpr int PAGE_NODE_KIDS = 32;
[[nodiscard]] int build_page_tree(graph *g, const folium_doc *doc);

// ---- Cross-reference and trailer (xref.cpp) ----

// One entry of the output's cross-reference (ISO 32000-1 §7.5.8.3, Table 18).
struct xref_entry {
    uint8_t type;  // 0 free, 1 plain object at offset f2 of generation f3, 2 member f3 of
                   // object stream f2
    int64_t f2;
    int64_t f3;
};

// The two forms of the cross-reference (ISO 32000-1 §7.5.4, §7.5.8).
enum xref_form : int32_t {
    XREF_TABLE = 0,  // "xref", one subsection of 20-byte entries, then "trailer" and its dictionary
    XREF_STREAM = 1,  // a cross-reference stream whose dictionary holds the trailer's entries
};

// What the trailer (or the cross-reference stream's dictionary) names.
struct trailer_refs {
    int64_t size;
    int64_t root;
    int64_t root_gen;
    bool has_info;
    int64_t info;
    int64_t info_gen;
    const uint8_t *id;  // "[<...><...>]" text, or null
    int64_t id_len;
    // The offset after "startxref" on the keyword's own line ("startxref 1234"), as varnel_file's
    // output has always had it, instead of on the next line (ISO 32000-1 §7.5.5); both are read
    // by every reader.
    bool offset_on_keyword_line;
};

// Appends the cross-reference of entries[0..t.size) in the given form with the trailer's
// entries, then "startxref", its offset and "%%EOF". For the stream form the last entry (the
// stream itself, object t.size - 1) is filled in here. Out of memory shows in o.
void put_xref_section(out_buf *o, xref_entry *entries, const trailer_refs &t, xref_form form);

// ---- The structured mode's object streams (objstm.cpp) ----

// About a hundred objects per stream: enough for DEFLATE to find the repetition between them,
// few enough that a reader fetching one object decodes little.
constexpr int32_t OBJSTM_MEMBERS = 100;

struct objstm_packer {
    out_buf head;     // "number offset" pairs
    out_buf members;  // the member texts
    int64_t nums[OBJSTM_MEMBERS];
    int32_t count = 0;
    int64_t packed = 0;      // members written so far
    int deflate_effort = 0;  // as codecs::deflate_at's
};

// Adds node `node` as member `num` (its references rewritten). Call only while count is below
// OBJSTM_MEMBERS.
void objstm_add(objstm_packer *p, graph *g, int32_t node, int64_t num);
// Writes the pending members as object stream `stm_num` and fills their entries; nothing when
// none is pending. 0, or -1 when out of memory.
[[nodiscard]] int objstm_flush(objstm_packer *p, out_buf *o, int64_t stm_num, xref_entry *entries);
void objstm_free(objstm_packer *p);

}  // namespace varnel

#endif  // VARNEL_WRITE_WRITE_IMPL_H
