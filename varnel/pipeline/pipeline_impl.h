// What the pipeline's own files share: the record of one run, which carries the document,
// settings, analysis facts, decisions, logs and statistics from phase to phase, and the phases.
// Nothing outside varnel/pipeline/ includes this header.
#ifndef VARNEL_PIPELINE_PIPELINE_IMPL_H
#define VARNEL_PIPELINE_PIPELINE_IMPL_H

#include <stdint.h>

#include "varnel/analysis/analysis.h"
#include "varnel/common/common.h"
#include "varnel/pipeline/pipeline.h"
#include "varnel/report/report.h"
#include "varnel/routes/routes.h"

namespace varnel {

// One run. Each phase fills its part; run_free releases whatever was filled.
struct run {
    const char *name;  // names the input in messages
    const settings *cfg;
    // load
    folium_doc *doc;  // owned
    int32_t count;    // object records
    // analyse: the facts the routes decide with; a fact that could not be had (no memory) is
    // missing, and the routes then take their fallbacks
    image_facts images;
    bool have_images;
    folium::placement_table placements;
    font_plan *fonts;
    route_facts facts;
    // the document's PDF/A claim and what keeping it asks (pdfa.cpp); keep_all: every stream
    // as stored, when the claim's list could not be built
    pdfa_claim claim;
    pdfa_keep keep;
    bool keep_all;
    // signatures (keep.cpp): what the form says, and whether the input is kept for it
    signature_scan signatures;
    bool keep_signed;
    // the new texts of the records edited in place (record_set_text): owned, edit_count of
    // them in an array of edit_cap
    uint8_t **edits;
    int32_t edit_count;
    int32_t edit_cap;
    // decide
    replacement *reps;        // owned, count entries
    image_report *logs;       // owned when a report is asked for, count + 1 entries
    report_gallery *gallery;  // owned when a report is asked for: the pictures the routes made
    run_stats stats;
    // write
    folium_buf out;  // the output file, owned until it is handed over
    // An encrypted input (input.cpp): how it opened and what protecting the output as it was
    // needs, and its own bytes, which the keep phase keeps in place of the decrypted image
    // unless the run writes it unencrypted.
    folium::crypt_report crypt;
    uint8_t *encrypted_input;  // owned, encrypted_len bytes
    int64_t encrypted_len;
    // The file image's length before the inline-images phase appended its update (0: nothing
    // appended): the input's own bytes, which the keep phase keeps.
    int64_t image_len;
};

// Inline images whose data exceed this many bytes become image XObjects. The object, its
// cross-reference entry and its resource name cost about 120 bytes; measured on photographic
// crops, moving saves bytes at the lossless settings from about 1.6 KB of raw data on (below,
// the lossless codings gain less than that), and at the lossy ones from well under 1 KB.
constexpr int64_t INLINE_MOVE_MIN = 2048;

void run_free(run *r);

// ---- The phases, in order (0, or -1 with the error text set) ----

// The checks before any work: a report that could not be written fails the call first, so the
// output is never replaced by a run whose report is lost.
[[nodiscard]] int phase_start(run *r);
// Reads the whole input at path until end of file (a pipe or FIFO as well as a regular file):
// a new buffer of *len bytes plus a NUL (caller frees), or null with the error text set.
uint8_t *read_input(const char *path, int64_t *len);
// Loads the file image (taken over in every case) with the document core and makes room for
// the decisions.
[[nodiscard]] int phase_load(run *r, uint8_t *input, int64_t input_size);
// Moves the large inline images of the content streams into image XObjects drawn in their
// place (inline_images.cpp): the document is loaded again from its image with an update
// appended, and r->doc, r->reps and r->count describe the new one. Never under the classic
// settings nor for a document kept for its signatures. Never fails: images that cannot be
// moved, or a document without memory for the move, stay as they are.
void phase_inline_images(run *r);
// Gathers the facts of the whole document that the routes need. Never fails: a fact without
// memory for it stays missing.
void phase_analyse(run *r);
// Reads the document's PDF/A claim and, when it claims a part, what keeping it asks: the
// streams written as stored, the font programs kept whole (marked in doubt in the font plan),
// the claim in the statistics (pdfa.cpp). Never fails: without memory for the lists, every
// stream is written as stored.
void analyse_pdfa(run *r);
// Whether the claim keeps record i's stream as stored, so that no route is offered it.
bool pdfa_stored(const run *r, int32_t i);
// Offers every stream object to the routes of the settings, on the settings' threads.
[[nodiscard]] int phase_decide(run *r);
// After the decisions: the font descriptors that name a program converted to a bare CFF
// (replacement::now_type1c) as /FontFile name it as /FontFile3; a converted program that any
// other object names, or whose descriptor cannot be edited, keeps its stored bytes instead
// (descriptors.cpp). 0, or -1 with the error text set.
[[nodiscard]] int phase_descriptors(run *r);
// The dictionary a record that is no stream holds (a plain object's, or a member's text), as
// the span of its own bytes: true with *d; false for a stream, no record, or no dictionary.
bool record_dict(const folium_doc *doc, const folium_obj *rec, folium::value_ref *d);
// Gives record rec the new text (malloc'd, taken over: kept in r->edits, or freed when that
// fails): the record then reads as an object-stream member does, its value its text, and the
// writer takes it as it takes any other. 0, or -1 with the error text set.
[[nodiscard]] int record_set_text(run *r, folium_obj *rec, uint8_t *text, int64_t len);
// Writes the output file into r->out in the settings' output mode.
[[nodiscard]] int phase_write(run *r);
// Finds the document's signatures (keep.cpp). A signed document under the recommended settings
// is kept (r->keep_signed) unless `unsign` asks for its signatures to be removed, which is done
// here (remove_signatures). 0, or -1 with the error text set (no memory for an edit).
[[nodiscard]] int phase_signatures(run *r);
// Removes the signatures scan found (unsign.cpp): /V of each signed field, the catalog's /Perms
// and the SignaturesExist and AppendOnly bits of /SigFlags, by giving the records new texts
// (kept in r->edits). Sets stats.signatures_removed. 0, or -1 with the error text set.
[[nodiscard]] int remove_signatures(run *r);
// Whether the decide and write phases are to run: not for a signed document that is kept
// unless a report is asked for (which shows what a rewrite would have done).
bool rewrite_wanted(const run *r);
// Makes r->out the input's bytes when the document is kept for its signatures, or, unless
// always_rewrite is set, when the rewrite is not smaller (keep.cpp); the statistics then
// describe the input kept. Never under the classic settings. 0, or -1 with the error text set
// (no memory for the copy).
[[nodiscard]] int phase_keep(run *r);
// Writes the report, when one was asked for.
[[nodiscard]] int phase_report(run *r);
// Whether both paths name one existing file (the same device and inode).
bool same_file(const char *a, const char *b);

}  // namespace varnel

#endif  // VARNEL_PIPELINE_PIPELINE_IMPL_H
