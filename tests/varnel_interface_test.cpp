// The library's two process-wide texts: the error text and the statistics summary.
#include <gtest/gtest.h>

#include <string>

#include "varnel/api/api.h"
#include "varnel/varnel.h"

namespace {

// ctest runs every case in a process of its own, so this sees the texts as loaded.
TEST(Interface, TextsStartEmpty) {
    // EXPECT_STREQ tells a null pointer from an empty string, so this also requires both calls to
    // return real text before anything has run.
    EXPECT_STREQ(varnel_last_error(), "");
    EXPECT_STREQ(varnel_stats(), "");
}

// The ratio is the output as a percentage of the input, so 200 of 800 gives 25.00 and growth from
// 100 to 120 gives 120.00 with negative savings. 1 of 3 shows the two decimals.
TEST(Interface, StatsFormat) {
    struct Case {
        int64_t in, out, streams, images;
        const char *text;
    };
    const Case cases[] = {
        {800, 200, 3, 1,
         "{\"input_size\":800,\"output_size\":200,\"ratio\":25.00,\"saved_bytes\":600,"
         "\"streams_recompressed\":3,\"images_reencoded\":1}"},
        {100, 120, 0, 0,
         "{\"input_size\":100,\"output_size\":120,\"ratio\":120.00,\"saved_bytes\":-20,"
         "\"streams_recompressed\":0,\"images_reencoded\":0}"},
        {3, 1, 0, 0,
         "{\"input_size\":3,\"output_size\":1,\"ratio\":33.33,\"saved_bytes\":2,"
         "\"streams_recompressed\":0,\"images_reencoded\":0}"},
    };
    for (const Case &c : cases) {
        varnel::format_stats(c.in, c.out, c.streams, c.images);
        EXPECT_STREQ(varnel_stats(), c.text);
    }
}

// Both texts are filled and checked first, so finding them empty afterwards proves the call
// cleared them. The first pass tests varnel_cleanup and the second varnel_init.
TEST(Interface, InitAndCleanupEmptyBothTexts) {
    for (int use_init = 0; use_init < 2; ++use_init) {
        varnel::format_stats(800, 200, 3, 1);
        varnel::set_error("cannot open %s", "x.pdf");
        ASSERT_STRNE(varnel_stats(), "");
        ASSERT_STREQ(varnel_last_error(), "cannot open x.pdf");
        if (use_init) {
            EXPECT_EQ(varnel_init(), 1);
        } else {
            varnel_cleanup();
        }
        EXPECT_STREQ(varnel_last_error(), "");
        EXPECT_STREQ(varnel_stats(), "");
    }
}

// The full message would be 12 + 1500 = 1512 characters. The cut keeps its start: the prefix and
// 1011 of the path's letters.
TEST(Interface, ErrorTextIsCutAt1023Characters) {
    std::string path(1500, 'p');
    varnel::set_error("cannot open %s", path.c_str());
    std::string text = varnel_last_error();
    EXPECT_EQ(text.size(), 1023u);
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(text.rfind("cannot open ppp", 0), 0u);
}

TEST(Interface, TextsAreStableStorage) {
    // Hosts may keep the pointers: they name the texts themselves, not copies.
    const char *err = varnel_last_error();
    const char *stats = varnel_stats();
    varnel::set_error("out of memory");
    varnel::format_stats(1, 1, 0, 0);
    // Compares addresses, not contents.
    EXPECT_EQ(err, varnel_last_error());
    EXPECT_EQ(stats, varnel_stats());
    EXPECT_STREQ(err, "out of memory");
}

}  // namespace
