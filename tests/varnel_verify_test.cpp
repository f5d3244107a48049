// Whatever the input, a call either writes an output that loads again with the input's pages or
// fails with a message and leaves the output path as it was: page dictionaries and trees that
// once came out unreadable (a key that is a dictionary opener, a comment before an unclosed
// array, an unclosed /Kids, contents naming a missing object), in both paths. The recommended
// settings open each of them, into a file qpdf checks without a warning: an entry that cannot be
// read is left out.
#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <fstream>
#include <sstream>
#include <string>

#include "folium/folium.h"
#include "support/pdf_builder.h"
#include "varnel/varnel.h"

namespace {

using pdftest::pdf_builder;
using pdftest::temp_file;

std::string read_all(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

TEST(Verify, OutputsLoadAgainOrNothingIsWritten) {
    struct Case {
        const char *tree;  // object 2
        const char *page;  // object 3
    };
    const Case cases[] = {
        {"<</Type/Pages/Kids[3 0 R]/Count 1>>", "<</Type/Page/<<]/Parent 2 0 R>>"},
        {"<</Type/Pages/Kids[3 0 R]/Count 1>>", "<</Type/Page/A[1 % ]\n/Parent 2 0 R>>"},
        {"<</Type/Pages/Kids[3 0 R /Count 1>>", "<</Type/Page/Parent 2 0 R>>"},
        {"<</Type/Pages/Kids[3 0 R]/Count 1>>", "<</Type/Page/Parent 2 0 R/Contents[9 0 R]>>"},
    };
    for (const Case &c : cases) {
        for (int classic : {0, 1}) {
            SCOPED_TRACE(testing::Message() << c.tree << " " << c.page << " classic " << classic);
            pdf_builder b;
            b.obj(1, "<</Type/Catalog/Pages 2 0 R>>");
            b.obj(2, c.tree);
            b.obj(3, c.page);
            temp_file in(b.finish("/Root 1 0 R"));
            temp_file out("untouched");
            varnel_options o;
            varnel_options_init(&o, sizeof o);
            o.classic = classic;
            o.always_rewrite = 1;
            const int rc = varnel_compress(in.c_str(), out.c_str(), &o);
            if (rc != 0) {
                EXPECT_EQ(classic, 1) << varnel_last_error();
                EXPECT_STRNE(varnel_last_error(), "");
                EXPECT_EQ(read_all(out.path()), "untouched");
                continue;
            }
            folium_doc doc;
            ASSERT_EQ(folium_load(out.c_str(), &doc), 1) << folium_last_error();
            EXPECT_EQ(doc.pages.count, 1);
            folium_doc_free(&doc);
            if (classic == 0 && system("command -v qpdf >/dev/null 2>&1") == 0) {
                const std::string cmd = "qpdf --check '" + out.path() + "' >/dev/null 2>&1";
                const int st = system(cmd.c_str());
                EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << read_all(out.path());
            }
        }
    }
}

}  // namespace
