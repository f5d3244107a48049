// One run from the input to the output file: the phases in order over one run record
// (pipeline_impl.h), as libjpeg-turbo's master control runs its stages over one state record.
//
//   start    the checks before any work (a report path that cannot take the report)
//   load     the input's header, the document core's load, room for the decisions (input.cpp)
//   signatures  the signed fields; a signed document is kept, or unsigned (keep.cpp,
//            unsign.cpp)
//   inline   large inline images moved into image XObjects (inline_images.cpp)
//   analyse  the facts of the whole document: image masks and placements, the glyphs each
//            embedded font shows
//   decide   every stream offered to the routes (decide.cpp)
//   descriptors  the font descriptors of programs converted to bare CFF (descriptors.cpp)
//   write    the output in the settings' mode (write/)
//   verify   the output loads again, with every page the input has
//   keep     the input's bytes in place of the output when it is signed or the rewrite is
//            not smaller (keep.cpp)
//   report   the HTML report of every image decision (report/)
#include "varnel/pipeline/pipeline_impl.h"

#include <stdlib.h>
#include <string.h>

#include "codecs/mem.h"
#include "varnel/analysis/analysis.h"
#include "varnel/write/write.h"

namespace varnel {

void run_free(run *r) {
    for (int32_t i = 0; r->reps != nullptr && i < r->count; ++i) {
        free(r->reps[i].new_dict);
        free(r->reps[i].new_data);
    }
    free(r->reps);
    for (int32_t i = 0; r->edits != nullptr && i < r->edit_count; ++i) free(r->edits[i]);
    free(r->edits);
    free(r->logs);
    gallery_free(r->gallery);
    font_plan_free(r->fonts);
    pdfa_keep_free(&r->keep);
    folium::placements_free(&r->placements);
    image_facts_free(&r->images);
    if (r->doc != nullptr) folium_doc_free(r->doc);
    free(r->doc);
    folium::buf_free(&r->out);
    folium::crypt_report_free(&r->crypt);
    free(r->encrypted_input);
    *r = run{};
}

int phase_start(run *r) {
    if (r->cfg->report != nullptr && !report_path_usable(r->cfg->report)) {
        set_error("cannot write %s", r->cfg->report);
        return -1;
    }
    return 0;
}

void phase_analyse(run *r) {
    const settings &cfg = *r->cfg;
    if (cfg.classic) return;
    // The image routes need facts of the whole document; without memory for them, images take
    // the classic path.
    r->have_images = image_facts_build(&r->images, r->doc) == 0;
    // Where each image is drawn, for resampling by resolution and for the report; without it (no
    // memory), images keep the rule for images of unknown placement.
    if (r->have_images && (cfg.target_ppi > 0 || cfg.report != nullptr) &&
        folium::placements_build(r->doc, &r->placements) == 0)
        r->images.placements = &r->placements;
    // The glyphs each embedded font shows; without memory for it, fonts stay whole.
    if (cfg.subset_fonts && font_plan_build(r->doc, &r->fonts) != 0) r->fonts = nullptr;
    // A PDF/A claim, and what keeping it asks of the routes and the writer.
    analyse_pdfa(r);
    r->facts.images = r->have_images ? &r->images : nullptr;
    r->facts.fonts = r->fonts;
}

int phase_write(run *r) {
    settings cfg = *r->cfg;
    cfg.pdfa_part = r->claim.read != PDFA_NONE ? r->claim.part : 0;
    if (write_document(r->doc, r->reps, cfg, &r->out, &r->stats) != 0) return -1;
    // The output protected as the input was, unless the caller chose to remove the protection.
    if (r->crypt.encrypted && !cfg.decrypt) {
        uint8_t *enc = nullptr;
        int64_t enc_len = 0;
        if (folium::encrypt_image(r->out.data, r->out.size, &r->crypt, &enc, &enc_len) != 0) {
            set_error("%s: %s", folium_last_error(), r->name);
            return -1;
        }
        folium::buf_free(&r->out);
        r->out = folium_buf{enc, enc_len, enc_len};
    }
    r->stats.output_size = r->out.size;
    return 0;
}

// The writer's result must be a document readers open: it loads again in the core's own reader,
// with the strict page-tree walk of folium_load, and has the pages the input had. A rewrite that
// fails this is a fault of the writer; the call fails rather than leave a file that loads
// nowhere, and nothing is written.
int phase_verify(run *r) {
    const int64_t n = r->out.size;
    mem::owner<uint8_t> copy(mem::alloc_array<uint8_t>(n > 0 ? static_cast<uint64_t>(n) : 1));
    mem::owner<folium_doc> doc(mem::calloc_array<folium_doc>(1));
    if (!copy || !doc) {
        set_error("out of memory");
        return -1;
    }
    if (n > 0) memcpy(copy.get(), r->out.data, static_cast<size_t>(n));
    folium::load_options lo{};
    lo.open_encrypted = r->crypt.encrypted && !r->cfg->decrypt;
    lo.password = r->cfg->password;
    const int loaded = folium::load_owned(copy.release(), n, r->name, doc.get(), &lo);
    const int64_t pages = loaded == 0 ? doc.get()->pages.count : -1;
    folium_doc_free(doc.get());
    if (loaded != 0) {
        set_error("the output would not load again (%s): %s", folium_last_error(), r->name);
        return -1;
    }
    if (pages != r->doc->pages.count) {
        set_error("the output would have %lld pages where the input has %lld: %s",
                  static_cast<long long>(pages), static_cast<long long>(r->doc->pages.count),
                  r->name);
        return -1;
    }
    return 0;
}

int phase_report(run *r) {
    if (r->cfg->report == nullptr) return 0;
    return write_report(r->cfg->report, r->name, r->doc, r->reps, r->logs, r->count, r->gallery,
                        r->out.data, r->out.size, r->stats);
}

int compress_bytes(uint8_t *input_bytes, int64_t input_size, const char *name, const settings &cfg,
                   folium_buf *out, run_stats *st) {
    mem::owner<uint8_t> input(input_bytes);
    run r{};
    r.name = name;
    r.cfg = &cfg;
    mem::scope_exit release([&] { run_free(&r); });
    progress_begin(cfg.progress, PROGRESS_READ, input_size);
    if (phase_start(&r) != 0 || phase_load(&r, input.release(), input_size) != 0 ||
        phase_signatures(&r) != 0)
        return -1;
    // A signed document is kept as its bytes, which decrypted are no longer the bytes signed.
    if (r.stats.crypt_revision != 0 && r.keep_signed && cfg.decrypt) {
        set_error(
            "%s is signed and encrypted: writing it unencrypted breaks its signatures (--unsign "
            "writes it without them)",
            name);
        return -1;
    }
    if (rewrite_wanted(&r)) {
        phase_inline_images(&r);
        progress_begin(cfg.progress, PROGRESS_ANALYSE, 0);
        phase_analyse(&r);
        if (phase_decide(&r) != 0 || phase_descriptors(&r) != 0) return -1;
        progress_begin(cfg.progress, PROGRESS_WRITE, 0);
        if (phase_write(&r) != 0 || phase_verify(&r) != 0) return -1;
    }
    // The keep phase counts anew what the output holds; how the input opened stays.
    const run_stats opened = r.stats;
    // Kept as it was, an encrypted input keeps its own bytes, not the decrypted image read.
    if (r.encrypted_input != nullptr && !cfg.decrypt) {
        uint8_t *image = r.doc->data;
        const int64_t image_len = r.doc->len;
        r.doc->data = r.encrypted_input;
        r.doc->len = r.encrypted_len;
        const int kept = phase_keep(&r);
        r.doc->data = image;
        r.doc->len = image_len;
        if (kept != 0) return -1;
    } else {
        // The input is the prefix of an image the inline-images phase appended to.
        const int64_t image_len = r.doc->len;
        if (r.image_len > 0) r.doc->len = r.image_len;
        const int kept = phase_keep(&r);
        r.doc->len = image_len;
        if (kept != 0) return -1;
    }
    if (phase_report(&r) != 0) return -1;
    r.stats.crypt_revision = opened.crypt_revision;
    r.stats.crypt_method = opened.crypt_method;
    r.stats.crypt_key_bits = opened.crypt_key_bits;
    r.stats.crypt_opened_with = opened.crypt_opened_with;
    r.stats.crypt_damaged = opened.crypt_damaged;
    *st = r.stats;
    *out = r.out;
    r.out = folium_buf{nullptr, 0, 0};
    return 0;
}

int compress_path(const char *input_path, const char *output_path, const settings &cfg,
                  run_stats *st) {
    int64_t input_size = 0;
    uint8_t *input = read_input(input_path, &input_size);
    if (!input) return -1;
    folium_buf out{nullptr, 0, 0};
    mem::scope_exit free_out([&] { folium::buf_free(&out); });
    if (compress_bytes(input, input_size, input_path, cfg, &out, st) != 0) return -1;
    if (cfg.write_nothing) return 0;
    // The input kept onto itself: the file stays as it was, not even replaced by its copy.
    if (st->kept_original && same_file(input_path, output_path)) return 0;
    return write_file(output_path, out.data, out.size);
}

}  // namespace varnel
