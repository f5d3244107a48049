// The decide phase: every stream object is offered to the routes of the run's settings, in
// order, until one replaces or keeps it (routes/routes.h); on the settings' threads, each
// object's decision made by the one worker that takes it.
//
// Nothing in the per-object decision fails the call: a stream that cannot be decoded, encoded
// or rewritten is written as it was stored.
#include "varnel/pipeline/pipeline_impl.h"

#include <string.h>

#include "codecs/mem.h"

namespace varnel {

namespace {

// The routes of each form of output, in the order they are offered an object. An image is
// offered its image route before the general DEFLATE route; a font program whose shown glyphs
// are known is subset before anything else.
constexpr route_fn *s_classic_routes[] = {route_classic_image, route_deflate};
constexpr route_fn *s_recommended_routes[] = {route_font_subset, route_image, route_deflate};

// A route hands over its encoder's buffer, sized for growth rather than for the result (the
// DEFLATE encoders start at 64 KiB and 1 MiB, the rewritten dictionary at 256 bytes): kept until
// the file is written, every replacement would hold that room, hundreds of times the input for
// many small streams. So the run keeps exact copies. New blocks rather than shrinking reallocs,
// so that an encoder's block goes back whole for the next encoding to reuse instead of leaving a
// hole under each kept result; without memory for a copy the route's block is kept as it is.
template <typename T>
void fit_block(T **p, uint64_t n) {
    if (!*p || n == 0) return;
    T *exact = mem::alloc_array<T>(n);
    if (!exact) return;
    memcpy(exact, *p, static_cast<size_t>(n) * sizeof(T));
    free(*p);
    *p = exact;
}

void fit_replacement(replacement *rep) {
    if (rep->new_len > 0) fit_block(&rep->new_data, static_cast<uint64_t>(rep->new_len));
    if (rep->new_dict) fit_block(&rep->new_dict, uint64_t{strlen(rep->new_dict)} + 1);
}

struct decide_loop {
    const run *r;
    run_stats *per_worker;
    const uint8_t *stage;  // with progress asked for: each record's stage (0: none)
};

// The stage whose count a record's decision advances: an image, an embedded font program,
// another stream, or none (no stream).
uint8_t progress_stage_of(const run *r, int32_t i) {
    const folium_obj *obj = &r->doc->objs.items[i];
    if (!obj->has_stream || obj->dict_pos < 0) return 0;
    const route_job job{r->doc, obj, folium::span_bound(obj, r->doc->len), r->cfg, &r->facts, i};
    if (image_candidate(&job)) return PROGRESS_IMAGES;
    if (r->fonts != nullptr && font_plan_program(r->fonts, obj->num) != nullptr)
        return PROGRESS_FONTS;
    return PROGRESS_STREAMS;
}

void decide_routes(const decide_loop *l, int worker, int64_t i) {
    const run *r = l->r;
    const folium_obj *obj = &r->doc->objs.items[i];
    if (!obj->has_stream || obj->dict_pos < 0 || pdfa_stored(r, static_cast<int32_t>(i))) return;
    const route_job job{r->doc, obj,       folium::span_bound(obj, r->doc->len),
                        r->cfg, &r->facts, static_cast<int32_t>(i)};
    const route_out out{&r->reps[i], &l->per_worker[worker], r->logs ? &r->logs[i] : nullptr,
                        r->gallery};
    const auto offer = [&job, &out](route_fn *route) {
        const route_outcome o = route(&job, &out);
        if (o == ROUTE_REPLACED) fit_replacement(out.rep);
        return o != ROUTE_DECLINED;
    };
    if (r->cfg->classic) {
        for (route_fn *route : s_classic_routes)
            if (offer(route)) return;
    } else {
        for (route_fn *route : s_recommended_routes)
            if (offer(route)) return;
    }
}

void decide_one(void *ctx, int worker, int64_t i) {
    const decide_loop *l = static_cast<const decide_loop *>(ctx);
    decide_routes(l, worker, i);
    if (l->stage != nullptr && l->stage[i] != 0) progress_step(l->r->cfg->progress, l->stage[i]);
}

}  // namespace

int phase_decide(run *r) {
    if (r->cfg->report != nullptr) {
        r->logs = mem::calloc_array<image_report>(static_cast<uint64_t>(r->count) + 1);
        if (!r->logs) {
            set_error("out of memory");
            return -1;
        }
        // Without memory for the gallery the report lists the images without pictures.
        r->gallery = gallery_new();
    }
    // Each record's replacement (and report entry) is written by the one worker that takes it,
    // and each worker counts into its own slot, so the replacements and the summed counts are
    // those of the plain loop.
    const int workers = r->cfg->classic ? 1 : worker_count(r->cfg->threads, r->count);
    mem::owner<run_stats> slots(mem::calloc_array<run_stats>(static_cast<uint64_t>(workers)));
    if (!slots) {
        set_error("out of memory");
        return -1;
    }
    // What the progress counts: the images, font programs and other streams, told apart once
    // before the workers start. Without memory for the list, nothing is counted.
    mem::owner<uint8_t> stages;
    if (r->cfg->progress != nullptr) {
        stages.reset(mem::calloc_array<uint8_t>(static_cast<uint64_t>(r->count) + 1));
        int64_t totals[PROGRESS_STAGES] = {};
        for (int32_t i = 0; stages && i < r->count; ++i) {
            const uint8_t stage = progress_stage_of(r, i);
            stages[static_cast<size_t>(i)] = stage;
            ++totals[stage];
        }
        for (int stage : {PROGRESS_IMAGES, PROGRESS_FONTS, PROGRESS_STREAMS})
            progress_begin(r->cfg->progress, stage, totals[stage]);
    }
    decide_loop loop{r, slots.get(), stages.get()};
    parallel_for(workers, r->count, decide_one, &loop);
    for (int w = 0; w < workers; ++w) stats_add(&r->stats, slots[static_cast<size_t>(w)]);
    return 0;
}

}  // namespace varnel
