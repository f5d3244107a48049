// The visual report: one self-contained HTML file (no scripts, no fetched styles; images as
// PNG data URIs made with the project's own PNG writer) showing what each tier saved and every
// decision the image routes made, with thumbnails before and after and a full-resolution crop
// of the region that changed most.
//
// The pictures are bounded: thumbnails of at most REPORT_THUMB pixels a side and crops of
// REPORT_CROP, for the images that saved most, until REPORT_PIXEL_BUDGET pixels are spent; the
// rest are listed without pictures. So a document with thousands of images still gives a report
// of a few megabytes.
#include <errno.h>
#include <inttypes.h>
#include <math.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "codecs/mem.h"
#include "images/jpeg.h"
#include "images/png.h"
#include "varnel/report/report.h"
#include "varnel/routes/routes.h"
#include "varnel/write/write.h"

namespace varnel {

namespace {

constexpr int32_t REPORT_THUMB = 256;
constexpr int64_t REPORT_PIXEL_BUDGET = int64_t{3} << 20;

struct html {
    folium::buf b{};
    bool failed = false;
};

void put(html *o, const char *s, int64_t n) {
    if (o->failed || n <= 0) return;
    folium::buf_bytes(&o->b, s, n);
    if (!o->b.data) o->failed = true;
}

void puts_(html *o, const char *s) {
    put(o, s, static_cast<int64_t>(strlen(s)));
}

void putf(html *o, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void putf(html *o, const char *fmt, ...) {
    char tmp[1024];
    va_list args;
    va_start(args, fmt);
    const int n = vsnprintf(tmp, sizeof tmp, fmt, args);
    va_end(args);
    if (n > 0) put(o, tmp, n < static_cast<int>(sizeof tmp) ? n : static_cast<int>(sizeof tmp) - 1);
}

// Text into HTML: the five characters with meaning are escaped, bytes outside printable ASCII
// shown as '?', so any file name is safe in the page.
void put_text(html *o, const char *s) {
    for (; *s; ++s) {
        const unsigned char c = static_cast<unsigned char>(*s);
        switch (c) {
            case '&':
                puts_(o, "&amp;");
                break;
            case '<':
                puts_(o, "&lt;");
                break;
            case '>':
                puts_(o, "&gt;");
                break;
            case '"':
                puts_(o, "&quot;");
                break;
            case '\'':
                puts_(o, "&#39;");
                break;
            default: {
                const char ch = (c >= 0x20 && c < 0x7f) ? static_cast<char>(c) : '?';
                put(o, &ch, 1);
            }
        }
    }
}

void put_base64(html *o, const uint8_t *p, uint64_t n) {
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
        put(o, quad, 4);
    }
}

// An <img> of w x h RGBA pixels as a PNG data URI; nothing when it cannot be encoded.
void put_png(html *o, const uint8_t *rgba, int32_t w, int32_t h, const char *alt) {
    uint64_t len = 0;
    mem::owner<uint8_t> png(nu_png_encode(w, h, rgba, &len));
    if (!png) return;
    putf(o, "<img width=\"%d\" height=\"%d\" alt=\"", w, h);
    put_text(o, alt);
    puts_(o, "\" src=\"data:image/png;base64,");
    put_base64(o, png.get(), len);
    puts_(o, "\">");
}

// ---- Pixels for the pictures ----

// RGBA of 8- or 16-bit samples of 1, 3 or 4 components (CMYK shown by the naive conversion,
// palette indices as grey): new buffer, caller frees; null for anything else.
uint8_t *samples_to_rgba(const uint8_t *s, uint64_t len, int32_t w, int32_t h, int comps, int bpc,
                         bool palette) {
    if (!(bpc == 8 || bpc == 16) || !(comps == 1 || comps == 3 || comps == 4) || palette)
        return nullptr;
    const uint64_t step = static_cast<uint64_t>(comps) * static_cast<uint64_t>(bpc / 8);
    const uint64_t n = static_cast<uint64_t>(w) * static_cast<uint64_t>(h);
    if (len < n * step) return nullptr;
    uint8_t *out = mem::alloc_array<uint8_t>(n * 4);
    if (!out) return nullptr;
    for (uint64_t i = 0; i < n; ++i) {
        const uint8_t *p = s + i * step;
        auto c = [&](int k) -> int { return p[k * (bpc / 8)]; };
        uint8_t *d = out + i * 4;
        if (comps == 1) {
            d[0] = d[1] = d[2] = static_cast<uint8_t>(c(0));
        } else if (comps == 3) {
            d[0] = static_cast<uint8_t>(c(0));
            d[1] = static_cast<uint8_t>(c(1));
            d[2] = static_cast<uint8_t>(c(2));
        } else {
            const int k = c(3);
            for (int j = 0; j < 3; ++j) {
                const int v = 255 - c(j) - k;
                d[j] = static_cast<uint8_t>(v < 0 ? 0 : v);
            }
        }
        d[3] = 255;
    }
    return out;
}

// The stored image as RGBA at its own size (*w x *h): new buffer, caller frees; or null.
uint8_t *stored_rgba(const folium_doc *doc, const folium_obj *obj, const image_report *r,
                     int32_t *w, int32_t *h) {
    uint64_t n = 0;
    int32_t pr = 0;
    int64_t row = 0;
    mem::owner<uint8_t> dec(folium::decode_stream(obj, doc->data, doc->len, &n, &pr, &row));
    if (!dec) return nullptr;
    if (r->jpeg_source) {
        int64_t fw = 0, fh = 0;
        if (!jpeg_frame_size(dec.get(), n, &fw, &fh) || !image_pixels_fit(fw, fh, doc->len))
            return nullptr;
        const char *message = nullptr;
        return nu_jpeg_decode_impl(dec.get(), n, w, h, &message);
    }
    *w = r->w0;
    *h = r->h0;
    return samples_to_rgba(dec.get(), n, r->w0, r->h0, r->comps, r->bpc, r->palette != 0);
}

// A box-filtered copy of w x h RGBA pixels at most `side` pixels on its longer side.
uint8_t *thumbnail(const uint8_t *src, int32_t w, int32_t h, int32_t side, int32_t *tw,
                   int32_t *th) {
    *tw = w;
    *th = h;
    if (w > side || h > side) {
        if (w >= h) {
            *tw = side;
            *th = static_cast<int32_t>(static_cast<int64_t>(h) * side / w);
        } else {
            *th = side;
            *tw = static_cast<int32_t>(static_cast<int64_t>(w) * side / h);
        }
        if (*tw < 1) *tw = 1;
        if (*th < 1) *th = 1;
    }
    uint8_t *out =
        mem::alloc_array<uint8_t>(static_cast<uint64_t>(*tw) * static_cast<uint64_t>(*th) * 4);
    if (!out) return nullptr;
    for (int32_t y = 0; y < *th; ++y) {
        const int64_t y0 = static_cast<int64_t>(y) * h / *th;
        int64_t y1 = static_cast<int64_t>(y + 1) * h / *th;
        if (y1 <= y0) y1 = y0 + 1;
        for (int32_t x = 0; x < *tw; ++x) {
            const int64_t x0 = static_cast<int64_t>(x) * w / *tw;
            int64_t x1 = static_cast<int64_t>(x + 1) * w / *tw;
            if (x1 <= x0) x1 = x0 + 1;
            uint64_t sum[4] = {0, 0, 0, 0};
            for (int64_t yy = y0; yy < y1; ++yy)
                for (int64_t xx = x0; xx < x1; ++xx)
                    for (int c = 0; c < 4; ++c) sum[c] += src[(yy * w + xx) * 4 + c];
            const uint64_t count = static_cast<uint64_t>((y1 - y0) * (x1 - x0));
            for (int c = 0; c < 4; ++c)
                out[(static_cast<int64_t>(y) * *tw + x) * 4 + c] =
                    static_cast<uint8_t>((sum[c] + count / 2) / count);
        }
    }
    return out;
}

// The REPORT_CROP square at (cx, cy) of the stored size: from src (sw x sh, scaled to the
// stored size w x h by nearest neighbour).
uint8_t *crop(const uint8_t *src, int32_t sw, int32_t sh, int32_t w, int32_t h, int32_t cx,
              int32_t cy, int32_t *cw, int32_t *ch) {
    *cw = w - cx < REPORT_CROP ? w - cx : REPORT_CROP;
    *ch = h - cy < REPORT_CROP ? h - cy : REPORT_CROP;
    if (*cw < 1 || *ch < 1) return nullptr;
    uint8_t *out =
        mem::alloc_array<uint8_t>(static_cast<uint64_t>(*cw) * static_cast<uint64_t>(*ch) * 4);
    if (!out) return nullptr;
    for (int32_t y = 0; y < *ch; ++y) {
        const int64_t sy = static_cast<int64_t>(cy + y) * sh / h;
        for (int32_t x = 0; x < *cw; ++x) {
            const int64_t sx = static_cast<int64_t>(cx + x) * sw / w;
            memcpy(out + (static_cast<int64_t>(y) * *cw + x) * 4, src + (sy * sw + sx) * 4, 4);
        }
    }
    return out;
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

void put_row(html *o, const image_report *r) {
    putf(o, "<tr class=\"image-row\"><td><a href=\"#img-%" PRId64 "\">%" PRId64 "</a></td>", r->num,
         r->num);
    if (r->pages <= 0)
        puts_(o, "<td>&mdash;</td>");
    else if (r->first_page == r->last_page)
        putf(o, "<td>%d</td>", r->first_page);
    else
        putf(o, "<td>%d&ndash;%d (%d)</td>", r->first_page, r->last_page, r->pages);
    putf(o, "<td>%dx%d</td><td>%dx%d</td>", r->w0, r->h0, r->w1, r->h1);
    if (r->ppi > 0)
        putf(o, "<td class=\"n\">%.0f</td><td>", r->ppi);
    else
        puts_(o, "<td>&mdash;</td><td>");
    put_text(o, r->space);
    puts_(o, "</td><td>");
    put_text(o, r->filter0);
    puts_(o, "</td><td>");
    put_text(o, r->filter1);
    putf(o,
         "</td><td class=\"n\">%" PRId64 "</td><td class=\"n\">%" PRId64
         "</td><td class=\"n\">%" PRId64 "</td><td>",
         r->bytes0, r->bytes1, r->bytes0 - r->bytes1);
    put_text(o, r->reason);
    puts_(o, "</td><td class=\"n\">");
    if (r->has_psnr)
        putf(o, "%.1f dB", r->psnr);
    else
        puts_(o, "&mdash;");
    puts_(o, "</td></tr>\n");
}

void put_table_head(html *o) {
    puts_(o,
          "<table><thead><tr><th>object</th><th>pages</th><th>pixels before</th>"
          "<th>pixels after</th><th>ppi as drawn</th>"
          "<th>colour space</th><th>filter before</th><th>filter after</th><th>bytes before</th>"
          "<th>bytes after</th><th>saved</th><th>outcome</th><th>PSNR</th></tr></thead>"
          "<tbody>\n");
}

void put_bar(html *o, int y, const char *label, int64_t value, int64_t scale, const char *color) {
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

int write_report(const char *path, const char *input_name, const folium_doc *doc,
                 const replacement *reps, const image_report *logs, int32_t count,
                 const run_stats &st) {
    html o;
    mem::scope_exit free_html([&] { folium::buf_free(&o.b); });
    folium::buf_init(&o.b);
    if (!o.b.data) o.failed = true;

    // What each tier saved: streams and images from their replacements, structure the rest
    // of the difference (object streams, dropped and merged objects, the cross-reference).
    int64_t saved_images = 0, saved_streams = 0, images = 0;
    for (int32_t i = 0; i < count; ++i) {
        const folium_obj *r = &doc->objs.items[i];
        const int64_t stored = r->has_stream ? r->data_end - r->data_start : 0;
        const int64_t now = reps[i].new_data ? reps[i].new_len : stored;
        if (logs[i].used) {
            ++images;
            saved_images += stored - now;
        } else if (reps[i].new_data) {
            saved_streams += stored - now;
        }
    }
    const int64_t saved_total = st.input_size - st.output_size;
    const int64_t saved_structure = saved_total - saved_images - saved_streams;
    const int64_t saved_fonts = 0;

    const char *slash = strrchr(input_name, '/');
    const char *base = slash ? slash + 1 : input_name;
    puts_(&o,
          "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">\n"
          "<meta name=\"viewport\" content=\"width=device-width\">\n<title>varnel report: ");
    put_text(&o, base);
    puts_(&o,
          "</title>\n<style>\nbody{font:14px/1.4 sans-serif;margin:1.5em;color:#222}\n"
          "table{border-collapse:collapse;margin:.5em 0}th,td{border:1px solid #ccc;"
          "padding:2px 6px;text-align:left}td.n{text-align:right}th{background:#eee}\n"
          "details{margin:.4em 0;border:1px solid #ddd;padding:.3em .6em}\n"
          "figure{display:inline-block;margin:.3em;vertical-align:top}figcaption{font-size:12px}"
          "\nimg{image-rendering:pixelated;border:1px solid #999;max-width:100%}\n"
          "svg text{font:12px sans-serif}\n</style></head><body>\n<h1>varnel report</h1>\n"
          "<p class=\"summary\">");
    put_text(&o, base);
    putf(&o,
         ": %" PRId64 " bytes in, %" PRId64 " bytes out, %" PRId64
         " saved (%.1f%% of the input "
         "remains). %" PRId64 " image streams.</p>\n",
         st.input_size, st.output_size, saved_total,
         st.input_size > 0
             ? 100.0 * static_cast<double>(st.output_size) / static_cast<double>(st.input_size)
             : 0.0,
         images);
    const int64_t scale = st.input_size;
    puts_(&o, "<svg width=\"720\" height=\"140\" role=\"img\" aria-label=\"bytes by tier\">\n");
    put_bar(&o, 0, "input", st.input_size, scale, "#888");
    put_bar(&o, 20, "output", st.output_size, scale, "#36c");
    put_bar(&o, 50, "saved: streams", saved_streams, scale, "#4a4");
    put_bar(&o, 70, "saved: images", saved_images, scale, "#c84");
    put_bar(&o, 90, "saved: structure", saved_structure, scale, "#a4a");
    put_bar(&o, 110, "saved: fonts", saved_fonts, scale, "#4aa");
    puts_(&o, "</svg>\n");

    if (images == 0) {
        puts_(&o, "<p>The document holds no image streams.</p>\n</body></html>\n");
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
        puts_(&o, "<h2 id=\"by-saving\">Images by bytes saved</h2>\n");
        put_table_head(&o);
        for (int32_t i = 0; i < k; ++i) put_row(&o, &logs[rows[static_cast<size_t>(i)].idx]);
        puts_(&o, "</tbody></table>\n");

        // The lossy outcomes again, the lowest PSNR first.
        mem::owner<row_ref> lossy(mem::alloc_array<row_ref>(static_cast<uint64_t>(k)));
        int32_t nl = 0;
        if (lossy)
            for (int32_t i = 0; i < k; ++i)
                if (logs[rows[static_cast<size_t>(i)].idx].has_psnr)
                    lossy[static_cast<size_t>(nl++)] = rows[static_cast<size_t>(i)];
        if (nl > 0) {
            qsort(lossy.get(), static_cast<size_t>(nl), sizeof(row_ref), by_psnr);
            puts_(&o, "<h2 id=\"by-psnr\">Re-encoded images by PSNR, lowest first</h2>\n");
            put_table_head(&o);
            for (int32_t i = 0; i < nl; ++i) put_row(&o, &logs[lossy[static_cast<size_t>(i)].idx]);
            puts_(&o, "</tbody></table>\n");
        }

        puts_(&o, "<h2>Each image</h2>\n");
        int64_t budget = REPORT_PIXEL_BUDGET;
        for (int32_t i = 0; i < k; ++i) {
            const int32_t idx = rows[static_cast<size_t>(i)].idx;
            const image_report *r = &logs[idx];
            putf(&o, "<details id=\"img-%" PRId64 "\"%s><summary>object %" PRId64 ": ", r->num,
                 i == 0 ? " open" : "", r->num);
            put_text(&o, r->reason);
            puts_(&o, "</summary>\n");
            const int64_t cost = 2 * int64_t{REPORT_THUMB} * REPORT_THUMB +
                                 (r->lossy ? 2 * int64_t{REPORT_CROP} * REPORT_CROP : 0);
            if (budget < cost) {
                puts_(&o, "<p>No pictures: the report's picture budget is spent.</p>\n");
                puts_(&o, "</details>\n");
                continue;
            }
            int32_t ow = 0, oh = 0;
            mem::owner<uint8_t> before(stored_rgba(doc, &doc->objs.items[idx], r, &ow, &oh));
            mem::owner<uint8_t> after;
            int32_t nw = ow, nh = oh;
            if (before && r->lossy && reps[idx].new_data) {
                const char *message = nullptr;
                after.reset(nu_jpeg_decode_impl(reps[idx].new_data,
                                                static_cast<uint64_t>(reps[idx].new_len), &nw, &nh,
                                                &message));
            }
            if (!before) {
                puts_(&o, "<p>No thumbnail: the stored image cannot be decoded here.</p>\n");
                puts_(&o, "</details>\n");
                continue;
            }
            budget -= cost;
            const uint8_t *after_px = after ? after.get() : before.get();
            int32_t tw = 0, th = 0, tw2 = 0, th2 = 0;
            mem::owner<uint8_t> t0(thumbnail(before.get(), ow, oh, REPORT_THUMB, &tw, &th));
            mem::owner<uint8_t> t1(
                thumbnail(after_px, after ? nw : ow, after ? nh : oh, REPORT_THUMB, &tw2, &th2));
            if (t0) {
                puts_(&o, "<figure>");
                put_png(&o, t0.get(), tw, th, "before");
                puts_(&o, "<figcaption>before</figcaption></figure>");
            }
            if (t1) {
                puts_(&o, "<figure>");
                put_png(&o, t1.get(), tw2, th2, "after");
                puts_(&o, "<figcaption>after</figcaption></figure>\n");
            }
            if (r->lossy && after) {
                int32_t cw = 0, ch = 0, cw2 = 0, ch2 = 0;
                mem::owner<uint8_t> c0(
                    crop(before.get(), ow, oh, ow, oh, r->crop_x, r->crop_y, &cw, &ch));
                mem::owner<uint8_t> c1(
                    crop(after.get(), nw, nh, ow, oh, r->crop_x, r->crop_y, &cw2, &ch2));
                if (c0 && c1) {
                    putf(&o,
                         "<details class=\"crop\"><summary>full-resolution crop where it changed "
                         "most (%d, %d)</summary>",
                         r->crop_x, r->crop_y);
                    puts_(&o, "<figure>");
                    put_png(&o, c0.get(), cw, ch, "before, full resolution");
                    puts_(&o, "<figcaption>before</figcaption></figure><figure>");
                    put_png(&o, c1.get(), cw2, ch2, "after, full resolution");
                    puts_(&o, "<figcaption>after</figcaption></figure></details>\n");
                }
            }
            puts_(&o, "</details>\n");
        }
        puts_(&o, "</body></html>\n");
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
