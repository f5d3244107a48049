// The visual report: one self-contained HTML file (no scripts, no fetched styles; images as
// PNG data URIs made with the project's own PNG writer) showing what each kind saved, the bytes
// of each page before and after (page_bytes.cpp, the output loaded again with the document
// core), and every decision the image routes made, with thumbnails before and after and a
// full-resolution crop of the region that changed most.
//
// The pictures are bounded each: thumbnails of at most REPORT_THUMB pixels a side and crops of
// REPORT_CROP. Every image the routes decoded gets its thumbnails, up to REPORT_THUMB_IMAGES of
// them (those that saved most), and the lossy ones that saved most their crops; so a document
// with thousands of images still gives a report of bounded size. The report decodes nothing: the
// routes made the pictures while they held the pixels (pictures.cpp).
#include "varnel/report/report.h"

#include <errno.h>
#include <inttypes.h>
#include <math.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "codecs/mem.h"
#include "images/png.h"
#include "varnel/write/write.h"

namespace varnel {

namespace {

void putf(out_buf *o, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void putf(out_buf *o, const char *fmt, ...) {
    char tmp[1024];
    va_list args;
    va_start(args, fmt);
    const int n = vsnprintf(tmp, sizeof tmp, fmt, args);
    va_end(args);
    if (n > 0)
        put_bytes(o, tmp, n < static_cast<int>(sizeof tmp) ? n : static_cast<int>(sizeof tmp) - 1);
}

// Text into HTML: the five characters with meaning are escaped, bytes outside printable ASCII
// shown as '?', so any file name is safe in the page.
void put_text(out_buf *o, const char *s) {
    for (; *s; ++s) {
        const unsigned char c = static_cast<unsigned char>(*s);
        switch (c) {
            case '&':
                put_str(o, "&amp;");
                break;
            case '<':
                put_str(o, "&lt;");
                break;
            case '>':
                put_str(o, "&gt;");
                break;
            case '"':
                put_str(o, "&quot;");
                break;
            case '\'':
                put_str(o, "&#39;");
                break;
            default: {
                const char ch = (c >= 0x20 && c < 0x7f) ? static_cast<char>(c) : '?';
                put_bytes(o, &ch, 1);
            }
        }
    }
}

void put_base64(out_buf *o, const uint8_t *p, uint64_t n) {
    static constexpr char tab[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    char quad[4];
    for (uint64_t i = 0; i < n; i += 3) {
        const uint32_t a = p[i];
        const uint32_t b = i + 1 < n ? p[i + 1] : 0;
        const uint32_t c = i + 2 < n ? p[i + 2] : 0;
        const uint32_t v = (a << 16) | (b << 8) | c;
        quad[0] = tab[(v >> 18) & 63];
        quad[1] = tab[(v >> 12) & 63];
        quad[2] = i + 1 < n ? tab[(v >> 6) & 63] : '=';
        quad[3] = i + 2 < n ? tab[v & 63] : '=';
        put_bytes(o, quad, 4);
    }
}

// An <img> of w x h RGBA pixels as a PNG data URI; nothing when it cannot be encoded.
void put_png(out_buf *o, const uint8_t *rgba, int32_t w, int32_t h, const char *alt) {
    uint64_t len = 0;
    mem::owner<uint8_t> png(nu_png_encode(w, h, rgba, &len));
    if (!png) return;
    putf(o, "<img width=\"%d\" height=\"%d\" alt=\"", w, h);
    put_text(o, alt);
    put_str(o, "\" src=\"data:image/png;base64,");
    put_base64(o, png.get(), len);
    put_str(o, "\">");
}

// ---- Ordering ----

struct row_ref {
    int32_t idx;
    int64_t saved;
    double psnr;
    int64_t num;
};

int by_saving(const void *a, const void *b) {
    const row_ref *x = static_cast<const row_ref *>(a), *y = static_cast<const row_ref *>(b);
    if (x->saved != y->saved) return x->saved > y->saved ? -1 : 1;
    if (x->num != y->num) return x->num < y->num ? -1 : 1;
    return x->idx < y->idx ? -1 : (x->idx > y->idx ? 1 : 0);
}

int by_psnr(const void *a, const void *b) {
    const row_ref *x = static_cast<const row_ref *>(a), *y = static_cast<const row_ref *>(b);
    if (x->psnr != y->psnr) return x->psnr < y->psnr ? -1 : 1;
    return by_saving(a, b);
}

// The SSIM search of the lossy coding: the floor, the quality chosen and the SSIM it reached.
void put_ssim(out_buf *o, const image_report *r) {
    if (r->ssim_state == 1)
        putf(o, "%.4f at q%d (floor %.3f)", r->ssim, r->jpeg_quality, r->ssim_floor);
    else if (r->ssim_state == 2)
        putf(o, "floor %.3f out of reach at q100: no JPEG", r->ssim_floor);
    else if (r->ssim_state == 4)
        putf(o, "%.4f at q%d, the preset (floor %.3f not kept)", r->ssim, r->jpeg_quality,
             r->ssim_floor);
    else if (r->ssim_state == 3)
        putf(o, "floor %.3f: JPEG longer than the lossless coding", r->ssim_floor);
    else
        put_str(o, "&mdash;");
}

void put_row(out_buf *o, const image_report *r) {
    // The figures again as attributes, for a page that compares reports (the command's
    // --compare) to read without parsing the cells.
    putf(o, "<tr class=\"image-row\" data-obj=\"%" PRId64 "\" data-bytes=\"%" PRId64 "\"", r->num,
         r->bytes1);
    if (r->has_psnr) putf(o, " data-psnr=\"%.2f\"", r->psnr);
    putf(o, "><td><a href=\"#img-%" PRId64 "\">%" PRId64 "</a></td>", r->num, r->num);
    if (r->pages <= 0)
        put_str(o, "<td>&mdash;</td>");
    else if (r->first_page == r->last_page)
        putf(o, "<td>%d</td>", r->first_page);
    else
        putf(o, "<td>%d&ndash;%d (%d)</td>", r->first_page, r->last_page, r->pages);
    putf(o, "<td>%dx%d</td><td>%dx%d</td>", r->w0, r->h0, r->w1, r->h1);
    if (r->ppi > 0)
        putf(o, "<td class=\"n\">%.0f</td><td>", r->ppi);
    else
        put_str(o, "<td>&mdash;</td><td>");
    put_text(o, r->space);
    put_str(o, "</td><td>");
    put_text(o, r->filter0);
    put_str(o, "</td><td>");
    put_text(o, r->filter1);
    putf(o,
         "</td><td class=\"n\">%" PRId64 "</td><td class=\"n\">%" PRId64
         "</td><td class=\"n\">%" PRId64 "</td><td>",
         r->bytes0, r->bytes1, r->bytes0 - r->bytes1);
    put_text(o, r->reason);
    put_str(o, "</td><td class=\"n\">");
    if (r->has_psnr)
        putf(o, "%.1f dB", r->psnr);
    else
        put_str(o, "&mdash;");
    put_str(o, "</td><td>");
    put_ssim(o, r);
    put_str(o, "</td></tr>\n");
}

void put_table_head(out_buf *o) {
    put_str(o,
            "<table><thead><tr><th>object</th><th>pages</th><th>pixels before</th>"
            "<th>pixels after</th><th>ppi as drawn</th>"
            "<th>colour space</th><th>filter before</th><th>filter after</th><th>bytes before</th>"
            "<th>bytes after</th><th>saved</th><th>outcome</th><th>PSNR</th><th>SSIM</th></tr>"
            "</thead>"
            "<tbody>\n");
}

void put_bar(out_buf *o, int y, const char *label, int64_t value, int64_t scale,
             const char *color) {
    const double width =
        scale > 0 ? 480.0 * static_cast<double>(value > 0 ? value : 0) / static_cast<double>(scale)
                  : 0.0;
    putf(o,
         "<text x=\"0\" y=\"%d\">%s</text><rect x=\"130\" y=\"%d\" width=\"%.1f\" height=\"16\" "
         "fill=\"%s\"/><text x=\"%.1f\" y=\"%d\">%" PRId64 "</text>\n",
         y + 13, label, y, width, color, 136.0 + width, y + 13, value);
}

}  // namespace

void report_reason(image_report *r, const char *fmt, ...) {
    if (r == nullptr) return;
    va_list args;
    va_start(args, fmt);
    vsnprintf(r->reason, sizeof r->reason, fmt, args);
    va_end(args);
}

bool report_path_usable(const char *path) {
    // The report goes through a temporary file beside it, like the output: a directory that
    // takes no new file cannot take the report either.
    const char *slash = strrchr(path, '/');
    char dir[4096];
    if (slash == nullptr) {
        snprintf(dir, sizeof dir, ".");
    } else {
        const size_t n = static_cast<size_t>(slash - path);
        if (n + 1 > sizeof dir) return false;
        memcpy(dir, path, n);
        dir[n] = '\0';
        if (n == 0) snprintf(dir, sizeof dir, "/");
    }
    char probe[4200];
    snprintf(probe, sizeof probe, "%s/.varnel-report-probe-%ld", dir, static_cast<long>(getpid()));
    FILE *f = fopen(probe, "wx");
    if (f == nullptr) return false;
    fclose(f);
    remove(probe);
    // An existing directory at the path itself cannot be replaced by a file.
    FILE *d = fopen(path, "r+");
    if (d == nullptr && errno == EISDIR) return false;
    if (d != nullptr) fclose(d);
    return true;
}

namespace {

// The line saying that the output is the input unchanged, and why, or that signatures were
// removed; nothing for a plain rewrite.
void put_kept(out_buf *o, const run_stats &st) {
    if (st.signed_kept) {
        putf(
            o,
            "<p class=\"kept\">The output is the input, unchanged: the document is signed (%" PRId64
            " signed field%s%s), and a rewrite would break its signatures. The figures below "
            "are those of the rewrite that was not written; unsign writes it and removes the "
            "signatures.</p>\n",
            st.signatures, st.signatures == 1 ? "" : "s",
            st.signed_perms ? ", and the catalog's /Perms" : "");
    } else if (st.kept_original) {
        putf(o,
             "<p class=\"kept\">The output is the input, unchanged: the rewrite, %" PRId64
             " bytes, was not smaller. The figures below are those of the rewrite; "
             "always_rewrite writes it.</p>\n",
             st.rewrite_size);
    } else if (st.signatures > 0 || st.signed_perms) {
        putf(o,
             "<p class=\"unsigned\">%" PRId64
             " signature%s removed (the fields stay, unsigned)%s.</p>\n",
             st.signatures_removed, st.signatures_removed == 1 ? "" : "s",
             st.signed_perms ? ", and the catalog's /Perms" : "");
    }
}

// What the run saved by kind. Measured on the output's bytes: images and fonts the difference
// of what the pages reach in the input and in the output (so duplicates merged count where they
// were), streams that of every other stream's data, and structure the rest of the difference
// (object streams, dropped and merged objects, dictionaries, the cross-reference). Where the
// output was not measured (kept as the input, or it does not load again here) the images and
// fonts are the replaced streams of those kinds, and streams the others replaced.
struct tiers {
    int64_t images, fonts, streams, structure;
    bool measured;
};

tiers saved_by_kind(const folium_doc *doc, const replacement *reps, const image_report *logs,
                    int32_t count, const run_stats &st, const doc_bytes *in, const doc_bytes *out) {
    tiers t{};
    const int64_t saved_total = st.input_size - st.output_size;
    if (in != nullptr && out != nullptr) {
        t.measured = true;
        t.images = in->images - out->images;
        t.fonts = in->fonts - out->fonts;
        t.streams = (in->streams - out->streams) - t.images - t.fonts;
        t.structure = saved_total - t.images - t.fonts - t.streams;
        return t;
    }
    for (int32_t i = 0; i < count; ++i) {
        const folium_obj *r = &doc->objs.items[i];
        const int64_t stored = r->has_stream ? r->data_end - r->data_start : 0;
        const int64_t now = reps[i].new_data ? reps[i].new_len : stored;
        if (logs[i].used)
            t.images += stored - now;
        else if (in != nullptr && r->num >= 0 && r->num <= in->max_num &&
                 in->kinds[r->num] == REACHED_FONT)
            t.fonts += stored - now;
        else if (reps[i].new_data)
            t.streams += stored - now;
    }
    // When the input was kept, the tiers are those of the rewrite that was not written.
    const int64_t rewritten =
        st.kept_original && st.rewrite_size > 0 ? st.rewrite_size : st.output_size;
    t.structure = st.input_size - rewritten - t.images - t.fonts - t.streams;
    return t;
}

// The page's head and what each kind saved. Returns how many image streams the routes looked
// at.
int64_t put_summary(out_buf *o, const char *input_name, const image_report *logs, int32_t count,
                    const run_stats &st, const tiers &t) {
    int64_t images = 0;
    for (int32_t i = 0; i < count; ++i) images += logs[i].used ? 1 : 0;
    const int64_t saved_total = st.input_size - st.output_size;

    const char *slash = strrchr(input_name, '/');
    const char *base = slash ? slash + 1 : input_name;
    put_str(o,
            "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">\n"
            "<meta name=\"viewport\" content=\"width=device-width\">\n<title>varnel report: ");
    put_text(o, base);
    put_str(o,
            "</title>\n<style>\nbody{font:14px/1.4 sans-serif;margin:1.5em;color:#222}\n"
            "table{border-collapse:collapse;margin:.5em 0}th,td{border:1px solid #ccc;"
            "padding:2px 6px;text-align:left}td.n{text-align:right}th{background:#eee}\n"
            "details{margin:.4em 0;border:1px solid #ddd;padding:.3em .6em}\n"
            "figure{display:inline-block;margin:.3em;vertical-align:top}figcaption{font-size:12px}"
            "\nimg{image-rendering:pixelated;border:1px solid #999;max-width:100%}\n"
            "svg text{font:12px sans-serif}\n</style></head><body>\n<h1>varnel report</h1>\n");
    // The figures again as attributes, for the command's --compare page to read.
    putf(o,
         "<p class=\"summary\" data-input=\"%" PRId64 "\" data-output=\"%" PRId64
         "\" data-saved-images=\"%" PRId64 "\" data-saved-fonts=\"%" PRId64
         "\" data-saved-streams=\"%" PRId64 "\" data-saved-structure=\"%" PRId64
         "\" data-measured=\"%d\">",
         st.input_size, st.output_size, t.images, t.fonts, t.streams, t.structure,
         t.measured ? 1 : 0);
    put_text(o, base);
    putf(o,
         ": %" PRId64 " bytes in, %" PRId64 " bytes out, saved %.1f%% (%" PRId64 " bytes). %" PRId64
         " image streams.</p>\n",
         st.input_size, st.output_size,
         st.input_size > 0
             ? 100.0 * static_cast<double>(saved_total) / static_cast<double>(st.input_size)
             : 0.0,
         saved_total, images);
    put_kept(o, st);
    const int64_t scale = st.input_size;
    put_str(o, "<svg width=\"720\" height=\"140\" role=\"img\" aria-label=\"bytes by kind\">\n");
    put_bar(o, 0, "input", st.input_size, scale, "#888");
    put_bar(o, 20, "output", st.output_size, scale, "#36c");
    put_bar(o, 50, "saved: streams", t.streams, scale, "#4a4");
    put_bar(o, 70, "saved: images", t.images, scale, "#c84");
    put_bar(o, 90, "saved: structure", t.structure, scale, "#a4a");
    put_bar(o, 110, "saved: fonts", t.fonts, scale, "#4aa");
    put_str(o, "</svg>\n");
    return images;
}

// Bytes for people: bytes, KB or MB (of 1024).
void put_size(out_buf *o, int64_t bytes) {
    const int64_t a = bytes < 0 ? -bytes : bytes;
    if (a < 1024)
        putf(o, "%" PRId64 " B", bytes);
    else if (a < 1024 * 1024)
        putf(o, "%.1f KB", static_cast<double>(bytes) / 1024.0);
    else
        putf(o, "%.1f MB", static_cast<double>(bytes) / (1024.0 * 1024.0));
}

// The table of bytes per page, before and after (after: when the output was measured). Rows
// carry the figures as attributes for the --compare page.
void put_page_table(out_buf *o, const doc_bytes *in, const doc_bytes *out) {
    put_str(o,
            "<h2 id=\"by-page\">Bytes per page</h2>\n<p>The stream data each page's contents and "
            "resources reach: content streams (forms too), images (with their masks) and font "
            "programs. An object shared by several pages counts once, at the first page that "
            "uses it; what no page's resources name is in no row.</p>\n"
            "<details class=\"pages\"");
    if (in->page_count <= 50) put_str(o, " open");
    put_str(o,
            "><summary>each page</summary><table class=\"pages\"><thead><tr><th "
            "rowspan=\"2\">page</th><th colspan=\"3\">before</th><th colspan=\"3\">after</th>"
            "</tr><tr><th>content</th><th>images</th><th>fonts</th><th>content</th>"
            "<th>images</th><th>fonts</th></tr></thead><tbody>\n");
    for (int32_t p = 0; p < in->page_count; ++p) {
        const page_bytes &b = in->pages[p];
        const bool after = out != nullptr && p < out->page_count && p < out->pages_read;
        const page_bytes a = after ? out->pages[p] : page_bytes{};
        putf(o,
             "<tr class=\"page-row\" data-page=\"%d\" data-before=\"%" PRId64 " %" PRId64
             " %" PRId64 "\"",
             p + 1, b.content, b.images, b.fonts);
        if (after)
            putf(o, " data-after=\"%" PRId64 " %" PRId64 " %" PRId64 "\"", a.content, a.images,
                 a.fonts);
        putf(o, "><td>%d</td>", p + 1);
        const int64_t cells[3] = {b.content, b.images, b.fonts};
        for (const int64_t c : cells) {
            put_str(o, "<td class=\"n\">");
            if (p < in->pages_read)
                put_size(o, c);
            else
                put_str(o, "&mdash;");
            put_str(o, "</td>");
        }
        const int64_t later[3] = {a.content, a.images, a.fonts};
        for (const int64_t c : later) {
            put_str(o, "<td class=\"n\">");
            if (after)
                put_size(o, c);
            else
                put_str(o, "&mdash;");
            put_str(o, "</td>");
        }
        put_str(o, "</tr>\n");
    }
    put_str(o, "</tbody></table></details>\n");
}

// The tables of the images, by bytes saved, then the lossy ones again by PSNR, lowest first.
void put_tables(out_buf *o, const image_report *logs, const row_ref *rows, int32_t k) {
    put_str(o, "<h2 id=\"by-saving\">Images by bytes saved</h2>\n");
    put_table_head(o);
    for (int32_t i = 0; i < k; ++i) put_row(o, &logs[rows[i].idx]);
    put_str(o, "</tbody></table>\n");
    mem::owner<row_ref> lossy(mem::alloc_array<row_ref>(static_cast<uint64_t>(k)));
    int32_t nl = 0;
    if (lossy)
        for (int32_t i = 0; i < k; ++i)
            if (logs[rows[i].idx].has_psnr) lossy[static_cast<size_t>(nl++)] = rows[i];
    if (nl == 0) return;
    qsort(lossy.get(), static_cast<size_t>(nl), sizeof(row_ref), by_psnr);
    put_str(o, "<h2 id=\"by-psnr\">Re-encoded images by PSNR, lowest first</h2>\n");
    put_table_head(o);
    for (int32_t i = 0; i < nl; ++i) put_row(o, &logs[lossy[static_cast<size_t>(i)].idx]);
    put_str(o, "</tbody></table>\n");
}

// One image's pictures: thumbnails before and after and, for a lossy result, the crops.
void put_pictures(out_buf *o, const image_report *r, const report_pictures *pics) {
    if (pics->thumb0.rgba) {
        put_str(o, "<figure>");
        put_png(o, pics->thumb0.rgba, pics->thumb0.w, pics->thumb0.h, "before");
        put_str(o, "<figcaption>before</figcaption></figure>");
    }
    if (pics->thumb1.rgba) {
        put_str(o, "<figure>");
        put_png(o, pics->thumb1.rgba, pics->thumb1.w, pics->thumb1.h, "after");
        put_str(o, "<figcaption>after</figcaption></figure>\n");
    }
    if (pics->crop0.rgba && pics->crop1.rgba) {
        putf(o,
             "<details class=\"crop\"><summary>full-resolution crop where it changed "
             "most (%d, %d)</summary>",
             r->crop_x, r->crop_y);
        put_str(o, "<figure>");
        put_png(o, pics->crop0.rgba, pics->crop0.w, pics->crop0.h, "before, full resolution");
        put_str(o, "<figcaption>before</figcaption></figure><figure>");
        put_png(o, pics->crop1.rgba, pics->crop1.w, pics->crop1.h, "after, full resolution");
        put_str(o, "<figcaption>after</figcaption></figure></details>\n");
    }
}

// Each image in the order of bytes saved, with the pictures the gallery kept: the thumbnails of
// the first REPORT_THUMB_IMAGES images whose pixels the routes held.
void put_details(out_buf *o, const image_report *logs, const row_ref *rows, int32_t k,
                 const report_gallery *gallery) {
    put_str(o, "<h2>Each image</h2>\n");
    int32_t pictured = 0;
    for (int32_t i = 0; i < k; ++i) {
        const int32_t idx = rows[i].idx;
        const image_report *r = &logs[idx];
        putf(o, "<details id=\"img-%" PRId64 "\"%s><summary>object %" PRId64 ": ", r->num,
             i == 0 ? " open" : "", r->num);
        put_text(o, r->reason);
        put_str(o, "</summary>\n");
        // The route that decided the image made its pictures while it held the pixels.
        const report_pictures *pics = r->pictured ? gallery_find(gallery, idx) : nullptr;
        if (r->pictured && pictured++ >= REPORT_THUMB_IMAGES)
            putf(o,
                 "<p>No thumbnail: the report shows those of the %d images that saved most.</p>\n",
                 REPORT_THUMB_IMAGES);
        else if (pics == nullptr)
            put_str(o, "<p>No thumbnail: the stored image cannot be decoded here.</p>\n");
        else
            put_pictures(o, r, pics);
        put_str(o, "</details>\n");
    }
}

}  // namespace

int write_report(const char *path, const char *input_name, const folium_doc *doc,
                 const replacement *reps, const image_report *logs, int32_t count,
                 const report_gallery *gallery, const uint8_t *output, int64_t output_len,
                 const run_stats &st) {
    out_buf o;
    mem::scope_exit free_html([&] { folium::buf_free(&o.b); });
    folium::buf_init(&o.b);
    if (!o.b.data) o.failed = true;
    // Bytes by kind of the input, and of the output loaded again (not when it is the input).
    doc_bytes in{}, out{};
    folium_doc written{};
    mem::scope_exit free_bytes([&] {
        doc_bytes_free(&in);
        doc_bytes_free(&out);
        folium_doc_free(&written);
    });
    const bool have_in = measure_doc(doc, &in) == 0;
    bool have_out = false;
    if (have_in && output != nullptr && output_len > 0 && !st.kept_original) {
        uint8_t *copy = mem::alloc_array<uint8_t>(static_cast<uint64_t>(output_len));
        if (copy != nullptr) {
            memcpy(copy, output, static_cast<size_t>(output_len));
            folium::load_options lo{};
            lo.open_encrypted = true;
            have_out = folium::load_owned(copy, output_len, input_name, &written, &lo) == 0 &&
                       written.pages.count == doc->pages.count && measure_doc(&written, &out) == 0;
        }
    }
    const tiers t = saved_by_kind(doc, reps, logs, count, st, have_in ? &in : nullptr,
                                  have_out ? &out : nullptr);
    const int64_t images = put_summary(&o, input_name, logs, count, st, t);
    if (have_in) put_page_table(&o, &in, have_out ? &out : nullptr);
    if (images == 0) {
        put_str(&o, "<p>The document holds no image streams.</p>\n</body></html>\n");
    } else {
        mem::owner<row_ref> rows(mem::alloc_array<row_ref>(static_cast<uint64_t>(images)));
        if (!rows) {
            set_error("out of memory");
            return -1;
        }
        int32_t k = 0;
        for (int32_t i = 0; i < count; ++i)
            if (logs[i].used)
                rows[static_cast<size_t>(k++)] = {i, logs[i].bytes0 - logs[i].bytes1,
                                                  logs[i].has_psnr ? logs[i].psnr : INFINITY,
                                                  logs[i].num};
        qsort(rows.get(), static_cast<size_t>(k), sizeof(row_ref), by_saving);
        put_tables(&o, logs, rows.get(), k);
        put_details(&o, logs, rows.get(), k, gallery);
        put_str(&o, "</body></html>\n");
    }
    if (o.failed) {
        set_error("out of memory");
        return -1;
    }
    if (write_file(path, o.b.data, o.b.size) != 0) {
        set_error("cannot write %s", path);
        return -1;
    }
    return 0;
}

}  // namespace varnel
