// The report: its picture gallery, which whatever order the routes offer their pictures in
// keeps the thumbnails of every image the report's walk will show and the crops of the lossy
// images that saved most, and no more; every decoded image's thumbnails in the page, each
// bounded; and the bytes of each page by kind, shared objects at their first page.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "support/image_fixtures.h"
#include "support/pdf_builder.h"
#include "varnel/report/report.h"
#include "varnel/varnel.h"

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

// The report of pdf, compressed with the recommended settings.
std::string report_of(const std::string &pdf) {
    const pdftest::temp_file in(pdf);
    const std::string report = in.path() + ".html";
    varnel_options o;
    varnel_options_init(&o, sizeof o);
    o.report = report.c_str();
    void *out = nullptr;
    size_t out_len = 0;
    EXPECT_EQ(varnel_compress_mem(pdf.data(), pdf.size(), &out, &out_len, &o), 0)
        << varnel_last_error();
    varnel_free(out);
    std::string html;
    if (FILE *f = fopen(report.c_str(), "rb")) {
        char buf[8192];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, f)) > 0) html.append(buf, n);
        fclose(f);
    }
    unlink(report.c_str());
    return html;
}

size_t count(const std::string &s, const std::string &what) {
    size_t n = 0;
    for (size_t p = s.find(what); p != std::string::npos; p = s.find(what, p + 1)) ++n;
    return n;
}

std::string attribute(const std::string &html, size_t at, const char *name) {
    const std::string key = std::string(" ") + name + "=\"";
    const size_t end = html.find('>', at);
    const size_t k = html.find(key, at);
    if (k == std::string::npos || k > end) return "";
    const size_t v = k + key.size();
    return html.substr(v, html.find('"', v) - v);
}

// More images than the report's old running pixel budget held (nineteen), all re-encoded: each
// has its thumbnails before and after, none larger than REPORT_THUMB on its longer side.
TEST(Report, EveryDecodedImageHasItsThumbnails) {
    constexpr int N = 24;
    pdftest::pdf_builder b;
    std::string kids;
    for (int i = 0; i < N; ++i) kids += std::to_string(10 + 3 * i) + " 0 R ";
    b.obj(1, "<</Type/Catalog/Pages 2 0 R>>");
    b.obj(2, "<</Type/Pages/Kids[" + kids + "]/Count " + std::to_string(N) + ">>");
    for (int i = 0; i < N; ++i) {
        const int page = 10 + 3 * i;
        // One wide image, whose thumbnail the bound shrinks.
        const int w = i == 0 ? 480 : 64, h = i == 0 ? 120 : 64;
        b.obj(page, "<</Type/Page/Parent 2 0 R/MediaBox[0 0 612 792]/Contents " +
                        std::to_string(page + 1) + " 0 R/Resources<</XObject<</I " +
                        std::to_string(page + 2) + " 0 R>>>>>>");
        b.stream(page + 1, "", "q 72 0 0 72 0 0 cm /I Do Q");
        b.stream(page + 2,
                 "/Type/XObject/Subtype/Image/Width " + std::to_string(w) + "/Height " +
                     std::to_string(h) + "/ColorSpace/DeviceRGB/BitsPerComponent 8",
                 pdftest::texture(w, h, 3, static_cast<uint32_t>(i) + 5));
    }
    const std::string html = report_of(b.finish("/Root 1 0 R"));
    EXPECT_EQ(count(html, "<details id=\"img-"), size_t{N});
    EXPECT_EQ(count(html, "No thumbnail"), 0u);
    EXPECT_EQ(count(html, "alt=\"before\""), size_t{N});
    EXPECT_EQ(count(html, "alt=\"after\""), size_t{N});
    for (size_t at = html.find("<img "); at != std::string::npos; at = html.find("<img ", at + 1)) {
        EXPECT_LE(atoi(attribute(html, at, "width").c_str()), varnel::REPORT_THUMB);
        EXPECT_LE(atoi(attribute(html, at, "height").c_str()), varnel::REPORT_THUMB);
    }
    const size_t wide = html.find("<details id=\"img-12\"");
    ASSERT_NE(wide, std::string::npos);
    const size_t img = html.find("<img ", wide);
    EXPECT_EQ(attribute(html, img, "width"), "160");
    EXPECT_EQ(attribute(html, img, "height"), "40");
}

// Three pages: the first draws an image the second names again, the second has a font program,
// the third inherits its resources from the page-tree node and has its contents in two pieces.
// Each object counts at the first page that reaches it.
TEST(Report, BytesPerPageCountSharedObjectsAtTheirFirstPage) {
    const std::string c1(300, ' '), c2(200, ' '), c3a(50, ' '), c3b(70, ' ');
    const std::string font(900, 'f');
    const std::string grey = pdftest::photo(40, 30, 1), rgb = pdftest::photo(20, 10, 3);
    pdftest::pdf_builder b;
    b.obj(1, "<</Type/Catalog/Pages 2 0 R>>");
    b.obj(2, "<</Type/Pages/Kids[3 0 R 4 0 R 5 0 R]/Count 3/Resources<</XObject<</J 11 0 R>>>>>>");
    b.obj(3,
          "<</Type/Page/Parent 2 0 R/MediaBox[0 0 612 792]/Contents 6 0 R"
          "/Resources<</XObject<</I 10 0 R>>>>>>");
    b.obj(4,
          "<</Type/Page/Parent 2 0 R/MediaBox[0 0 612 792]/Contents 7 0 R"
          "/Resources<</XObject<</I 10 0 R>>/Font<</F 20 0 R>>>>>>");
    b.obj(5, "<</Type/Page/Parent 2 0 R/MediaBox[0 0 612 792]/Contents[8 0 R 9 0 R]>>");
    b.stream(6, "", c1);
    b.stream(7, "", c2);
    b.stream(8, "", c3a);
    b.stream(9, "", c3b);
    b.stream(10,
             "/Type/XObject/Subtype/Image/Width 40/Height 30/ColorSpace/DeviceGray"
             "/BitsPerComponent 8",
             grey);
    b.stream(11,
             "/Type/XObject/Subtype/Image/Width 20/Height 10/ColorSpace/DeviceRGB"
             "/BitsPerComponent 8",
             rgb);
    b.obj(20, "<</Type/Font/Subtype/TrueType/BaseFont/X/FontDescriptor 21 0 R>>");
    b.obj(21, "<</Type/FontDescriptor/FontName/X/Flags 32/FontFile2 22 0 R>>");
    b.stream(22, "", font);
    const std::string html = report_of(b.finish("/Root 1 0 R"));
    struct want {
        const char *page;
        size_t content, images, fonts;
    };
    const want rows[] = {{"1", c1.size(), grey.size(), 0},
                         {"2", c2.size(), 0, font.size()},
                         {"3", c3a.size() + c3b.size(), rgb.size(), 0}};
    ASSERT_EQ(count(html, "<tr class=\"page-row\""), 3u);
    for (const want &w : rows) {
        SCOPED_TRACE(w.page);
        const size_t at = html.find(std::string("<tr class=\"page-row\" data-page=\"") + w.page);
        ASSERT_NE(at, std::string::npos);
        EXPECT_EQ(attribute(html, at, "data-before"), std::to_string(w.content) + " " +
                                                          std::to_string(w.images) + " " +
                                                          std::to_string(w.fonts));
        EXPECT_NE(attribute(html, at, "data-after"), "");  // the output measured too
    }
    // The kinds add up to what was saved.
    const size_t sum = html.find("<p class=\"summary\"");
    int64_t kinds = 0;
    for (const char *k :
         {"data-saved-images", "data-saved-fonts", "data-saved-streams", "data-saved-structure"})
        kinds += atoll(attribute(html, sum, k).c_str());
    EXPECT_EQ(kinds, atoll(attribute(html, sum, "data-input").c_str()) -
                         atoll(attribute(html, sum, "data-output").c_str()));
    EXPECT_EQ(attribute(html, sum, "data-measured"), "1");
}

}  // namespace
