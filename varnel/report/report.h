// The report room: one self-contained HTML page showing what a run did to every image, with
// pictures before and after, so that a level can be chosen by eye. The image routes fill one
// image_report record per image as they decide (they hold the decoded pixels then); the report
// writes the page from those records after the run. It uses the common room, the image codecs
// (PNG for the pictures) and the document core.
#ifndef VARNEL_REPORT_REPORT_H
#define VARNEL_REPORT_REPORT_H

#include <stdint.h>

#include "folium/folium.h"
#include "varnel/common/common.h"

namespace varnel {

// The side of the square the report crops where an image changed most.
constexpr int32_t REPORT_CROP = 128;

// What the image routes decided for one image stream. Texts are NUL-terminated and cut to fit.
struct image_report {
    int32_t used;  // 1 when a route looked at this record as an image
    int32_t lossy;
    int64_t num;
    int32_t w0, h0, w1, h1;  // pixels as stored and as written
    int32_t comps, bpc, palette;
    int32_t jpeg_source;  // the stored data are a JPEG stream
    char space[32];
    char filter0[48];
    char filter1[48];
    int64_t bytes0, bytes1;  // stream data as stored and as written
    char reason[112];
    int32_t has_psnr;
    double psnr;             // lossy outcomes: of the new pixels against the old
    int32_t crop_x, crop_y;  // the REPORT_CROP square that changed most, at the stored size
    double ppi;              // the resolution it is drawn at (the lower axis), 0: not known
    int32_t first_page, last_page, pages;  // pages that draw it (0: not known)
};

// Formats the record's reason (replacing it); nothing without a record.
void report_reason(image_report *r, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

// Whether a report could be written at path (its directory takes new files, and the path is no
// directory), asked before any work is done.
bool report_path_usable(const char *path);

// Writes the report of one run to path: logs and reps hold one entry per record of doc. 0, or
// -1 with the error text set ("cannot write %s" when the file cannot be written).
[[nodiscard]] int write_report(const char *path, const char *input_name, const folium_doc *doc,
                               const replacement *reps, const image_report *logs, int32_t count,
                               const run_stats &st);

}  // namespace varnel

#endif  // VARNEL_REPORT_REPORT_H
