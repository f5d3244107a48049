// Object discovery: which headers become records, their extents, and pruning.
#include <ctype.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <chrono>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "folium/folium_impl.h"

namespace {

using folium::objvec;

struct scanned {
    std::string bytes;
    objvec objs{};
    explicit scanned(std::string b, int passes = 2) : bytes(std::move(b)) {
        auto *d = reinterpret_cast<const uint8_t *>(bytes.data());
        auto n = static_cast<int64_t>(bytes.size());
        folium::scan_pass1(d, n, &objs);
        if (passes >= 1) folium::scan_pass2(d, n, &objs, 0);
        if (passes >= 2) folium::scan_pass2(d, n, &objs, 1);
    }
    ~scanned() { free(objs.items); }
    const folium_obj *find(int64_t num) const { return folium::obj_find(&objs, num); }
    int64_t at(const char *needle) const {
        size_t p = bytes.find(needle);
        return p == std::string::npos ? -1 : static_cast<int64_t>(p);
    }
};

TEST(Discover, StreamExtentsFromLength) {
    struct row {
        const char *length;
        int64_t data_len;
    };
    // /Length 5 lands on "endstream" and is confirmed (the CR LF belong to the data); /Length 7
    // lands inside the keyword, so the search strips the CR LF before it.
    const row rows[] = {{"3", 3}, {"5", 5}, {"7", 3}, {"99", 3}, {"-2", 3}};
    for (const row &r : rows) {
        SCOPED_TRACE(r.length);
        scanned s(std::string("1 0 obj<</Length ") + r.length +
                  ">>stream\r\nabc\r\nendstream endobj");
        ASSERT_EQ(s.objs.count, 1);
        const folium_obj &o = s.objs.items[0];
        EXPECT_EQ(o.data_start, s.at("abc"));
        EXPECT_EQ(o.data_len, r.data_len);
        EXPECT_EQ(o.data_end, o.data_start + r.data_len);
        EXPECT_EQ(o.endobj_pos, s.at("endobj"));
        EXPECT_EQ(o.obj_end, o.endobj_pos + 6);
        EXPECT_EQ(o.no_endstream, 0);
    }
}

TEST(Discover, DataStartAfterLineEnd) {
    struct row {
        const char *after_kw;
        int64_t skip;  // bytes from the end of "stream" to the data
    };
    const row rows[] = {{"\r\n", 2}, {"\n", 1}, {"\r", 1}, {"  \t\n", 4}, {"%", 1}, {" %", 1}};
    for (const row &r : rows) {
        SCOPED_TRACE(testing::PrintToString(r.after_kw));
        std::string text = std::string("1 0 obj<<>>stream") + r.after_kw + "DATA\nendstream endobj";
        scanned s(text, 0);
        ASSERT_EQ(s.objs.count, 1);
        EXPECT_EQ(s.objs.items[0].data_start, s.at("stream") + 6 + r.skip);
    }
}

TEST(Discover, IndirectLength) {
    // A plain number object gives the length; a member's first integer too (tested with object
    // streams). An object holding a stream, or a number without record, gives no length: the
    // data is then delimited by "endstream" like a wrong direct length, so the stream survives.
    const char *targets[] = {"9 0 obj 5 endobj", "9 0 obj\n5\nendobj",
                             "9 0 obj<</Length 1>>stream\nx\nendstream endobj", "8 0 obj 5 endobj",
                             "9 0 obj % the length\n%\r5\nendobj"};
    // 5 is confirmed by "endstream" and keeps the CR LF; the search strips them.
    const int64_t want[] = {5, 5, 3, 3, 5};
    for (int i = 0; i < 5; i++) {
        SCOPED_TRACE(targets[i]);
        scanned s(std::string("1 0 obj<</Length 9 0 R>>stream\nabc\r\nendstream endobj\n") +
                  targets[i]);
        const folium_obj *o = s.find(1);
        ASSERT_NE(o, nullptr);
        EXPECT_EQ(o->data_len, want[i]);
        EXPECT_GE(o->endobj_pos, 0);
    }
}

TEST(Discover, CommentsAroundTheDictionaryStandForWhiteSpace) {
    // ISO 32000-1 §7.2.3: a comment may stand between "obj" and the dictionary and between the
    // dictionary and "stream"; a "<<" inside a comment opens nothing.
    struct row {
        const char *text;
        const char *dict;  // where the dictionary starts, null: none
        int64_t data_len;  // -1: no stream
    };
    const row rows[] = {
        {"1 0 obj % entry point\n<</A 1>>\nendobj", "<<", -1},
        {"1 0 obj %a\n%b\r <</Length 3>> % c\nstream\nabc\nendstream\nendobj", "<<", 3},
        {"1 0 obj<</Length 3>>%\r\nstream\nabc\nendstream\nendobj", "<<", 3},
        {"1 0 obj %<</A 1>>\n[1] endobj", nullptr, -1},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.text);
        scanned s(r.text);
        ASSERT_EQ(s.objs.count, 1);
        const folium_obj &o = s.objs.items[0];
        EXPECT_EQ(o.dict_pos, r.dict ? s.at(r.dict) : -1);
        EXPECT_EQ(o.has_stream, r.data_len >= 0);
        EXPECT_EQ(o.has_stream ? o.data_len : -1, r.data_len);
        EXPECT_GE(o.endobj_pos, 0);
    }
}

TEST(Discover, MissingLengthIsDelimitedByEndstream) {
    scanned s("1 0 obj<</Filter/FlateDecode>>stream\nabcd\nendstream\nendobj");
    ASSERT_EQ(s.objs.count, 1);
    EXPECT_EQ(s.objs.items[0].data_len, 4);
}

TEST(Discover, NoEndstream) {
    // The data runs to the end of the file, so no "endobj" can follow it: kept by the first
    // pass (object streams are expanded from it), pruned by the second.
    const char *text = "1 0 obj<</Length 50>>stream\nabc endobj";
    scanned one(text, 1);
    ASSERT_EQ(one.objs.count, 1);
    EXPECT_EQ(one.objs.items[0].data_end, static_cast<int64_t>(strlen(text)));
    EXPECT_EQ(one.objs.items[0].no_endstream, 1);
    EXPECT_EQ(one.objs.items[0].endobj_pos, -1);
    scanned two(text, 2);
    EXPECT_EQ(two.objs.count, 0);
}

TEST(Discover, HeadersInsideStreamDataArePruned) {
    std::string data = "2 0 obj<<>>endobj";
    std::string text = "1 0 obj<</Length " + std::to_string(data.size()) + ">>stream\n" + data +
                       "\nendstream endobj\n3 0 obj 7 endobj";
    scanned first(text, 1);
    EXPECT_NE(first.find(2), nullptr);
    scanned s(text, 2);
    EXPECT_EQ(s.find(2), nullptr);
    EXPECT_NE(s.find(1), nullptr);
    EXPECT_NE(s.find(3), nullptr);
    EXPECT_EQ(s.objs.count, 2);
}

TEST(Discover, DictionaryObjectEnds) {
    {
        // The "endobj" found belongs after another header: object 3 ends after its ">>".
        scanned s("3 0 obj<</A 1>>\n4 0 obj<</B 2>>endobj");
        const folium_obj *o = s.find(3);
        ASSERT_NE(o, nullptr);
        EXPECT_EQ(o->endobj_pos, s.at(">>") + 2);
        EXPECT_EQ(o->obj_end, o->endobj_pos + 6);
        EXPECT_EQ(s.find(4)->endobj_pos, s.at("endobj"));
    }
    {
        scanned s("3 0 obj<</A 1>> trailing");  // no endobj anywhere: ends after ">>"
        ASSERT_EQ(s.objs.count, 1);
        EXPECT_EQ(s.objs.items[0].endobj_pos, s.at(">>") + 2);
    }
    {
        scanned s("3 0 obj<</A 1");  // neither endobj nor close: dropped
        EXPECT_EQ(s.objs.count, 0);
    }
}

TEST(Discover, ObjectsWithoutDictionary) {
    scanned s("5 0 obj [1 2 3] endobj");
    ASSERT_EQ(s.objs.count, 1);
    EXPECT_EQ(s.objs.items[0].dict_pos, -1);
    EXPECT_EQ(s.objs.items[0].endobj_pos, s.at("endobj"));
    scanned none("5 0 obj [1 2 3]");
    EXPECT_EQ(none.objs.count, 0);
    scanned bad("0 0 obj 1 endobj x1 0 obj 2 endobj 1 0 objx endobj");
    EXPECT_EQ(bad.objs.count, 0);
}

TEST(Discover, ObjectEndsOutsideStringsAndAtTheNextHeader) {
    // Object 3's body ends where `end` shows (at its first occurrence in the text): "endobj" in a
    // literal string, a hex string or a comment does not end it, and an object whose "endobj"
    // was lost ends at the next object's header.
    struct row {
        const char *text;
        const char *end;
    };
    const row rows[] = {
        {"3 0 obj<</PieceInfo (a endobj b)>>\nendobj\n", "\nendobj"},
        {"3 0 obj<</P (a (endobj) \\) endobj)>>endobj", ">>endobj"},
        {"3 0 obj (endobj) endobj", " endobj"},
        {"3 0 obj [% endobj\n 1] endobj", "] endobj"},
        {"3 0 obj <656e646f626a> endobj", "> endobj"},
        {"3 0 obj < endobj", " endobj"},  // not a hex string: '<' is a byte
        {"3 0 obj 42\n4 0 obj<</A 1>>endobj", "4 0 obj"},
        {"3 0 obj [1 (4 0 obj) 2]\n4 0 obj 5 endobj", "4 0 obj 5"},
        {"3 0 obj<</A 1\n4 0 obj<</B 2>>endobj", "4 0 obj"},  // a dictionary never closed
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.text);
        scanned s(r.text);
        const folium_obj *o = s.find(3);
        ASSERT_NE(o, nullptr);
        // The keyword inside `end`, or the header that `end` begins with.
        const char *kw = strstr(r.end, "endobj");
        EXPECT_EQ(o->endobj_pos, s.at(r.end) + (kw != nullptr ? kw - r.end : 0));
    }
}

TEST(Discover, HeadersInsideStringsOfABodyArePruned) {
    // Text in a string or a comment of an object's body is no object, however it reads; a '('
    // that never closes begins no string, so the header after it is a real one.
    struct row {
        const char *text;
        std::vector<int64_t> nums;
    };
    const row rows[] = {
        {"3 0 obj<</T (4 0 obj <</Type/Page>> endobj)>>endobj", {3}},
        {"3 0 obj [% 4 0 obj\n1] endobj 5 0 obj 1 endobj", {3, 5}},
        {"3 0 obj<</T (4 0 obj)>>stream\nabc\nendstream\nendobj", {3}},
        {"8 0 obj 4(2\n3 0 obj<</A 1>>endobj", {8, 3}},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.text);
        scanned s(r.text);
        std::vector<int64_t> got;
        for (int32_t i = 0; i < s.objs.count; i++) got.push_back(s.objs.items[i].num);
        EXPECT_EQ(got, r.nums);
    }
}

TEST(Discover, RangeCompare) {
    int64_t a[2] = {5, 100}, b[2] = {7, 1}, c[2] = {5, 0};
    EXPECT_EQ(folium::nu_rng_cmp(a, b), -1);
    EXPECT_EQ(folium::nu_rng_cmp(b, a), 1);
    EXPECT_EQ(folium::nu_rng_cmp(a, c), 0);
}

// Where an object's body ends, the plain way: the first "endobj" keyword met by a walk that
// steps over literal strings, hex strings (hex digits and white space only) and comments, and
// the first object header it meets before that (only when some "endobj" follows). A '(' that
// does not close before the next "endobj" followed by a header is a byte like others.
std::pair<int64_t, int64_t> reference_body_end(const uint8_t *data, int64_t len, int64_t from) {
    using namespace folium;
    auto hex = [](uint8_t c) { return isxdigit(c) != 0; };
    int64_t i = from;
    while (i < len) {
        if (kw_at(data, i, len, "endobj")) return {i, -1};
        int64_t num = 0, gen = 0;
        if (kw_at(data, i, len, "obj")) {
            int64_t head = parse_obj_head(data, i, &num, &gen);
            if (head >= from && num > 0) {
                int64_t e = find_kw(data, len, i, "endobj");
                return {e, e >= 0 ? head : -1};
            }
        }
        uint8_t c = data[i];
        if (c == '(') {
            // A '(' that does not close before the next "endobj" followed by a header is a byte.
            int64_t h = len;
            for (int64_t e = find_kw(data, len, i + 1, "endobj"); e >= 0;
                 e = find_kw(data, len, e + 1, "endobj")) {
                int64_t q = skip_ws(data, e + 6, len);
                int64_t o = find_kw(data, len, q, "obj");
                int64_t n2 = 0, g2 = 0;
                if (o >= 0 && parse_obj_head(data, o, &n2, &g2) == q && skip_ws(data, q, o) == q) {
                    h = e;
                    break;
                }
            }
            int64_t close = h > i ? skip_literal(data, i, h) : -1;
            i = close < 0 ? i + 1 : close + 1;
        } else if (c == '<' && i + 1 < len && data[i + 1] == '<') {
            i += 2;
        } else if (c == '<') {
            int64_t j = i + 1;
            while (j < len && (hex(data[j]) || is_ws(data[j]))) j++;
            i = j < len && data[j] == '>' ? j + 1 : i + 1;
        } else if (c == '%') {
            while (i < len && data[i] != '\r' && data[i] != '\n') i++;
        } else {
            i++;
        }
    }
    return {-1, -1};
}

// scan_pass1 written the plain way, straight from the primitives, as the oracle for the
// memoised searches of the library.
void reference_pass1(const uint8_t *data, int64_t len, std::vector<folium_obj> *out) {
    using namespace folium;
    if (len <= 3) return;
    for (int64_t i = 0; i <= len - 4; i++) {
        if (!kw_at(data, i, len, "obj")) continue;
        int64_t num = 0, gen = 0;
        int64_t head = parse_obj_head(data, i, &num, &gen);
        if (head < 0 || num <= 0) continue;
        folium_obj r{};
        r.num = num;
        r.gen = gen;
        r.head_pos = head;
        r.dict_pos = r.stream_kw_pos = r.data_start = r.data_end = -1;
        r.endobj_pos = r.obj_end = r.data_len = -1;
        int64_t p = skip_ws_comments(data, i + 3, len);
        if (!(p + 1 < len && data[p] == '<' && data[p + 1] == '<')) {
            auto [e, h] = reference_body_end(data, len, i + 3);
            if (e < 0) continue;
            r.endobj_pos = h >= 0 ? h : e;
            r.obj_end = r.endobj_pos + 6;
            out->push_back(r);
            continue;
        }
        r.dict_pos = p;
        int64_t k = dict_stream_kw(data, len, p);
        if (k >= 0) {
            r.stream_kw_pos = k;
            r.has_stream = 1;
            r.data_start = k + 6;  // compared separately; only the extent matters here
            out->push_back(r);
            continue;
        }
        auto [e, h] = reference_body_end(data, len, p);
        if (e > 0) {
            int64_t f = find_dict_close(data, len, p, e);
            r.endobj_pos = e;
            if (find_dict_close(data, len, p, len) < 0 && h > p) r.endobj_pos = h;
            if (f > 0 && skip_ws(data, f + 2, e) < e) r.endobj_pos = f + 2;
        } else {
            int64_t f = find_dict_close(data, len, p, len);
            if (f <= 0) continue;
            r.endobj_pos = f + 2;
        }
        r.obj_end = r.endobj_pos + 6;
        out->push_back(r);
    }
}

TEST(Discover, MemoisedSearchesMatchPlainSearches) {
    // Random texts from the tokens that decide dictionary closes and object ends.
    const char *tokens[] = {"1 0 obj", "2 0 obj", "<<",     ">>",     "<",  ">",   "(",
                            ")",       "\\",      "stream", "endobj", " ",  "\n",  "x",
                            "<ab>",    "(a)",     "/K",     "0",      "\r", "obj", "%"};
    std::mt19937 rng(12345);
    for (int round = 0; round < 3000; round++) {
        std::string text;
        int n = 1 + static_cast<int>(rng() % 40);
        for (int t = 0; t < n; t++) text += tokens[rng() % (sizeof tokens / sizeof *tokens)];
        auto *d = reinterpret_cast<const uint8_t *>(text.data());
        auto len = static_cast<int64_t>(text.size());
        objvec got{};
        folium::scan_pass1(d, len, &got);
        std::vector<folium_obj> want;
        reference_pass1(d, len, &want);
        ASSERT_EQ(static_cast<size_t>(got.count), want.size()) << text;
        for (size_t i = 0; i < want.size(); i++) {
            const folium_obj &g = got.items[i];
            const folium_obj &w = want[i];
            ASSERT_EQ(g.head_pos, w.head_pos) << text;
            ASSERT_EQ(g.dict_pos, w.dict_pos) << text;
            ASSERT_EQ(g.stream_kw_pos, w.stream_kw_pos) << text;
            ASSERT_EQ(g.endobj_pos, w.endobj_pos) << text;
            ASSERT_EQ(g.obj_end, w.obj_end) << text;
        }
        free(got.items);
    }
}

double seconds_of(const std::string &text) {
    auto t0 = std::chrono::steady_clock::now();
    scanned s(text);
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

TEST(Discover, HostileTextsStayLinear) {
    // Each pattern makes a naive scan search to the end of the file once per header: about
    // 10^10 byte tests at this size. Linear passes take well under a second even with
    // sanitizers.
    const char *patterns[] = {
        "1 0 obj<<",                         // unclosed dictionaries
        "1 0 obj ",                          // headers without endobj
        "1 0 obj<<>>stream\n",               // streams without endstream
        "1 0 obj<</Length 1 0 R>>stream\n",  // unresolvable lengths
        "1 0 obj<< <a",                      // hex strings without '>'
        "1 0 obj (",                         // strings that never close
        "1 0 obj (endobj x ",                // strings that run past every endobj
        "1 0 obj <0000",                     // runs of hex digits without '>'
        "1 0 obj % ",                        // one comment to the end of the file
        "1 0 obj<<>> % ",                    // the same after a dictionary
        "1 0 obj<</A % ",                    // a comment in every dictionary
        "1 0 obj<</A (",                     // a string in every dictionary
    };
    for (const char *p : patterns) {
        SCOPED_TRACE(p);
        std::string text;
        while (text.size() < 1500000) text += p;
        EXPECT_LT(seconds_of(text), 20.0);
    }
    // Nested stream dictionaries: every header's dictionary holds all the later ones, so the
    // dictionary spans add up to the square of the file size.
    std::string nested;
    for (int i = 0; i < 60000; i++) nested += "1 0 obj<< ";
    for (int i = 0; i < 60000; i++) nested += ">>stream\n";
    EXPECT_LT(seconds_of(nested), 20.0);
    // Every stream's length behind one 4 MB comment: read once, not once per stream.
    std::string shared = "2 0 obj %" + std::string(4 << 20, 'x') + "\n1\nendobj\n";
    while (shared.size() < (6u << 20))
        shared += "1 0 obj<</Length 2 0 R>>stream\nx\nendstream endobj\n";
    EXPECT_LT(seconds_of(shared), 20.0);
}

TEST(Discover, NameIndexMatchesFindName) {
    const char *tokens[] = {"/Length", "/Lengthx", "/Length1", "/Length-", " ",
                            "/",       "L",        "x",        "Length",   "/Len"};
    std::mt19937 rng(777);
    for (int round = 0; round < 2000; round++) {
        std::string text;
        int n = 1 + static_cast<int>(rng() % 30);
        for (int t = 0; t < n; t++) text += tokens[rng() % (sizeof tokens / sizeof *tokens)];
        auto *d = reinterpret_cast<const uint8_t *>(text.data());
        auto len = static_cast<int64_t>(text.size());
        folium::name_index ix{"Length", nullptr, 0, 0};
        for (int q = 0; q < 20; q++) {
            int64_t a = static_cast<int64_t>(rng() % static_cast<uint32_t>(len + 1));
            int64_t b = static_cast<int64_t>(rng() % static_cast<uint32_t>(len + 3));
            ASSERT_EQ(folium::name_index_find(&ix, d, len, a, b),
                      folium::find_name(d, len, a, b, "Length"))
                << text << " [" << a << "," << b << ")";
        }
        folium::name_index_free(&ix);
    }
}

}  // namespace
