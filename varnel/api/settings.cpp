// The options record (varnel.h) and the one place that reads it into a run's settings: the
// recommended defaults, the check of the values a caller gave, and the settings they ask for.
//
// A caller compiled against an older, shorter record passes its own size: only the fields that
// size covers are read, the rest keep their defaults, and an unknown tail is ignored.
#include "varnel/api/api.h"

#include <string.h>

namespace varnel {

namespace {

// The SSIM floors of the levels: on the corpus rendered at 72 and 150 dpi, the lowest floors at
// which no page's PSNR against the input falls under the lowest the level's fixed quality gave
// and no page more falls under 30 dB.
constexpr double LEVEL0_MIN_SSIM = 0.98;
constexpr double LEVEL1_MIN_SSIM = 0.97;
constexpr double LEVEL2_MIN_SSIM = 0.93;

// The caller's record over the recommended defaults: the fields its `size` covers are taken
// from it, the others keep their defaults. opts may be null (the defaults alone).
varnel_options read_options(const varnel_options *opts) {
    varnel_options o;
    varnel_options_init(&o, sizeof o);
    if (opts != nullptr) {
        const size_t n = opts->size < sizeof o ? opts->size : sizeof o;
        if (n > sizeof o.size) {
            memcpy(reinterpret_cast<char *>(&o) + sizeof o.size,
                   reinterpret_cast<const char *>(opts) + sizeof o.size, n - sizeof o.size);
        }
    }
    return o;
}

// Sets the error text for a flag field that is neither 0 nor 1; false.
bool flag_ok(const char *name, int32_t value) {
    if (value == 0 || value == 1) return true;
    set_error("option %s must be 0 or 1 (got %d)", name, static_cast<int>(value));
    return false;
}

// The SSIM floor of a level.
double level_min_ssim(int level) {
    if (level <= 0) return LEVEL0_MIN_SSIM;
    if (level == 1) return LEVEL1_MIN_SSIM;
    return LEVEL2_MIN_SSIM;
}

}  // namespace

bool options_valid(const varnel_options *opts) {
    if (opts == nullptr) return true;
    if (opts->size < sizeof opts->size) {
        set_error("options record too small (size %zu)", opts->size);
        return false;
    }
    const varnel_options o = read_options(opts);
    if (!flag_ok("classic", o.classic) || !flag_ok("object_streams", o.object_streams) ||
        !flag_ok("drop_unused", o.drop_unused) ||
        !flag_ok("merge_duplicates", o.merge_duplicates) || !flag_ok("lossless", o.lossless) ||
        !flag_ok("subset_fonts", o.subset_fonts) || !flag_ok("unsign", o.unsign) ||
        !flag_ok("always_rewrite", o.always_rewrite) || !flag_ok("decrypt", o.decrypt))
        return false;
    // With `classic` the record asks for varnel_file's output, which takes any level.
    if (o.classic == 0 && (o.level < 0 || o.level > 2)) {
        set_error("option level must be 0, 1 or 2 (got %d)", static_cast<int>(o.level));
        return false;
    }
    if (o.jpeg_quality < 0 || o.jpeg_quality > 100) {
        set_error("option jpeg_quality must be 0 (by the level) or 1 to 100 (got %d)",
                  static_cast<int>(o.jpeg_quality));
        return false;
    }
    // (Written so that a NaN fails too.)
    if (!(o.min_ssim == 0 || (o.min_ssim > 0 && o.min_ssim < 1))) {
        set_error("option min_ssim must be 0 (by the level) or between 0 and 1 (got %g)",
                  o.min_ssim);
        return false;
    }
    if (o.target_ppi > 100000) {
        set_error("option target_ppi must be at most 100000 (got %d)",
                  static_cast<int>(o.target_ppi));
        return false;
    }
    if (o.threads < 0) {
        set_error("option threads must be 0 (one per core) or more (got %d)",
                  static_cast<int>(o.threads));
        return false;
    }
    return true;
}

settings classic_settings(int level) {
    settings s;
    s.level = level;
    s.classic = true;
    return s;
}

settings settings_from(const varnel_options *opts) {
    const varnel_options o = read_options(opts);
    settings s;
    s.level = o.level;
    s.classic = o.classic != 0;
    s.object_streams = !s.classic && o.object_streams != 0;
    s.drop_unused = !s.classic && o.drop_unused != 0;
    s.merge_duplicates = !s.classic && o.merge_duplicates != 0;
    s.lossless = !s.classic && o.lossless != 0;
    s.report = s.classic ? nullptr : o.report;
    s.deflate_effort = s.classic ? 0 : RECOMMENDED_DEFLATE_EFFORT;
    // A negative target asks for the level's: none at level 0, 300 ppi at level 1 (what a
    // printer needs), 150 ppi from level 2 (a screen).
    if (!s.classic) {
        if (o.target_ppi >= 0)
            s.target_ppi = o.target_ppi;
        else
            s.target_ppi = o.level <= 0 ? 0 : (o.level == 1 ? 300 : 150);
    }
    s.subset_fonts = !s.classic && o.subset_fonts != 0;
    s.unsign = !s.classic && o.unsign != 0;
    s.always_rewrite = !s.classic && o.always_rewrite != 0;
    s.threads = o.threads;
    s.decrypt = !s.classic && o.decrypt != 0;
    s.password = s.classic ? nullptr : o.password;
    s.jpeg_quality = s.classic ? 0 : o.jpeg_quality;
    // A quality the caller fixed wins over any floor: that one quality, no search.
    if (!s.classic && s.jpeg_quality == 0) {
        s.min_ssim = o.min_ssim > 0 ? o.min_ssim : level_min_ssim(o.level);
        s.min_ssim_given = o.min_ssim > 0;
    }
    return s;
}

void attach_progress(const varnel_options *opts, settings *cfg, progress_sink *sink) {
    const varnel_options o = read_options(opts);
    if (o.progress == nullptr) return;
    sink->fn = o.progress;
    sink->ctx = o.progress_ctx;
    cfg->progress = sink;
}

// The library's stages are the record's, by value.
static_assert(PROGRESS_READ == VARNEL_STAGE_READ && PROGRESS_ANALYSE == VARNEL_STAGE_ANALYSE &&
              PROGRESS_IMAGES == VARNEL_STAGE_IMAGES && PROGRESS_FONTS == VARNEL_STAGE_FONTS &&
              PROGRESS_STREAMS == VARNEL_STAGE_STREAMS && PROGRESS_WRITE == VARNEL_STAGE_WRITE);

}  // namespace varnel

extern "C" {

void varnel_options_init(varnel_options *opts, size_t size) {
    if (opts == nullptr || size < sizeof opts->size) return;
    varnel_options o;
    memset(&o, 0, sizeof o);
    o.size = size < sizeof o ? size : sizeof o;
    o.level = 0;
    o.classic = 0;
    o.object_streams = 1;
    o.drop_unused = 1;
    o.merge_duplicates = 1;
    // One thread by default: a host that runs calls side by side would otherwise start a thread
    // per core in each of them.
    o.threads = 1;
    o.lossless = 0;
    o.report = nullptr;
    o.target_ppi = -1;
    o.subset_fonts = 1;
    o.unsign = 0;
    o.always_rewrite = 0;
    o.decrypt = 0;
    o.password = nullptr;
    o.jpeg_quality = 0;
    o.progress = nullptr;
    o.progress_ctx = nullptr;
    o.min_ssim = 0;
    memcpy(opts, &o, o.size);
    opts->size = size;
}

}  // extern "C"
