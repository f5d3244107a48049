// Encrypted documents (ISO 32000-1 §7.6, ISO 32000-2 §7.6.4): the standard security handler's
// values read from the /Encrypt dictionary and the trailer's /ID, the file key found with the
// empty user password or the caller's, and a decrypted image of the file that the loader then
// reads as any unencrypted one.
//
// The image holds every plain object found by scanning, in the file's order, each string of it
// (§7.6.2: all strings, but not those of the /Encrypt dictionary) and its stream data decrypted
// with the object's key and written back plain: strings as hexadecimal strings, stream data
// with its /Length set anew. Object streams are decrypted as streams, so their members come out
// plain. Cross-reference streams are never encrypted (§7.6.1) and are not copied: the image
// ends in a cross-reference stream of its own, uncompressed, whose entries name the records
// the input's cross-reference names (members by their stream and index as before), so that the
// loader picks among several definitions of one number as it would have in the input. A string
// or stream that does not decrypt (an AES length or padding that cannot be) is copied as it was
// and counted.
//
// The writer's plain output is encrypted by the same rewrite the other way: every string and
// stream under the object's number in the output, object streams as streams, the input's
// /Encrypt dictionary added as an object of its own that the new cross-reference stream names
// (with the input's /ID, which the writer keeps), so that the same passwords open it with the
// same permissions. AES initialisation vectors come from a generator seeded with the file key
// and the plain output, drawn in the file's order: unpredictable without the key, and the same
// for the same output whatever the thread count.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "codecs/crypt.h"
#include "codecs/mem.h"
#include "folium/folium_impl.h"

namespace folium {

namespace {

// The values of the /Encrypt dictionary, their bytes owned here.
struct enc_values {
    codecs::security_params sp;
    uint8_t *o, *u, *oe, *ue, *perms, *id0;
};

void values_free(enc_values *v) {
    free(v->o);
    free(v->u);
    free(v->oe);
    free(v->ue);
    free(v->perms);
    free(v->id0);
}

// The bytes of the string value v (literal or hexadecimal) in a new buffer: true, or false when
// v is no closed string or without memory.
bool value_string(const value_ref *v, uint8_t **out, size_t *out_len) {
    token t{};
    if (!value_token(v, &t) || (t.kind != TOK_STRING && t.kind != TOK_HEX) || t.unclosed)
        return false;
    const int64_t n = string_bytes(v->data, &t, nullptr, 0);
    uint8_t *b = mem::alloc_array<uint8_t>(static_cast<uint64_t>(n > 0 ? n : 1));
    if (b == nullptr) return false;
    string_bytes(v->data, &t, b, n);
    *out = b;
    *out_len = static_cast<size_t>(n);
    return true;
}

// An integer entry of dict: true with *out, false when absent or not an integer.
bool dict_integer(const value_ref *dict, const char *key, int64_t *out) {
    value_ref v{};
    token t{};
    if (!dict_get(dict, key, &v) || !value_token(&v, &t) || t.kind != TOK_NUMBER || !t.is_int)
        return false;
    *out = t.value;
    return true;
}

// The name value of key, without its '/', into out (cut to cap - 1 bytes): true, or false when
// the key has no name value.
bool dict_name(const value_ref *dict, const char *key, char *out, size_t cap) {
    value_ref v{};
    token t{};
    if (!dict_get(dict, key, &v) || !value_token(&v, &t) || t.kind != TOK_NAME) return false;
    size_t n = static_cast<size_t>(t.end - t.start - 1);
    if (n >= cap) n = cap - 1;
    memcpy(out, v.data + t.start + 1, n);
    out[n] = '\0';
    return true;
}

// The value bytes of a plain object: from its dictionary (or after "obj") to its stream keyword
// or "endobj"; false when the record has none.
bool plain_value(const uint8_t *data, int64_t len, const folium_obj *rec, value_ref *out) {
    const int64_t end = span_bound(rec, len);
    int64_t start = rec->dict_pos;
    if (start < 0) {
        if (rec->head_pos < 0) return false;
        start = find_kw(data, end, rec->head_pos, "obj");
        if (start < 0) return false;
        start += 3;
    }
    if (start >= end || end > len) return false;
    *out = value_ref{data, start, end};
    return true;
}

// The method a crypt filter named by key (/StmF or /StrF) of the /Encrypt dictionary uses
// (ISO 32000-1 §7.6.5): /Identity, or a filter of /CF by its /CFM. *bits receives the filter's
// /Length when it gives one. False, with the error text set, for a filter the handler does not
// know.
bool filter_method(const value_ref *enc, const char *key, const char *name, codecs::crypt_method *m,
                   int64_t *bits) {
    char filter[64];
    if (!dict_name(enc, key, filter, sizeof filter) || strcmp(filter, "Identity") == 0) {
        *m = codecs::CRYPT_METHOD_NONE;  // Table 20: /Identity when absent
        return true;
    }
    value_ref cf{}, sub{};
    if (!dict_get(enc, "CF", &cf) || !dict_get(&cf, filter, &sub)) {
        set_error("the crypt filter /%s is not in /CF: %s", filter, name);
        return false;
    }
    char cfm[32] = "None";
    dict_name(&sub, "CFM", cfm, sizeof cfm);
    if (strcmp(cfm, "V2") == 0)
        *m = codecs::CRYPT_METHOD_RC4;
    else if (strcmp(cfm, "AESV2") == 0)
        *m = codecs::CRYPT_METHOD_AESV2;
    else if (strcmp(cfm, "AESV3") == 0)
        *m = codecs::CRYPT_METHOD_AESV3;
    else if (strcmp(cfm, "None") == 0)
        *m = codecs::CRYPT_METHOD_NONE;
    else {
        set_error("the crypt filter method /%s is not supported: %s", cfm, name);
        return false;
    }
    int64_t b = 0;
    if (dict_integer(&sub, "Length", &b)) *bits = b;
    return true;
}

// Reads the /Encrypt dictionary `enc` and the /ID array `id` (null: none) into *v. 0, or -1
// with the error text set.
int read_values(const value_ref *enc, const value_ref *id, const char *name, enc_values *v) {
    codecs::security_params &sp = v->sp;
    codecs::security_params_init(&sp);
    char filter[64] = "";
    if (!dict_name(enc, "Filter", filter, sizeof filter)) {
        set_error("the /Encrypt dictionary names no security handler: %s", name);
        return -1;
    }
    if (strcmp(filter, "Standard") != 0) {
        set_error("the security handler /%s is not supported: %s", filter, name);
        return -1;
    }
    int64_t n = 0;
    if (dict_integer(enc, "V", &n) && n >= 0 && n <= 16) sp.v = static_cast<int>(n);
    if (dict_integer(enc, "R", &n) && n >= 0 && n <= 16) sp.r = static_cast<int>(n);
    int64_t bits = 0;
    const bool top_length = dict_integer(enc, "Length", &bits);
    // /P is a 32-bit field; some writers give it unsigned (4294967292 for -4).
    if (dict_integer(enc, "P", &n))
        sp.p = static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(n)));
    value_ref s{};
    if (dict_get(enc, "O", &s)) value_string(&s, &v->o, &sp.o_len);
    if (dict_get(enc, "U", &s)) value_string(&s, &v->u, &sp.u_len);
    if (dict_get(enc, "OE", &s)) value_string(&s, &v->oe, &sp.oe_len);
    if (dict_get(enc, "UE", &s)) value_string(&s, &v->ue, &sp.ue_len);
    if (dict_get(enc, "Perms", &s)) value_string(&s, &v->perms, &sp.perms_len);
    sp.o = v->o;
    sp.u = v->u;
    sp.oe = v->oe;
    sp.ue = v->ue;
    sp.perms = v->perms;
    token t{};
    if (dict_get(enc, "EncryptMetadata", &s) && value_token(&s, &t) &&
        token_is(s.data, &t, "false"))
        sp.encrypt_metadata = 0;
    if (sp.v >= 4) {
        int64_t fbits = 0;
        if (!filter_method(enc, "StmF", name, &sp.stm_method, &fbits) ||
            !filter_method(enc, "StrF", name, &sp.str_method, &fbits))
            return -1;
        if (!top_length && fbits != 0) bits = fbits;
    }
    if (bits < -100000 || bits > 100000) bits = -1;  // refused by the check, as out of range
    sp.length_bits = static_cast<int>(bits);
    if (id != nullptr) {
        lexer lx{id->data, id->end, id->start};
        token a{};
        if (lex_token(&lx, &a) && a.kind == TOK_ARRAY_OPEN) {
            value_ref first{id->data, lx.pos, id->end};
            size_t id_len = 0;
            if (value_string(&first, &v->id0, &id_len)) {
                sp.id0 = v->id0;
                sp.id0_len = id_len;
            }
        }
    }
    return 0;
}

// The output image being built.
struct image {
    buf b;
    int64_t damaged;
};

void put_hex(buf *b, const uint8_t *p, uint64_t n) {
    static constexpr char HEX[] = "0123456789ABCDEF";
    buf_reserve(b, b->size + static_cast<int64_t>(n) * 2 + 2);
    buf_bytes(b, "<", 1);
    for (uint64_t i = 0; i < n; i++) {
        const char two[2] = {HEX[p[i] >> 4], HEX[p[i] & 15]};
        buf_bytes(b, two, 2);
    }
    buf_bytes(b, ">", 1);
}

// The way one image is rewritten: the handler's values, the file key, the direction, and for
// encryption the source of AES initialisation vectors (null when decrypting).
struct crypt_ctx {
    const codecs::security_params *sp;
    const uint8_t *key;
    size_t key_len;
    codecs::crypt_direction dir;
    codecs::iv_gen *ivs;
};

// Copies the value bytes v to the text *t (a buf), every closed string decrypted (or encrypted)
// under the object's key and written as a hexadecimal string; a string that does not decrypt is
// copied as it was and counted.
void copy_value(const crypt_ctx *c, const folium_obj *rec, const value_ref *v, buf *t,
                int64_t *damaged) {
    // A signature's /Contents holds the signature of the bytes as stored, and writers leave it
    // unencrypted (ISO 32000-2 §7.6.2): in an object with a /ByteRange, the string after a
    // /Contents key is copied as it is, both ways.
    const bool signature = find_name(v->data, v->end, v->start, v->end, "ByteRange") >= 0;
    lexer lx{v->data, v->end, v->start};
    int64_t copied = v->start;
    token tk{};
    bool after_contents = false;
    while (lex_token(&lx, &tk)) {
        const bool skip = signature && after_contents;
        after_contents = tk.kind == TOK_NAME && name_is(v->data, &tk, "Contents");
        if ((tk.kind != TOK_STRING && tk.kind != TOK_HEX) || tk.unclosed || skip) continue;
        buf_bytes(t, v->data + copied, tk.start - copied);
        copied = tk.end;
        const int64_t n = string_bytes(v->data, &tk, nullptr, 0);
        mem::owner<uint8_t> raw(mem::alloc_array<uint8_t>(static_cast<uint64_t>(n > 0 ? n : 1)));
        uint8_t *plain = nullptr;
        uint64_t plain_len = 0;
        if (raw) string_bytes(v->data, &tk, raw.get(), n);
        uint8_t iv[codecs::AES_BLOCK] = {};
        if (c->ivs != nullptr) codecs::iv_gen_next(c->ivs, iv);
        if (!raw || codecs::crypt_string(c->sp, c->key, c->key_len, static_cast<uint32_t>(rec->num),
                                         static_cast<uint32_t>(rec->gen), c->dir, iv, raw.get(),
                                         static_cast<uint64_t>(n), &plain,
                                         &plain_len) != codecs::CRYPT_OK) {
            buf_bytes(t, v->data + tk.start, tk.end - tk.start);
            ++*damaged;
            continue;
        }
        put_hex(t, plain, plain_len);
        free(plain);
    }
    buf_bytes(t, v->data + copied, v->end - copied);
}

// Whether the stream dictionary d gives /Type /name.
bool typed(const value_ref *d, const char *name) {
    char type[32];
    return dict_name(d, "Type", type, sizeof type) && strcmp(type, name) == 0;
}

// How the stream of dictionary d is encrypted: the document's stream method, none for a
// metadata stream left plain by /EncryptMetadata false, and none for a stream with its own
// /Crypt filter (ISO 32000-1 §7.6.5: its /DecodeParms name the filter; only /Identity is read
// here, any other is copied as it is and counted as not decrypted).
codecs::crypt_method stream_method(const codecs::security_params *sp, const value_ref *d,
                                   bool *unknown) {
    *unknown = false;
    if (!sp->encrypt_metadata && typed(d, "Metadata")) return codecs::CRYPT_METHOD_NONE;
    value_ref f{};
    if (dict_get(d, "Filter", &f)) {
        lexer lx{f.data, f.end, f.start};
        token t{};
        while (lex_token(&lx, &t)) {
            if (t.kind != TOK_NAME || !name_is(f.data, &t, "Crypt")) continue;
            value_ref parms{};
            char fname[32] = "Identity";
            if (dict_get(d, "DecodeParms", &parms)) {
                token pt{};
                if (value_token(&parms, &pt) && pt.kind == TOK_DICT)
                    dict_name(&parms, "Name", fname, sizeof fname);
            }
            *unknown = strcmp(fname, "Identity") != 0;
            return codecs::CRYPT_METHOD_NONE;
        }
    }
    return sp->stm_method;
}

// Appends one plain object, decrypted, to the image.
int put_object(const uint8_t *data, int64_t len, const crypt_ctx *c, const folium_obj *rec,
               image *img) {
    value_ref v{};
    if (!plain_value(data, len, rec, &v)) return 0;
    char head[64];
    snprintf(head, sizeof head, "%lld %lld obj\n", static_cast<long long>(rec->num),
             static_cast<long long>(rec->gen));
    buf text{};
    mem::scope_exit text_done([&] { buf_free(&text); });
    copy_value(c, rec, &v, &text, &img->damaged);
    if (text.data == nullptr) buf_bytes(&text, " ", 1);
    if (!rec->has_stream || rec->dict_pos < 0 || rec->data_start < 0 || rec->data_end > len ||
        rec->data_end < rec->data_start) {
        buf_str(&img->b, head);
        buf_bytes(&img->b, text.data, text.size);
        buf_str(&img->b, "\nendobj\n");
        return 0;
    }
    const value_ref d{data, rec->dict_pos, span_bound(rec, len)};
    bool unknown = false;
    const codecs::crypt_method m = stream_method(c->sp, &d, &unknown);
    if (unknown) img->damaged++;
    const uint8_t *src = data + rec->data_start;
    const auto n = static_cast<uint64_t>(rec->data_end - rec->data_start);
    uint8_t *plain = nullptr;
    uint64_t plain_len = 0;
    uint8_t iv[codecs::AES_BLOCK] = {};
    if (c->ivs != nullptr) codecs::iv_gen_next(c->ivs, iv);
    if (codecs::crypt_buffer(m, c->key, c->key_len, static_cast<uint32_t>(rec->num),
                             static_cast<uint32_t>(rec->gen), c->dir, iv, src, n, &plain,
                             &plain_len) != codecs::CRYPT_OK) {
        plain = nullptr;
        img->damaged++;
    }
    mem::owner<uint8_t> plain_owner(plain);
    // The dictionary alone, through its closing ">>", with /Length set to the data written.
    const int64_t close = find_dict_close(text.data, text.size, 0, text.size);
    if (close < 0) {
        if (plain != nullptr) img->damaged++;
        plain_owner.reset(nullptr);
        plain = nullptr;
    }
    const uint8_t *out = plain != nullptr ? plain : src;
    const uint64_t out_len = plain != nullptr ? plain_len : n;
    char length[32];
    snprintf(length, sizeof length, "%llu", static_cast<unsigned long long>(out_len));
    int64_t dict_len = 0;
    mem::owner<char> dict(
        close >= 0 ? set_dict_entry(text.data, close + 2, "Length", length, &dict_len) : nullptr);
    buf_str(&img->b, head);
    if (dict)
        buf_bytes(&img->b, dict.get(), dict_len);
    else
        buf_bytes(&img->b, text.data, text.size);
    buf_str(&img->b, "\nstream\n");
    buf_bytes(&img->b, out, static_cast<int64_t>(out_len));
    buf_str(&img->b, "\nendstream\nendobj\n");
    return 0;
}

void put_be(buf *b, uint64_t v, int n) {
    uint8_t bytes[8];
    for (int i = 0; i < n; i++) bytes[i] = static_cast<uint8_t>(v >> (8 * (n - 1 - i)));
    buf_bytes(b, bytes, n);
}

int record_cmp(const void *a, const void *b) {
    const auto *x = static_cast<const folium_obj *>(a);
    const auto *y = static_cast<const folium_obj *>(b);
    if (x->head_pos != y->head_pos) return x->head_pos < y->head_pos ? -1 : 1;
    return 0;
}

// The plain objects of the image found by scanning (object streams not opened: their members
// are written inside their streams), in the file's order.
void scan_records(const uint8_t *data, int64_t len, const folium_xref *xref, objvec *objs) {
    scan_pass1(data, len, objs, xref);
    scan_pass2(data, len, objs, 0);
    scan_pass2(data, len, objs, 1);
    if (objs->count > 1)
        qsort(objs->items, static_cast<size_t>(objs->count), sizeof(folium_obj), record_cmp);
}

constexpr int64_t MAX_NUM = 0x7fffff;

// Rewrites the plain objects of data[0..len) (cross-reference *xref, *extra) under c, as the
// file comment says, leaving out object skip_num (the input's /Encrypt dictionary) and every
// cross-reference stream; with enc_text, the /Encrypt dictionary is written as an object of its
// own that the new cross-reference stream names. 0 with a new malloc'd image (caller frees) and
// *damaged, or -1 with the error text set.
int write_image(const uint8_t *data, int64_t len, const folium_xref *xref, const xref_extra *extra,
                const objvec &objs, const crypt_ctx *c, int64_t skip_num, const uint8_t *enc_text,
                int64_t enc_len, uint8_t **out, int64_t *out_len, int64_t *damaged) {
    image img{};
    mem::scope_exit img_done([&] { buf_free(&img.b); });
    // A cross-reference stream needs PDF 1.5 (ISO 32000-1 §7.5.8).
    const char *version = xref->version[0] != '\0' ? xref->version : "1.7";
    if (strlen(version) == 3 && version[0] == '1' && version[1] == '.' && version[2] < '5')
        version = "1.5";
    char header[64];
    snprintf(header, sizeof header, "%%PDF-%s\n%%\xE2\xE3\xCF\xD3\n", version);
    buf_str(&img.b, header);
    // Where each record went: its new offset, -1 when not copied.
    mem::owner<int64_t> at(
        mem::alloc_array<int64_t>(static_cast<uint64_t>(objs.count > 0 ? objs.count : 1)));
    if (!at) {
        set_error("out of memory");
        return -1;
    }
    int64_t top = 0;
    for (int32_t i = 0; i < objs.count; i++) {
        const folium_obj *r = &objs.items[i];
        at[static_cast<size_t>(i)] = -1;
        if (r->num <= 0 || r->num > MAX_NUM || r->in_objstm || r->num == skip_num) continue;
        if (r->has_stream && r->dict_pos >= 0) {
            const value_ref d{data, r->dict_pos, span_bound(r, len)};
            if (typed(&d, "XRef")) continue;
        }
        at[static_cast<size_t>(i)] = img.b.size;
        put_object(data, len, c, r, &img);
        if (r->num > top) top = r->num;
        if (img.b.data == nullptr) break;
    }
    for (int64_t k = 0; k < xref->cap && k <= MAX_NUM; k++)
        if (xref->in_use[k] == XREF_IN_OBJSTM && k > top) top = k;

    // The /Encrypt dictionary, never encrypted (ISO 32000-1 §7.6.1), as an object of its own.
    const int64_t enc_num = enc_text != nullptr ? top + 1 : -1;
    const int64_t enc_pos = img.b.size;
    if (enc_text != nullptr) {
        char head[64];
        snprintf(head, sizeof head, "%lld 0 obj\n", static_cast<long long>(enc_num));
        buf_str(&img.b, head);
        buf_bytes(&img.b, enc_text, enc_len);
        buf_str(&img.b, "\nendobj\n");
    }
    // Which record each number's entry names: the one the input's cross-reference names, else
    // the last one copied. The cross-reference stream itself comes last.
    const int64_t size = top + (enc_text != nullptr ? 3 : 2);
    mem::owner<int64_t> pick(mem::alloc_array<int64_t>(static_cast<uint64_t>(size)));
    if (!pick || img.b.data == nullptr) {
        set_error("out of memory");
        return -1;
    }
    for (int64_t k = 0; k < size; k++) pick[static_cast<size_t>(k)] = -1;
    // A plain record the input's cross-reference names by its offset.
    auto named = [&](int64_t i) {
        const folium_obj *r = &objs.items[i];
        if (r->num >= xref->cap || xref->in_use[r->num] != XREF_PLAIN) return false;
        const int64_t off = xref->offsets[r->num];
        return off >= 0 && off < len && skip_ws(data, off, len) == r->head_pos;
    };
    for (int32_t i = 0; i < objs.count; i++) {
        if (at[static_cast<size_t>(i)] < 0) continue;
        const auto k = static_cast<size_t>(objs.items[i].num);
        if (pick[k] < 0 || named(i) || !named(pick[k])) pick[k] = i;
    }
    const int64_t xref_pos = img.b.size;
    buf entries{};
    mem::scope_exit entries_done([&] { buf_free(&entries); });
    for (int64_t k = 0; k < size - 1; k++) {
        const int32_t kind = k < xref->cap ? xref->in_use[k] : XREF_NONE;
        const int64_t i = pick[static_cast<size_t>(k)];
        if (k == 0) {
            put_be(&entries, 0, 1);
            put_be(&entries, 0, 8);
            put_be(&entries, 65535, 2);
        } else if (k == enc_num) {
            put_be(&entries, 1, 1);
            put_be(&entries, static_cast<uint64_t>(enc_pos), 8);
            put_be(&entries, 0, 2);
        } else if (kind == XREF_IN_OBJSTM) {
            put_be(&entries, 2, 1);
            put_be(&entries, static_cast<uint64_t>(xref->offsets[k]), 8);
            put_be(&entries, static_cast<uint64_t>(xref->gens[k]) & 0xffff, 2);
        } else if (i >= 0) {
            put_be(&entries, 1, 1);
            put_be(&entries, static_cast<uint64_t>(at[static_cast<size_t>(i)]), 8);
            put_be(&entries, static_cast<uint64_t>(objs.items[i].gen) & 0xffff, 2);
        } else {
            put_be(&entries, 0, 1);
            put_be(&entries, 0, 8);
            put_be(&entries, 0, 2);
        }
    }
    put_be(&entries, 1, 1);  // the cross-reference stream's own entry
    put_be(&entries, static_cast<uint64_t>(xref_pos), 8);
    put_be(&entries, 0, 2);
    char dict[256];
    snprintf(dict, sizeof dict, "%lld 0 obj\n<< /Type /XRef /Size %lld /W [1 8 2] /Length %lld",
             static_cast<long long>(size - 1), static_cast<long long>(size),
             static_cast<long long>(entries.size));
    buf_str(&img.b, dict);
    if (xref->root > 0) {
        snprintf(dict, sizeof dict, " /Root %lld 0 R", static_cast<long long>(xref->root));
        buf_str(&img.b, dict);
    }
    if (xref->info > 0) {
        snprintf(dict, sizeof dict, " /Info %lld 0 R", static_cast<long long>(xref->info));
        buf_str(&img.b, dict);
    }
    if (enc_num > 0) {
        snprintf(dict, sizeof dict, " /Encrypt %lld 0 R", static_cast<long long>(enc_num));
        buf_str(&img.b, dict);
    }
    if (extra->id_pos >= 0) {
        buf_str(&img.b, " /ID ");
        buf_bytes(&img.b, data + extra->id_pos, extra->id_end - extra->id_pos);
    }
    buf_str(&img.b, " >>\nstream\n");
    buf_bytes(&img.b, entries.data, entries.size);
    snprintf(dict, sizeof dict, "\nendstream\nendobj\nstartxref\n%lld\n%%%%EOF\n",
             static_cast<long long>(xref_pos));
    buf_str(&img.b, dict);
    if (img.b.data == nullptr || (entries.size > 0 && entries.data == nullptr)) {
        set_error("out of memory");
        return -1;
    }
    *out = img.b.data;
    *out_len = img.b.size;
    *damaged = img.damaged;
    img.b.data = nullptr;
    return 0;
}

}  // namespace

int decrypt_image(const uint8_t *data, int64_t len, const char *name, const folium_xref *xref,
                  const xref_extra *extra, const load_options *opts, uint8_t **out,
                  int64_t *out_len) {
    objvec objs{};
    mem::scope_exit objs_done([&] { free(objs.items); });
    scan_records(data, len, xref, &objs);

    // The /Encrypt dictionary: direct in the trailer, or an object of its own, which is never
    // encrypted (ISO 32000-1 §7.6.1); the last definition of that number counts.
    if (extra->encrypt_pos < 0) {
        set_error("the /Encrypt entry of the trailer cannot be read: %s", name);
        return -1;
    }
    value_ref enc{data, extra->encrypt_pos, extra->encrypt_end};
    const int64_t enc_num = value_ref_num(&enc);
    if (enc_num > 0) {
        const folium_obj *found = nullptr;
        for (int32_t i = 0; i < objs.count; i++)
            if (objs.items[i].num == enc_num) found = &objs.items[i];
        if (found == nullptr || !plain_value(data, len, found, &enc)) {
            set_error("the /Encrypt dictionary (obj %lld) is missing: %s",
                      static_cast<long long>(enc_num), name);
            return -1;
        }
    }
    token et{};
    if (!value_token(&enc, &et) || et.kind != TOK_DICT) {
        set_error("the /Encrypt entry is not a dictionary: %s", name);
        return -1;
    }
    enc_values vals{};
    mem::scope_exit vals_done([&] { values_free(&vals); });
    const value_ref id{data, extra->id_pos, extra->id_end};
    if (read_values(&enc, extra->id_pos >= 0 ? &id : nullptr, name, &vals) != 0) return -1;
    const codecs::security_params *sp = &vals.sp;
    if (codecs::security_check(sp, nullptr) != codecs::CRYPT_OK) {
        set_error("the /Encrypt dictionary is damaged (%s): %s", codecs::crypt_last_error(), name);
        return -1;
    }
    uint8_t key[codecs::CRYPT_MAX_KEY];
    size_t key_len = 0;
    int which = codecs::CRYPT_AS_NONE;
    mem::scope_exit key_done([&] { memset(key, 0, sizeof key); });
    int st =
        codecs::security_open(sp, reinterpret_cast<const uint8_t *>(""), 0, key, &key_len, &which);
    const char *pw = opts != nullptr ? opts->password : nullptr;
    if (st == codecs::CRYPT_WRONG_PASSWORD && pw != nullptr && pw[0] != '\0')
        st = codecs::security_open(sp, reinterpret_cast<const uint8_t *>(pw), strlen(pw), key,
                                   &key_len, &which);
    // The empty password that opens as user: the caller's may still be the owner's.
    else if (st == codecs::CRYPT_OK && pw != nullptr && pw[0] != '\0') {
        uint8_t k2[codecs::CRYPT_MAX_KEY];
        size_t k2_len = 0;
        int w2 = codecs::CRYPT_AS_NONE;
        if (codecs::security_open(sp, reinterpret_cast<const uint8_t *>(pw), strlen(pw), k2,
                                  &k2_len, &w2) == codecs::CRYPT_OK &&
            w2 == codecs::CRYPT_AS_OWNER)
            which = codecs::CRYPT_AS_OWNER;
        memset(k2, 0, sizeof k2);
    }
    if (st == codecs::CRYPT_WRONG_PASSWORD) {
        if (pw == nullptr || pw[0] == '\0')
            set_error("a password is needed to open %s", name);
        else
            set_error("wrong password for %s", name);
        return -1;
    }
    if (st == codecs::CRYPT_NO_MEMORY) {
        set_error("out of memory");
        return -1;
    }
    if (st != codecs::CRYPT_OK) {
        set_error("the /Encrypt dictionary is damaged (%s): %s", codecs::crypt_last_error(), name);
        return -1;
    }

    const crypt_ctx c{sp, key, key_len, codecs::CRYPT_DECRYPT, nullptr};
    int64_t damaged = 0;
    if (write_image(data, len, xref, extra, objs, &c, enc_num, nullptr, 0, out, out_len,
                    &damaged) != 0)
        return -1;
    if (opts == nullptr || opts->crypt == nullptr) return 0;
    crypt_report *cr = opts->crypt;
    crypt_report_free(cr);
    cr->encrypted = 1;
    cr->version = sp->v;
    cr->revision = sp->r;
    cr->key_bits = static_cast<int32_t>(key_len * 8);
    cr->method = sp->stm_method != codecs::CRYPT_METHOD_NONE ? sp->stm_method : sp->str_method;
    cr->opened_with = which;
    cr->p = sp->p;
    cr->encrypt_metadata = sp->encrypt_metadata;
    cr->damaged = damaged;
    // What the writer needs to protect the output as the input was: the key, the dictionary's
    // text (kept only when it names no other object, so that it can stand alone) and the /ID.
    memcpy(cr->key, key, key_len);
    cr->key_len = static_cast<int32_t>(key_len);
    bool refers = false;
    lexer lx{enc.data, et.end, et.start};
    token t{};
    while (!refers && lex_item(&lx, &t)) refers = t.kind == TOK_REF;
    if (!refers) {
        cr->encrypt_text = mem::alloc_array<uint8_t>(static_cast<uint64_t>(et.end - et.start));
        if (cr->encrypt_text != nullptr) {
            memcpy(cr->encrypt_text, enc.data + et.start, static_cast<size_t>(et.end - et.start));
            cr->encrypt_len = et.end - et.start;
        }
    }
    if (extra->id_pos >= 0 && extra->id_end > extra->id_pos) {
        const int64_t n = extra->id_end - extra->id_pos;
        cr->id_text = mem::alloc_array<uint8_t>(static_cast<uint64_t>(n));
        if (cr->id_text != nullptr) {
            memcpy(cr->id_text, data + extra->id_pos, static_cast<size_t>(n));
            cr->id_len = n;
        }
    }
    return 0;
}

int encrypt_image(const uint8_t *data, int64_t len, const crypt_report *cr, uint8_t **out,
                  int64_t *out_len) {
    if (cr->encrypt_text == nullptr) {
        set_error(
            "the /Encrypt dictionary names other objects and cannot be written as it was "
            "(--decrypt writes the document unencrypted)");
        return -1;
    }
    folium_xref x{};
    mem::scope_exit x_done([&] { xref_free(&x); });
    xref_extra ex{};
    parse_xref(data, len, &x, &ex);
    const value_ref enc{cr->encrypt_text, 0, cr->encrypt_len};
    const value_ref id{cr->id_text, 0, cr->id_len};
    enc_values vals{};
    mem::scope_exit vals_done([&] { values_free(&vals); });
    if (read_values(&enc, cr->id_text != nullptr ? &id : nullptr, "the output", &vals) != 0)
        return -1;
    // AES initialisation vectors that only the key holder can predict, yet the same for the
    // same output: drawn from the key and the plain output's bytes, in the file's order.
    codecs::sha256_state s;
    codecs::sha256_init(&s);
    codecs::sha256_update(&s, cr->key, static_cast<size_t>(cr->key_len));
    codecs::sha256_update(&s, data, static_cast<size_t>(len));
    uint8_t seed[codecs::SHA256_LEN];
    codecs::sha256_final(&s, seed);
    codecs::iv_gen ivs;
    codecs::iv_gen_init(&ivs, seed, sizeof seed);
    const crypt_ctx c{&vals.sp, cr->key, static_cast<size_t>(cr->key_len), codecs::CRYPT_ENCRYPT,
                      &ivs};
    int64_t damaged = 0;
    objvec objs{};
    mem::scope_exit objs_done([&] { free(objs.items); });
    scan_records(data, len, &x, &objs);
    return write_image(data, len, &x, &ex, objs, &c, -1, cr->encrypt_text, cr->encrypt_len, out,
                       out_len, &damaged);
}

void crypt_report_free(crypt_report *cr) {
    free(cr->encrypt_text);
    free(cr->id_text);
    memset(cr, 0, sizeof *cr);
}

}  // namespace folium
