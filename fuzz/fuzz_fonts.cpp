// Fuzz harness for the font subsetters and lookups (TrueType/OpenType, CFF, Type 1): every input
// goes through all three, and through the CID map and the Type 1 part finder; a subset must subset
// again, to the same bytes.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "fonts/fonts.h"

namespace {

// Every third glyph id up to 2048.
struct keep_set {
    uint8_t bits[256];
};

keep_set make_keep() {
    keep_set k{};
    for (uint32_t g = 0; g < 2048; g += 3)
        k.bits[g >> 3] = static_cast<uint8_t>(k.bits[g >> 3] | 1 << (g & 7));
    return k;
}

using subsetter = fonts::status (*)(const uint8_t *, uint64_t, const uint8_t *, uint32_t,
                                    uint8_t **, uint64_t *);

void check_glyph_subset(subsetter fn, const uint8_t *data, size_t size, const keep_set &k) {
    uint8_t *out = nullptr;
    uint64_t n = 0;
    if (fn(data, size, k.bits, 2048, &out, &n) != fonts::OK) return;
    uint8_t *again = nullptr;
    uint64_t m = 0;
    if (fn(out, n, k.bits, 2048, &again, &m) != fonts::OK) abort();
    if (m != n || memcmp(again, out, n) != 0) abort();
    free(again);
    free(out);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const keep_set k = make_keep();
    check_glyph_subset(fonts::subset_truetype, data, size, k);
    check_glyph_subset(fonts::subset_cff, data, size, k);

    // The parts as the library finds them when the lengths given describe the whole program.
    uint64_t len1 = size, len2 = size;
    if (!fonts::type1_find_parts(data, size, &len1, &len2)) len1 = len2 = 0;
    if (len1 > size || len2 > size - len1) abort();
    const char *names[] = {"A", "B", "Aacute", "space"};
    uint8_t *out = nullptr;
    uint64_t n = 0, lens[3];
    if (fonts::subset_type1(data, size, len1, len2, names, 4, &out, &n, lens) == fonts::OK) {
        if (lens[0] + lens[1] + lens[2] != n) abort();
        uint8_t *again = nullptr;
        uint64_t m = 0, lens2[3];
        if (fonts::subset_type1(out, n, lens[0], lens[1], names, 4, &again, &m, lens2) !=
                fonts::OK ||
            m != n || memcmp(again, out, n) != 0)
            abort();
        free(again);
        free(out);
    }

    uint32_t gid = 0, gids[256];
    int predefined = 0, standard = 0;
    fonts::name_span spans[256];
    (void)fonts::truetype_cmap_lookup(data, size, 3, 1, 'A', &gid);
    (void)fonts::truetype_symbolic_code_gid(data, size, 'A', &gid);
    (void)fonts::truetype_post_gid(data, size, "A", 1, &gid);
    (void)fonts::cff_name_gid(data, size, "Aacute", 6, &gid);
    (void)fonts::cff_encoding(data, size, gids, &predefined);
    (void)fonts::type1_has_glyph(data, size, len1, len2, "A", 1);
    (void)fonts::type1_encoding(data, size, len1, spans, &standard);
    free(fonts::cff_cid_map(data, size));
    return 0;
}
