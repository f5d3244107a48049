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

// What a stream holds, for the stronger encoder's effort: each kind's bytes repay a slower
// parse differently.
enum stream_kind : int32_t { KIND_CONTENT, KIND_FONT, KIND_IMAGE, KIND_OTHER, KINDS };

// The effort of each kind under the recommended settings, chosen by measuring each kind's bytes
// and time over the corpus at efforts 0 to 6 (the others held at 6). Content streams keep the
// full effort: their near-optimal parse saves 1.2 % of the whole output over the lazy one.
// Lossless images go to the lazy parse over long chains (effort 4), which takes 0.2 % more
// bytes for a fifth of the run's time; font programs and the other streams lose under 0.05 %
// at effort 5, a single pass of the near-optimal parse.
constexpr int s_kind_effort[KINDS] = {RECOMMENDED_DEFLATE_EFFORT, 5, 4, 5};

// The name value of the top-level key /key is `name` (its '/' included).
bool top_name_is(const route_job *job, const char *key, const char *name) {
    const uint8_t *data = job->doc->data;
    const int64_t at = folium::find_name_top(data, job->bound, job->obj->dict_pos, job->bound, key);
    if (at < 0) return false;
    const int64_t v = folium::skip_ws(data, at + 1 + static_cast<int64_t>(strlen(key)), job->bound);
    return folium::name_at(data, job->bound, v, name);
}

bool has_top(const route_job *job, const char *key) {
    return folium::find_name_top(job->doc->data, job->bound, job->obj->dict_pos, job->bound, key) >=
           0;
}

// Images as the image routes see them (routes.h); font programs by their length keys or their
// subtype (ISO 32000-1 §9.9, Table 126); content streams of pages and forms, which carry no
// /Type and /Subtype, or /Subtype /Form (§8.10); everything else (metadata, ICC profiles,
// CMaps, ...) as other.
stream_kind kind_of(const route_job *job) {
    if (image_candidate(job)) return KIND_IMAGE;
    if (has_top(job, "Length1") || has_top(job, "Length2") || has_top(job, "Length3") ||
        top_name_is(job, "Subtype", "/Type1C") || top_name_is(job, "Subtype", "/CIDFontType0C") ||
        top_name_is(job, "Subtype", "/OpenType"))
        return KIND_FONT;
    if (top_name_is(job, "Subtype", "/Form")) return KIND_CONTENT;
    if (!has_top(job, "Type") && !has_top(job, "Subtype") && !has_top(job, "N"))
        return KIND_CONTENT;
    return KIND_OTHER;
}

struct decide_loop {
    const run *r;
    run_stats *per_worker;
    const uint8_t *stage;     // with progress asked for: each record's stage (0: none)
    settings by_kind[KINDS];  // the run's settings with each kind's effort
    memory_share *images;     // with more than one worker: the memory images take turns with
};

// What the image routes may hold at once over all workers: a share of the memory the run may
// take beside the input (at most 8 times the input plus 64 MiB in all), so that images decoded
// side by side do not add up past it; one image larger than that runs alone.
constexpr uint64_t IMAGE_SHARE_PER_INPUT_BYTE = 4;
constexpr uint64_t IMAGE_SHARE_FLOOR = uint64_t{32} << 20;
// The bytes one image holds while it is decided, about: its decoded pixels in RGBA and in its
// own components, the luma planes and decoded candidate of the quality search (12 bytes a
// pixel), and its stored data twice.
uint64_t image_work_bytes(const route_job *job) {
    const uint8_t *data = job->doc->data;
    const int64_t w = folium::dict_direct_int(data, job->bound, job->obj->dict_pos, "Width");
    const int64_t h = folium::dict_direct_int(data, job->bound, job->obj->dict_pos, "Height");
    uint64_t px = 0, bytes = 0;
    if (w <= 0 || h <= 0 || !mem::mul_ok(static_cast<uint64_t>(w), static_cast<uint64_t>(h), &px) ||
        !mem::mul_ok(px, 12, &bytes))
        return UINT64_MAX;
    const uint64_t stored = static_cast<uint64_t>(job->obj->data_end - job->obj->data_start);
    return bytes > UINT64_MAX - 2 * stored ? UINT64_MAX : bytes + 2 * stored;
}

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
    route_job job{r->doc, obj,       folium::span_bound(obj, r->doc->len),
                  r->cfg, &r->facts, static_cast<int32_t>(i)};
    if (r->cfg->deflate_effort > 0) job.cfg = &l->by_kind[kind_of(&job)];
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
        return;
    }
    const uint64_t share =
        l->images != nullptr && image_candidate(&job) ? image_work_bytes(&job) : 0;
    if (share > 0) memory_share_take(l->images, share);
    for (route_fn *route : s_recommended_routes)
        if (offer(route)) break;
    if (share > 0) memory_share_give(l->images, share);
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
    memory_share images{};
    const bool shared = workers > 1 && !r->cfg->classic;
    if (shared) {
        const uint64_t len = static_cast<uint64_t>(r->doc->len);
        memory_share_init(&images,
                          len > (UINT64_MAX - IMAGE_SHARE_FLOOR) / IMAGE_SHARE_PER_INPUT_BYTE
                              ? UINT64_MAX
                              : len * IMAGE_SHARE_PER_INPUT_BYTE + IMAGE_SHARE_FLOOR);
    }
    decide_loop loop{r, slots.get(), stages.get(), {}, shared ? &images : nullptr};
    for (int k = 0; k < KINDS; ++k) {
        loop.by_kind[k] = *r->cfg;
        loop.by_kind[k].deflate_effort = s_kind_effort[k];
    }
    // Asked to keep every image's pixels, a run codes all its images losslessly, photographs
    // too, where the lazy parse costs 2.4 % of the corpus: they keep the full effort.
    if (r->cfg->lossless) loop.by_kind[KIND_IMAGE].deflate_effort = RECOMMENDED_DEFLATE_EFFORT;
    parallel_for(workers, r->count, decide_one, &loop);
    if (shared) memory_share_free(&images);
    for (int w = 0; w < workers; ++w) stats_add(&r->stats, slots[static_cast<size_t>(w)]);
    return 0;
}

}  // namespace varnel
