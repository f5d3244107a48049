// The write room: the output file, in one of its modes, from the document and the replacements
// the routes chose; and the file's way to the disk. Both modes share their parts (write_impl.h):
// one object writer, one cross-reference and trailer emitter for table and stream; a mode is a
// file that chooses among them (classic.cpp, structured.cpp), named by an output_mode value,
// and a third mode is a third such file. The room uses the common room, the document core and
// the DEFLATE encoders.
#ifndef VARNEL_WRITE_WRITE_H
#define VARNEL_WRITE_WRITE_H

#include <stdint.h>

#include "folium/folium.h"
#include "varnel/common/common.h"

namespace varnel {

enum output_mode : int32_t {
    // varnel_file's PDF 1.4 (ISO 32000-1 §7.5): every object number once, in ascending order,
    // each object as stored or replaced, a classic cross-reference table and a trailer.
    OUTPUT_CLASSIC = 0,
    // The recommended settings' output: the objects the trailer reaches (or all), identical ones
    // once, renumbered in reading order, the page tree written from the walk, packed into object
    // streams with a cross-reference stream (PDF 1.5), or plainly with a table (as PDF 1.4 for a
    // document that claims PDF/A-1, settings::pdfa_part).
    OUTPUT_STRUCTURED = 1,
};

// The mode the settings ask for.
output_mode output_mode_of(const settings &cfg);

// Builds the output PDF of doc with its replacements (one record per record of doc; null: none)
// into *out (which it takes over on success; caller frees with folium::buf_free), in the
// settings' mode, and adds what the writer did (objects dropped, merged, packed) to *st. 0, or
// -1 with the error text set and *out untouched.
[[nodiscard]] int write_document(const folium_doc *doc, const replacement *reps,
                                 const settings &cfg, folium_buf *out, run_stats *st);

// The classic mode on its own: builds the output into *out as write_document does, or writes it
// to output_path (0 with *output_size, or -1 with the error text set).
[[nodiscard]] int build_output(const folium_doc *doc, const replacement *replacements,
                               folium_buf *out);
[[nodiscard]] int write_output(const folium_doc *doc, const replacement *replacements,
                               const char *output_path, int64_t *output_size);

// ---- The output file (output_file.cpp) ----

// Writes all n bytes to what `path` names: a regular file (or nothing) is replaced through a
// temporary file beside it that keeps the old file's mode (a new file: 0666 less the umask); a
// symbolic link's final target is replaced the same way; a device, FIFO or socket is written
// into. 0, or -1 with the error text set; on failure no temporary file is left and a replaced
// file is untouched.
[[nodiscard]] int write_file(const char *path, const uint8_t *bytes, int64_t n);
// Lists a temporary file for removal should the command be interrupted (see cleanup.h): the
// slot, or -1 when it could not be listed. release_temp_file(slot) takes it off the list
// (-1: nothing); call it once the file is renamed or removed.
int register_temp_file(const char *path);
void release_temp_file(int slot);

}  // namespace varnel

#endif  // VARNEL_WRITE_WRITE_H
