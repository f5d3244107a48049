// Font subsetting when memory runs out: NO_MEMORY, nothing handed out, nothing leaked.
//
// The sanitizer build caps every allocation at 1 MiB and lets malloc return null, so a subset
// whose `glyf` needs more than that cannot be built while a smaller one still can. Without the
// sanitizer there is no cap and the case is skipped.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include "fonts/fonts.h"

#if defined(__SANITIZE_ADDRESS__)
#define HAVE_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define HAVE_ASAN 1
#endif
#endif

#ifdef HAVE_ASAN
extern "C" __attribute__((visibility("default"), used)) const char *__asan_default_options() {
    return "max_allocation_size_mb=1:allocator_may_return_null=1";
}
#endif

namespace {

constexpr uint32_t GLYPH = 600 * 1024;  // two of them pass the cap, one does not
// Static, so that the input itself is not subject to the cap.
uint8_t g_font[2 * GLYPH + 4096];

void put16(uint8_t *p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}
void put32(uint8_t *p, uint32_t v) {
    put16(p, v >> 16);
    put16(p + 2, v & 0xFFFF);
}

// An sfnt of glyf (two big simple glyphs), head, loca (long) and maxp; its length.
uint32_t build_font() {
    memset(g_font, 0, sizeof g_font);
    struct table {
        const char *tag;
        uint32_t len;
    } tables[] = {{"glyf", 2 * GLYPH}, {"head", 54}, {"loca", 12}, {"maxp", 6}};
    put32(g_font, 0x00010000);
    put16(g_font + 4, 4);
    uint32_t off = 12 + 16 * 4, at[4];
    for (int i = 0; i < 4; ++i) {
        uint8_t *r = g_font + 12 + 16 * i;
        memcpy(r, tables[i].tag, 4);
        put32(r + 8, off);
        put32(r + 12, tables[i].len);
        at[i] = off;
        off += (tables[i].len + 3) & ~3u;
    }
    for (uint32_t g = 0; g < 2; ++g) put16(g_font + at[0] + g * GLYPH, 1);  // numberOfContours
    put32(g_font + at[1] + 12, 0x5F0F3CF5);
    put16(g_font + at[1] + 50, 1);  // long loca
    for (uint32_t g = 0; g <= 2; ++g) put32(g_font + at[2] + 4 * g, g * GLYPH);
    put16(g_font + at[3] + 4, 2);
    return off;
}

TEST(FontsAlloc, FailedAllocationGivesNoMemoryAndNoFont) {
#ifndef HAVE_ASAN
    GTEST_SKIP() << "needs the sanitizer's allocation cap";
#endif
    uint32_t len = build_font();
    uint8_t sentinel = 0;
    uint8_t *out = &sentinel;
    uint64_t out_len = 77;
    const uint8_t both[1] = {0x03};
    EXPECT_EQ(fonts::subset_truetype(g_font, len, both, 8, &out, &out_len), fonts::NO_MEMORY);
    EXPECT_EQ(out, &sentinel);
    EXPECT_EQ(out_len, 77u);

    // Glyph 0 alone fits under the cap.
    const uint8_t none[1] = {0};
    ASSERT_EQ(fonts::subset_truetype(g_font, len, none, 8, &out, &out_len), fonts::OK);
    EXPECT_LT(out_len, uint64_t{GLYPH} + 4096);
    free(out);
}

}  // namespace
