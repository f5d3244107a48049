// Removing a document's signatures (ISO 32000-1 §12.7.4.5 signature fields, §12.8), for a
// caller who would rather compress a signed document than keep its signatures valid.
//
// Each signed field loses its value /V (the signature dictionary, then unreachable) and stays
// an unsigned field a viewer can sign again; the catalog loses /Perms (§12.8.4, signatures that
// set permissions); the form's /SigFlags (§12.7.2, Table 219) loses SignaturesExist (bit 1)
// and AppendOnly (bit 2), which speak only of signatures that are now gone. The records get new
// texts, as object-stream members carry theirs, so the writer takes them as it takes any other.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "codecs/mem.h"
#include "varnel/pipeline/pipeline_impl.h"

namespace varnel {

namespace {

// The dictionary d[...] with the keys in `drop` left out and `extra` added: a new text, or null
// without memory.
uint8_t *rebuilt(const folium::value_ref &d, const char *const *drop, int n_drop,
                 const uint8_t *extra, int64_t extra_len, int64_t *len) {
    return folium::dict_rebuild(d.data + d.start, d.end - d.start, drop, n_drop, extra, extra_len,
                                len);
}

// The form dictionary `form` with SignaturesExist and AppendOnly cleared from /SigFlags: a new
// text, or null when there is nothing to clear (*failed: or no memory).
uint8_t *form_unsigned(const folium_doc *doc, const folium::value_ref &form, int64_t *len,
                       bool *failed) {
    *failed = false;
    folium::value_ref v{};
    if (!folium::dict_get(&form, "SigFlags", &v)) return nullptr;
    const int64_t num = folium::value_ref_num(&v);
    if (num > 0) {
        const folium_obj *rec = folium::obj_find(&doc->objs, num);
        if (rec == nullptr || rec->has_stream || !folium::obj_value(doc, rec, &v)) return nullptr;
    }
    folium::token t{};
    if (!folium::value_token(&v, &t) || t.kind != folium::TOK_NUMBER || !t.is_int) return nullptr;
    if ((t.value & 3) == 0 && num <= 0) return nullptr;
    char extra[40];
    const int n = snprintf(extra, sizeof extra, "/SigFlags %lld",
                           static_cast<long long>(t.value & ~int64_t{3}));
    const char *const drop[] = {"SigFlags"};
    uint8_t *text = rebuilt(form, drop, 1, reinterpret_cast<const uint8_t *>(extra), n, len);
    if (!text) *failed = true;
    return text;
}

// The catalog without /Perms and with its form unsigned (a direct /AcroForm is rebuilt in it,
// an indirect one is edited in its own record).
int unsign_catalog(run *r) {
    folium_doc *doc = r->doc;
    folium_obj *cat = folium::obj_find(&doc->objs, doc->root);
    folium::value_ref cd{};
    if (!record_dict(doc, cat, &cd)) return 0;
    folium::value_ref form{};
    const bool has_form = folium::dict_get(&cd, "AcroForm", &form);
    const int64_t form_num = has_form ? folium::value_ref_num(&form) : -1;

    // An indirect form: its own record.
    if (form_num > 0) {
        folium_obj *frec = folium::obj_find(&doc->objs, form_num);
        folium::value_ref fd{};
        if (record_dict(doc, frec, &fd)) {
            int64_t len = 0;
            bool failed = false;
            uint8_t *text = form_unsigned(doc, fd, &len, &failed);
            if (failed) {
                set_error("out of memory");
                return -1;
            }
            if (text && record_set_text(r, frec, text, len) != 0) return -1;
        }
    }
    // A direct form is rebuilt inside the catalog.
    mem::owner<uint8_t> new_form;
    int64_t new_form_len = 0;
    if (has_form && form_num <= 0) {
        folium::token t{};
        if (folium::value_token(&form, &t) && t.kind == folium::TOK_DICT && !t.unclosed) {
            const folium::value_ref fd{form.data, t.start, t.end};
            bool failed = false;
            new_form.reset(form_unsigned(doc, fd, &new_form_len, &failed));
            if (failed) {
                set_error("out of memory");
                return -1;
            }
        }
    }
    folium::value_ref perms{};
    const bool has_perms = folium::dict_get(&cd, "Perms", &perms);
    if (!has_perms && !new_form) return 0;

    // "/AcroForm" and the rebuilt form, added in place of the old entry.
    mem::owner<uint8_t> extra;
    int64_t extra_len = 0;
    if (new_form) {
        constexpr char KEY[] = "/AcroForm";
        extra.reset(mem::alloc_array<uint8_t>(static_cast<uint64_t>(new_form_len) + sizeof KEY));
        if (!extra) {
            set_error("out of memory");
            return -1;
        }
        memcpy(extra.get(), KEY, sizeof KEY - 1);
        memcpy(extra.get() + sizeof KEY - 1, new_form.get(), static_cast<size_t>(new_form_len));
        extra_len = static_cast<int64_t>(sizeof KEY - 1) + new_form_len;
    }
    const char *const drop[] = {"Perms", "AcroForm"};
    int64_t len = 0;
    uint8_t *text = rebuilt(cd, drop, new_form ? 2 : 1, extra.get(), extra_len, &len);
    if (!text) {
        set_error("out of memory");
        return -1;
    }
    return record_set_text(r, cat, text, len);
}

}  // namespace

int remove_signatures(run *r) {
    folium_doc *doc = r->doc;
    const signature_scan &s = r->signatures;
    const char *const drop[] = {"V"};
    int64_t removed = 0;
    for (int32_t i = 0; i < s.field_count; ++i) {
        folium_obj *rec = folium::obj_find(&doc->objs, s.fields[i]);
        folium::value_ref d{};
        if (!record_dict(doc, rec, &d)) continue;
        int64_t len = 0;
        uint8_t *text = rebuilt(d, drop, 1, nullptr, 0, &len);
        if (!text) {
            set_error("out of memory");
            return -1;
        }
        if (record_set_text(r, rec, text, len) != 0) return -1;
        ++removed;
    }
    r->stats.signatures_removed = removed;
    return unsign_catalog(r);
}

}  // namespace varnel
