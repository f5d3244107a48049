// Dictionary text as bytes: the stream dictionary for new data and direct integer values, stored
// dictionaries against the exact rewritten texts.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "folium/folium.h"

using namespace folium;

namespace {

// Rewrites the dictionary at the start of `stored`; "(null)" when the rewrite refuses.
std::string rewrite(const std::string &stored, int64_t new_len,
                    const char *filter = "FlateDecode") {
    // An exact-size copy, so that the sanitizer sees any read past the stored bytes.
    uint8_t *bytes = static_cast<uint8_t *>(malloc(stored.size() ? stored.size() : 1));
    memcpy(bytes, stored.data(), stored.size());
    char *t = rewrite_dict(bytes, static_cast<int64_t>(stored.size()), 0, new_len, filter);
    free(bytes);
    if (!t) return "(null)";
    std::string s = t;
    free(t);
    return s;
}

}  // namespace

TEST(RewriteDict, Table) {
    struct row {
        const char *stored;
        int64_t new_len;
        const char *expect;
    } rows[] = {
        {"<</Length 5 0 R/Filter/FlateDecode/DecodeParms<</Predictor 12/Columns 4>>/Type/XObject>>",
         123, "<< /Length 123  /Filter /FlateDecode /Type/XObject>>"},
        {"<< /Length 20 >>", 15, "<<  /Length 15   /Filter /FlateDecode >>"},
        {"<</Length 9/Filter [/ASCII85Decode /FlateDecode]/DecodeParms [null <</Predictor 12>>]>>",
         7, "<< /Length 7  /Filter /FlateDecode >>"},
        // Keys of nested dictionaries are part of their key's value and stay untouched.
        {"<</Length 3/Filter/LZWDecode/Meta<</Filter/X/Length 99>>>>", 2,
         "<< /Length 2  /Filter /FlateDecode /Meta<</Filter/X/Length 99>>>>"},
        // Whole names only.
        {"<</Lengthy 1/Filters 2/Length 3/Filter/AHx>>", 4,
         "<</Lengthy 1/Filters 2 /Length 4  /Filter /FlateDecode >>"},
        // A string holding ">>" or "/Filter" is copied whole.
        {"<</Title (a>>b /Filter) /Length 5 /Filter /A85>>", 6,
         "<</Title (a>>b /Filter)  /Length 6   /Filter /FlateDecode >>"},
        {"<</Title (a\\)b(c)) /Length 1/Filter/A85>>", 6,
         "<</Title (a\\)b(c))  /Length 6  /Filter /FlateDecode >>"},
        {"<</K [(x]) [1 2] /N] /Length 1 /Filter /A85>>", 2,
         "<</K [(x]) [1 2] /N]  /Length 2   /Filter /FlateDecode >>"},
        {"<</H <414>/Length 1 /Filter /A85 /B true/C null>>", 2,
         "<</H <414> /Length 2   /Filter /FlateDecode  /B true/C null>>"},
        {"<</Length 1 /Filter /A85 /Colors 3 /Predictor 2 /BitsPerComponent 8 /Width 4>>", 9,
         "<< /Length 9   /Filter /FlateDecode    /BitsPerComponent 8 /Width 4>>"},
        {"<</Length 1 /Filter /DCTDecode /ColorSpace /DeviceRGB>>", 5,
         "<< /Length 5   /Filter /FlateDecode  /ColorSpace /DeviceRGB>>"},
        {"<</Length 2 /N 1.5e3 /Filter/A85>>", 3,
         "<< /Length 3  /N 1.5e3  /Filter /FlateDecode >>"},
        // No /Length in the stored dictionary: the new length is added next to the filter.
        {"<</Type/XObject>>", 10, "<</Type/XObject /Filter /FlateDecode /Length 10 >>"},
        {"<</Filter/AHx  >>", 10, "<< /Filter /FlateDecode    /Length 10 >>"},
        {"<<>>", 0, "<< /Filter /FlateDecode /Length 0 >>"},
        // A key directly before the closing ">>" has an empty value.
        {"<</Length 1/Filter/A85/Flag>>", 4, "<< /Length 4  /Filter /FlateDecode /Flag>>"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.stored);
        EXPECT_EQ(rewrite(r.stored, r.new_len), r.expect);
    }
    EXPECT_EQ(rewrite("<</Length 8/Filter/FlateDecode>>", 77, "DCTDecode"),
              "<< /Length 77  /Filter /DCTDecode >>");
}

TEST(RewriteDict, Refusals) {
    EXPECT_EQ(rewrite("<</Length 1", 2), "(null)");
    EXPECT_EQ(rewrite("[1 2]", 2), "(null)");
    EXPECT_EQ(rewrite("", 2), "(null)");
    // A filter name that does not fit the entry is refused, never cut.
    EXPECT_EQ(rewrite("<</Length 1/Filter/A85>>", 2, std::string(100, 'F').c_str()), "(null)");
    // A NUL inside a string: the text cannot be carried whole.
    EXPECT_EQ(rewrite(std::string("<</T (a\0b) /Length 1>>", 22), 2), "(null)");
    // The dictionary is found in a larger file at its offset.
    std::string file = "junk <</Length 4>> stream";
    char *t = rewrite_dict(reinterpret_cast<const uint8_t *>(file.data()), 19, 5, 3, "FlateDecode");
    ASSERT_NE(t, nullptr);
    EXPECT_STREQ(t, "<< /Length 3  /Filter /FlateDecode >>");
    free(t);
}

TEST(RewriteDict, HostileDictionariesEnd) {
    // Cut a dictionary with nested values at every length: no read beyond the bytes given.
    const std::string full =
        "<</A [(x\\)) [<</B (y)>>] <4142>] /C <</D <</E (>>)>> >> /Length 5 0 R /Filter [/A85]>>";
    for (size_t n = 0; n <= full.size(); ++n) {
        std::string cut = full.substr(0, n);
        std::string r = rewrite(cut, 1);
        if (n == full.size()) {
            EXPECT_EQ(r,
                      "<</A [(x\\)) [<</B (y)>>] <4142>] /C <</D <</E (>>)>> >>  /Length 1   "
                      "/Filter /FlateDecode >>");
        }
    }
}

TEST(RdAppend, Growth) {
    char *block = nullptr;
    int64_t len = 0;
    int64_t cap = 0;
    ASSERT_EQ(rd_append(&block, &len, &cap, "<<"), 1);
    EXPECT_EQ(cap, 256);
    EXPECT_EQ(len, 2);
    std::string big(300, 'x');
    ASSERT_EQ(rd_append(&block, &len, &cap, big.c_str()), 1);
    EXPECT_EQ(cap, 512);
    EXPECT_EQ(len, 302);
    EXPECT_EQ(std::string(block), "<<" + big);
    free(block);

    block = nullptr;
    len = cap = 0;
    std::string huge(1100, 'y');
    ASSERT_EQ(rd_append(&block, &len, &cap, huge.c_str()), 1);
    EXPECT_EQ(cap, 2048);
    ASSERT_EQ(rd_append(&block, &len, &cap, ""), 1);
    EXPECT_EQ(len, 1100);
    EXPECT_EQ(block[1100], '\0');
    free(block);
}

TEST(DictInt, Values) {
    struct row {
        const char *dict;
        int64_t expect;
    } rows[] = {
        {"<</Width 640>>", 640},
        {"<</Width -3>>", -3},
        {"<</Width /Auto>>", -1},
        {"<</Height 5>>", -1},
        {"<</Width +5>>", -1},
        {"<</Width 12 0 R>>", 12},
        {"<</Widths [1] /Width\n 7>>", 7},
        {"<</Width", -1},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.dict);
        EXPECT_EQ(dict_int(reinterpret_cast<const uint8_t *>(r.dict),
                           static_cast<int64_t>(strlen(r.dict)), 0, "Width"),
                  r.expect);
    }
}

// A key given twice keeps its last entry, where it stands; names compare decoded; a text without
// a repeated key, or that is no dictionary, gives null (the caller keeps it as it is).
TEST(DictKeepLast, Table) {
    struct Case {
        const char *in;
        const char *out;  // null: nothing to change
    };
    const Case cases[] = {
        {"<</A 1/B 2/A 3>>", "<</B 2/A 3>>"},
        {"<</A 1/#41 2>>", "<</#41 2>>"},
        {"<</Title(a)/Author(b)/Title(c)/Title(d)>>", "<</Author(b)/Title(d)>>"},
        {"<</A<</A 1/A 2>>/B[/A/A]>>", nullptr},  // nested keys are not the dictionary's own
        {"<</A 1/B 2>>", nullptr},
        {"<</A 1 /A%x\n 2>>", "<</A 2>>"},
        {"[/A 1 /A 2]", nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.in);
        const std::string in = c.in;
        int64_t n = 0;
        uint8_t *out = dict_keep_last(reinterpret_cast<const uint8_t *>(in.data()),
                                      static_cast<int64_t>(in.size()), &n);
        if (c.out == nullptr) {
            EXPECT_EQ(out, nullptr);
        } else {
            ASSERT_NE(out, nullptr);
            EXPECT_EQ(std::string(reinterpret_cast<char *>(out), static_cast<size_t>(n)), c.out);
        }
        free(out);
    }
}
