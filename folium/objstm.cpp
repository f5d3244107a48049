// Object streams (ISO 32000-1 §7.5.7): each /Type /ObjStm stream is decoded once, through its
// whole filter chain (decode_stream), and every contained object becomes a member record whose
// text points into the decoded bytes: an arena block for filtered streams, the file image
// itself for streams stored without a filter.
//
// All object streams of one document share one budget of bytes: the stored bytes each decoding
// reads and the output space it takes count against it, so that neither a stream that inflates
// far nor many streams over the same bytes make memory or time grow faster than the input. A
// stream that would pass what is left of the budget is not decoded.
//
// The decoded bytes start with /N pairs "object-number offset"; member j's text runs from
// /First + offset j to the next member's offset (the last one to the end of the bytes). Offsets
// are not trusted: a member whose text would end past the decoded bytes is dropped.
#include <stdlib.h>
#include <string.h>

#include "codecs/mem.h"
#include "folium/folium_impl.h"

namespace folium {

namespace {

constexpr int64_t MAX_OBJSTM_DATA = 0x10000000;  // stored stream bytes
constexpr int64_t MAX_OBJSTM_N = 100000;
constexpr int64_t MAX_MEMBER_LEN = 1048576;
// The document's object-stream budget: this many bytes per input byte, plus the floor.
constexpr uint64_t OBJSTM_BUDGET_PER_BYTE = 32;
constexpr uint64_t OBJSTM_BUDGET_FLOOR = uint64_t{64} << 20;

// Releases the block most recently handed out by arena_alloc.
void arena_pop(arena *ar) {
    if (ar->count <= 0) return;
    ar->count--;
    free(ar->blocks[ar->count]);
    ar->blocks[ar->count] = nullptr;
}

// Occurrences of the names an object-stream dictionary is asked about, shared by all the
// containers of one file so that nested dictionaries do not rescan each other's bytes.
struct stm_names {
    name_index filter{"Filter", nullptr, 0, 0};
    name_index n{"N", nullptr, 0, 0};
    name_index first{"First", nullptr, 0, 0};
    blank_memo blanks{};  // the comments before values, walked once across the containers
    ~stm_names() {
        name_index_free(&filter);
        name_index_free(&n);
        name_index_free(&first);
    }
};

// The first value of the indexed name in data[start..end) that passes `ok`, or -1. A value
// given as a reference "M G R" (ISO 32000-1 §7.3.10: any value may be indirect) is the integer
// the plain object M holds, as for an indirect /Length.
int64_t dict_int(name_index *ix, blank_memo *blanks, const uint8_t *data, int64_t len,
                 int64_t start, int64_t end, bool (*ok)(int64_t), const objvec *objs) {
    auto key_len = static_cast<int64_t>(strlen(ix->name));
    for (int64_t a = name_index_find(ix, data, len, start, end); a >= 0;
         a = name_index_find(ix, data, len, a + 1, end)) {
        int64_t p = skip_ws_comments(data, a + 1 + key_len, end, blanks);
        const int64_t at = p;
        int64_t v = parse_int_at(data, end, &p);
        const int64_t r = v >= 0 ? ref_at(data, end, at) : -1;
        if (r > 0) {
            const folium_obj *t = obj_find(objs, r);
            v = t != nullptr && !t->in_objstm ? indirect_length(data, len, t) : -1;
        }
        if (ok(v)) return v;
    }
    return -1;
}

// Records one container's decoded bytes; without memory the origin is simply not known.
void origin_push(objstm_origins *o, const uint8_t *begin, uint64_t n, int64_t head_pos, int64_t num,
                 int32_t block) {
    if (o == nullptr) return;
    if (o->count == o->cap) {
        if (o->cap > INT32_MAX / 2) return;
        int32_t ncap = o->cap ? o->cap * 2 : 16;
        auto *items = static_cast<objstm_origin *>(realloc(
            static_cast<void *>(o->items), static_cast<size_t>(ncap) * sizeof(objstm_origin)));
        if (items == nullptr) return;
        o->items = items;
        o->cap = ncap;
    }
    o->items[o->count++] = {begin, begin + n, head_pos, num, block};
}

int extract_one(const uint8_t *data, int64_t len, const folium_obj *c, objvec *objs, arena *ar,
                stm_names *names, objstm_origins *origins, uint64_t *budget) {
    int64_t end = c->stream_kw_pos > 0 ? c->stream_kw_pos : len;
    int64_t n = c->data_end - c->data_start;
    if (n < 0 || n > MAX_OBJSTM_DATA || c->data_start < 0 || c->data_end > len) return 0;
    // /N and /First come from the dictionary alone, so a stream whose header cannot be used is
    // skipped before anything is decoded.
    int64_t nmem = dict_int(
        &names->n, &names->blanks, data, len, c->dict_pos, end, [](int64_t v) { return v > 0; },
        objs);
    int64_t first = dict_int(
        &names->first, &names->blanks, data, len, c->dict_pos, end,
        [](int64_t v) { return v >= 0; }, objs);
    if (first < 0 || nmem < 1 || nmem > MAX_OBJSTM_N) return 0;

    const uint8_t *dec = data + c->data_start;
    uint64_t dlen = static_cast<uint64_t>(n);
    bool in_arena = false;
    // Bytes stored without a filter are used where they stand in the file image, which lives as
    // long as the arena: copying them would only cost time and memory. The indexed search
    // answers "no /Filter" without scanning the dictionary.
    if (name_index_find(&names->filter, data, len, c->dict_pos, end) >= 0) {
        if (dlen >= *budget) return 0;
        *budget -= dlen;
        int32_t pr = 0;
        int64_t row = 0;
        uint64_t work = 0;
        uint8_t *block = decode_stream(c, data, len, &dlen, &pr, &row, *budget, &work);
        // What the attempts cost counts, whether they succeeded or not: a series of streams
        // that each inflate up to the budget cannot each spend all of it again.
        uint64_t cost = block != nullptr && dlen > work ? dlen : work;
        *budget -= cost < *budget ? cost : *budget;
        if (block == nullptr) return 0;
        if (!arena_adopt(ar, block)) return 0;
        dec = block;
        in_arena = true;
    }
    bool kept = false;
    auto drop_block = mem::scope_exit([&] {
        if (in_arena && !kept) arena_pop(ar);
    });

    auto total = static_cast<int64_t>(dlen);
    if (total < first) return 0;

    mem::owner<int64_t> pairs(mem::alloc_array<int64_t>(static_cast<uint64_t>(nmem) * 2));
    if (!pairs) return 0;
    int64_t pos = 0;
    for (int64_t j = 0; j < nmem * 2; j++) {
        int64_t v = read_int_adv(dec, total, &pos);
        if (v < 0) return 0;
        pairs[static_cast<size_t>(j)] = v;
    }

    int64_t avail = total - first;  // bytes after /First
    int appended = 0;
    for (int64_t j = 0; j < nmem; j++) {
        int64_t num = pairs[static_cast<size_t>(2 * j)];
        int64_t off = pairs[static_cast<size_t>(2 * j + 1)];
        int64_t next = j + 1 < nmem ? pairs[static_cast<size_t>(2 * j + 3)] : avail;
        int64_t mlen = next - off;
        if (num <= 0 || mlen < 1 || mlen > MAX_MEMBER_LEN) continue;
        // Member text must lie inside the decoded bytes: off + mlen = next must not pass them.
        if (off > avail || next > avail) continue;
        folium_obj r{};
        r.num = num;
        r.head_pos = r.dict_pos = r.stream_kw_pos = r.data_start = r.data_end = -1;
        r.endobj_pos = r.obj_end = r.data_len = -1;
        r.in_objstm = 1;
        r.text = dec + first + off;
        r.text_len = mlen;
        if (objvec_push(objs, &r)) appended++;
    }
    kept = appended > 0;
    if (kept) origin_push(origins, dec, dlen, c->head_pos, c->num, in_arena ? ar->count - 1 : -1);
    return kept ? 1 : 0;
}

}  // namespace

bool arena_adopt(arena *ar, uint8_t *block) {
    if (ar->count == ar->cap) {
        int32_t ncap = ar->cap ? ar->cap * 2 : 4;
        if (ar->cap > INT32_MAX / 2) ncap = -1;
        uint8_t **blocks =
            ncap < 0 ? nullptr
                     : static_cast<uint8_t **>(realloc(static_cast<void *>(ar->blocks),
                                                       static_cast<size_t>(ncap) * sizeof *blocks));
        if (blocks == nullptr) {
            free(block);
            return false;
        }
        ar->blocks = blocks;
        ar->cap = ncap;
    }
    ar->blocks[ar->count++] = block;
    return true;
}

uint8_t *arena_alloc(arena *ar, uint64_t size) {
    if (size > static_cast<uint64_t>(SIZE_MAX)) return nullptr;
    auto *block = static_cast<uint8_t *>(malloc(size == 0 ? 1 : static_cast<size_t>(size)));
    if (block == nullptr) return nullptr;
    return arena_adopt(ar, block) ? block : nullptr;
}

void arena_free(arena *ar) {
    for (int32_t i = 0; i < ar->count; i++) free(ar->blocks[i]);
    free(static_cast<void *>(ar->blocks));
    ar->blocks = nullptr;
    ar->count = 0;
    ar->cap = 0;
}

uint64_t objstm_budget(int64_t len) {
    uint64_t b = 0;
    if (len < 0 || !mem::mul_ok(static_cast<uint64_t>(len), OBJSTM_BUDGET_PER_BYTE, &b) ||
        !mem::add_ok(b, OBJSTM_BUDGET_FLOOR, &b))
        return UINT64_MAX;
    return b;
}

int extract_objstm(const uint8_t *data, int64_t len, const folium_obj *c, objvec *objs, arena *ar) {
    stm_names names;
    uint64_t budget = objstm_budget(len);
    return extract_one(data, len, c, objs, ar, &names, nullptr, &budget);
}

void origins_free(objstm_origins *o) {
    free(static_cast<void *>(o->items));
    o->items = nullptr;
    o->count = o->cap = 0;
}

const objstm_origin *origin_find(const objstm_origins *o, const uint8_t *text) {
    if (o == nullptr) return nullptr;
    // The ranges do not overlap (distinct arena blocks, or distinct streams of the file image)
    // and are sorted by their start.
    auto at = reinterpret_cast<uintptr_t>(text);
    int32_t lo = 0, hi = o->count;
    while (lo < hi) {
        int32_t mid = lo + (hi - lo) / 2;
        if (reinterpret_cast<uintptr_t>(o->items[mid].begin) <= at)
            lo = mid + 1;
        else
            hi = mid;
    }
    if (lo == 0) return nullptr;
    const objstm_origin &r = o->items[lo - 1];
    return at < reinterpret_cast<uintptr_t>(r.end) ? &r : nullptr;
}

int64_t origin_of(const objstm_origins *o, const uint8_t *text) {
    const objstm_origin *r = origin_find(o, text);
    return r != nullptr ? r->head_pos : -1;
}

void extract_all_objstm(const uint8_t *data, int64_t len, objvec *objs, arena *ar,
                        objstm_origins *origins) {
    name_index objstm_names{"ObjStm", nullptr, 0, 0};
    auto done = mem::scope_exit([&] { name_index_free(&objstm_names); });
    stm_names names;
    uint64_t budget = objstm_budget(len);
    for (int32_t i = 0; i < objs->count; i++) {
        // A copy: appending members may move the vector.
        folium_obj c = objs->items[i];
        if (c.in_objstm || !c.has_stream || c.dict_pos < 0) continue;
        int64_t end = c.stream_kw_pos > 0 ? c.stream_kw_pos : len;
        if (name_index_find(&objstm_names, data, len, c.dict_pos, end) < 0) continue;
        (void)extract_one(data, len, &c, objs, ar, &names, origins, &budget);
    }
    if (origins != nullptr && origins->count > 1) {
        qsort(
            origins->items, static_cast<size_t>(origins->count), sizeof *origins->items,
            [](const void *a, const void *b) {
                auto x = reinterpret_cast<uintptr_t>(static_cast<const objstm_origin *>(a)->begin);
                auto y = reinterpret_cast<uintptr_t>(static_cast<const objstm_origin *>(b)->begin);
                return x < y ? -1 : x > y ? 1 : 0;
            });
    }
}

}  // namespace folium
