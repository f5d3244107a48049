// The object-syntax tokenizer: which "N G R" are references, which keys are a dictionary's own,
// and whole values over deep or broken nesting.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "folium/folium.h"

namespace {

// Drains the lexer with lex_item and keeps the number and generation of each TOK_REF, dropping
// other tokens. The lexer reads the bytes of `s` in place and stops at the given size, so `s` has
// to outlive the loop; the result holds only integers.
std::vector<std::pair<int64_t, int64_t>> refs_of(const std::string &s) {
    std::vector<std::pair<int64_t, int64_t>> out;
    folium::lexer lx{reinterpret_cast<const uint8_t *>(s.data()), static_cast<int64_t>(s.size()),
                     0};
    folium::token t{};
    while (folium::lex_item(&lx, &t)) {
        if (t.kind == folium::TOK_REF) out.emplace_back(t.value, t.gen);
    }
    return out;
}

TEST(Syntax, ReferencesOnlyOutsideStringsNamesAndComments) {
    using refs = std::vector<std::pair<int64_t, int64_t>>;
    struct Case {
        const char *text;
        refs want;
    };
    // A reference takes the two integers directly before R: "1 2 3 0 R" gives only {3, 0}. In "/N1
    // 0 R" the 1 belongs to the name, which leaves one integer too few. Signs, a decimal point or
    // a longer word such as Rx also rule a reference out.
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

TEST(Syntax, NumbersKeepTheIntegerAndTheReal) {
    struct Case {
        const char *text;
        int kind;
        bool is_int;
        // For a real this is the part before the point, so 12.75 gives 12 and -.5 gives 0, while
        // `num` keeps the fraction.
        int64_t value;
        double num;
    };
    const int N = folium::TOK_NUMBER, K = folium::TOK_KEYWORD;
    const Case cases[] = {
        {"-12", N, true, -12, -12.0},
        {"+3", N, true, 3, 3.0},
        {"-.5", N, false, 0, -0.5},
        {"4.", N, false, 4, 4.0},
        {"12.75", N, false, 12, 12.75},
        {"99999999999999999999", N, true, INT64_MAX, 1e20},  // the integer saturates
        {"1.2.3", K, false, 0, 0.0},
        {"-", K, false, 0, 0.0},
        {".", K, false, 0, 0.0},
        {"1e5", K, false, 0, 0.0},
    };
    for (const Case &c : cases) {
        const std::string s = c.text;
        folium::lexer lx{reinterpret_cast<const uint8_t *>(s.data()),
                         static_cast<int64_t>(s.size()), 0};
        folium::token t{};
        ASSERT_TRUE(folium::lex_token(&lx, &t)) << c.text;
        EXPECT_EQ(t.kind, c.kind) << c.text;
        // The token has to cover the whole text: "1.2.3" is one keyword, not the number 1.2 with a
        // remainder.
        EXPECT_EQ(t.end, static_cast<int64_t>(s.size())) << c.text;
        // Keyword rows carry zeros only to fill the struct; their number fields are not compared.
        if (c.kind != N) continue;
        EXPECT_EQ(t.is_int != 0, c.is_int) << c.text;
        EXPECT_EQ(t.value, c.value) << c.text;
        EXPECT_DOUBLE_EQ(t.num, c.num) << c.text;
    }
}

TEST(Syntax, DictGetReadsOwnEntriesOnly) {
    struct Case {
        const char *text;
        const char *key;
        const char *value;  // null: not found
    };
    // Keys inside nested dictionaries, arrays, strings and comments must not match. An unclosed
    // string, as in "(1/Type/Y>>", swallows the rest, whereas stray closers are passed over and
    // the search goes on to /Type.
    const Case cases[] = {
        {"<</A<</Type/X>>/Type/Y>>", "Type", "/Y"},
        {"<</A(/Type/X)/Type 3 0 R>>", "Type", "3 0 R"},
        {"<</A[/Type/X]>>", "Type", nullptr},
        {"<</Types 1/Type [1 (]) 2]>>", "Type", "[1 (]) 2]"},
        {"<</A 1 %/Type 2\n>>", "Type", nullptr},
        {"<</A 1/Length>>", "Length", nullptr},  // a key without a value
        {"<</A )/B 1>>", "B", "1"},              // a stray delimiter as a value
        {"[/Type/X]", "Type", nullptr},
        {"<</A 1)]>/Type/Y>>", "Type", "/Y"},
        {"<</A[1)2]/Type/Y>>", "Type", "/Y"},
        {"<</A(1/Type/Y>>", "Type", nullptr},
        // A key given twice: its last value, as readers take it; an entry without one is none.
        {"<</Type/X/A 1/Type/Y>>", "Type", "/Y"},
        {"<</Type/X/Type>>", "Type", "/X"},
    };
    for (const Case &c : cases) {
        const std::string s = c.text;
        // The range is given as offsets from the data pointer, and the result's offsets share that
        // base, which lets them index `s` below.
        const folium::value_ref d{reinterpret_cast<const uint8_t *>(s.data()), 0,
                                  static_cast<int64_t>(s.size())};
        folium::value_ref v{};
        const int found = folium::dict_get(&d, c.key, &v);
        if (!c.value) {
            EXPECT_EQ(found, 0) << c.text;
            continue;
        }
        // Stops the test on a miss, because the substr below needs the range that a successful
        // lookup fills in.
        ASSERT_EQ(found, 1) << c.text;
        EXPECT_EQ(s.substr(static_cast<size_t>(v.start), static_cast<size_t>(v.end - v.start)),
                  c.value)
            << c.text;
    }
}

TEST(Syntax, WholeValuesSurviveDeepAndBrokenNesting) {
    struct Case {
        std::string text;
        int kind;
        // Offset just past the value, counted from the start of the text: in " 12 0 R [" the
        // leading space and six characters give 7.
        int64_t end;    // of the first value
        bool complete;  // is_value
    };
    // The first row nests 100,000 arrays, deep enough that a reader recursing once per level could
    // run out of stack.
    const Case cases[] = {
        {std::string(100000, '[') + std::string(100000, ']') + " x", folium::TOK_ARRAY, 200000,
         true},
        {"<</A[1 2", folium::TOK_DICT, 8, false},
        {"[1 (2] 3", folium::TOK_ARRAY, 8, false},  // the string runs to the bound
        {"[1 2>> x", folium::TOK_ARRAY, 6, true},   // a mismatched closer closes one level
        {" 12 0 R [", folium::TOK_REF, 7, true},
        {"(a", folium::TOK_STRING, 2, false},
        {"<41", folium::TOK_HEX, 3, false},
        {") x", folium::TOK_STRAY, 1, false},
    };
    for (const Case &c : cases) {
        folium::lexer lx{reinterpret_cast<const uint8_t *>(c.text.data()),
                         static_cast<int64_t>(c.text.size()), 0};
        folium::token t{};
        // Broken input still yields a token, so only is_value tells a cut-off value from a whole
        // one. Messages show 20 characters to keep the huge row out of the output.
        ASSERT_TRUE(folium::lex_value(&lx, &t)) << c.text.substr(0, 20);
        EXPECT_EQ(t.kind, c.kind) << c.text.substr(0, 20);
        EXPECT_EQ(t.end, c.end) << c.text.substr(0, 20);
        // The lexer must stop exactly at the value's end, so that a caller can read on from there.
        EXPECT_EQ(lx.pos, c.end) << c.text.substr(0, 20);
        EXPECT_EQ(folium::is_value(&t), c.complete) << c.text.substr(0, 20);
    }
}

}  // namespace
