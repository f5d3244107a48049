// The memory share the image decisions of one call take turns with: items that fit run side by
// side, never holding more than the share between them, and an item larger than the share runs
// alone instead of never.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>

#include "varnel/common/common.h"

namespace {

struct share_loop {
    varnel::memory_share share;
    const uint64_t *sizes;
    std::atomic<uint64_t> inside_bytes{0};
    std::atomic<int> inside{0};
    std::atomic<uint64_t> most_bytes{0};
    std::atomic<int> big_with_others{0};
    std::atomic<int> ran{0};
};

void body(void *ctx, int, int64_t i) {
    share_loop *l = static_cast<share_loop *>(ctx);
    const uint64_t want = l->sizes[i];
    varnel::memory_share_take(&l->share, want);
    const int n = ++l->inside;
    const uint64_t b = l->inside_bytes += want;
    // What all the items inside hold as one that fits enters: never past the share.
    uint64_t most = l->most_bytes.load();
    while (want <= l->share.cap && b > most && !l->most_bytes.compare_exchange_weak(most, b)) {
    }
    if (want > l->share.cap && n != 1) ++l->big_with_others;
    usleep(2000);
    l->inside_bytes -= want;
    --l->inside;
    ++l->ran;
    varnel::memory_share_give(&l->share, want);
}

TEST(MemoryShare, ItemsTakeTurnsWithinTheShare) {
    // Forty items of 30 (three fit in 100 at once, not four) and two of 250, past the share.
    uint64_t sizes[42];
    for (uint64_t &s : sizes) s = 30;
    sizes[7] = sizes[29] = 250;
    share_loop l;
    l.sizes = sizes;
    varnel::memory_share_init(&l.share, 100);
    varnel::parallel_for(8, 42, body, &l);
    varnel::memory_share_free(&l.share);
    EXPECT_EQ(l.ran.load(), 42);
    EXPECT_EQ(l.big_with_others.load(), 0);
    EXPECT_LE(l.most_bytes.load(), 100u);
    EXPECT_GE(l.most_bytes.load(), 60u);  // and they did run side by side
    EXPECT_EQ(l.share.held, 0u);
}

}  // namespace
