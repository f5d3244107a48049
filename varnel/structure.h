// What the structural writer's files share: the object graph of one output (nodes for the
// loaded objects and for the page-tree objects written anew), reachability, duplicate merging,
// renumbering and the rewriting of references. Nothing outside varnel/ includes this header.
#ifndef VARNEL_VARNEL_STRUCTURE_H
#define VARNEL_VARNEL_STRUCTURE_H

#include <stdint.h>

#include "varnel/varnel_impl.h"

namespace varnel {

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
    int32_t *by_num;    // owned: source object number -> record node, -1
    int64_t by_num_len;
    int64_t virtual_base;  // number of the first node made by the writer
    int32_t root;          // catalog node
    int32_t info;          // information dictionary node, -1
    uint8_t **owned;       // owned texts
    int32_t owned_count;
    int32_t owned_cap;
    int32_t *order;  // owned: live nodes in writing order
    int32_t order_count;
};

// Builds the nodes of every record of doc (streams get the replacement data when there is
// one, and a dictionary whose /Length is the data's). 0, or -1 with the error text set.
int graph_init(graph *g, const folium_doc *doc, const replacement *reps);
void graph_free(graph *g);
// Appends a node made by the writer with a malloc'd text it takes over (freed when it cannot
// be added); the node index, or -1 when out of memory.
int32_t graph_add(graph *g, uint8_t *text, int64_t text_len);
// Gives node i a new text (malloc'd, taken over). False when out of memory (text freed).
bool graph_set_text(graph *g, int32_t i, uint8_t *text, int64_t text_len);
// Keeps a malloc'd block alive as long as the graph. False (block freed) when out of memory.
bool graph_keep(graph *g, uint8_t *block);
// The node a reference names, or -1 for missing objects and numbers out of range.
int32_t graph_resolve(const graph *g, int64_t num);
// The node that node i is written as.
int32_t graph_class(graph *g, int32_t i);

// Marks the nodes to write: everything reachable from the catalog and the information
// dictionary, or, with keep_all, every record node that is not excluded. Fills the writing
// order. 0, or -1 when out of memory.
int graph_mark(graph *g, bool keep_all);
// Merges live nodes whose texts (with references through their classes) and data are equal,
// repeating until nothing more merges. The number merged away, or -1 when out of memory.
int64_t graph_merge(graph *g);
// Numbers the live class representatives 1..N in writing order; returns N.
int64_t graph_number(graph *g);

// Appends text with every reference rewritten to its target's output number ("null" for a
// reference to no written object).
void put_rewritten(out_buf *o, graph *g, const uint8_t *text, int64_t text_len);

// Writes the page tree from the loader's walk: new /Pages nodes (at most PAGE_NODE_KIDS kids
// each), every page's /Parent and inherited attributes, and the catalog's /Type and /Pages.
// 0, or -1 with the error text set.
constexpr int PAGE_NODE_KIDS = 32;
int build_page_tree(graph *g, const folium_doc *doc);

// One entry of the output's cross-reference (ISO 32000-1 §7.5.8.3, Table 18).
struct xref_entry {
    uint8_t type;  // 0 free, 1 plain object at f2, 2 member f3 of object stream f2
    int64_t f2;
    int64_t f3;
};

// What the trailer or the cross-reference stream dictionary names.
struct trailer_refs {
    int64_t size;
    int64_t root;
    int64_t info;       // 0: none
    const uint8_t *id;  // "[<...><...>]" text, or null
    int64_t id_len;
};

// Appends a cross-reference stream of object number size-1 for entries[0..size) (the last one,
// the stream itself, is filled in here) and the closing startxref. Out of memory shows in o.
void put_xref_stream(out_buf *o, xref_entry *entries, const trailer_refs &t);

}  // namespace varnel

#endif  // VARNEL_VARNEL_STRUCTURE_H
