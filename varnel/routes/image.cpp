// The image route of the recommended settings: every raster image (ISO 32000-1 §8.9.5) whose
// data can be decoded is offered the codings its kind allows, and the shortest result that is
// shorter than the stream as stored replaces it:
//   - a baseline JPEG (ITU-T T.81) of its samples, for 8- and 16-bit grey, RGB and their
//     /ICCBased forms, unless the image must stay exact (image_lossy.cpp);
//   - its samples deflated with PNG row filters or without them, and JPEG data with its
//     entropy coding rewritten (image_lossless.cpp).
// Images the pages draw at more than their settings' resolution are brought down to it first,
// and so are the images the JPEG coding may take that pass the level's longest side. An image
// whose data disagree with its dictionary (too few samples, a JPEG frame far larger than the
// dictionary says) is left as it was; what the gate cannot read goes to the next route.
//
// The route is a short sequence: the gate (image_gate.cpp), the samples as drawn, the
// candidates, then the new dictionary; the report's record is filled on the way.
//
// The classic path (classic_image.cpp) stays as it is; nothing here changes varnel_file's
// output.
#include "varnel/routes/image_impl.h"

#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "codecs/mem.h"
#include "images/jpeg.h"

namespace varnel {

namespace {

// The JPEG encoder's strip loop over the run's threads (jpeg::parallel_fn).
struct strip_loop {
    void (*body)(void *body_ctx, int32_t worker, int64_t i);
    void *body_ctx;
};

void strip_one(void *ctx, int worker, int64_t i) {
    const strip_loop *l = static_cast<const strip_loop *>(ctx);
    l->body(l->body_ctx, worker, i);
}

void strip_threads(void *, int32_t workers, int64_t count,
                   void (*body)(void *body_ctx, int32_t worker, int64_t i), void *body_ctx) {
    strip_loop l{body, body_ctx};
    parallel_for(workers, count, strip_one, &l);
}

// JPEG data as this route decodes them: progressive frames too, which the classic path's
// baseline decoder refuses. New buffer of *w x *h RGBA pixels, caller frees; or null.
uint8_t *decode_jpeg(const uint8_t *data, uint64_t len, int32_t *w, int32_t *h) {
    jpeg::decode_options opts{};
    opts.progressive = true;
    const char *message = nullptr;
    return jpeg::decode_mem(data, len, &opts, w, h, &message);
}

// ISO/IEC 10918-1-style PSNR of the new pixels (nw x nh RGBA) against the old (w x h, comps
// 8-bit components), the new ones scaled up to the old size by nearest neighbour; and the
// top-left corner of the REPORT_CROP-square whose error is largest.
void measure(const uint8_t *old_px, int32_t w, int32_t h, int comps, const uint8_t *new_rgba,
             int32_t nw, int32_t nh, image_report *r) {
    const int32_t tiles_x = (w + REPORT_CROP - 1) / REPORT_CROP;
    const int32_t tiles_y = (h + REPORT_CROP - 1) / REPORT_CROP;
    mem::owner<double> tile_err(
        mem::calloc_array<double>(static_cast<uint64_t>(tiles_x) * static_cast<uint64_t>(tiles_y)));
    double se = 0;
    for (int32_t y = 0; y < h; ++y) {
        const int64_t sy = static_cast<int64_t>(y) * nh / h;
        for (int32_t x = 0; x < w; ++x) {
            const int64_t sx = static_cast<int64_t>(x) * nw / w;
            const uint8_t *o = old_px + (static_cast<size_t>(y) * static_cast<size_t>(w) +
                                         static_cast<size_t>(x)) *
                                            static_cast<size_t>(comps);
            const uint8_t *n = new_rgba + static_cast<size_t>(sy * nw + sx) * 4;
            double e = 0;
            for (int c = 0; c < comps; ++c) {
                const double d = static_cast<double>(o[c]) - static_cast<double>(n[c]);
                e += d * d;
            }
            se += e;
            if (tile_err)
                tile_err[static_cast<size_t>(y / REPORT_CROP) * static_cast<size_t>(tiles_x) +
                         static_cast<size_t>(x / REPORT_CROP)] += e;
        }
    }
    const double count = static_cast<double>(w) * static_cast<double>(h) * comps;
    r->has_psnr = 1;
    r->psnr = se > 0 ? 10.0 * log10(255.0 * 255.0 * count / se) : 99.0;
    if (tile_err) {
        size_t best = 0;
        const size_t n = static_cast<size_t>(tiles_x) * static_cast<size_t>(tiles_y);
        for (size_t i = 1; i < n; ++i)
            if (tile_err[i] > tile_err[best]) best = i;
        r->crop_x = static_cast<int32_t>(best % static_cast<size_t>(tiles_x)) * REPORT_CROP;
        r->crop_y = static_cast<int32_t>(best / static_cast<size_t>(tiles_x)) * REPORT_CROP;
    }
}

// The 8-bit samples the codings are offered: at the stored size (kept for the report's
// measure), and brought to their target size when that is smaller.
struct samples_8 {
    uint8_t *px;  // owned, comps components a pixel, or null
    int32_t w, h;
    uint8_t *small;  // owned, resampled, or null
    int32_t nw, nh;
};

void samples_free(samples_8 *s) {
    free(s->px);
    free(s->small);
    *s = samples_8{};
}

// What the route decoded, kept to the end for the report's pictures: the stream's decoded data,
// the stored JPEG's pixels and the new JPEG's pixels (each owned, null when not decoded).
struct image_work {
    uint8_t *decoded;
    uint64_t decoded_len;
    bool decode_tried;  // the gate decoded (or tried to decode) the data
    uint8_t *stored_rgba;
    int32_t sw, sh;
    uint8_t *new_rgba;
    int32_t nw, nh;
};

void work_free(image_work *w) {
    free(w->decoded);
    free(w->stored_rgba);
    free(w->new_rgba);
    *w = image_work{};
}

// The lossy coding's choice in the report's record: the floor, the quality and the SSIM reached.
void report_choice(image_report *log, const jpeg_request &req, const jpeg_choice &c) {
    if (log == nullptr) return;
    log->jpeg_quality = c.quality;
    log->ssim_state =
        c.unreachable ? 2 : (!c.searched ? 0 : (c.quality == 0 ? 3 : (c.below_floor ? 4 : 1)));
    log->ssim_floor = c.unreachable || c.searched ? req.min_ssim : 0;
    log->ssim = c.ssim;
}

// JPEG data: the lossless rewrite of its coefficients, then, when the JPEG coding is open, a new
// JPEG of its pixels at the target size when shorter than that. Outcome and reason when the
// data disagree with the dictionary (ROUTE_KEPT), else ROUTE_REPLACED to go on.
route_outcome jpeg_codings(const route_job *job, const image_subject &s, const image_target &t,
                           int32_t quality, image_best *best, samples_8 *sm, image_work *w,
                           image_report *log) {
    int64_t fw = 0, fh = 0;
    if (!jpeg::frame_size(s.decoded, s.decoded_len, &fw, &fh)) {
        report_reason(log, "kept: JPEG without a frame header");
        return ROUTE_KEPT;
    }
    const uint64_t npix = static_cast<uint64_t>(s.w) * static_cast<uint64_t>(s.h);
    if (static_cast<uint64_t>(fw) * static_cast<uint64_t>(fh) > 4 * npix) {
        report_reason(log, "kept: JPEG frame far larger than its dictionary says");
        return ROUTE_KEPT;
    }
    if (!image_pixels_fit(fw, fh, job->doc->len)) {
        report_reason(log, "kept: JPEG frame beyond the memory budget");
        return ROUTE_KEPT;
    }
    // The coefficients coded again with optimal tables: the pixels stay bit for bit, so this is
    // open whatever the image is.
    jpeg_rewrite_candidate(best, s.decoded, s.decoded_len);
    if (!t.jpeg_ok) return ROUTE_REPLACED;
    int32_t jw = 0, jh = 0;
    mem::owner<uint8_t> rgba(decode_jpeg(s.decoded, s.decoded_len, &jw, &jh));
    if (!rgba) return ROUTE_REPLACED;
    mem::owner<uint8_t> px;
    const uint64_t n = static_cast<uint64_t>(jw) * static_cast<uint64_t>(jh);
    const uint64_t c = static_cast<uint64_t>(s.comps);
    // Back to the image's own components (the decoder gives RGBA, grey as R = G = B). Without a
    // report, which keeps the RGBA pixels, in place: the pixels are the largest buffer an image
    // takes, and a second copy would hold the image twice.
    if (log == nullptr) {
        uint8_t *p = rgba.get();
        for (uint64_t i = 0; i < n; ++i)
            for (uint64_t k = 0; k < c; ++k) p[i * c + k] = p[i * 4 + k];
        // Shrunk to what it holds now (a large block gives its tail back to the system).
        uint8_t *fit = static_cast<uint8_t *>(realloc(p, n * c > 0 ? n * c : 1));
        px.reset(fit != nullptr ? fit : rgba.get());
        (void)rgba.release();
    } else {
        px.reset(mem::alloc_array<uint8_t>(n * c));
        if (!px) return ROUTE_REPLACED;
        for (uint64_t i = 0; i < n; ++i)
            for (uint64_t k = 0; k < c; ++k) px[i * c + k] = rgba[i * 4 + k];
        w->stored_rgba = rgba.release();
        w->sw = jw;
        w->sh = jh;
    }
    sm->w = jw;
    sm->h = jh;
    int32_t nw = jw, nh = jh;
    if (target_size(t, jw, jh, &nw, &nh)) sm->small = resample(px.get(), jw, jh, s.comps, nw, nh);
    if (!sm->small) {
        nw = jw;
        nh = jh;
    } else if (log == nullptr) {
        px.reset();  // only the resampled pixels are coded from here on
    }
    sm->nw = nw;
    sm->nh = nh;
    // The lossy result is taken only when a tenth shorter than the lossless rewrite, which
    // keeps every pixel: a second lossy generation costs detail for it.
    const jpeg_request req{quality,
                           t.exact_quality,
                           job->cfg->level >= 1,
                           job->cfg->min_ssim,
                           search_cap(quality, job->cfg->min_ssim_given),
                           JPEG_GENERATION_GAIN_PERCENT};
    jpeg_choice choice{};
    jpeg_candidate(best, sm->small ? sm->small : px.get(), nw, nh, s.comps, req,
                   sm->small != nullptr, &choice);
    report_choice(log, req, choice);
    if (log != nullptr) sm->px = px.release();
    return ROUTE_REPLACED;
}

// Samples: the plain lossless candidate of the samples at their target size, a JPEG of them
// when the JPEG coding is open and that is shorter, then, unless the JPEG is far shorter, the
// samples after PNG row filters, and the lossless winner coded again by the stronger encoder
// (only it: the stronger encoder is slow on large images). ROUTE_KEPT with the reason
// when the data hold fewer samples than the dictionary declares, ROUTE_DECLINED when their size
// cannot be reckoned, else ROUTE_REPLACED to go on.
route_outcome sample_codings(const route_job *job, const image_subject &s, const image_target &t,
                             int32_t quality, image_best *best, samples_8 *sm, image_report *log) {
    const uint64_t row = row_size(s.w, s.comps, s.bpc);
    uint64_t need = 0;
    if (row == 0 || !mem::mul_ok(row, static_cast<uint64_t>(s.h), &need)) return ROUTE_DECLINED;
    if (s.decoded_len < need) {
        report_reason(log, "kept: fewer samples than /Width and /Height declare");
        return ROUTE_KEPT;
    }
    const int32_t sw = static_cast<int32_t>(s.w), sh = static_cast<int32_t>(s.h);
    int32_t nw = sw, nh = sh;
    const bool fits = image_pixels_fit(s.w, s.h, job->doc->len);
    const bool shrink = fits && target_size(t, sw, sh, &nw, &nh);
    // 8-bit samples at the stored size: the decoded bytes themselves when they are 8-bit, a copy
    // only for 16-bit samples or for the report, which keeps them (an image's samples are the
    // largest buffer a run holds, so a second copy would double the peak).
    mem::owner<uint8_t> px;
    const uint8_t *pix = nullptr;
    const uint64_t count =
        static_cast<uint64_t>(s.w) * static_cast<uint64_t>(s.h) * static_cast<uint64_t>(s.comps);
    if (fits && (t.jpeg_ok || shrink)) {
        if (s.bpc == 8 && log == nullptr) {
            pix = s.decoded;
        } else {
            px.reset(to_8bit(s.decoded, count, s.bpc));
            pix = px.get();
        }
    }
    if (shrink && pix != nullptr) sm->small = resample(pix, sw, sh, s.comps, nw, nh);
    if (!sm->small) {
        nw = sw;
        nh = sh;
    }
    const uint64_t comps = static_cast<uint64_t>(s.comps);
    // Resampled: the lossless candidate codes the new 8-bit samples.
    const uint8_t *lossless_in = sm->small ? sm->small : s.decoded;
    const uint64_t lossless_row = sm->small ? static_cast<uint64_t>(nw) * comps : row;
    const uint64_t lossless_rows = static_cast<uint64_t>(sm->small ? nh : sh);
    const uint64_t lossless_bpp =
        sm->small ? comps : (comps * static_cast<uint64_t>(s.bpc) + 7) / 8;
    lossless_candidate(best, lossless_in, lossless_row, lossless_rows);
    if (sm->small) {
        best->resampled = true;
        best->bpc = 8;
        best->w = nw;
        best->h = nh;
    }
    const image_best plain = *best;
    if (t.jpeg_ok && pix != nullptr) {
        const jpeg_request req{quality, t.exact_quality, job->cfg->level >= 1, job->cfg->min_ssim,
                               search_cap(quality, job->cfg->min_ssim_given)};
        jpeg_choice choice{};
        jpeg_candidate(best, sm->small ? sm->small : pix, nw, nh, s.comps, req,
                       sm->small != nullptr, &choice);
        report_choice(log, req, choice);
    }
    lossless_finish(best, plain, lossless_in, lossless_row, lossless_rows, lossless_bpp,
                    job->cfg->deflate_effort);
    if (sm->small == nullptr) jbig2_candidate(best, s, job->doc->len);
    sm->w = sw;
    sm->h = sh;
    sm->nw = nw;
    sm->nh = nh;
    if (log != nullptr && px) sm->px = px.release();
    return ROUTE_REPLACED;
}

// Why nothing replaced the image, for the report.
void note_kept(const image_subject &s, image_report *log) {
    if (s.jpeg_source)
        report_reason(log, "kept: JPEG not shorter");
    else if (s.exact != nullptr)
        report_reason(log, "kept: no shorter lossless coding (%s)", s.exact);
    else if (s.no_jpeg != nullptr)
        report_reason(log, "kept: no shorter lossless coding (JPEG route closed: %s)", s.no_jpeg);
    else
        report_reason(log, "kept: nothing shorter than the stream as stored");
}

// The dictionary of the winner: the stream dictionary for its data and filter, its sides after
// resampling, 8-bit samples, and the predictor its rows were filtered with. Null when it cannot
// be written.
char *winner_dict(const route_job *job, const image_subject &s, const image_best &best) {
    char *dict = folium::rewrite_dict(job->doc->data, job->bound, job->obj->dict_pos,
                                      static_cast<int64_t>(best.len),
                                      best.jbig2                     ? "JBIG2Decode"
                                      : best.lossy || best.rewritten ? "DCTDecode"
                                                                     : "FlateDecode");
    if (dict == nullptr) return nullptr;
    // Each edit leaves the text as it was when it fails, so it is freed once, at the end.
    bool ok = set_image_sides(&dict, s.w, s.h, best.w, best.h);
    if (s.bpc == 16 && best.bpc == 8)
        ok = ok && folium::dict_replace_value(&dict, "BitsPerComponent", "8");
    if (!best.lossy && !best.rewritten && best.predicted) {
        char entry[96];
        snprintf(entry, sizeof entry,
                 "/DecodeParms<</Predictor 15/Colors %d/BitsPerComponent %d/Columns %d>>", s.comps,
                 best.bpc, static_cast<int>(best.w));
        ok = ok && folium::dict_append_entry(&dict, entry);
    }
    if (!ok) {
        free(dict);
        return nullptr;
    }
    return dict;
}

// The report's record of a replaced image: sizes, filter, the reason and, for a lossy result,
// its PSNR against the stored pixels.
void note_replaced(const image_subject &s, const image_best &best, const samples_8 &sm,
                   const image_target &t, int32_t quality, image_work *w, image_report *log) {
    if (log == nullptr) return;
    log->bytes1 = static_cast<int64_t>(best.len);
    log->w1 = best.w;
    log->h1 = best.h;
    log->lossy = best.lossy;
    snprintf(log->filter1, sizeof log->filter1, "%s",
             best.jbig2                     ? "JBIG2"
             : best.lossy || best.rewritten ? "DCT"
                                            : (best.predicted ? "Flate, PNG rows" : "Flate"));
    char sized[64] = "";
    if (best.resampled && t.target_ppi > 0 && t.placed)
        snprintf(sized, sizeof sized, "resampled to %d ppi, ", t.target_ppi);
    else if (best.resampled)
        snprintf(sized, sizeof sized, "shrunk to %dx%d, ", best.w, best.h);
    if (best.rewritten) {
        report_reason(log, "repacked losslessly: JPEG coded again with optimal tables");
    } else if (best.jbig2) {
        report_reason(log, "repacked losslessly as JBIG2");
    } else if (!best.lossy) {
        report_reason(log, "%s%s%s", sized, best.resampled ? "repacked" : "repacked losslessly",
                      best.predicted ? " with PNG row filters" : "");
    } else {
        report_reason(log, "%sre-encoded as JPEG q%d", sized,
                      log->jpeg_quality > 0 ? log->jpeg_quality : quality);
        w->new_rgba = decode_jpeg(best.data, best.len, &w->nw, &w->nh);
        if (w->new_rgba && sm.px)
            measure(sm.px, sm.w, sm.h, s.comps, w->new_rgba, w->nw, w->nh, log);
    }
}

// The route's decision for one image, its pixels kept in *w for the report.
route_outcome decide_image(const route_job *job, const route_out *out, image_work *w) {
    image_report *log = out->log;
    image_subject s;
    route_outcome early = ROUTE_DECLINED;
    const bool go_on = gate_image(job, &s, log, &early);
    w->decoded = s.decoded;
    w->decoded_len = s.decoded_len;
    w->decode_tried = s.decode_tried;
    if (!go_on) return early;

    int32_t quality = 0;
    image_target t{};
    image_level_params(job->cfg->level, &quality, &t.max_side);
    if (job->cfg->jpeg_quality > 0) {
        quality = job->cfg->jpeg_quality;
        t.exact_quality = true;
    }
    // Resampling averages samples, which keeps meaning only for 8- and 16-bit colour values:
    // not palette indices, stencil bits or colour keys.
    t.resamplable = (s.bpc == 8 || s.bpc == 16) && s.space != SPACE_PALETTE && !s.image_mask &&
                    !s.colour_key && s.comps >= 1 && s.comps <= 4;
    t.jpeg_ok = s.no_jpeg == nullptr;
    t.target_ppi = job->cfg->target_ppi;
    t.w = s.w;
    t.h = s.h;
    const folium::placement_table *placements = job->facts->images->placements;
    const folium::image_placement *pl =
        placements != nullptr ? folium::placement_find(placements, job->obj->num) : nullptr;
    t.placed = pl != nullptr && placements->incomplete == 0 &&
               (pl->flags & folium::PLACED_DRAWN) != 0 &&
               (pl->flags & folium::PLACED_UNCERTAIN) == 0 && pl->ppi_x > 0 && pl->ppi_y > 0;
    if (pl != nullptr) {
        t.ppi_x = pl->ppi_x;
        t.ppi_y = pl->ppi_y;
    }
    if (log != nullptr && pl != nullptr && (pl->flags & folium::PLACED_DRAWN) != 0) {
        log->ppi = pl->ppi_x < pl->ppi_y ? pl->ppi_x : pl->ppi_y;
        log->first_page = pl->first_page;
        log->last_page = pl->last_page;
        log->pages = pl->pages;
    }

    image_best best{};
    best.bpc = static_cast<int>(s.bpc);
    best.w = static_cast<int32_t>(s.w);
    best.h = static_cast<int32_t>(s.h);
    mem::scope_exit free_best([&] { free(best.data); });
    samples_8 sm{};
    mem::scope_exit free_samples([&] { samples_free(&sm); });
    const route_outcome coded = s.jpeg_source ? jpeg_codings(job, s, t, quality, &best, &sm, w, log)
                                              : sample_codings(job, s, t, quality, &best, &sm, log);
    if (coded != ROUTE_REPLACED) return coded;
    // The decoded data are kept only for the report's pictures.
    if (log == nullptr) {
        free(w->decoded);
        w->decoded = nullptr;
    }
    // A new JPEG that won, coded once more as progressive (ITU-T T.81 Annex G) from its own
    // coefficients: the same samples, often a few percent shorter.
    if (best.lossy && best.data != nullptr) {
        uint8_t *prog = nullptr;
        uint64_t prog_len = 0;
        if (jpeg::optimize_lossless_mode(best.data, best.len, jpeg::PROGRESSIVE_ON, &prog,
                                         &prog_len) &&
            prog_len < best.len) {
            free(best.data);
            best.data = prog;
            best.len = prog_len;
        } else {
            free(prog);
        }
    }
    if (best.data == nullptr || best.len >= static_cast<uint64_t>(s.stored_len)) {
        note_kept(s, log);
        return ROUTE_KEPT;
    }
    char *dict = winner_dict(job, s, best);
    if (dict == nullptr) {
        report_reason(log, "kept: its dictionary cannot be rewritten");
        return ROUTE_KEPT;
    }
    note_replaced(s, best, sm, t, quality, w, log);

    out->rep->new_dict = dict;
    out->rep->new_data = best.data;
    out->rep->new_len = static_cast<int64_t>(best.len);
    best.data = nullptr;
    if (best.lossy)
        out->stats->images_reencoded += 1;
    else
        out->stats->images_repacked += 1;
    if (best.jbig2) out->stats->images_jbig2 += 1;
    if (best.resampled) out->stats->images_resampled += 1;
    return ROUTE_REPLACED;
}

// The report's pictures of an image the route looked at, from the pixels it decoded: the stored
// image as the report shows it (JPEG data decoded, samples as report_samples_rgba reads them)
// and, for a lossy result, the new one. Where the route stopped before decoding the data, they
// are decoded here, once.
void offer_pictures(const route_job *job, const route_out *out, image_work *w) {
    image_report *r = out->log;
    if (out->pictures == nullptr) return;
    if (!w->decode_tried) {
        free(w->decoded);
        int32_t predictor = 0;
        int64_t row_bytes = 0;
        folium::decode_options opts{};
        opts.flags = IMAGE_DECODE_FLAGS;
        w->decoded = folium::decode_stream(job->obj, job->doc->data, job->doc->len, &w->decoded_len,
                                           &predictor, &row_bytes, &opts);
    }
    if (w->decoded == nullptr) return;
    int32_t sw = 0, sh = 0;
    const uint8_t *stored = nullptr;
    mem::owner<uint8_t> made;
    if (r->jpeg_source) {
        if (w->stored_rgba == nullptr) {
            int64_t fw = 0, fh = 0;
            if (!jpeg::frame_size(w->decoded, w->decoded_len, &fw, &fh) ||
                !image_pixels_fit(fw, fh, job->doc->len))
                return;
            w->stored_rgba = decode_jpeg(w->decoded, w->decoded_len, &w->sw, &w->sh);
        }
        stored = w->stored_rgba;
        sw = w->sw;
        sh = w->sh;
    } else {
        made.reset(report_samples_rgba(w->decoded, w->decoded_len, r->w0, r->h0, r->comps, r->bpc,
                                       r->palette != 0));
        stored = made.get();
        sw = r->w0;
        sh = r->h0;
    }
    if (stored == nullptr) return;
    r->pictured = 1;
    report_pictures pics;
    report_make_pictures(r, stored, sw, sh, r->lossy ? w->new_rgba : nullptr, w->nw, w->nh, &pics);
    gallery_offer(out->pictures, job->index, r, &pics);
}

}  // namespace

route_outcome route_image(const route_job *job, const route_out *out) {
    if (job->facts == nullptr || job->facts->images == nullptr)
        return route_classic_image(job, out);
    if (!image_candidate(job)) return ROUTE_DECLINED;
    image_work w{};
    mem::scope_exit free_work([&] { work_free(&w); });
    // The JPEG encoder's strips run on the run's threads (its output is the same on any number).
    jpeg::set_thread_encode_workers(worker_count(job->cfg->threads, MAX_THREADS), strip_threads,
                                    nullptr);
    mem::scope_exit no_threads([] { jpeg::set_thread_encode_workers(0, nullptr, nullptr); });
    const route_outcome outcome = decide_image(job, out, &w);
    if (out->log != nullptr && out->log->used) offer_pictures(job, out, &w);
    return outcome;
}

}  // namespace varnel
