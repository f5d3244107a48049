// The compression driver: varnel_file from entry to return. It reads and checks the input,
// loads it with the document core, decides for every stream object whether a smaller encoding
// replaces it (the image path first for image candidates, then one zlib stream for what can be
// decoded), and hands the replacements to the writer.
//
// Nothing in the per-object decision fails the call: a stream that cannot be decoded, encoded
// or rewritten is written as it was stored.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include "codecs/flate.h"
#include "codecs/mem.h"
#include "varnel/varnel_impl.h"

namespace varnel {

namespace {

// How far into the file the header may be found under the recommended settings.
constexpr int64_t HEADER_WINDOW = 1024;

struct counters {
    int64_t streams_recompressed = 0;
    int64_t images_reencoded = 0;
    int64_t images_repacked = 0;
    int64_t images_resampled = 0;
    font_counts fonts;
};

// The DEFLATE path: the whole chain and predictor undone, one zlib stream, accepted when
// shorter than the decoded bytes and than the stream as stored (data packed by a stronger
// encoder, or predictor-coded data encoded here without its predictor, must not grow).
void try_deflate(const folium_doc *doc, const folium_obj *obj, int64_t bound, const settings &cfg,
                 replacement *rep, counters *c) {
    uint64_t decoded_len = 0;
    int32_t predictor = 0;
    int64_t row_bytes = 0;
    mem::owner<uint8_t> decoded(
        decode_stream(obj, doc->data, doc->len, &decoded_len, &predictor, &row_bytes));
    if (!decoded) return;
    uint8_t *raw_out = nullptr;
    uint64_t out_len = 0;
    const int rc = deflate_at(cfg.deflate_effort, decoded.get(), decoded_len, &raw_out, &out_len);
    mem::owner<uint8_t> out(raw_out);
    const int64_t stored_len = obj->data_end - obj->data_start;
    if (rc != 0 || !out || out_len >= decoded_len) return;
    if (stored_len < 0 || out_len >= static_cast<uint64_t>(stored_len)) return;
    rep->new_dict = folium::rewrite_dict(doc->data, bound, obj->dict_pos,
                                         static_cast<int64_t>(out_len), "FlateDecode");
    // Without a dictionary for it, the stream is written as stored: nothing was recompressed.
    if (!rep->new_dict) return;
    rep->new_data = out.release();
    rep->new_len = static_cast<int64_t>(out_len);
    c->streams_recompressed += 1;
}

void decide(const folium_doc *doc, const image_context *ictx, const font_plan *fplan,
            const folium_obj *obj, const settings &cfg, replacement *rep, counters *c,
            image_report *log) {
    if (!obj->has_stream || obj->dict_pos < 0) return;
    const int64_t bound = folium::span_bound(obj, doc->len);
    // A font program whose shown glyphs are known is subset; one that is not, or whose subset
    // is no shorter, takes the plain path below.
    if (fplan != nullptr &&
        try_font_subset(doc, fplan, obj, bound, cfg.deflate_effort, rep, &c->fonts))
        return;
    const uint8_t *data = doc->data;
    filter_kind kinds[MAX_FILTERS] = {};
    bool whole = false;
    const int n = parse_filter_chain_full(data, bound, obj->dict_pos, kinds, &whole);
    const filter_kind first = n > 0 ? kinds[0] : FILTER_NONE;

    const bool candidate = folium::find_name(data, bound, obj->dict_pos, bound, "Width") >= 0 &&
                           folium::find_name(data, bound, obj->dict_pos, bound, "Height") >= 0 &&
                           folium::find_name(data, bound, obj->dict_pos, bound, "Subtype") >= 0;
    if (candidate) {
        image_outcome r = IMAGE_FALL_BACK;
        if (cfg.classic || ictx == nullptr) {
            r = try_image(doc, obj, bound, cfg.level, rep, &c->images_reencoded);
        } else {
            image_counts ic;
            r = route_image(doc, ictx, obj, bound, cfg, rep, &ic, log);
            c->images_reencoded += ic.images_reencoded;
            c->images_repacked += ic.images_repacked;
            c->images_resampled += ic.images_resampled;
        }
        if (r == IMAGE_REPLACED || r == IMAGE_UNCHANGED) return;
    }

    // A chain read only in part would leave coded bytes under a single FlateDecode: such a
    // stream, like one whose first filter cannot be undone, stays as it is.
    if (!whole || first > FILTER_ASCII85) return;
    // DCT and JPX data would come out of decoding still coded.
    for (int i = 1; i < n; ++i) {
        if (kinds[i] == FILTER_DCT || kinds[i] == FILTER_JPX) return;
    }
    try_deflate(doc, obj, bound, cfg, rep, c);
}

struct decide_loop {
    const folium_doc *doc;
    const image_context *ictx;
    const font_plan *fplan;
    const settings *cfg;
    replacement *reps;
    image_report *logs;
    counters *per_worker;
};

void decide_one(void *ctx, int worker, int64_t i) {
    const decide_loop *l = static_cast<const decide_loop *>(ctx);
    decide(l->doc, l->ictx, l->fplan, &l->doc->objs.items[i], *l->cfg, &l->reps[i],
           &l->per_worker[worker], l->logs ? &l->logs[i] : nullptr);
}

// decide() for every record, on the settings' threads: each record's replacement (and report
// entry) is written by the one worker that takes it, and each worker counts into its own slot,
// so the replacements and the summed counts are those of the plain loop. 0, or -1 with the
// error text set.
int decide_all(const folium_doc *doc, const image_context *ictx, const font_plan *fplan,
               replacement *reps, image_report *logs, int32_t count, const settings &cfg,
               counters *c) {
    const int workers = cfg.classic ? 1 : worker_count(cfg.threads, count);
    mem::owner<counters> slots(mem::calloc_array<counters>(static_cast<uint64_t>(workers)));
    if (!slots) {
        set_error("out of memory");
        return -1;
    }
    decide_loop loop{doc, ictx, fplan, &cfg, reps, logs, slots.get()};
    parallel_for(workers, count, decide_one, &loop);
    for (int w = 0; w < workers; ++w) {
        c->streams_recompressed += slots[static_cast<size_t>(w)].streams_recompressed;
        c->images_reencoded += slots[static_cast<size_t>(w)].images_reencoded;
        c->images_repacked += slots[static_cast<size_t>(w)].images_repacked;
        c->images_resampled += slots[static_cast<size_t>(w)].images_resampled;
        c->fonts.fonts_subset += slots[static_cast<size_t>(w)].fonts.fonts_subset;
        c->fonts.font_bytes_saved += slots[static_cast<size_t>(w)].fonts.font_bytes_saved;
    }
    return 0;
}

// Reads the whole input until end of file (a pipe or FIFO as well as a regular file); its
// length in *len. Null with the error text set.
uint8_t *read_input(const char *path, int64_t *len) {
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        set_error("cannot open %s", path);
        return nullptr;
    }
    mem::scope_exit close_file([&] { close(fd); });
    struct stat st;
    if (fstat(fd, &st) != 0) {
        set_error("read error on %s", path);
        return nullptr;
    }
    if (S_ISDIR(st.st_mode)) {
        set_error("cannot read %s: is a directory", path);
        return nullptr;
    }
    // A regular file's size is the first guess; the buffer grows should the file grow.
    int64_t cap = S_ISREG(st.st_mode) && st.st_size > 0 ? static_cast<int64_t>(st.st_size) + 1
                                                        : int64_t{1} << 16;
    mem::owner<uint8_t> bytes(mem::alloc_array<uint8_t>(static_cast<uint64_t>(cap)));
    if (!bytes) {
        set_error("out of memory");
        return nullptr;
    }
    int64_t n = 0;
    for (;;) {
        if (n + 1 >= cap) {
            int64_t grown = 0;
            if (!mem::mul_ok(cap, int64_t{2}, &grown)) {
                set_error("out of memory");
                return nullptr;
            }
            void *p = realloc(bytes.get(), static_cast<size_t>(grown));
            if (!p) {
                set_error("out of memory");
                return nullptr;
            }
            bytes.release();
            bytes.reset(static_cast<uint8_t *>(p));
            cap = grown;
        }
        const ssize_t r = read(fd, bytes.get() + n, static_cast<size_t>(cap - 1 - n));
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) {
            set_error("read error on %s", path);
            return nullptr;
        }
        if (r == 0) break;
        n += r;
    }
    if (n == 0) {
        set_error("not a PDF file (missing %%PDF header): %s", path);
        return nullptr;
    }
    bytes[static_cast<size_t>(n)] = 0;
    *len = n;
    return bytes.release();
}

// ISO 32000-1 §7.5.2: the header "%PDF-1.n" opens the file. The classic settings take it at
// the first byte only; the recommended ones, as other readers do, anywhere in the first 1024
// bytes and also without its dash ("%PDF1.4"). Offsets in the file count from its first byte
// whatever precedes the header, so nothing is shifted.
bool has_header(const uint8_t *h, int64_t len, bool classic) {
    if (len <= 7) return false;
    if (classic) return memcmp(h, "%PDF-", 5) == 0;
    const int64_t window = len < HEADER_WINDOW ? len : HEADER_WINDOW;
    for (int64_t i = 0; i + 5 <= window; ++i) {
        if (memcmp(h + i, "%PDF", 4) != 0) continue;
        const uint8_t c = h[i + 4];
        if (c == '-' || (c >= '0' && c <= '9')) return true;
    }
    return false;
}

}  // namespace

int compress_bytes(uint8_t *input_bytes, int64_t input_size, const char *name, const settings &cfg,
                   folium_buf *out, run_stats *st) {
    mem::owner<uint8_t> input(input_bytes);
    // A report that could not be written fails the call before any work, so the output is
    // never replaced by a run whose report is lost.
    if (cfg.report != nullptr && !report_path_usable(cfg.report)) {
        set_error("cannot write %s", cfg.report);
        return -1;
    }
    mem::owner<folium_doc> doc(mem::calloc_array<folium_doc>(1));
    if (!doc) {
        set_error("out of memory");
        return -1;
    }
    mem::scope_exit free_doc([&] { folium_doc_free(doc.get()); });

    if (!has_header(input.get(), input_size, cfg.classic)) {
        set_error("not a PDF file (missing %%PDF header): %s", name);
        return -1;
    }
    folium::load_options lo{};
    lo.lenient_pages = !cfg.classic;
    if (folium::load_owned(input.release(), input_size, name, doc.get(), &lo) != 0) {
        set_error("pdf parse failed: %s", folium_last_error());
        return -1;
    }
    const folium_doc *d = doc.get();
    if (d->pages.count <= 0) {
        set_error("PDF has no pages: %s", name);
        return -1;
    }
    const int32_t count = d->objs.count > 0 ? d->objs.count : 0;
    mem::owner<replacement> reps(mem::calloc_array<replacement>(static_cast<uint64_t>(count)));
    if (!reps) {
        set_error("out of memory");
        return -1;
    }
    mem::scope_exit free_reps([&] {
        for (int32_t i = 0; i < count; ++i) {
            free(reps[static_cast<size_t>(i)].new_dict);
            free(reps[static_cast<size_t>(i)].new_data);
        }
    });

    // The recommended settings' image routes need facts of the whole document; without
    // memory for them, images take the classic path.
    image_context ictx{};
    const bool have_ictx = !cfg.classic && image_context_init(&ictx, d) == 0;
    mem::scope_exit free_ictx([&] { image_context_free(&ictx); });
    // Where each image is drawn, for resampling by resolution; without it (no memory), images
    // keep the rule for images of unknown placement.
    folium::placement_table placements{};
    mem::scope_exit free_placements([&] { folium::placements_free(&placements); });
    if (have_ictx && (cfg.target_ppi > 0 || cfg.report != nullptr) &&
        folium::placements_build(d, &placements) == 0)
        ictx.placements = &placements;

    // The glyphs each embedded font shows; without memory for it, fonts stay whole.
    font_plan *fplan = nullptr;
    mem::scope_exit free_fplan([&] { font_plan_free(fplan); });
    if (!cfg.classic && cfg.subset_fonts && font_plan_build(d, &fplan) != 0) fplan = nullptr;

    mem::owner<image_report> logs;
    if (cfg.report != nullptr) {
        logs.reset(mem::calloc_array<image_report>(static_cast<uint64_t>(count) + 1));
        if (!logs) {
            set_error("out of memory");
            return -1;
        }
    }

    counters c;
    if (decide_all(d, have_ictx ? &ictx : nullptr, fplan, reps.get(), logs.get(), count, cfg, &c) !=
        0)
        return -1;

    structure_stats sst;
    if ((cfg.classic ? build_output(d, reps.get(), out)
                     : build_structured(d, reps.get(), cfg, out, &sst)) != 0)
        return -1;
    st->objects_dropped = sst.objects_dropped;
    st->objects_merged = sst.objects_merged;
    st->objects_packed = sst.objects_packed;
    st->input_size = input_size;
    st->output_size = out->size;
    st->streams_recompressed = c.streams_recompressed;
    st->images_reencoded = c.images_reencoded;
    st->images_repacked = c.images_repacked;
    st->images_resampled = c.images_resampled;
    st->fonts_subset = c.fonts.fonts_subset;
    st->font_bytes_saved = c.fonts.font_bytes_saved;
    if (cfg.report != nullptr &&
        write_report(cfg.report, name, d, reps.get(), logs.get(), count, *st) != 0) {
        folium::buf_free(out);
        return -1;
    }
    return 0;
}

namespace {

// The body of varnel_file and varnel_compress; -1 leaves the fallback message to the caller.
int compress_file(const char *input_path, const char *output_path, const settings &cfg) {
    int64_t input_size = 0;
    uint8_t *input = read_input(input_path, &input_size);
    if (!input) return -1;
    folium_buf out{nullptr, 0, 0};
    mem::scope_exit free_out([&] { folium::buf_free(&out); });
    run_stats st;
    if (compress_bytes(input, input_size, input_path, cfg, &out, &st) != 0) return -1;
    if (write_file(output_path, out.data, out.size) != 0) return -1;
    format_stats(st, !cfg.classic);
    clear_error();
    return 0;
}

}  // namespace

int deflate_at(int effort, const uint8_t *src, uint64_t len, uint8_t **out, uint64_t *out_len) {
    if (effort <= 0) return nu_deflate(src, len, out, out_len);
    return codecs::deflate_strong(src, len, out, out_len, effort);
}

settings classic_settings(int level) {
    settings s;
    s.level = level;
    s.classic = true;
    return s;
}

settings settings_from(const varnel_options *opts) {
    varnel_options o;
    varnel_options_init(&o, sizeof o);
    if (opts != nullptr) {
        // Only the fields the caller's record holds are read; the rest keep their defaults.
        const size_t n = opts->size < sizeof o ? opts->size : sizeof o;
        if (n > sizeof o.size) {
            memcpy(reinterpret_cast<char *>(&o) + sizeof o.size,
                   reinterpret_cast<const char *>(opts) + sizeof o.size, n - sizeof o.size);
        }
    }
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
    s.threads = o.threads;
    return s;
}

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
    memcpy(opts, &o, o.size);
    opts->size = size;
}

int varnel_file(const char *input_path, const char *output_path, int level) {
    if (!input_path || !output_path) {
        varnel::set_error("NULL path argument");
        return -1;
    }
    if (varnel::compress_file(input_path, output_path, varnel::classic_settings(level)) == 0)
        return 0;
    if (varnel_last_error()[0] == '\0') varnel::set_error("compression failed");
    return -1;
}

int varnel_compress(const char *input_path, const char *output_path, const varnel_options *opts) {
    if (!input_path || !output_path) {
        varnel::set_error("NULL path argument");
        return -1;
    }
    if (!varnel::options_valid(opts)) return -1;
    if (varnel::compress_file(input_path, output_path, varnel::settings_from(opts)) == 0) return 0;
    if (varnel_last_error()[0] == '\0') varnel::set_error("compression failed");
    return -1;
}

}  // extern "C"
