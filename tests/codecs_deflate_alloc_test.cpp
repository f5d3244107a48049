// nu_deflate when its output buffer cannot grow, and the stronger encoder when its parse arrays
// cannot be had: -1, nothing handed out, nothing leaked.
//
// The sanitizer build caps every allocation at 1 MiB and lets malloc return null, so the first
// output buffer (exactly 1 MiB) is granted and doubling it is refused. Without the sanitizer
// there is no cap and the case is skipped.
#include <gtest/gtest.h>
#include <stdlib.h>

#include "codecs/flate.h"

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

// Static, so that the input itself is not subject to the cap.
uint8_t g_input[1536 * 1024];

void fill_random(uint64_t n) {
    uint32_t x = 12345;
    for (uint64_t i = 0; i < n; i++) {
        x = x * 1103515245u + 12345u;
        g_input[i] = static_cast<uint8_t>(x >> 23);
    }
}

TEST(DeflateAlloc, FailedGrowthGivesNoStream) {
#ifndef HAVE_ASAN
    GTEST_SKIP() << "needs the sanitizer's allocation cap";
#endif
    fill_random(sizeof g_input);
    uint8_t sentinel = 0;
    uint8_t *out = &sentinel;
    uint64_t out_len = 77;
    // Random bytes do not shrink: the stream needs more than the first 1 MiB.
    EXPECT_EQ(nu_deflate(g_input, sizeof g_input, &out, &out_len), -1);
    EXPECT_EQ(out, &sentinel);
    EXPECT_EQ(out_len, 77u);

    // Under the cap, a stream that fits the first buffer is still written.
    ASSERT_EQ(nu_deflate(g_input, 512 * 1024, &out, &out_len), 0);
    EXPECT_GT(out_len, 512u * 1024);
    free(out);

    // The lazy parse's items and the optimal parse's per-position arrays pass the cap.
    for (int effort : {4, 8}) {
        out = &sentinel;
        out_len = 77;
        EXPECT_EQ(codecs::deflate_strong(g_input, sizeof g_input, &out, &out_len, effort), -1);
        EXPECT_EQ(out, &sentinel);
        EXPECT_EQ(out_len, 77u);
    }
}

}  // namespace
