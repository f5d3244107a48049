// The report's picture gallery: whatever order the routes offer their pictures in, it keeps
// those of every image the report's walk will show, and no more than it can show.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <random>
#include <vector>

#include "varnel/report/report.h"

namespace {

struct image {
    varnel::image_report r;
    int32_t index;
    bool pictured;
};

// The images the report's walk shows: those that saved most first, each while the budget holds
// its cost (a picturable one then spends it).
std::vector<int32_t> shown(std::vector<image> images) {
    std::sort(images.begin(), images.end(), [](const image &a, const image &b) {
        const int64_t sa = a.r.bytes0 - a.r.bytes1, sb = b.r.bytes0 - b.r.bytes1;
        if (sa != sb) return sa > sb;
        if (a.r.num != b.r.num) return a.r.num < b.r.num;
        return a.index < b.index;
    });
    std::vector<int32_t> out;
    int64_t budget = varnel::REPORT_PIXEL_BUDGET;
    for (const image &im : images) {
        const int64_t cost = varnel::report_picture_cost(&im.r);
        if (budget < cost || !im.pictured) continue;
        budget -= cost;
        out.push_back(im.index);
    }
    return out;
}

TEST(ReportGallery, KeepsEveryImageTheWalkShowsInAnyOrder) {
    std::mt19937 rng(7);
    for (int trial = 0; trial < 300; ++trial) {
        SCOPED_TRACE(trial);
        const int n = 1 + static_cast<int>(rng() % 120);
        std::vector<image> images(static_cast<size_t>(n));
        for (int i = 0; i < n; ++i) {
            image &im = images[static_cast<size_t>(i)];
            im.index = i;
            im.r.used = 1;
            im.r.num = 1 + static_cast<int64_t>(rng() % 40);  // repeated numbers: ties
            im.r.bytes0 = 1000;
            im.r.bytes1 = static_cast<int64_t>(rng() % 30) * 10;  // repeated savings: ties
            im.r.lossy = rng() % 3 == 0;
            im.pictured = rng() % 5 != 0;
        }
        varnel::report_gallery *g = varnel::gallery_new();
        ASSERT_NE(g, nullptr);
        std::vector<image> offered = images;
        std::shuffle(offered.begin(), offered.end(), rng);
        for (image &im : offered) {
            if (!im.pictured) continue;
            varnel::report_pictures p{};
            p.thumb0.rgba = static_cast<uint8_t *>(malloc(4));
            p.thumb0.w = p.thumb0.h = 1;
            varnel::gallery_offer(g, im.index, &im.r, &p);
            EXPECT_EQ(p.thumb0.rgba, nullptr);  // taken over
        }
        const std::vector<int32_t> want = shown(images);
        for (int32_t index : want) EXPECT_NE(varnel::gallery_find(g, index), nullptr) << index;
        int kept = 0;
        for (int i = 0; i < n; ++i) kept += varnel::gallery_find(g, i) != nullptr;
        const int64_t most = 2 * varnel::REPORT_PIXEL_BUDGET /
                             (2 * int64_t{varnel::REPORT_THUMB} * varnel::REPORT_THUMB);
        EXPECT_LE(kept, most);
        varnel::gallery_free(g);
    }
}

}  // namespace
