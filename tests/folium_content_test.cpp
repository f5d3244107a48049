// The content-stream tokenizer and reader: tokens, operand bounds, inline images, hostile bytes.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "folium/folium.h"

namespace {

using folium::content_op;
using folium::content_reader;

struct read_op {
    std::string op;
    std::vector<int> kinds;  // operand kinds
    std::string last;        // the last operand's bytes
    std::string image;       // inline image data
    int32_t image_end;
};

std::vector<read_op> read_all(const std::string &s) {
    std::vector<read_op> out;
    content_reader r{};
    auto *p = reinterpret_cast<const uint8_t *>(s.data());
    folium::content_begin(&r, p, static_cast<int64_t>(s.size()));
    content_op op{};
    while (folium::content_next(&r, &op)) {
        read_op o;
        o.op = s.substr(static_cast<size_t>(op.op.start),
                        static_cast<size_t>(op.op.end - op.op.start));
        for (int i = 0; i < op.count; i++) o.kinds.push_back(op.operands[i].kind);
        if (op.count > 0) {
            const auto &t = op.operands[op.count - 1];
            o.last = s.substr(static_cast<size_t>(t.start), static_cast<size_t>(t.end - t.start));
        }
        o.image_end = op.image_end;
        if (op.image_data_start >= 0)
            o.image = s.substr(static_cast<size_t>(op.image_data_start),
                               static_cast<size_t>(op.image_data_end - op.image_data_start));
        out.push_back(o);
        if (out.size() > s.size() + 1) break;  // no progress: fail below rather than hang
    }
    EXPECT_LE(out.size(), s.size() + 1);
    return out;
}

TEST(Content, TokensAndOperands) {
    using namespace folium;
    const std::string s =
        "% a comment with Do inside\n"
        "/F#31 12.5 Tf\r\n"
        "(a \\) b (nested (twice)) \\\\) Tj\n"
        "[(x) -120 <4142> [1 [2]]] TJ\n"
        "/Tag <</MCID 0 /Nested <</A [1 2]>>>> BDC\n"
        "-.5 +3 4. true null d0\n"
        ") ] >> 1 0 0 1 0 0 cm";
    auto ops = read_all(s);
    ASSERT_EQ(ops.size(), 6u);
    EXPECT_EQ(ops[0].op, "Tf");
    EXPECT_EQ(ops[0].kinds, (std::vector<int>{TOK_NAME, TOK_NUMBER}));
    EXPECT_EQ(ops[1].op, "Tj");
    EXPECT_EQ(ops[1].last, "(a \\) b (nested (twice)) \\\\)");
    EXPECT_EQ(ops[2].op, "TJ");
    EXPECT_EQ(ops[2].last, "[(x) -120 <4142> [1 [2]]]");
    EXPECT_EQ(ops[3].op, "BDC");
    EXPECT_EQ(ops[3].kinds, (std::vector<int>{TOK_NAME, TOK_DICT}));
    EXPECT_EQ(ops[4].op, "d0");
    EXPECT_EQ(ops[4].kinds,
              (std::vector<int>{TOK_NUMBER, TOK_NUMBER, TOK_NUMBER, TOK_BOOL_NULL, TOK_BOOL_NULL}));
    EXPECT_EQ(ops[5].op, "cm");  // stray delimiters dropped
    EXPECT_EQ(ops[5].kinds.size(), 6u);

    // Numbers and names as the tokenizer reads them.
    const std::string n = "-.5 4. +3 1.2.3 /F#31";
    folium::lexer lx{reinterpret_cast<const uint8_t *>(n.data()), static_cast<int64_t>(n.size()),
                     0};
    folium::token t{};
    ASSERT_TRUE(lex_token(&lx, &t));
    EXPECT_EQ(t.num, -0.5);
    EXPECT_FALSE(t.is_int);
    ASSERT_TRUE(lex_token(&lx, &t));
    EXPECT_EQ(t.num, 4.0);
    ASSERT_TRUE(lex_token(&lx, &t));
    EXPECT_EQ(t.num, 3.0);
    EXPECT_TRUE(t.is_int);
    ASSERT_TRUE(lex_token(&lx, &t));
    EXPECT_EQ(t.kind, TOK_KEYWORD);
    ASSERT_TRUE(lex_token(&lx, &t));
    EXPECT_TRUE(name_is(lx.data, &t, "F1"));
    EXPECT_FALSE(name_is(lx.data, &t, "F"));
    EXPECT_FALSE(name_is(lx.data, &t, "F#31"));
}

TEST(Content, StringBytes) {
    struct row {
        std::string token, bytes;
    };
    const row rows[] = {
        {"(plain)", "plain"},
        {"(a(b)c)", "a(b)c"},
        {"(\\n\\r\\t\\b\\f\\(\\)\\\\\\q)", "\n\r\t\b\f()\\q"},
        {"(\\101\\0612\\7\\501)", "A12\007A"},  // \501 overflows to 'A'
        {"(a\\\r\nb\\\nc)", "abc"},             // line continuations
        {"(a\r\nb\rc\nd)", "a\nb\nc\nd"},       // ends of line read as LF
        {"(unclosed \\", "unclosed "},
        {"<48 65 6c6C6f>", "Hello"},
        {"<414>", "A@"},
        {"<>", ""},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.token);
        folium::lexer lx{reinterpret_cast<const uint8_t *>(r.token.data()),
                         static_cast<int64_t>(r.token.size()), 0};
        folium::token t{};
        ASSERT_TRUE(folium::lex_token(&lx, &t));
        int64_t n = folium::string_bytes(lx.data, &t, nullptr, 0);
        ASSERT_EQ(n, static_cast<int64_t>(r.bytes.size()));
        std::string out(static_cast<size_t>(n), '\0');
        EXPECT_EQ(folium::string_bytes(lx.data, &t, reinterpret_cast<uint8_t *>(out.data()), n), n);
        EXPECT_EQ(out, r.bytes);
    }
}

TEST(Content, DictionaryLookups) {
    const std::string s = "<</A 12 0 R/B [1 (]) 2]/C<</D 3>>/E#20x (s)/M[1 2 3 4 5 6]/F>> /G 4";
    const folium::value_ref d{reinterpret_cast<const uint8_t *>(s.data()), 0,
                              static_cast<int64_t>(s.size())};
    auto value = [&](const char *key) {
        folium::value_ref v{};
        if (!folium::dict_get(&d, key, &v)) return std::string("<none>");
        return s.substr(static_cast<size_t>(v.start), static_cast<size_t>(v.end - v.start));
    };
    EXPECT_EQ(value("A"), "12 0 R");
    EXPECT_EQ(value("B"), "[1 (]) 2]");
    EXPECT_EQ(value("C"), "<</D 3>>");
    EXPECT_EQ(value("E x"), "(s)");
    EXPECT_EQ(value("D"), "<none>");  // nested entries are not the dictionary's own
    EXPECT_EQ(value("F"), "<none>");  // a key without a value
    EXPECT_EQ(value("G"), "<none>");  // after the dictionary's end
    folium::value_ref v{};
    ASSERT_TRUE(folium::dict_get(&d, "A", &v));
    EXPECT_EQ(folium::value_ref_num(&v), 12);
    ASSERT_TRUE(folium::dict_get(&d, "B", &v));
    EXPECT_EQ(folium::value_ref_num(&v), -1);
    double m[6];
    ASSERT_TRUE(folium::dict_get(&d, "M", &v));
    EXPECT_TRUE(folium::value_numbers(&v, m, 6));
    EXPECT_EQ(m[5], 6.0);
    EXPECT_FALSE(folium::value_numbers(&v, m, 4));
    ASSERT_TRUE(folium::dict_get(&d, "B", &v));
    EXPECT_FALSE(folium::value_numbers(&v, m, 3));  // a string among the numbers
}

TEST(Content, OperandStackIsBounded) {
    std::string s;
    for (int i = 0; i < 100; i++) s += std::to_string(i) + " ";
    s += "cm";
    content_reader r{};
    folium::content_begin(&r, reinterpret_cast<const uint8_t *>(s.data()),
                          static_cast<int64_t>(s.size()));
    content_op op{};
    ASSERT_TRUE(folium::content_next(&r, &op));
    EXPECT_EQ(op.count, folium::CONTENT_MAX_OPERANDS);
    EXPECT_EQ(op.dropped, 100 - folium::CONTENT_MAX_OPERANDS);
    EXPECT_EQ(op.operands[op.count - 1].num, 99.0);  // the newest are kept
    EXPECT_EQ(op.operands[0].num, 100.0 - folium::CONTENT_MAX_OPERANDS);
}

TEST(Content, InlineImages) {
    struct row {
        const char *name;
        std::string content;
        std::string data;  // expected image data
        const char *next;  // the operator after the image
        int32_t end;       // how its end was found
    };
    const std::string bin("\x01\xff\xfe EI\x02\x80", 8);
    const int32_t D = folium::IMAGE_END_DECLARED, S = folium::IMAGE_END_SEARCHED,
                  L = folium::IMAGE_END_LOST;
    const row rows[] = {
        // Declared size decides: the data holds "EI" and "Do" followed by plausible content.
        {"sized", "q BI /W 27 /H 1 /BPC 8 /CS /G ID EI 99 0 0 99 0 0 cm /Im1 Do\nEI Q",
         "EI 99 0 0 99 0 0 cm /Im1 Do", "Q", D},
        {"full names",
         "BI /Width 3 /Height 2 /BitsPerComponent 8 /ColorSpace /DeviceRGB ID " +
             std::string(18, 'E') + " EI Q",
         std::string(18, 'E'), "Q", D},
        {"image mask bits", "BI /W 9 /H 2 /IM true ID EIEI EI Q", "EIEI", "Q", D},
        {"indexed", "BI /W 4 /H 1 /BPC 8 /CS [/I /RGB 1 <000000FFFFFF>] ID EI Q EI Q", "EI Q", "Q",
         D},
        // PDF 2.0 /L gives the length even through a filter.
        {"length key", "BI /W 1 /H 1 /F /Fl /L 5 ID EI Do EI Q", "EI Do", "Q", D},
        // ASCII85 ends at "~>", even though its data reads like "EI Do".
        {"a85", "BI /W 1 /H 1 /BPC 8 /CS /G /F /A85 ID EI Do~> EI Q", "EI Do~>", "Q", D},
        {"ahx", "BI /W 1 /H 1 /BPC 8 /CS /G /F [/AHx] ID 4 5 4 9> EI Q", "4 5 4 9>", "Q", D},
        // Unknown size (resource colour space, DCT): the first "EI" followed by content-like
        // bytes ends it; one followed by control bytes does not, one followed by a string with
        // bytes above 127 does.
        {"search", "BI /W 4 /H 2 /CS /R1 /BPC 8 /F /DCT ID " + bin + "\nEI\n1 0 0 1 0 0 cm", bin,
         "cm", S},
        {"search, text after", "BI /W 4 /H 1 /CS /R1 /F /DCT ID \xff\xd8 EI (\xe9t\xe9) Tj",
         "\xff\xd8", "Tj", S},
        {"search at end", "BI /W 1 /H 1 /F /Fl ID xyz EI", "xyz", nullptr, S},
        // A wrong declared size: no "EI" where it says, so the search decides.
        {"wrong size", "BI /W 2 /H 1 /BPC 8 /CS /G ID abcd EI Q", "abcd", "Q", S},
        {"no EI", "BI /W 2 /H 1 ID abcd", "abcd", nullptr, L},
        {"no ID", "BI /W 2 /H 1 Q", "", nullptr, L},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        auto ops = read_all(r.content);
        size_t bi = 0;
        while (bi < ops.size() && ops[bi].op != "BI") bi++;
        ASSERT_LT(bi, ops.size());
        EXPECT_EQ(ops[bi].image, r.data);
        EXPECT_EQ(ops[bi].image_end, r.end);
        if (r.next) {
            ASSERT_EQ(ops.size(), bi + 2);
            EXPECT_EQ(ops[bi + 1].op, r.next);
        } else {
            EXPECT_EQ(ops.size(), bi + 1);
        }
    }
}

TEST(Content, HostileBytesEnd) {
    const std::string fixture =
        "q 1 0 0 1 0 0 cm BI /W 4 /H 1 /BPC 8 /CS /G ID EI D EI (str (n) \\) [1 <41> <</A 1>>] "
        "TJ /Im1 Do Q % c\n<< [ ( BI ID";
    for (size_t n = 0; n <= fixture.size(); n++) read_all(fixture.substr(0, n));
    // ASCII-filtered images whose end marker never comes: each falls back to the search, and
    // the marker search is not repeated from every image (that would be quadratic).
    std::string many;
    for (int i = 0; i < 20000; i++) many += "BI /W 1 /H 1 /F /A85 ID x EI BI /F /AHx ID y EI Q ";
    EXPECT_EQ(read_all(many).size(), 60000u);
    std::mt19937 rng(7);
    const char alphabet[] = "()<>[]{}/%\\ \n0123456789.-BIDEQqcmTJ";
    for (int i = 0; i < 300; i++) {
        std::string s(1 + rng() % 3000, '\0');
        for (char &c : s)
            c = i % 2 ? static_cast<char>(rng()) : alphabet[rng() % (sizeof alphabet - 1)];
        read_all(s);
    }
}

}  // namespace
