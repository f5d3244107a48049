// The scanning primitives over raw PDF bytes: white space, whole words, integers, /Name keys,
// dictionary extents, object headers and stream lengths.
//
// Every input is copied into a heap block of exactly its length, so AddressSanitizer reports
// any read past the bound the scanner was given.
#include <gtest/gtest.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <random>
#include <string>
#include <vector>

#include "folium/folium.h"

using namespace folium;

namespace {

// Exact-length heap copy of a byte string.
struct bytes {
    explicit bytes(const std::string &s) : n(static_cast<int64_t>(s.size())) {
        // malloc(0) may return null, so an empty string gets a one-byte block. n stays 0, and the
        // memcpy is skipped because there is nothing to copy.
        p = static_cast<uint8_t *>(malloc(s.size() ? s.size() : 1));
        if (!s.empty()) memcpy(p, s.data(), s.size());
    }
    ~bytes() { free(p); }
    // Two copies would share p and free it twice, so copying is ruled out.
    bytes(const bytes &) = delete;
    bytes &operator=(const bytes &) = delete;
    uint8_t *p;
    int64_t n;
};

// Checks the four byte classes against all 256 values, so a change to any class shows up with the
// byte that moved. The two white-space classes differ in one member each: is_ws accepts NUL but
// not VT, is_space accepts VT but not NUL.
TEST(FoliumScan, ByteClasses) {
    // The explicit length 6 is needed because the first byte is NUL; without it the string would
    // end there and be empty.
    const std::string ws("\0\t\n\f\r ", 6);
    const std::string space("\t\n\v\f\r ", 6);
    // The counter is an int because a uint8_t would wrap from 255 to 0 and the loop would never
    // end.
    for (int c = 0; c < 256; c++) {
        uint8_t b = static_cast<uint8_t>(c);
        bool alnum = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
        EXPECT_EQ(is_ws(b), ws.find(static_cast<char>(c)) != std::string::npos) << c;
        EXPECT_EQ(is_space(b), space.find(static_cast<char>(c)) != std::string::npos) << c;
        EXPECT_EQ(is_word(b), alnum) << c;
        // A name runs on through letters, digits, '+', '-' and '_'; every other byte stops it,
        // including '.' and '#'.
        EXPECT_EQ(is_name_stop(b), !alnum && c != '+' && c != '-' && c != '_') << c;
    }
}

TEST(FoliumScan, SkipWs) {
    // The six bytes are space, NUL, tab, VT, space, 'x'. A skip from 0 halts on the VT at 3, and
    // one from 4 reaches the 'x' at 5. A start beyond the bound, such as 9, comes back unchanged
    // rather than clamped.
    bytes b(std::string(" \0\t\v x", 6));
    EXPECT_EQ(skip_ws(b.p, 0, b.n), 3);  // VT is not PDF white space
    EXPECT_EQ(skip_ws(b.p, 4, b.n), 5);
    EXPECT_EQ(skip_ws(b.p, 0, 2), 2);
    EXPECT_EQ(skip_ws(b.p, 9, b.n), 9);
    bytes blank("   ");
    EXPECT_EQ(skip_ws(blank.p, 0, blank.n), 3);
}

TEST(FoliumScan, SkipWsComments) {
    struct Case {
        const char *text;
        int64_t pos;
        int64_t end;  // -1: the whole text
        int64_t want;
    };
    const Case cases[] = {
        {" % a\r\n %b\r\nx", 0, -1, 11},
        {"%a\rx", 0, -1, 3},  // CR alone ends a comment
        {"x %a", 0, -1, 0},
        {" %abc", 0, -1, 5},  // a comment that runs to the end
        {" %a\nx", 0, 3, 3},  // the bound cuts the comment
        {" %a\nx", 9, -1, 9},
        {"", 0, -1, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        bytes b(c.text);
        int64_t end = c.end < 0 ? b.n : c.end;
        EXPECT_EQ(skip_ws_comments(b.p, c.pos, end), c.want);
        blank_memo memo{};
        EXPECT_EQ(skip_ws_comments(b.p, c.pos, end, &memo), c.want);
    }
    // The remembered walk answers as the plain one, from any place and bound, in any order.
    const char *tokens[] = {" ", "\n", "\r", "%", "x", "/K", "%%", "\r\n"};
    std::mt19937 rng(7);
    for (int round = 0; round < 500; round++) {
        std::string text;
        int n = 1 + static_cast<int>(rng() % 30);
        for (int t = 0; t < n; t++) text += tokens[rng() % (sizeof tokens / sizeof *tokens)];
        bytes b(text);
        blank_memo memo{};
        for (int q = 0; q < 60; q++) {
            int64_t pos = static_cast<int64_t>(rng() % static_cast<uint32_t>(b.n + 1));
            int64_t end = pos + static_cast<int64_t>(rng() % static_cast<uint32_t>(b.n - pos + 1));
            ASSERT_EQ(skip_ws_comments(b.p, pos, end, &memo), skip_ws_comments(b.p, pos, end))
                << text << " from " << pos << " to " << end;
        }
    }
}

// A keyword matches only as a whole word: a letter or digit on either side rejects it, while a
// delimiter or the edge of the buffer does not. Mind the argument order: kw_at takes the position
// before the bound, find_kw takes the bound before the position.
TEST(FoliumScan, KwAtAndFindKw) {
    struct Case {
        const char *text;
        int64_t pos;
        const char *kw;
        int at;         // kw_at(pos)
        int64_t found;  // find_kw from pos
    };
    // In "1 0 obj<<>>endobj" the head fills bytes 0 to 6 and the brackets 7 to 10, so endobj is
    // found at 11. In "xstream(stream)" the first hit is refused because of the 'x', and the '('
    // at 7 lets the one at 8 through.
    const Case cases[] = {
        {"obj ", 0, "obj", 1, 0},
        {"objx", 0, "obj", 0, -1},
        {"obj", 0, "obj", 1, 0},  // ends exactly at the bound
        {"1 0 obj<<>>endobj", 0, "endobj", 0, 11},
        {"1 0 obj<<>>endobj", 4, "obj", 1, 4},
        {"endobj", 0, "obj", 0, -1},
        {"endstream stream", 0, "stream", 0, 10},
        {"xstream(stream)", 0, "stream", 0, 8},
        {"ob", 0, "obj", 0, -1},
        {"", 0, "obj", 0, -1},
        {"obj obj", 5, "obj", 0, -1},  // starts inside the second word
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        bytes b(c.text);
        EXPECT_EQ(kw_at(b.p, c.pos, b.n, c.kw), c.at);
        EXPECT_EQ(find_kw(b.p, b.n, c.pos, c.kw), c.found);
    }
    bytes b("obj xref");
    EXPECT_EQ(kw_at(b.p, -1, b.n, "obj"), 0);
    EXPECT_EQ(find_kw(b.p, b.n, -7, "xref"), 4);  // negative start counts as 0
    EXPECT_EQ(find_kw(b.p, b.n, 100, "xref"), -1);
    EXPECT_EQ(kw_at(b.p, 4, 7, "xref"), 0);  // the bound cuts the keyword
    EXPECT_EQ(kw_at(b.p, 0, 3, "obj"), 1);   // a bound right after it counts as whole
    EXPECT_EQ(find_kw(b.p, 2, 0, "obj"), -1);
}

// Failure is reported as -1 with the position left where it was, leading white space included.
// Since -1 can also be a parsed number, the unmoved position is what tells the two apart. A minus
// sign must touch its digits, and a plus sign is not accepted.
TEST(FoliumScan, ParseIntAt) {
    struct Case {
        const char *text;
        int64_t pos;
        int64_t value;
        int64_t pos_after;
    };
    // Too many digits do not fail: the value wraps modulo 2^64 and the position still moves past
    // every digit. The last row computes its expected value in unsigned arithmetic, where wrapping
    // is well defined.
    const Case cases[] = {
        {"  -12 ", 0, -12, 5},
        {"+5", 0, -1, 0},
        {"-", 0, -1, 0},
        {"- 5", 0, -1, 0},
        {"007", 0, 7, 3},
        {"\n\r42x", 0, 42, 4},
        {"   ", 0, -1, 0},
        {"12", 2, -1, 2},
        {"12", 5, -1, 5},
        {"12", -3, -1, -3},
        {"x1", 0, -1, 0},
        // 2^64 + 5 wraps to 5; 2^63 wraps to the most negative value.
        {"18446744073709551621", 0, 5, 20},
        {"9223372036854775808", 0, INT64_MIN, 19},
        {"1234567890123456789012345", 0,
         static_cast<int64_t>(1234567890123456789ull * 1000000ull + 12345ull), 25},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        bytes b(c.text);
        // The position is both input and output, so each case works on its own copy.
        int64_t pos = c.pos;
        EXPECT_EQ(parse_int_at(b.p, b.n, &pos), c.value);
        EXPECT_EQ(pos, c.pos_after);
    }
    bytes b("123 9");
    int64_t pos = 0;
    EXPECT_EQ(parse_int_at(b.p, 2, &pos), 12);  // the bound ends the digits
    EXPECT_EQ(pos, 2);
}

// Both readers return the same values and differ only in where they stop after a failure. Unlike
// parse_int_at they accept '+' and usually step over what they could not read, so that a loop
// moves on.
TEST(FoliumScan, ReadIntAndNumAdvance) {
    struct Case {
        const char *text;
        int64_t value;
        int64_t int_pos;  // read_int_adv's position afterwards
        int64_t num_pos;  // read_num_adv's
    };
    // On "R5" read_int_adv stays on the 'R' at 0, leaving it for the caller, while read_num_adv
    // steps to 1. For a lone "+" read_num_adv ends at 2, one past the length, so callers must test
    // its position with < and not with !=.
    const Case cases[] = {
        {"x5", -1, 1, 1},  {"R5", -1, 0, 1}, {" +7 ", 7, 3, 3}, {"-8", -8, 2, 2}, {"12", 12, 2, 2},
        {"   ", -1, 3, 3}, {"+", -1, 1, 2},  {" -", -1, 2, 3},  {"-R", -1, 1, 2}, {"-x", -1, 2, 2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        bytes b(c.text);
        int64_t p1 = 0;
        int64_t p2 = 0;
        EXPECT_EQ(read_int_adv(b.p, b.n, &p1), c.value);
        EXPECT_EQ(p1, c.int_pos);
        EXPECT_EQ(read_num_adv(b.p, b.n, &p2), c.value);
        EXPECT_EQ(p2, c.num_pos);
    }
    bytes b("5");
    int64_t pos = 1;
    EXPECT_EQ(read_int_adv(b.p, b.n, &pos), -1);
    EXPECT_EQ(pos, 1);
    // A loop over the head of an object stream always progresses and sees every number.
    bytes head("1 0 x 2 15 R 3 -4");
    std::vector<int64_t> got;
    int64_t p = 0;
    // The cap turns a reader that stops advancing into a failed comparison instead of a hang.
    int guard = 0;
    while (p < head.n && guard++ < 100) {
        int64_t v = read_int_adv(head.p, head.n, &p);
        if (v >= 0) got.push_back(v);
        // read_int_adv does not consume an 'R', so the loop has to step over it or it would stay
        // there. The 'x' needs no such help. The final -4 is read but dropped by the v >= 0 test,
        // which is why it is absent from the expected list.
        if (p < head.n && head.p[p] == 'R') p++;
    }
    EXPECT_EQ(got, (std::vector<int64_t>{1, 0, 2, 15, 3}));
}

// find_name is a plain byte search: it looks inside strings and nested dictionaries, as "(/Type)"
// found at 1 shows. The name must end at a stop byte or at the bound, so /Length1 and /Length-3
// are not /Length.
TEST(FoliumScan, FindName) {
    struct Case {
        const char *text;
        const char *name;
        int64_t found;
    };
    const Case cases[] = {
        {"/Length 5", "Length", 0},
        {"/Length/Foo", "Length", 0},
        {"/Length1 5", "Length", -1},
        {"/Length-3", "Length", -1},
        {"/Length_x", "Length", -1},
        {"/Length+", "Length", -1},
        {"<</Length1 2/Length 3>>", "Length", 12},
        {"<</A<</Type/X>>>>", "Type", 6},
        {"/Type /Catalog", "Catalog", 6},
        {"(/Type)", "Type", 1},
        {"/Length", "Length", 0},  // ends exactly at the bound
        {"/Lengt", "Length", -1},
        {"Length", "Length", -1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        bytes b(c.text);
        EXPECT_EQ(find_name(b.p, b.n, 0, b.n, c.name), c.found);
    }
    // The names start at 0, 6 and 12, and the text is 17 bytes long. The search ends at the
    // smaller of len and end, so a len of 16 cuts the last 'e' and hides the name at 12. A
    // negative start is treated as 0.
    bytes b("/Type /Page /Type");
    EXPECT_EQ(find_name(b.p, b.n, 1, b.n, "Type"), 12);
    EXPECT_EQ(find_name(b.p, b.n, 0, 4, "Type"), -1);    // bound cuts the name
    EXPECT_EQ(find_name(b.p, b.n, 0, 5, "Type"), 0);     // name ends at the bound
    EXPECT_EQ(find_name(b.p, 5, 0, 1000, "Type"), 0);    // end limited to len
    EXPECT_EQ(find_name(b.p, 16, 6, 1000, "Type"), -1);  // len cuts the last one
    EXPECT_EQ(find_name(b.p, b.n, 40, 10, "Type"), -1);
    EXPECT_EQ(find_name(b.p, b.n, -5, b.n, "Type"), 0);
}

// Unlike find_name, this search steps over strings, hex strings and comments and ignores names
// inside nested dictionaries. Names at depth 0 match as well as those at depth 1, so a range need
// not begin at the "<<".
TEST(FoliumScan, FindNameTop) {
    struct Case {
        const char *text;
        int64_t found;
    };
    // For ">> >> <<<</Type" the depth stays 0 through the stray closers and then rises to 2, so
    // the name is nested. If it fell to -2, the two openers would bring it back to 0 and the name
    // would match wrongly.
    const Case cases[] = {
        {"<</A<</Type/X>>>>", -1},
        {"<</S(/Type)/Type/Page>>", 11},
        {"<</S(a(/Type)b)/Type/Page>>", 15},
        {"<</S(\\)/Type)/Type/Page>>", 13},
        {"<<%/Type\n/Type/Page>>", 9},
        {"<<%/Type\r/Type/Page>>", 9},
        {"<</K<2F54797065>/Type/Page>>", 16},
        {"<</A<</B 1>>/Type/Page>>", 12},
        {"<</A<</B 1>> >> /Type/Page", 16},
        {">> >> <<<</Type", -1},  // depth never drops below 0
        {"/Type", 0},
        {"<</Types 1>>", -1},
        // Unterminated comments, strings and hex strings end the search.
        {"<<%/Type", -1},
        {"<</S(abc/Type", -1},
        {"<</S(abc\\", -1},
        {"<</S<4142 /Type", -1},
        {"<</S(", -1},
        {"<</S<", -1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        bytes b(c.text);
        EXPECT_EQ(find_name_top(b.p, b.n, 0, b.n, "Type"), c.found);
    }
    bytes b("/Type");
    EXPECT_EQ(find_name_top(b.p, b.n, 3, 2, "Type"), -1);
    EXPECT_EQ(find_name_top(b.p, b.n, 0, 3, "Type"), -1);
}

TEST(FoliumScan, FindDictCloseAndStreamKeyword) {
    struct Case {
        const char *text;
        int64_t close;
    };
    const Case cases[] = {
        {"<</A<AB>>>", 8},
        {"<</A(x>>)>>", 9},
        {"<</A<</B 1>>>>", 12},
        {"<</A(a(b)c\\))>>", 13},
        {"<</A<AB", -1},     // unclosed hex string: '<' is ordinary, then out of bytes
        {"<</A<41 >>", -1},  // the hex string runs through the first '>'
        {"<</A 1>", -1},     // '>' as the last byte
        {"<</A (x>>", -1},   // string runs to the end
        {"<</A (x)>>", 8},
        {"<</A (x)", -1},        // closing ')' is the last byte
        {"<</A 1 > >>", 9},      // a single '>' is ordinary
        {"<</A 1 %>>\n>>", 11},  // the brackets of a comment close nothing
        {"<</A 1 %(\r>>", 10},   // nor do its parentheses open a string
        {"<</A (%) >>", 9},      // a '%' in a string begins no comment
        {"<</A 1 %>>", -1},      // a comment that runs to the bound
        {"<</A<</B 1 %>>\n>>>>", 17},
        {">> <</A 1>>", 9},  // a ">>" before the first "<<" closes nothing
        {"", -1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        bytes b(c.text);
        EXPECT_EQ(find_dict_close(b.p, b.n, 0, b.n), c.close);
    }
    bytes s("<</Length 3>>\r\n stream\r\nabc");
    EXPECT_EQ(dict_stream_kw(s.p, s.n, 0), 16);
    bytes t("<</Length 3>>streamx");
    EXPECT_EQ(dict_stream_kw(t.p, t.n, 0), -1);
    bytes u("<</Length 3>> endstream");
    EXPECT_EQ(dict_stream_kw(u.p, u.n, 0), -1);
    bytes v("<</Length 3");
    EXPECT_EQ(dict_stream_kw(v.p, v.n, 0), -1);
    bytes w("<<>>stream");
    EXPECT_EQ(dict_stream_kw(w.p, w.n, 0), 4);
    bytes x("<</Length 3>> % c\nstream\nabc");
    EXPECT_EQ(dict_stream_kw(x.p, x.n, 0), 18);
}

// The result is a NUL-terminated heap copy that the caller must free, and the reported length
// leaves out the terminator. The ">>" inside the string does not end the text, so all 18 bytes are
// returned.
TEST(FoliumScan, DictTextAt) {
    bytes a("<</A (x>>y) /B 1>> stream");
    int64_t n_out = 99;
    char *t = dict_text_at(a.p, a.n, 0, &n_out);
    ASSERT_NE(t, nullptr);
    EXPECT_STREQ(t, "<</A (x>>y) /B 1>>");
    EXPECT_EQ(n_out, 18);
    free(t);

    // The text must start exactly on "<<", so even one leading space is refused, and the
    // dictionary must close within the bound. A refusal returns null and leaves the length output
    // untouched, which the preset 42 shows.
    const char *refused[] = {"<</A 1", "<</A (x>>", " <<>>", "<", "<(>>", ""};
    for (const char *r : refused) {
        SCOPED_TRACE(r);
        bytes b(r);
        n_out = 42;
        EXPECT_EQ(dict_text_at(b.p, b.n, 0, &n_out), nullptr);
        EXPECT_EQ(n_out, 42);
    }
    bytes n("1 0 obj<</K<</V 2>>>>endobj");
    t = dict_text_at(n.p, n.n, 7, &n_out);
    ASSERT_NE(t, nullptr);
    EXPECT_STREQ(t, "<</K<</V 2>>>>");
    EXPECT_EQ(n_out, 14);
    free(t);
    // The dictionary covers bytes 7 to 20, so a bound of 20 cuts off its last '>'.
    EXPECT_EQ(dict_text_at(n.p, 20, 7), nullptr);  // bound inside the dictionary
    EXPECT_EQ(dict_text_at(n.p, n.n, -1), nullptr);
    EXPECT_EQ(dict_text_at(n.p, n.n, 26), nullptr);
}

// The head is read backwards from the position of the "obj" keyword, and the result is the offset
// of the object number's first digit. Object number 0 is refused, and so is a number that directly
// follows a letter, as in "x12 0 obj". White space before "obj" is optional.
TEST(FoliumScan, ParseObjHead) {
    struct Case {
        const char *text;  // ends with the "obj" keyword
        int64_t head;
        int64_t num;
        int64_t gen;
    };
    const Case cases[] = {
        {"1 0 obj", 0, 1, 0},        {"12 0 obj", 0, 12, 0},
        {"x\n12\n3\nobj", 2, 12, 3}, {"% c\r\n7 65535 obj", 5, 7, 65535},
        {"]4 0 obj", 1, 4, 0},       {"  4 0\vobj", 2, 4, 0},
        {"x12 0 obj", -1, 0, 0},     {"12-0 obj", -1, 0, 0},
        {"0 0 obj", -1, 0, 0},       {"12 0obj", 0, 12, 0},
        {"120 obj", -1, 0, 0},  // one number only
        {"0 obj", -1, 0, 0},         {"  0 obj", -1, 0, 0},
        {" 1 0 obj", 1, 1, 0},       {"a 0 obj", -1, 0, 0},
        {"obj", -1, 0, 0},           {" obj", -1, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        bytes b(c.text);
        int64_t num = 0;
        int64_t gen = 0;
        // The keyword is the last three bytes of each text, so b.n - 3 is its position. The
        // scanner gets no other bound, as it only looks at bytes before it.
        EXPECT_EQ(parse_obj_head(b.p, b.n - 3, &num, &gen), c.head);
        if (c.head >= 0) {
            EXPECT_EQ(num, c.num);
            EXPECT_EQ(gen, c.gen);
        }
    }
    bytes nul(std::string("12 0\0obj", 8));  // NUL is not in the Space class
    EXPECT_EQ(parse_obj_head(nul.p, 5, nullptr, nullptr), -1);
    bytes b("9 2 obj");
    EXPECT_EQ(parse_obj_head(b.p, 4, nullptr, nullptr), 0);
    EXPECT_EQ(parse_obj_head(b.p, 1, nullptr, nullptr), -1);
    EXPECT_EQ(parse_obj_head(b.p, -4, nullptr, nullptr), -1);
}

TEST(FoliumScan, ParseLength) {
    struct Case {
        const char *text;
        int64_t direct;
        int64_t ref;
    };
    const Case cases[] = {
        {"<</Length 12 0 R>>", -1, 12},
        {"<</Length 12 0>>", 12, -1},
        {"<</Length 12 0 Rx>>", 12, -1},
        {"<</Length 12 0 R", -1, 12},  // 'R' is the last byte
        {"<</Length -4 /Length 9>>", 9, -1},
        {"<</Length [3 7]>>", 7, -1},
        {"<</Length [3 -7 x]>>", 3, -1},
        {"<</Length [] /Length 4>>", 4, -1},
        {"<</Length /X /Length 4>>", 4, -1},
        {"<</Length1 10 /Length 4>>", 4, -1},
        {"<</Length\n\n5>>", 5, -1},
        {"<</Length(5)>>", 5, -1},  // the byte after the name is passed over unchecked
        {"<</Length 5 /Filter/X>>", 5, -1},
        {"<</Filter/X>>", -1, -1},
        {"<</Length", -1, -1},
        {"<</Length ", -1, -1},
        {"<</Length [3", 3, -1},
        // Comments stand for white space around the value (ISO 32000-1 §7.2.3).
        {"<</Length % 7\n 12>>", 12, -1},
        {"<</Length%7\n12>>", 12, -1},
        {"<</Length 12 % c\n 0 % c\n R>>", -1, 12},
        {"<</Length % 7>>", -1, -1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        bytes b(c.text);
        int64_t direct = 0;
        int64_t ref = 0;
        parse_length(b.p, b.n, 0, b.n, &direct, &ref);
        EXPECT_EQ(direct, c.direct);
        EXPECT_EQ(ref, c.ref);
    }
    // The bound is the stream keyword: a /Length in the data is not seen.
    bytes s("<</A 1>>stream\n/Length 5");
    int64_t direct = 0;
    int64_t ref = 0;
    parse_length(s.p, s.n, 0, 8, &direct, &ref);
    EXPECT_EQ(direct, -1);
    EXPECT_EQ(ref, -1);
}

// The stream keyword takes priority, because the bytes after it are data and not object syntax.
// Next comes endobj, then the given limit. The two fields mark absence differently here: -1 for
// the stream keyword, 0 for endobj.
TEST(FoliumScan, SpanBound) {
    folium_obj r{};
    r.stream_kw_pos = 40;
    r.endobj_pos = 90;
    EXPECT_EQ(span_bound(&r, 100), 40);
    r.stream_kw_pos = -1;
    EXPECT_EQ(span_bound(&r, 100), 90);
    r.endobj_pos = 0;
    EXPECT_EQ(span_bound(&r, 100), 100);
}

// Every primitive on every prefix of a small document stays inside its bound.
TEST(FoliumScan, TruncatedInputsStayInBounds) {
    const std::string doc =
        "%PDF-1.4\n1 0 obj<</Type/Page/K<</Type 2>>/S(a\\)(>>)/H<41>/Length 3 0 R>>stream\r\n"
        "abc\r\nendstream endobj 3 0 obj 3 endobj xref 0 1 -12 +4 R [5 6]";
    // The limits are inclusive, so the empty prefix, the whole document and a start exactly at the
    // end are all covered. Results are discarded; only an out-of-bounds read or a crash can fail
    // this test.
    for (size_t n = 0; n <= doc.size(); n++) {
        bytes b(doc.substr(0, n));
        for (int64_t i = 0; i <= b.n; i++) {
            int64_t p = i;
            (void)skip_ws(b.p, i, b.n);
            (void)kw_at(b.p, i, b.n, "obj");
            (void)find_kw(b.p, b.n, i, "endobj");
            (void)parse_int_at(b.p, b.n, &p);
            // The previous call may have moved p, so it is reset to give each reader the same
            // start.
            p = i;
            (void)read_int_adv(b.p, b.n, &p);
            p = i;
            (void)read_num_adv(b.p, b.n, &p);
            (void)find_name(b.p, b.n, i, b.n, "Type");
            (void)find_name_top(b.p, b.n, i, b.n, "Type");
            (void)find_dict_close(b.p, b.n, i, b.n);
            (void)dict_stream_kw(b.p, b.n, i);
            // Most starts give null, which free accepts.
            free(dict_text_at(b.p, b.n, i));
            (void)parse_obj_head(b.p, i, nullptr, nullptr);
            int64_t d = 0;
            int64_t r = 0;
            parse_length(b.p, b.n, i, b.n, &d, &r);
        }
    }
}

}  // namespace
