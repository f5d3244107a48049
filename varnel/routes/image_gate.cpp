// The image gate (ISO 32000-1 §8.9.5, §8.9.6, §11.6.5): what a raster image's dictionary says
// it is, and what may be done to it. An image whose data can be decoded is offered the codings
// its kind allows; images that must stay exact (an /ImageMask, /Indexed or other palette
// spaces, a /Decode that changes what the samples mean, colour-key /Mask arrays, /SMaskInData,
// images used as soft masks or stencil masks of other images, images whose soft mask has
// another size) are offered only the lossless ones. Also the facts of the whole document the
// gate reads (which objects are masks of others) and the image dictionary's new sides.
#include "varnel/routes/image_impl.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "codecs/mem.h"

namespace varnel {

namespace {

// A record's bytes: its dictionary span for a plain object, its text for a member.
struct obj_bytes {
    const uint8_t *data;
    int64_t start;
    int64_t bound;
};

obj_bytes bytes_of(const folium_doc *doc, const folium_obj *rec) {
    if (rec->in_objstm) return {rec->text, 0, rec->text_len};
    const int64_t start = rec->dict_pos >= 0 ? rec->dict_pos : rec->head_pos;
    return {doc->data, start < 0 ? 0 : start, folium::span_bound(rec, doc->len)};
}

struct space_info {
    space_class kind = SPACE_UNKNOWN;
    int comps = 0;
};

// ISO 32000-1 §8.6: the colour space families the gate reads, by name, and whether the name
// stands alone (a device space, or an abbreviation of §8.9.7 inline images) or opens an array
// (a CIE-based or special family with parameters); /ICCBased is read apart, by its stream's /N.
struct space_name {
    const char *name;
    space_class kind;
    int comps;
    bool alone;
    bool family;
};
constexpr space_name s_space_names[] = {
    {"/DeviceGray", SPACE_GRAY, 1, true, false},
    {"/CalGray", SPACE_GRAY, 1, true, true},
    {"/G", SPACE_GRAY, 1, true, false},
    {"/DeviceRGB", SPACE_RGB, 3, true, false},
    {"/CalRGB", SPACE_RGB, 3, true, true},
    {"/RGB", SPACE_RGB, 3, true, false},
    {"/DeviceCMYK", SPACE_CMYK, 4, true, false},
    {"/CMYK", SPACE_CMYK, 4, true, false},
    {"/Indexed", SPACE_PALETTE, 0, true, true},
    {"/I", SPACE_PALETTE, 0, true, true},
    {"/Separation", SPACE_PALETTE, 0, true, true},
    {"/DeviceN", SPACE_PALETTE, 0, true, true},
    {"/Pattern", SPACE_PALETTE, 0, true, true},
};

const folium_obj *lookup(const image_facts *facts, const folium_doc *doc, int64_t num) {
    return folium::obj_index_find(&facts->by_num, &doc->objs, num);
}

// The colour space whose value starts at p in b (a name, an array, or a reference to either),
// following at most `depth` references.
space_info read_space(const image_facts *facts, const folium_doc *doc, obj_bytes b, int64_t p,
                      int depth) {
    space_info s;
    if (p < 0 || p >= b.bound) return s;
    const uint8_t *d = b.data;
    if (d[p] == '/') {
        for (const space_name &n : s_space_names)
            if (n.alone && folium::name_at(d, b.bound, p, n.name)) return {n.kind, n.comps};
        return s;
    }
    if (d[p] == '[') {
        const int64_t q = folium::skip_ws(d, p + 1, b.bound);
        if (folium::name_at(d, b.bound, q, "/ICCBased")) {
            // ISO 32000-1 §8.6.5.5: the stream's /N gives the components.
            const int64_t r = folium::ref_at(d, b.bound, folium::skip_ws(d, q + 9, b.bound));
            const folium_obj *icc = r >= 0 ? lookup(facts, doc, r) : nullptr;
            if (icc == nullptr || icc->in_objstm || icc->dict_pos < 0) return s;
            const int64_t ib = folium::span_bound(icc, doc->len);
            const int64_t n = folium::dict_int(doc->data, ib, icc->dict_pos, "N");
            if (n == 1) return {SPACE_GRAY, 1};
            if (n == 3) return {SPACE_RGB, 3};
            if (n == 4) return {SPACE_CMYK, 4};
            return s;
        }
        for (const space_name &n : s_space_names)
            if (n.family && folium::name_at(d, b.bound, q, n.name)) return {n.kind, n.comps};
        return s;
    }
    if (depth <= 0) return s;
    const int64_t r = folium::ref_at(d, b.bound, p);
    const folium_obj *target = r >= 0 ? lookup(facts, doc, r) : nullptr;
    if (target == nullptr || target->has_stream) return s;
    obj_bytes tb = bytes_of(doc, target);
    int64_t tp = tb.start;
    if (!target->in_objstm) {
        // The value follows "obj" in a plain object.
        const int64_t kw = folium::find_kw(tb.data, tb.bound, target->head_pos, "obj");
        if (kw < 0) return s;
        tp = kw + 3;
        tb.bound = target->endobj_pos > 0 ? target->endobj_pos : tb.bound;
    }
    return read_space(facts, doc, tb, folium::skip_ws(tb.data, tp, tb.bound), depth - 1);
}

// ISO 32000-1 §8.9.5.2, Table 89: a /Decode of [0 1] per component maps samples as without
// one; any other array changes what they mean.
bool decode_is_default(const uint8_t *data, int64_t bound, int64_t p, int comps) {
    if (p < 0 || p >= bound || data[p] != '[') return false;
    int64_t q = p + 1;
    for (int i = 0; i < 2 * comps; ++i) {
        q = folium::skip_ws(data, q, bound);
        const int64_t v = folium::parse_int_at(data, bound, &q);
        if (v != (i % 2 == 0 ? 0 : 1)) return false;
        // "0.0" or "1.0" would leave a '.' here: not read as default.
        if (q < bound && data[q] == '.') return false;
    }
    q = folium::skip_ws(data, q, bound);
    return q < bound && data[q] == ']';
}

bool sorted_has(const int64_t *v, int32_t n, int64_t key) {
    int32_t lo = 0, hi = n;
    while (lo < hi) {
        const int32_t mid = lo + (hi - lo) / 2;
        if (v[mid] < key)
            lo = mid + 1;
        else
            hi = mid;
    }
    return lo < n && v[lo] == key;
}

int cmp_i64(const void *a, const void *b) {
    const int64_t x = *static_cast<const int64_t *>(a), y = *static_cast<const int64_t *>(b);
    return x < y ? -1 : (x > y ? 1 : 0);
}

const char *space_text(space_class k, int comps) {
    switch (k) {
        case SPACE_GRAY:
            return comps == 1 ? "grey" : "?";
        case SPACE_RGB:
            return "RGB";
        case SPACE_CMYK:
            return "CMYK";
        case SPACE_PALETTE:
            return "palette";
        default:
            return "unknown";
    }
}

void filter_text(const folium::filter_kind *kinds, int n, char *out, size_t cap) {
    static constexpr const char *names[] = {"none", "Flate", "LZW",   "ASCIIHex",  "ASCII85",
                                            "DCT",  "JPX",   "other", "RunLength", "CCITTFax"};
    out[0] = '\0';
    if (n == 0) {
        snprintf(out, cap, "none");
        return;
    }
    size_t used = 0;
    for (int i = 0; i < n && used < cap; ++i) {
        const int k =
            kinds[i] >= 0 && kinds[i] <= folium::FILTER_CCITT ? kinds[i] : folium::FILTER_OTHER;
        const int w = snprintf(out + used, cap - used, "%s%s", i ? " + " : "", names[k]);
        if (w < 0) return;
        used += static_cast<size_t>(w);
    }
}

}  // namespace

int image_facts_build(image_facts *facts, const folium_doc *doc) {
    memset(facts, 0, sizeof *facts);
    const int32_t n = doc->objs.count > 0 ? doc->objs.count : 0;
    facts->masks = mem::alloc_array<int64_t>(static_cast<uint64_t>(n) * 2 + 1);
    if (!facts->masks || folium::obj_index_build(&facts->by_num, &doc->objs) != 0) {
        image_facts_free(facts);
        return -1;
    }
    // Every stream naming another object as its /SMask or /Mask: those objects are masks.
    for (int32_t i = 0; i < n; ++i) {
        const folium_obj *r = &doc->objs.items[i];
        if (!r->has_stream || r->dict_pos < 0 || r->in_objstm) continue;
        const int64_t bound = folium::span_bound(r, doc->len);
        for (const char *key : {"SMask", "Mask"}) {
            const int64_t p = folium::dict_value_pos(doc->data, bound, r->dict_pos, key);
            const int64_t num = p >= 0 ? folium::ref_at(doc->data, bound, p) : -1;
            if (num >= 0) facts->masks[facts->mask_count++] = num;
        }
    }
    // Numbers only: equal ones are alike, so the order of ties cannot show.
    qsort(facts->masks, static_cast<size_t>(facts->mask_count), sizeof(int64_t), cmp_i64);
    return 0;
}

void image_facts_free(image_facts *facts) {
    folium::obj_index_free(&facts->by_num);
    free(facts->masks);
    memset(facts, 0, sizeof *facts);
}

bool image_candidate(const route_job *job) {
    const uint8_t *data = job->doc->data;
    const int64_t bound = job->bound;
    const int64_t at = job->obj->dict_pos;
    return folium::find_name(data, bound, at, bound, "Width") >= 0 &&
           folium::find_name(data, bound, at, bound, "Height") >= 0 &&
           folium::find_name(data, bound, at, bound, "Subtype") >= 0;
}

bool image_pixels_fit(int64_t width, int64_t height, int64_t input_len) {
    uint64_t bytes = 0;
    if (width < 0 || height < 0 ||
        !mem::mul_ok(static_cast<uint64_t>(width) * static_cast<uint64_t>(height), 4u, &bytes))
        return false;
    const uint64_t budget_by_input =
        input_len > 0 ? static_cast<uint64_t>(input_len) * IMAGE_BUDGET_PER_INPUT_BYTE : 0;
    return bytes <= (budget_by_input > IMAGE_BUDGET_FLOOR ? budget_by_input : IMAGE_BUDGET_FLOOR);
}

uint64_t row_size(int64_t w, int comps, int64_t bpc) {
    uint64_t bits = 0;
    if (!mem::mul_ok(static_cast<uint64_t>(w),
                     static_cast<uint64_t>(comps) * static_cast<uint64_t>(bpc), &bits))
        return 0;
    return (bits + 7) / 8;
}

bool set_image_sides(char **dict, int64_t stored_w, int64_t stored_h, int32_t w, int32_t h) {
    char num[32];
    if (w != stored_w) {
        snprintf(num, sizeof num, "%d", w);
        if (!folium::dict_replace_value(dict, "Width", num)) return false;
    }
    if (h != stored_h) {
        snprintf(num, sizeof num, "%d", h);
        if (!folium::dict_replace_value(dict, "Height", num)) return false;
    }
    return true;
}

namespace {

// The filter chain: undone whole by the decoders here, JPEG data or samples at its end. False
// with the reason noted when it is not.
bool gate_filters(const route_job *job, image_subject *s, image_report *log) {
    const folium_doc *doc = job->doc;
    const uint8_t *data = doc->data;
    const int64_t bound = job->bound;
    const int64_t dict_pos = job->obj->dict_pos;
    folium::filter_kind kinds[folium::MAX_FILTERS] = {};
    bool whole = false;
    const int nf = folium::parse_filter_chain_full(data, bound, dict_pos, kinds, &whole);
    if (log != nullptr) {
        filter_text(kinds, nf, log->filter0, sizeof log->filter0);
        memcpy(log->filter1, log->filter0, sizeof log->filter1);
    }
    if (!whole) {
        report_reason(log, "kept: its /Filter cannot be read whole");
        return false;
    }
    const folium::filter_kind last = nf > 0 ? kinds[nf - 1] : folium::FILTER_NONE;
    for (int i = 0; i < nf - 1; ++i) {
        // Fax data are samples only at the chain's end (ISO 32000-1 §7.4.6).
        if (kinds[i] == folium::FILTER_DCT || kinds[i] == folium::FILTER_JPX ||
            kinds[i] == folium::FILTER_OTHER || kinds[i] == folium::FILTER_CCITT) {
            report_reason(log, "kept: a filter that is not undone here");
            return false;
        }
    }
    s->jpeg_source = last == folium::FILTER_DCT;
    if (log != nullptr) log->jpeg_source = s->jpeg_source;
    if (!s->jpeg_source && last != folium::FILTER_NONE && last != folium::FILTER_FLATE &&
        last != folium::FILTER_LZW && last != folium::FILTER_ASCIIHEX &&
        last != folium::FILTER_ASCII85 && last != folium::FILTER_RUNLENGTH &&
        last != folium::FILTER_CCITT) {
        report_reason(log, "kept: a filter that is not undone here");
        return false;
    }
    s->fax_source = last == folium::FILTER_CCITT;
    return true;
}

// The sides, the colour space and the bits per component. False with the reason noted when they
// cannot be read here.
bool gate_samples(const route_job *job, image_subject *s, image_report *log) {
    const folium_doc *doc = job->doc;
    const uint8_t *data = doc->data;
    const int64_t bound = job->bound;
    const int64_t dict_pos = job->obj->dict_pos;
    const image_facts *facts = job->facts->images;
    s->w = folium::dict_direct_int(data, bound, dict_pos, "Width");
    s->h = folium::dict_direct_int(data, bound, dict_pos, "Height");
    if (s->w < 1 || s->w > 65535 || s->h < 1 || s->h > 65535) {
        report_reason(log, "kept: no readable /Width and /Height");
        return false;
    }
    if (log != nullptr) {
        log->w0 = log->w1 = static_cast<int32_t>(s->w);
        log->h0 = log->h1 = static_cast<int32_t>(s->h);
    }

    // What the image is, and what may be done to it.
    s->image_mask = folium::name_at(
        data, bound, folium::dict_value_pos(data, bound, dict_pos, "ImageMask"), "true");
    const obj_bytes self{data, dict_pos, bound};
    const space_info space =
        s->image_mask ? space_info{SPACE_GRAY, 1}
                      : read_space(facts, doc, self,
                                   folium::dict_value_pos(data, bound, dict_pos, "ColorSpace"), 4);
    s->space = space.kind;
    s->bpc = s->image_mask ? 1 : folium::dict_int(data, bound, dict_pos, "BitsPerComponent");
    if (s->jpeg_source && s->bpc < 0) s->bpc = 8;
    s->comps = space.kind == SPACE_PALETTE ? 1 : space.comps;
    if (log != nullptr) {
        snprintf(log->space, sizeof log->space, "%s%s", s->image_mask ? "stencil mask" : "",
                 s->image_mask ? "" : space_text(space.kind, s->comps));
        log->comps = s->comps;
        log->bpc = static_cast<int32_t>(s->bpc);
        log->palette = space.kind == SPACE_PALETTE;
    }
    if (space.kind == SPACE_UNKNOWN && !s->jpeg_source) {
        report_reason(log, "kept: a colour space that is not read here");
        return false;
    }
    if (!(s->bpc == 1 || s->bpc == 2 || s->bpc == 4 || s->bpc == 8 || s->bpc == 16)) {
        report_reason(log, "kept: %d bits per component", static_cast<int>(s->bpc));
        return false;
    }
    return true;
}

// Which codings are open (s->exact, s->no_jpeg); true when the image's JPEG data carry a
// /ColorTransform, which keeps the image as it is.
bool gate_codings(const route_job *job, image_subject *s) {
    const folium_doc *doc = job->doc;
    const folium_obj *obj = job->obj;
    const uint8_t *data = doc->data;
    const int64_t bound = job->bound;
    const int64_t dict_pos = obj->dict_pos;
    const image_facts *facts = job->facts->images;
    const char *exact = nullptr;
    if (job->cfg->lossless) exact = "lossless setting";
    if (s->image_mask) exact = "stencil mask";
    if (s->space == SPACE_PALETTE) exact = "palette colour space";
    const int64_t decode_p = folium::dict_value_pos(data, bound, dict_pos, "Decode");
    if (decode_p >= 0 && !decode_is_default(data, bound, decode_p, s->comps > 0 ? s->comps : 1))
        exact = "a /Decode that changes the samples' meaning";
    if (folium::find_name(data, bound, dict_pos, bound, "SMaskInData") >= 0) exact = "/SMaskInData";
    // ISO 32000-1 §8.9.5, Table 89: an /SMask overrides the /Mask entry, so a colour key only
    // binds the samples of an image without a soft mask.
    const int64_t mask_p = folium::dict_value_pos(data, bound, dict_pos, "Mask");
    const bool has_smask = folium::dict_value_pos(data, bound, dict_pos, "SMask") >= 0;
    s->colour_key = !has_smask && mask_p >= 0 && mask_p < bound && data[mask_p] == '[';
    if (s->colour_key) exact = "colour-key /Mask";
    if (sorted_has(facts->masks, facts->mask_count, obj->num)) exact = "mask of another image";
    const int64_t smask_p = folium::dict_value_pos(data, bound, dict_pos, "SMask");
    const int64_t smask_num = smask_p >= 0 ? folium::ref_at(data, bound, smask_p) : -1;
    if (smask_num >= 0) {
        const folium_obj *m = lookup(facts, doc, smask_num);
        if (m == nullptr || m->in_objstm || m->dict_pos < 0) {
            exact = "unreadable /SMask";
        } else {
            const int64_t mb = folium::span_bound(m, doc->len);
            if (folium::dict_direct_int(doc->data, mb, m->dict_pos, "Width") != s->w ||
                folium::dict_direct_int(doc->data, mb, m->dict_pos, "Height") != s->h)
                exact = "/SMask of another size";
        }
    }
    // ISO 32000-1 §7.4.8, Table 13: /ColorTransform overrides what the JPEG's own markers say
    // about its colour conversion; neither the decoder here nor a rewrite without the entry
    // would keep its meaning.
    const bool color_transform =
        s->jpeg_source && folium::find_name(data, bound, dict_pos, bound, "ColorTransform") >= 0;
    if (color_transform) exact = "/ColorTransform";
    // The JPEG coding takes grey, RGB and CMYK (and their ICC-based forms) of 8 or 16 bits.
    const char *no_jpeg = exact;
    if (no_jpeg == nullptr && !(s->bpc == 8 || s->bpc == 16)) no_jpeg = "fewer than 8 bits";
    if (no_jpeg == nullptr &&
        !(s->space == SPACE_GRAY || s->space == SPACE_RGB || s->space == SPACE_CMYK))
        no_jpeg = "unknown colour space";
    // The decoder here gives 1 or 3 components: a CMYK JPEG is only rewritten losslessly.
    if (no_jpeg == nullptr && s->jpeg_source && s->comps == 4) no_jpeg = "CMYK";
    s->exact = exact;
    s->no_jpeg = no_jpeg;
    return color_transform;
}

// Decodes the data through the whole chain. False with the reason noted when they do not
// decode.
bool gate_decode(const route_job *job, image_subject *s, image_report *log) {
    const folium_doc *doc = job->doc;
    // Samples are decoded up to what the dictionary says is there (with room for PNG predictor
    // bytes and a little slack), not by a ratio to the stored size: a well-compressed large
    // image decodes, and a stream that says more than its dictionary fails here and is left to
    // the next route's own bounds.
    uint64_t budget = 0;
    if (!s->jpeg_source && image_pixels_fit(s->w, s->h, doc->len)) {
        const uint64_t expect = row_size(s->w, s->comps, s->bpc) * static_cast<uint64_t>(s->h);
        if (expect > 0) budget = expect + static_cast<uint64_t>(s->h) + expect / 64 + 4096;
    }
    int32_t predictor = 0;
    int64_t row_bytes = 0;
    s->decode_tried = true;
    folium::ccitt_shape shape{};
    folium::decode_options opts{};
    opts.budget = budget;
    opts.flags = IMAGE_DECODE_FLAGS;
    opts.shape = &shape;
    s->decoded = folium::decode_stream(job->obj, doc->data, doc->len, &s->decoded_len, &predictor,
                                       &row_bytes, &opts);
    if (s->decoded == nullptr) {
        report_reason(log, "kept: its data do not decode");
        return false;
    }
    // Fax data carry their own row width (/Columns of /DecodeParms): samples of another width
    // than /Width would be read shifted, so such an image stays as stored; one bit, one
    // component is all CCITTFaxDecode can give (ISO 32000-1 §7.4.6).
    if (s->fax_source && (shape.columns != s->w || s->bpc != 1 || s->comps != 1)) {
        free(s->decoded);
        s->decoded = nullptr;
        s->decoded_len = 0;
        report_reason(log, "kept: its fax data disagree with /Width or /BitsPerComponent");
        return false;
    }
    return true;
}

}  // namespace

bool gate_image(const route_job *job, image_subject *s, image_report *log, route_outcome *outcome) {
    const folium_obj *obj = job->obj;
    const uint8_t *data = job->doc->data;
    const int64_t bound = job->bound;
    memset(s, 0, sizeof *s);
    *outcome = ROUTE_DECLINED;
    if (obj->dict_pos < 0 || obj->in_objstm) return false;
    s->stored_len = obj->data_end - obj->data_start;
    if (s->stored_len < 1) return false;
    // Only image XObjects: /Subtype /Image.
    const int64_t st = folium::dict_value_pos(data, bound, obj->dict_pos, "Subtype");
    if (!folium::name_at(data, bound, st, "/Image")) return false;
    if (log != nullptr) {
        memset(log, 0, sizeof *log);
        log->used = 1;
        log->num = obj->num;
        log->bytes0 = s->stored_len;
        log->bytes1 = s->stored_len;
    }
    if (!gate_filters(job, s, log) || !gate_samples(job, s, log)) return false;
    if (gate_codings(job, s)) {
        report_reason(log, "kept: JPEG with /ColorTransform");
        *outcome = ROUTE_KEPT;
        return false;
    }
    return gate_decode(job, s, log);
}

}  // namespace varnel
