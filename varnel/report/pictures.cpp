// The report's pictures: the stored samples as RGBA, box-filtered thumbnails, full-resolution
// crops where a lossy result changed most, and the gallery that keeps, while the routes run on
// several threads, the pictures of exactly those images the report will show.
//
// The report shows the thumbnails of the REPORT_THUMB_IMAGES images that saved most among those
// whose pixels the routes held, and the crops of the REPORT_CROP_IMAGES lossy ones among them
// that saved most. The routes make each image's pictures while they hold its pixels, and offer
// them to the gallery; which ones the report shows is known only once every image is decided,
// but an image's rank in the report's order only falls as others are offered. So the gallery
// keeps an image's thumbnails while fewer than REPORT_THUMB_IMAGES offered images come before
// it, and its crops while fewer than REPORT_CROP_IMAGES lossy ones do: what it drops the report
// would not show, whatever the order in which the routes offer them.
#include "varnel/report/report.h"

#include <pthread.h>
#include <stdlib.h>
#include <string.h>

#include "codecs/mem.h"

namespace varnel {

namespace {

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

// One image the gallery keeps, with its place in the report's order.
struct kept {
    int32_t index;
    int64_t saved;
    int64_t num;
    bool lossy;
    report_pictures pics;
};

// Whether a comes before b in the report's order: bytes saved, most first, then object number,
// then record index, as report.cpp sorts its rows.
bool before(const kept &a, const kept &b) {
    if (a.saved != b.saved) return a.saved > b.saved;
    if (a.num != b.num) return a.num < b.num;
    return a.index < b.index;
}

}  // namespace

struct report_gallery {
    pthread_mutex_t lock;
    kept items[REPORT_THUMB_IMAGES + 1];  // in the report's order
    int32_t count;
};

uint8_t *report_samples_rgba(const uint8_t *s, uint64_t len, int32_t w, int32_t h, int comps,
                             int bpc, bool palette) {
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

void report_make_pictures(const image_report *r, const uint8_t *stored, int32_t w, int32_t h,
                          const uint8_t *now, int32_t nw, int32_t nh, report_pictures *out) {
    *out = report_pictures{};
    const uint8_t *after = now != nullptr ? now : stored;
    out->thumb0.rgba = thumbnail(stored, w, h, REPORT_THUMB, &out->thumb0.w, &out->thumb0.h);
    out->thumb1.rgba = thumbnail(after, now != nullptr ? nw : w, now != nullptr ? nh : h,
                                 REPORT_THUMB, &out->thumb1.w, &out->thumb1.h);
    if (!r->lossy || now == nullptr) return;
    out->crop0.rgba = crop(stored, w, h, w, h, r->crop_x, r->crop_y, &out->crop0.w, &out->crop0.h);
    out->crop1.rgba = crop(now, nw, nh, w, h, r->crop_x, r->crop_y, &out->crop1.w, &out->crop1.h);
}

void report_pictures_free(report_pictures *p) {
    free(p->thumb0.rgba);
    free(p->thumb1.rgba);
    free(p->crop0.rgba);
    free(p->crop1.rgba);
    *p = report_pictures{};
}

report_gallery *gallery_new() {
    report_gallery *g = mem::calloc_array<report_gallery>(1);
    if (g == nullptr) return nullptr;
    if (pthread_mutex_init(&g->lock, nullptr) != 0) {
        free(g);
        return nullptr;
    }
    return g;
}

void gallery_free(report_gallery *g) {
    if (g == nullptr) return;
    for (int32_t i = 0; i < g->count; ++i) report_pictures_free(&g->items[i].pics);
    pthread_mutex_destroy(&g->lock);
    free(g);
}

void gallery_offer(report_gallery *g, int32_t index, const image_report *r, report_pictures *p) {
    const kept k{index, r->bytes0 - r->bytes1, r->num, r->lossy != 0, *p};
    *p = report_pictures{};
    pthread_mutex_lock(&g->lock);
    // Into its place in the report's order; the array has room for one more than it keeps.
    int32_t at = g->count;
    while (at > 0 && before(k, g->items[at - 1])) {
        g->items[at] = g->items[at - 1];
        --at;
    }
    g->items[at] = k;
    ++g->count;
    // Keep an image while fewer than REPORT_THUMB_IMAGES come before it, and its crops while
    // fewer than REPORT_CROP_IMAGES lossy ones do (the file head tells why that is exact).
    int32_t lossy_above = 0;
    for (int32_t i = 0; i < g->count; ++i) {
        kept &e = g->items[i];
        if (e.lossy && lossy_above++ >= REPORT_CROP_IMAGES) {
            free(e.pics.crop0.rgba);
            free(e.pics.crop1.rgba);
            e.pics.crop0 = picture{};
            e.pics.crop1 = picture{};
        }
    }
    if (g->count > REPORT_THUMB_IMAGES) report_pictures_free(&g->items[REPORT_THUMB_IMAGES].pics);
    const int32_t kept_count = g->count > REPORT_THUMB_IMAGES ? REPORT_THUMB_IMAGES : g->count;
    g->count = kept_count;
    pthread_mutex_unlock(&g->lock);
}

const report_pictures *gallery_find(const report_gallery *g, int32_t index) {
    for (int32_t i = 0; g != nullptr && i < g->count; ++i)
        if (g->items[i].index == index) return &g->items[i].pics;
    return nullptr;
}

}  // namespace varnel
