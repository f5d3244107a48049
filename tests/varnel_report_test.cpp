// The report's picture gallery: whatever order the routes offer their pictures in, it keeps
// the thumbnails of every image the report's walk will show and the crops of the lossy images
// that saved most, and no more.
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

// The images whose thumbnails the report's walk shows: the pictured ones that saved most first,
// up to REPORT_THUMB_IMAGES; and of those, the lossy ones whose crops it shows.
void shown(std::vector<image> images, std::vector<int32_t> *thumbs, std::vector<int32_t> *crops) {
    std::sort(images.begin(), images.end(), [](const image &a, const image &b) {
        const int64_t sa = a.r.bytes0 - a.r.bytes1, sb = b.r.bytes0 - b.r.bytes1;
        if (sa != sb) return sa > sb;
        if (a.r.num != b.r.num) return a.r.num < b.r.num;
        return a.index < b.index;
    });
    for (const image &im : images) {
        if (!im.pictured || thumbs->size() == size_t{varnel::REPORT_THUMB_IMAGES}) continue;
        thumbs->push_back(im.index);
        if (im.r.lossy && crops->size() < size_t{varnel::REPORT_CROP_IMAGES})
            crops->push_back(im.index);
    }
}

TEST(ReportGallery, KeepsEveryImageTheWalkShowsInAnyOrder) {
    std::mt19937 rng(7);
    for (int trial = 0; trial < 200; ++trial) {
        SCOPED_TRACE(trial);
        // Up to about twice as many images as get thumbnails.
        const int n = 1 + static_cast<int>(rng() % (2 * varnel::REPORT_THUMB_IMAGES));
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
            if (im.r.lossy) {
                p.crop0.rgba = static_cast<uint8_t *>(malloc(4));
                p.crop0.w = p.crop0.h = 1;
            }
            varnel::gallery_offer(g, im.index, &im.r, &p);
            EXPECT_EQ(p.thumb0.rgba, nullptr);  // taken over
        }
        std::vector<int32_t> thumbs, crops;
        shown(images, &thumbs, &crops);
        int kept = 0, kept_crops = 0;
        for (int i = 0; i < n; ++i) {
            const varnel::report_pictures *p = varnel::gallery_find(g, i);
            kept += p != nullptr;
            kept_crops += p != nullptr && p->crop0.rgba != nullptr;
        }
        // Exactly what the walk shows: every one it shows is there, and no more are.
        for (int32_t index : thumbs) EXPECT_NE(varnel::gallery_find(g, index), nullptr) << index;
        for (int32_t index : crops) {
            const varnel::report_pictures *p = varnel::gallery_find(g, index);
            ASSERT_NE(p, nullptr) << index;
            EXPECT_NE(p->crop0.rgba, nullptr) << index;
        }
        EXPECT_EQ(kept, static_cast<int>(thumbs.size()));
        EXPECT_EQ(kept_crops, static_cast<int>(crops.size()));
        varnel::gallery_free(g);
    }
}

}  // namespace
