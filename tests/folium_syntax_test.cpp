// The object-syntax tokenizer: which "N G R" are references, and which keys are a
// dictionary's own.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "folium/folium.h"

namespace {

std::vector<std::pair<int64_t, int64_t>> refs_of(const std::string &s) {
    std::vector<std::pair<int64_t, int64_t>> out;
    const auto *d = reinterpret_cast<const uint8_t *>(s.data());
    int64_t p = 0;
    folium::syn_token t{};
    int64_t num = 0, gen = 0;
    while (folium::next_item(d, static_cast<int64_t>(s.size()), &p, &t, &num, &gen) !=
           folium::SYN_END) {
        if (t.kind == folium::SYN_REF) out.emplace_back(num, gen);
    }
    return out;
}

TEST(Syntax, ReferencesOnlyOutsideStringsNamesAndComments) {
    using refs = std::vector<std::pair<int64_t, int64_t>>;
    struct Case {
        const char *text;
        refs want;
    };
    const Case cases[] = {
        {"<</A 1 0 R/B[2 3 R 4 0 R]>>", {{1, 0}, {2, 3}, {4, 0}}},
        {"(1 0 R) 2 0 R", {{2, 0}}},
        {"(a \\) 1 0 R (nested 5 0 R) b) 6 0 R", {{6, 0}}},
        {"% 1 0 R in a comment\n7 0 R", {{7, 0}}},
        {"% comment to the end\r8 0 R", {{8, 0}}},
        {"<3120302052> 9 0 R", {{9, 0}}},
        {"/N1 0 R /X#20 2 0 R", {{2, 0}}},
        {"<</K[3 0 R<</X 4 0 R>>]>>", {{3, 0}, {4, 0}}},
        {"+1 0 R -1 0 R 1 -0 R 1.0 0 R 1 0 obj 1 0 Rx", {}},
        {"1 2 3 0 R", {{3, 0}}},
        {"(unterminated 1 0 R", {}},
        {"[1 0 R]2 0 R", {{1, 0}, {2, 0}}},
    };
    for (const Case &c : cases) EXPECT_EQ(refs_of(c.text), c.want) << c.text;
}

TEST(Syntax, DictFindReadsOwnEntriesOnly) {
    struct Case {
        const char *text;
        const char *key;
        const char *value;  // null: not found
    };
    const Case cases[] = {
        {"<</A<</Type/X>>/Type/Y>>", "Type", "/Y"},
        {"<</A(/Type/X)/Type 3 0 R>>", "Type", "3 0 R"},
        {"<</A[/Type/X]>>", "Type", nullptr},
        {"<</Types 1/Type [1 (]) 2]>>", "Type", "[1 (]) 2]"},
        {"<</A 1 %/Type 2\n>>", "Type", nullptr},
        {"<</A 1/Length>>", "Length", ""},
        {"[/Type/X]", "Type", nullptr},
        {"<</A 1)]>/Type/Y>>", "Type", "/Y"},
        {"<</A[1)2]/Type/Y>>", "Type", "/Y"},
        {"<</A(1/Type/Y>>", "Type", nullptr},
    };
    for (const Case &c : cases) {
        const std::string s = c.text;
        const auto *d = reinterpret_cast<const uint8_t *>(s.data());
        folium::dict_entry e{};
        const int found = folium::dict_find(d, 0, static_cast<int64_t>(s.size()), c.key, &e);
        if (!c.value) {
            EXPECT_EQ(found, 0) << c.text;
            continue;
        }
        ASSERT_EQ(found, 1) << c.text;
        EXPECT_EQ(s.substr(static_cast<size_t>(e.value_start),
                           static_cast<size_t>(e.value_end - e.value_start)),
                  c.value)
            << c.text;
    }
}

TEST(Syntax, SkipValueSurvivesDeepAndBrokenNesting) {
    const std::string deep = std::string(100000, '[') + std::string(100000, ']') + " x";
    const auto *d = reinterpret_cast<const uint8_t *>(deep.data());
    int64_t p = 0, start = -1;
    EXPECT_EQ(folium::skip_value(d, static_cast<int64_t>(deep.size()), &p, &start), 200000);
    const std::string open = "<</A[1 2";
    p = 0;
    EXPECT_EQ(folium::skip_value(reinterpret_cast<const uint8_t *>(open.data()),
                                 static_cast<int64_t>(open.size()), &p, &start),
              -1);
}

}  // namespace
