// Page trees written the ways real writers write them, each once refused: the loader reads them
// in both walks with the pages readers show, and both output paths write files that load again
// with the same pages. A tree that lists a node inside itself is cut, not followed.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "folium/folium.h"
#include "support/page_tree_fixtures.h"
#include "varnel/varnel.h"

namespace {

using pdftest::temp_file;

// The pages the loader finds in pdf (the lenient walk or the strict one), or -1 with *err set.
int loaded_pages(const std::string &pdf, bool lenient, std::string *err) {
    auto *copy = static_cast<uint8_t *>(malloc(pdf.size()));
    memcpy(copy, pdf.data(), pdf.size());
    folium_doc doc{};
    folium::load_options lo{};
    lo.lenient_pages = lenient;
    const int rc = folium::load_owned(copy, static_cast<int64_t>(pdf.size()), "in", &doc, &lo);
    const int n = rc == 0 ? doc.pages.count : -1;
    if (rc != 0) *err = folium_last_error();
    folium_doc_free(&doc);
    return n;
}

std::string compressed(const std::string &pdf, bool classic, std::string *err) {
    varnel_options o;
    varnel_options_init(&o, sizeof o);
    o.classic = classic ? 1 : 0;
    o.always_rewrite = 1;  // the rewrite is what is checked, not the kept input
    void *out = nullptr;
    size_t n = 0;
    if (varnel_compress_mem(pdf.data(), pdf.size(), &out, &n, &o) != 0) {
        *err = varnel_last_error();
        return "";
    }
    std::string s(static_cast<const char *>(out), n);
    varnel_free(out);
    return s;
}

TEST(PageTree, FilesOnceRefusedOpenWithTheirPagesInBothPaths) {
    for (const pdftest::tree_case &c : pdftest::tree_cases()) {
        SCOPED_TRACE(c.name);
        std::string err;
        EXPECT_EQ(loaded_pages(c.pdf, true, &err), c.pages) << err;
        EXPECT_EQ(loaded_pages(c.pdf, false, &err), c.pages) << err;
        for (bool classic : {false, true}) {
            SCOPED_TRACE(classic ? "classic" : "recommended");
            const std::string out = compressed(c.pdf, classic, &err);
            ASSERT_FALSE(out.empty()) << err;
            EXPECT_EQ(loaded_pages(out, true, &err), c.pages) << err;
            EXPECT_EQ(loaded_pages(out, false, &err), c.pages) << err;
        }
    }
}

TEST(PageTree, NodeListedInsideItselfIsCut) {
    const std::string page = pdftest::tree_page("/Type/Page");
    const std::string rows[] = {
        pdftest::tree_file("<</Type/Pages/Kids[3 0 R 2 0 R]/Count 1>>", {{3, page}}),
        pdftest::tree_file("<</Kids[4 0 R 3 0 R]>>",
                           {{3, "<</Parent 2 0 R/Kids[2 0 R 5 0 R]>>"}, {4, page}, {5, page}}),
        pdftest::tree_file("<</Type/Pages/Kids 5 0 R>>", {{3, page}, {5, "[3 0 R 2 0 R 5 0 R]"}}),
    };
    const int want[] = {1, 2, 1};
    for (size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(rows[i]);
        std::string err;
        EXPECT_EQ(loaded_pages(rows[i], true, &err), want[i]) << err;
        const std::string out = compressed(rows[i], false, &err);
        ASSERT_FALSE(out.empty()) << err;
        EXPECT_EQ(loaded_pages(out, false, &err), want[i]) << err;
    }
}

// Truly page-less documents stay refused, whatever the tree's shape.
TEST(PageTree, NoPageIsStillRefused) {
    const std::string rows[] = {
        pdftest::tree_file("<</Type/Pages/Kids[]/Count 0>>", {}),
        pdftest::tree_file("<</Kids 5 0 R>>", {{5, "[]"}}),
        pdftest::tree_file("<</Kids[[] null 9 0 R]>>", {}),
    };
    for (const std::string &pdf : rows) {
        SCOPED_TRACE(pdf);
        std::string err;
        EXPECT_EQ(loaded_pages(pdf, true, &err), -1);
        EXPECT_EQ(err, "document has no pages");
    }
}

}  // namespace
