// Damaged and unusual objects through the whole pipeline: the output loads again with the same
// object numbers and the same pages, or the run fails with a message when the catalog or the
// page tree cannot be read.
#include <gtest/gtest.h>
#include <string.h>

#include <set>
#include <string>

#include "folium/folium_impl.h"
#include "support/pdf_builder.h"
#include "varnel/varnel.h"

namespace {

using pdftest::pdf_builder;
using pdftest::temp_file;

struct summary {
    int ok = 0;
    std::set<int64_t> nums;
    int32_t pages = -1;
    std::string err;
};

summary load(const std::string &path) {
    summary s;
    folium_doc doc;
    s.ok = folium_load(path.c_str(), &doc);
    s.err = folium_last_error();
    if (s.ok) {
        for (int32_t i = 0; i < doc.objs.count; i++) s.nums.insert(doc.objs.items[i].num);
        s.pages = doc.pages.count;
    }
    folium_doc_free(&doc);
    return s;
}

// Catalog 1, tree 2, page 3 (with `page_extra`), then `tail` as it stands.
std::string doc_with(const std::string &page_extra, const std::string &tail) {
    pdf_builder b;
    b.obj(1, "<</Type/Catalog/Pages 2 0 R>>");
    b.obj(2, "<</Type/Pages/Kids[3 0 R]/Count 1>>");
    b.obj(3, "<</Type/Page/Parent 2 0 R/MediaBox[0 0 99 99]" + page_extra + ">>");
    b.raw(tail);
    return b.finish("/Root 1 0 R");
}

TEST(Damaged, OutputLoadsAgainWithTheSameObjectsAndPages) {
    struct row {
        const char *name;
        std::string pdf;
        std::set<int64_t> nums;
    };
    const row rows[] = {
        {"endobj inside strings and comments of a page",
         doc_with("/PieceInfo<</A(x endobj y)/B<656e646f626a>>>",
                  "4 0 obj [1 % endobj\n 2]\nendobj\n"),
         {1, 2, 3, 4}},
        {"unreferenced dictionary that never closes",
         doc_with("", "5 0 obj\n<</Unclosed (x) /A [1 2\nendobj\n"),
         {1, 2, 3, 5}},
        // The header in object 8's string is text, not a later definition of the page.
        {"an older page's header inside a later string",
         doc_with("", "8 0 obj\n<</Note (3 0 obj <</Type/XObject>> endobj)>>\nendobj\n"),
         {1, 2, 3, 8}},
        // Object 8 lost its "endobj", and the object after it is an older definition of the
        // page: taken into 8's body, it would follow the page in the output and win there.
        {"object without dictionary whose endobj was lost",
         pdf_builder()
             .obj(1, "<</Type/Catalog/Pages 2 0 R>>")
             .obj(2, "<</Type/Pages/Kids[3 0 R]/Count 1>>")
             .raw("8 0 obj\n42\n3 0 obj\n<</Type/XObject>>\nendobj\n")
             .obj(3, "<</Type/Page/Parent 2 0 R>>")
             .finish("/Root 1 0 R"),
         {1, 2, 3, 8}},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        temp_file in(r.pdf);
        temp_file out("");
        summary before = load(in.path());
        ASSERT_EQ(before.ok, 1) << before.err;
        EXPECT_EQ(before.nums, r.nums);
        EXPECT_EQ(before.pages, 1);
        ASSERT_EQ(varnel_file(in.c_str(), out.c_str(), 0), 0) << varnel_last_error();
        summary after = load(out.path());
        ASSERT_EQ(after.ok, 1) << after.err;
        EXPECT_EQ(after.nums, before.nums);
        EXPECT_EQ(after.pages, before.pages);
    }
}

TEST(Damaged, UnreadableCatalogOrPageFailsTheRun) {
    pdf_builder cat;
    cat.obj(1, "<</Type/Catalog/Pages 2 0 R");
    cat.obj(2, "<</Type/Pages/Kids[3 0 R]/Count 1>>");
    cat.obj(3, "<</Type/Page/Parent 2 0 R>>");
    pdf_builder page;
    page.obj(1, "<</Type/Catalog/Pages 2 0 R>>");
    page.obj(2, "<</Type/Pages/Kids[3 0 R]/Count 1>>");
    page.obj(3, "<</Type/Page/Parent 2 0 R/Resources<</Font 4 0 R");
    const std::string files[] = {cat.finish("/Root 1 0 R"), page.finish("/Root 1 0 R")};
    const char *messages[] = {"catalog (obj 1) cannot be read", "could not resolve the page tree"};
    for (int i = 0; i < 2; i++) {
        SCOPED_TRACE(messages[i]);
        temp_file in(files[i]);
        temp_file out("");
        EXPECT_EQ(varnel_file(in.c_str(), out.c_str(), 0), -1);
        EXPECT_NE(strstr(varnel_last_error(), messages[i]), nullptr) << varnel_last_error();
    }
}

}  // namespace
