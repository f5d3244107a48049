// The JBIG2 encoder when its output buffer cannot grow: -1, nothing handed out, nothing leaked.
//
// The sanitizer build caps every allocation at 1 MiB and lets malloc return null, so a page of
// noise, whose stream passes 1 MiB, fails as its buffer doubles past the cap. Without the
// sanitizer there is no cap and the case is skipped.
#include <gtest/gtest.h>
#include <stdlib.h>

#include "codecs/jbig2.h"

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

constexpr uint32_t W = 3000, H = 3000, ROW = W / 8;

// Static, so that the input itself is not subject to the cap.
uint8_t g_noise[ROW * H];

TEST(Jbig2Alloc, FailedGrowthGivesNoStream) {
#ifndef HAVE_ASAN
    GTEST_SKIP() << "needs the sanitizer's allocation cap";
#endif
    uint32_t x = 12345;
    for (uint8_t &b : g_noise) {
        x = x * 1103515245u + 12345u;
        b = static_cast<uint8_t>(x >> 23);
    }
    uint8_t sentinel = 0;
    uint8_t *out = &sentinel;
    uint64_t len = 77;
    // Noise codes to a little more than a bit a pixel: about 1.2 MB here.
    EXPECT_EQ(jbig2_encode_generic(g_noise, ROW, W, H, 0, &out, &len), -1);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(len, 0u);
    // A third of the page fits under the cap and is still coded.
    ASSERT_EQ(jbig2_encode_generic(g_noise, ROW, W, H / 3, 0, &out, &len), 0);
    EXPECT_GT(len, uint64_t{ROW} * (H / 3));
    free(out);
}

}  // namespace
