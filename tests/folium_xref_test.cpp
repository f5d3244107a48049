// Cross-reference and trailer parsing: the last startxref, classic tables and their trailers,
// cross-reference stream chains with their 32-section limit, /Encrypt, and the header.
#include <gtest/gtest.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <chrono>
#include <string>

#include "folium/folium.h"
#include "folium/folium_impl.h"
#include "support/pdf_builder.h"

using namespace folium;

namespace {

// Parses `pdf` from an exact-length heap copy (so ASan sees reads past the end).
struct parsed {
    explicit parsed(const std::string &pdf) {
        data = static_cast<uint8_t *>(malloc(pdf.size() ? pdf.size() : 1));
        if (!pdf.empty()) memcpy(data, pdf.data(), pdf.size());
        parse_xref(data, static_cast<int64_t>(pdf.size()), &x);
    }
    ~parsed() {
        xref_free(&x);
        free(data);
    }
    parsed(const parsed &) = delete;
    parsed &operator=(const parsed &) = delete;
    uint8_t *data;
    folium_xref x;
};

std::string entry(long off, int gen, char type) {
    char line[32];
    snprintf(line, sizeof line, "%010ld %05d %c\r\n", off, gen, type);
    return line;
}

std::string startxref(size_t off) {
    return "startxref\n" + std::to_string(off) + "\n%%EOF\n";
}

const std::string kHead = "%PDF-1.4\n";
const std::string kObjs = "1 0 obj<</Type/Catalog>>endobj\n2 0 obj<</Title(t)>>endobj\n";

TEST(FoliumXref, NoStartxref) {
    parsed p(kHead + kObjs + "trailer<</Root 1 0 R>>\n");
    EXPECT_EQ(p.x.has_startxref, 0);
    EXPECT_EQ(p.x.startxref, -1);
    EXPECT_EQ(p.x.root, 1);  // without a chain, the file's trailers are read
    EXPECT_EQ(p.x.info, -1);
    EXPECT_EQ(p.x.has_table, 0);
    EXPECT_EQ(p.x.offsets, nullptr);
    EXPECT_EQ(p.x.has_header, 1);
    EXPECT_STREQ(p.x.version, "1.4");
}

TEST(FoliumXref, StartxrefAtFileLengthIsAbsent) {
    std::string s = kHead + kObjs + "xref\n0 1\n" + entry(0, 65535, 'f') +
                    "trailer<</Root 1 0 R>>\nstartxref\n";
    // The offset's digits and a line feed end the file, so the offset is the file length.
    std::string pdf;
    for (size_t d = 1; d < 8 && pdf.empty(); d++) {
        std::string off = std::to_string(s.size() + d + 1);
        if (off.size() == d) pdf = s + off + "\n";
    }
    parsed p(pdf);
    EXPECT_EQ(p.x.has_startxref, 0);
    EXPECT_EQ(p.x.startxref, -1);
    EXPECT_EQ(p.x.root, 1);  // from the trailer found by scanning
    // One byte more and the offset names the last byte: present, but no table is there.
    parsed q(pdf.substr(0, pdf.size() - 1) + " \n");
    EXPECT_EQ(q.x.has_startxref, 1);
    EXPECT_EQ(q.x.startxref, static_cast<int64_t>(pdf.size()));
    EXPECT_EQ(q.x.root, 1);
}

// A table with two subsections, then its trailer and an appended second trailer.
TEST(FoliumXref, ClassicTableAndLaterTrailerWins) {
    std::string s = kHead + kObjs;
    size_t table = s.size();
    s += "xref\n0 3\n" + entry(0, 65535, 'f') + entry(9, 0, 'n') + entry(40, 2, 'n') + "5 1\n" +
         entry(77, 0, 'n') + "trailer\n<</Size 3/Root 1 0 R/Info 2 0 R>>\n" + startxref(table);
    s += "trailer\n<</Root (none) /Root 7 0 R>>\n" + startxref(table);
    parsed p(s);
    EXPECT_EQ(p.x.has_startxref, 1);
    EXPECT_EQ(p.x.startxref, static_cast<int64_t>(table));
    EXPECT_EQ(p.x.has_table, 1);
    EXPECT_EQ(p.x.first_num, 0);
    EXPECT_EQ(p.x.root, 7);
    EXPECT_EQ(p.x.info, 2);
    EXPECT_EQ(p.x.encrypted, 0);
    // Every subsection counts; entries are indexed by object number (0 heads the free list).
    ASSERT_GE(p.x.cap, 6);
    const int64_t offsets[] = {-1, 9, 40, -1, -1, 77};
    const int64_t gens[] = {0, 0, 2, 0, 0, 0};
    const int32_t in_use[] = {XREF_NONE, XREF_PLAIN, XREF_PLAIN, XREF_NONE, XREF_NONE, XREF_PLAIN};
    for (int i = 0; i < 6; i++) {
        EXPECT_EQ(p.x.offsets[i], offsets[i]) << i;
        EXPECT_EQ(p.x.gens[i], gens[i]) << i;
        EXPECT_EQ(p.x.in_use[i], in_use[i]) << i;
    }
}

TEST(FoliumXref, OnlyTheLastStartxrefIsFollowed) {
    std::string s = kHead + kObjs;
    size_t old_table = s.size();
    s += "xref\n0 1\n" + entry(0, 65535, 'f') + "trailer\n<</Root 1 0 R>>\n" + startxref(old_table);
    size_t new_table = s.size();
    s += "xref\n3 1\n" + entry(9, 0, 'n') + "trailer\n<</Root 2 0 R/Prev " +
         std::to_string(old_table) + ">>\n" + startxref(new_table);
    parsed p(s);
    EXPECT_EQ(p.x.startxref, static_cast<int64_t>(new_table));
    EXPECT_EQ(p.x.root, 2);  // the newest trailer's
    EXPECT_EQ(p.x.first_num, 3);
    ASSERT_GE(p.x.cap, 4);
    EXPECT_EQ(p.x.offsets[3], 9);
}

TEST(FoliumXref, EncryptBetweenTrailerAndStartxref) {
    struct Case {
        const char *tail;  // follows the table
        int encrypted;
        int64_t root;
    };
    const Case cases[] = {
        {"trailer\n<</Root 1 0 R/Encrypt 5 0 R>>\n", 1, 1},
        {"trailer\n<</Root 1 0 R>>\n% /Encrypt outside the dictionary\n", 0, 1},
        {"trailer\n<</Root 1 0 R /A (unclosed>>\n/Encrypt 5 0 R\n", 1, 1},  // up to startxref
        {"trailer\n<</Root 1 0 R>>\n", 0, 1},
        {"trailer\n/Encrypt <</Root 1 0 R>>\n", 0, -1},  // no dictionary: nothing is read
        {"trailer\n<</Root 1 0 R/Encrypted 1>>\n", 0, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.tail);
        std::string s = kHead + kObjs;
        size_t table = s.size();
        s += "xref\n0 1\n" + entry(0, 65535, 'f') + c.tail + startxref(table) + "/Encrypt\n";
        parsed p(s);
        EXPECT_EQ(p.x.encrypted, c.encrypted);
        EXPECT_EQ(p.x.root, c.root);
    }
}

TEST(FoliumXref, ManyTrailersAreReadInOnePass) {
    // 60,000 trailers that never close before one startxref: each search ends at its own
    // dictionary (here, the next keyword), not at the far startxref.
    std::string s = kHead + kObjs;
    size_t table = s.size();
    s += "xref\n0 1\n" + entry(0, 65535, 'f');
    for (int i = 0; i < 60000; i++) s += "trailer<</Root ";
    s += "trailer\n<</Root 1 0 R>>\n" + startxref(table);
    auto t0 = std::chrono::steady_clock::now();
    parsed p(s);
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_LT(secs, 5.0);
    EXPECT_EQ(p.x.root, 1);
}

TEST(FoliumXref, TableLimitsAndDamagedEntries) {
    struct Case {
        std::string body;  // after "xref\n"
        int has_table;
        int64_t off1;  // offsets of objects 1 and 2: -1 when not recorded as in use
        int64_t off2;
    };
    const std::string f0 = entry(0, 65535, 'f');
    const Case cases[] = {
        {"0 0\n", 0, -1, -1},
        {"-1 2\n" + f0 + entry(5, 0, 'n'), 0, -1, -1},
        {"8388609 1\n" + f0, 0, -1, -1},
        // A number far beyond what a file of this size could hold gets no entry.
        {"8388608 1\n" + entry(5, 0, 'n'), 1, -1, -1},
        {"0 99\n" + f0 + entry(5, 0, 'n'), 0, -1, -1},  // more entries than the file holds
        {"0 3\n" + f0 + "000000000X 00000 n\r\n" + entry(6, 0, 'n'), 1, -1, 6},
        {"0 2\n" + f0 + "0000000005\v00001\vn\r\n", 1, 5, -1},  // Space-class separators
        {"0 2\n" + f0 + entry(5, 0, 'f'), 1, -1, -1},
        {"0 2\n" + f0 + entry(5, 0, 'x'), 1, -1, -1},
        // A single-byte line end shifts the next entry: it is read 20 bytes on, invalid.
        {"0 3\n" + f0 + "0000000005 00000 n\n0000000006 00000 n\r\n", 1, 5, -1},
        // Every subsection counts.
        {"0 2\n" + f0 + entry(5, 0, 'n') + "2 1\n" + entry(7, 0, 'n'), 1, 5, 7},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.body);
        std::string s = kHead + kObjs;
        size_t table = s.size();
        s += "xref\n" + c.body + "\ntrailer\n<</Root 1 0 R>>\n" + startxref(table);
        parsed p(s);
        EXPECT_EQ(p.x.has_table, c.has_table);
        EXPECT_EQ(p.x.root, 1);
        EXPECT_LE(p.x.cap, static_cast<int64_t>(s.size()) / 4 + 65536);
        const int64_t want[] = {c.off1, c.off2};
        for (int64_t num = 1; num <= 2; num++) {
            const bool plain = num < p.x.cap && p.x.in_use[num] == XREF_PLAIN;
            EXPECT_EQ(plain ? p.x.offsets[num] : -1, want[num - 1]) << num;
        }
    }
}

TEST(FoliumXref, TableEndsWhereEntriesAreCutShort) {
    std::string s = "xref\n0 3\n" + entry(0, 65535, 'f') + entry(5, 1, 'n') + "0000000009 00000 n";
    folium_xref x{};
    x.root = -1;
    parse_classic_table(reinterpret_cast<const uint8_t *>(s.data()), static_cast<int64_t>(s.size()),
                        0, &x);
    EXPECT_EQ(x.has_table, 1);
    ASSERT_GE(x.cap, 2);
    EXPECT_EQ(x.offsets[1], 5);
    EXPECT_EQ(x.gens[1], 1);
    EXPECT_TRUE(x.cap <= 2 || x.in_use[2] == XREF_NONE);
    xref_free(&x);
}

// A cross-reference stream object: "num 0 obj<<dict>>stream ... endstream endobj".
std::string xref_stream(int num, const std::string &dict) {
    return std::to_string(num) + " 0 obj\n<<" + dict + ">>\nstream\nxx\nendstream\nendobj\n";
}

TEST(FoliumXref, StreamChainNewestRootWins) {
    std::string s = kHead + kObjs;
    size_t older = s.size();
    s += xref_stream(9, "/Type/XRef/Root 3 0 R/Info 2 0 R/Encrypt 8 0 R");
    size_t newer = s.size();
    s += xref_stream(10, "/Type/XRef/Root 1 0 R/Info 2 0 R/Prev " + std::to_string(older));
    s += startxref(newer);
    parsed p(s);
    EXPECT_EQ(p.x.startxref, static_cast<int64_t>(newer));
    EXPECT_EQ(p.x.root, 1);
    EXPECT_EQ(p.x.info, 2);
    EXPECT_EQ(p.x.encrypted, 1);
    EXPECT_EQ(p.x.has_table, 0);
}

TEST(FoliumXref, StreamKeysAfterTheStreamKeywordAreNotSeen) {
    std::string s = kHead + kObjs;
    size_t at = s.size();
    s += "4 0 obj<</Size 5>>stream\n/Root 2 0 R/Encrypt 1\nendstream endobj\n" + startxref(at);
    parsed p(s);
    EXPECT_EQ(p.x.root, -1);
    EXPECT_EQ(p.x.encrypted, 0);
}

// ISO 32000-1 §7.2.3: comments stand for white space between the tokens of the trailer, of
// the table's keyword and subsection headers and of a cross-reference stream's header.
TEST(FoliumXref, CommentsBetweenTokens) {
    std::string s = kHead + kObjs;
    size_t table = s.size();
    s += "xref % the table\n0 % first\n2 % count\n" + entry(0, 65535, 'f') + entry(9, 0, 'n') +
         "% end of the entries\ntrailer % the trailer\n<< % (\n /Root % >>\n 1 0 R /Info\r%\r2 "
         "0 R >>\nstartxref % offset\n" +
         std::to_string(table) + "\n%%EOF\n";
    parsed p(s);
    EXPECT_EQ(p.x.startxref, static_cast<int64_t>(table));
    EXPECT_EQ(p.x.has_table, 1);
    ASSERT_EQ(p.x.cap, 2);
    EXPECT_EQ(p.x.offsets[1], 9);
    EXPECT_EQ(p.x.root, 1);
    EXPECT_EQ(p.x.info, 2);

    std::string t = kHead + kObjs;
    size_t older = t.size();
    t += "9 0 obj % the older section\n<</Type/XRef/Root % 5 0 R\n 1 0 R>> % c\nstream\nxx\n"
         "endstream\nendobj\n";
    size_t newer = t.size();
    t += "10 0 obj<</Type/XRef/Prev % old\n" + std::to_string(older) +
         "/Encrypt 8 0 R>>\nstream\nxx\nendstream\nendobj\n" + startxref(newer);
    parsed q(t);
    EXPECT_EQ(q.x.root, 1);
    EXPECT_EQ(q.x.encrypted, 1);
}

// A trailer or cross-reference stream that gives a key twice: readers take the last value.
TEST(FoliumXref, RepeatedKeysGiveTheirLastValue) {
    std::string s = kHead + kObjs;
    size_t table = s.size();
    s += "xref\n0 1\n" + entry(0, 65535, 'f') +
         "trailer\n<</Root 2 0 R/Info 1 0 R/Root 1 0 R/Info 2 0 R>>\n" + startxref(table);
    parsed p(s);
    EXPECT_EQ(p.x.root, 1);
    EXPECT_EQ(p.x.info, 2);

    std::string t = kHead + kObjs;
    size_t older = t.size();
    t += xref_stream(9, "/Type/XRef/Root 1 0 R");
    size_t bogus = t.size();
    t += xref_stream(11, "/Type/XRef/Root 2 0 R");
    size_t newer = t.size();
    t += xref_stream(
             10, "/Type/XRef/Prev " + std::to_string(bogus) + "/Prev " + std::to_string(older)) +
         startxref(newer);
    parsed q(t);
    EXPECT_EQ(q.x.root, 1);
}

TEST(FoliumXref, SelfPointingPrevEnds) {
    std::string s = kHead + kObjs;
    size_t at = s.size();
    s += xref_stream(4, "/Root 1 0 R/Prev " + std::to_string(at)) + startxref(at);
    parsed p(s);
    EXPECT_EQ(p.x.root, 1);
}

// A chain of n sections, newest first; only the oldest names /Encrypt and a /Root.
std::string chain(int n) {
    std::string s = kHead + kObjs;
    size_t prev = 0;
    for (int i = 0; i < n; i++) {
        size_t at = s.size();
        std::string dict = "/Type/XRef";
        if (i == 0) dict += "/Root 2 0 R/Encrypt 3 0 R";
        if (i > 0) dict += "/Prev " + std::to_string(prev);
        s += xref_stream(100 + i, dict);
        prev = at;
    }
    return s + startxref(prev);
}

TEST(FoliumXref, AtMost32StreamSections) {
    parsed at_limit(chain(32));
    EXPECT_EQ(at_limit.x.encrypted, 1);
    EXPECT_EQ(at_limit.x.root, 2);
    parsed beyond(chain(33));
    EXPECT_EQ(beyond.x.encrypted, 0);
    EXPECT_EQ(beyond.x.root, -1);
}

TEST(FoliumXref, StreamPrevToClassicTable) {
    std::string s = kHead + kObjs;
    size_t table = s.size();
    s += "xref\n0 2\n" + entry(0, 65535, 'f') + entry(9, 0, 'n') +
         "trailer\n<</Root 2 0 R/Info 2 0 R>>\n" + startxref(table);
    size_t xs = s.size();
    s += xref_stream(4, "/Root 1 0 R/Prev " + std::to_string(table)) + startxref(xs);
    parsed p(s);
    EXPECT_EQ(p.x.has_table, 1);
    EXPECT_EQ(p.x.offsets[1], 9);
    // The newest section's /Root wins; the older trailer gives the /Info the stream lacks.
    EXPECT_EQ(p.x.root, 1);
    EXPECT_EQ(p.x.info, 2);
}

TEST(FoliumXref, StartxrefToOtherBytes) {
    const char *targets[] = {"junk", "4 0 endobj", "4 0 obj 7 endobj", "4 obj<</Root 3 0 R>>"};
    const int64_t roots[] = {-1, -1, -1, 3};
    for (int i = 0; i < 4; i++) {
        SCOPED_TRACE(targets[i]);
        std::string s = kHead + kObjs;
        size_t at = s.size();
        s += std::string(targets[i]) + "\n" + startxref(at);
        parsed p(s);
        EXPECT_EQ(p.x.has_startxref, 1);
        EXPECT_EQ(p.x.root, roots[i]);
    }
}

TEST(FoliumXref, Header) {
    struct Case {
        std::string text;
        int has_header;
        const char *version;
    };
    const Case cases[] = {
        {"%PDF-1.4\n%%EOF", 1, "1.4"},
        {"X%PDF-1.4\n%%EOF", 0, ""},
        {" %PDF-1.5\n%%EOF", 1, "1.5"},
        {"%PDF-1.10 %%EOF", 1, "1.10"},
        {"%PDF-x.1 %%EOF", 1, ""},
        {"%PDF-1.", 0, ""},  // fewer than eight bytes from the header
        {"%PDF-1.7", 1, "1.7"},
        {std::string(1016, ' ') + "%PDF-2.0 trailer", 1, "2.0"},
        {std::string(1024, ' ') + "%PDF-2.0 trailer", 0, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text.substr(0, 20));
        parsed p(c.text);
        EXPECT_EQ(p.x.has_header, c.has_header);
        EXPECT_STREQ(p.x.version, c.version);
    }
}

TEST(FoliumXref, PdfVersionText) {
    struct Case {
        const char *text;
        int64_t pos;
        const char *version;
    };
    const Case cases[] = {
        {"1.7", 0, "1.7"}, {"1.10\n", 0, "1.10"}, {".5", 0, ".5"},
        {"12.3", 0, "12"}, {"1", 0, "1"},         {"a", 0, ""},
        {"1.7", 3, ""},    {"1.7", -2, ""},       {"1.0123456789012345678", 0, "1.0123456789012"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        char v[16];
        memset(v, 'Z', sizeof v);
        parse_pdf_version(reinterpret_cast<const uint8_t *>(c.text),
                          static_cast<int64_t>(strlen(c.text)), c.pos, v);
        EXPECT_STREQ(v, c.version);
    }
}

TEST(FoliumXref, GrowKeepsEntriesAndFillsNewOnes) {
    folium_xref x{};
    xref_grow(&x, 2);
    ASSERT_EQ(x.cap, 2);
    x.offsets[1] = 55;
    x.gens[1] = 3;
    x.in_use[1] = 1;
    xref_grow(&x, 1);
    EXPECT_EQ(x.cap, 2);
    xref_grow(&x, 5);
    ASSERT_EQ(x.cap, 5);
    EXPECT_EQ(x.offsets[1], 55);
    EXPECT_EQ(x.gens[1], 3);
    EXPECT_EQ(x.in_use[1], 1);
    for (int i = 2; i < 5; i++) {
        EXPECT_EQ(x.offsets[i], -1);
        EXPECT_EQ(x.gens[i], 0);
        EXPECT_EQ(x.in_use[i], 0);
    }
    xref_grow(&x, INT64_MAX);  // cannot be had: the arrays stay as they were
    EXPECT_EQ(x.cap, 5);
    EXPECT_EQ(x.offsets[1], 55);
    xref_free(&x);
    EXPECT_EQ(x.offsets, nullptr);
    EXPECT_EQ(x.gens, nullptr);
    EXPECT_EQ(x.in_use, nullptr);
    EXPECT_EQ(x.cap, 0);
    xref_free(&x);
}

std::string read_all(const std::string &path) {
    std::string out;
    FILE *f = fopen(path.c_str(), "rb");
    if (f == nullptr) return out;
    char chunk[4096];
    size_t n = 0;
    while ((n = fread(chunk, 1, sizeof chunk, f)) > 0) out.append(chunk, n);
    fclose(f);
    return out;
}

// A file rewritten by qpdf with cross-reference and object streams, and the same after an
// incremental update that changes /Root: real layouts, not hand-made ones.
TEST(FoliumXref, QpdfCrossReferenceStreams) {
    pdftest::pdf_builder b;
    b.obj(1, "<</Type/Catalog/Pages 2 0 R>>");
    b.obj(2, "<</Type/Pages/Kids[3 0 R]/Count 1>>");
    b.obj(3, "<</Type/Page/Parent 2 0 R/MediaBox[0 0 612 792]>>");
    b.obj(4, "<</Title(x)>>");
    pdftest::temp_file in(b.finish("/Root 1 0 R/Info 4 0 R"));
    pdftest::temp_file out("");
    std::string cmd =
        "qpdf --object-streams=generate " + in.path() + " " + out.path() + " >/dev/null 2>&1";
    int rc = system(cmd.c_str());
    ASSERT_TRUE(rc == 0 || WEXITSTATUS(rc) == 3) << rc;
    std::string pdf = read_all(out.path());
    ASSERT_NE(pdf.find("/XRef"), std::string::npos);
    parsed p(pdf);
    EXPECT_EQ(p.x.has_startxref, 1);
    EXPECT_EQ(p.x.has_table, 0);
    EXPECT_EQ(p.x.encrypted, 0);
    size_t i = pdf.rfind("/Info");
    ASSERT_NE(i, std::string::npos);
    EXPECT_EQ(p.x.info, atol(pdf.c_str() + i + 5));
    size_t r = pdf.rfind("/Root");
    ASSERT_NE(r, std::string::npos);
    EXPECT_EQ(p.x.root, atol(pdf.c_str() + r + 5));
    EXPECT_GT(p.x.root, 0);
    EXPECT_EQ(p.x.has_header, 1);

    // Append an update: a new catalog and a stream section pointing back with /Prev.
    size_t prev = pdf.rfind("startxref");
    ASSERT_NE(prev, std::string::npos);
    int64_t prev_off = 0;
    ASSERT_EQ(sscanf(pdf.c_str() + prev + 9, "%ld", &prev_off), 1);
    std::string upd = pdf + "50 0 obj<</Type/Catalog/Pages 2 0 R>>endobj\n";
    size_t at = upd.size();
    upd +=
        xref_stream(51, "/Type/XRef/Root 50 0 R/Prev " + std::to_string(prev_off)) + startxref(at);
    parsed u(upd);
    EXPECT_EQ(u.x.root, 50);
    EXPECT_EQ(u.x.startxref, static_cast<int64_t>(at));
}

// A cross-reference stream section with raw rows of /W [1 2 1] and the given dictionary.
std::string raw_xref_stream(int num, const std::string &dict, const std::string &rows) {
    return std::to_string(num) + " 0 obj\n<<" + dict + "/W[1 2 1]/Length " +
           std::to_string(rows.size()) + ">>\nstream\n" + rows + "\nendstream\nendobj\n";
}

std::string row(int type, int f2, int f3) {
    return std::string{static_cast<char>(type), static_cast<char>(f2 >> 8),
                       static_cast<char>(f2 & 0xFF), static_cast<char>(f3)};
}

// Along a /Prev chain the newest section's keys and entries win and older sections fill in
// what it lacks: /Info, /ID, and the entries of every /Index range.
TEST(FoliumXref, StreamChainKeysAndEntries) {
    std::string s = kHead + kObjs;
    size_t older = s.size();
    s += raw_xref_stream(9, "/Type/XRef/Size 10/Root 1 0 R/Info 2 0 R/ID[<aa><bb>]",
                         row(0, 0, 255) + row(1, 9, 0) + row(1, 40, 0) + row(1, 50, 0));
    size_t newer = s.size();
    s += raw_xref_stream(
        10, "/Type/XRef/Size 12/Index[3 1 5 2]/ID[<cc><dd>]/Prev " + std::to_string(older),
        row(2, 10, 0) + row(0, 0, 1) + row(1, 60, 3));
    s += startxref(newer);
    parsed p(s);
    EXPECT_EQ(p.x.root, 1);
    EXPECT_EQ(p.x.info, 2);
    ASSERT_GE(p.x.cap, 7);
    const int32_t kinds[] = {XREF_NONE, XREF_PLAIN, XREF_PLAIN, XREF_IN_OBJSTM,
                             XREF_NONE, XREF_FREE,  XREF_PLAIN};
    const int64_t offs[] = {-1, 9, 40, 10, -1, -1, 60};
    for (int i = 0; i < 7; i++) {
        EXPECT_EQ(p.x.in_use[i], kinds[i]) << i;
        EXPECT_EQ(p.x.offsets[i], offs[i]) << i;
    }
    EXPECT_EQ(p.x.gens[6], 3);
    int64_t a = 0, b = 0;
    ASSERT_TRUE(trailer_id(p.data, static_cast<int64_t>(s.size()), &a, &b));
    EXPECT_EQ(s.substr(static_cast<size_t>(a), static_cast<size_t>(b - a)), "[<cc><dd>]");

    // A classic trailer's /ID, and none at all.
    std::string t = kHead + kObjs;
    size_t table = t.size();
    t += "xref\n0 1\n" + entry(0, 65535, 'f') + "trailer\n<</Root 1 0 R/ID [(a)(b)]>>\n" +
         startxref(table);
    parsed q(t);
    ASSERT_TRUE(trailer_id(q.data, static_cast<int64_t>(t.size()), &a, &b));
    EXPECT_EQ(t.substr(static_cast<size_t>(a), static_cast<size_t>(b - a)), "[(a)(b)]");
    parsed none(kHead + kObjs);
    EXPECT_FALSE(trailer_id(none.data, static_cast<int64_t>((kHead + kObjs).size()), &a, &b));
}

// Damaged stream sections give what they can and never more: the keys still count, entries come
// only from rows that are there.
TEST(FoliumXref, DamagedStreamSections) {
    struct Case {
        const char *dict;  // joins /Type/XRef/Size 3/Root 1 0 R
        std::string rows;
        int32_t kind1;  // what object 1 gets
    };
    const Case cases[] = {
        {"/W[1 2 1]/Filter/FlateDecode", "not deflate data", XREF_NONE},
        {"/W[9 9 9]", row(1, 9, 0), XREF_NONE},
        {"/W[1 2]", row(1, 9, 0), XREF_NONE},
        {"/W[0 0 0]", row(1, 9, 0), XREF_NONE},
        {"/W[1 2 1]/Index[1]", row(1, 9, 0), XREF_NONE},
        {"/W[1 2 1]/Index[1 5]", row(1, 9, 0), XREF_PLAIN},  // rows run out after the first
        {"/W[1 2 1]/Index[-1 2 1 1]", row(1, 9, 0), XREF_NONE},
        {"/W[1 2 1]/Index[9223372036854775807 2 1 1]", row(1, 9, 0) + row(1, 9, 0), XREF_NONE},
        {"/W[1 2 1]/Index[1 1]", row(7, 9, 0), XREF_NONE},  // an unknown type names nothing
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.dict);
        std::string s = kHead + kObjs;
        size_t at = s.size();
        s += "5 0 obj\n<</Type/XRef/Size 3/Root 1 0 R" + std::string(c.dict) + "/Length " +
             std::to_string(c.rows.size()) + ">>\nstream\n" + c.rows + "\nendstream\nendobj\n" +
             startxref(at);
        parsed p(s);
        EXPECT_EQ(p.x.root, 1);
        EXPECT_EQ(p.x.cap > 1 ? p.x.in_use[1] : XREF_NONE, c.kind1);
    }
}

// ISO 32000-1 §7.5.8.4: a hybrid file's table lists what older readers see; its /XRefStm
// stream adds the objects in object streams, and the table's free entries count last.
TEST(FoliumXref, HybridTableAndStream) {
    std::string s = kHead + kObjs;
    size_t xs = s.size();
    s += raw_xref_stream(
        8, "/Size 6",
        row(0, 0, 0) + row(0, 0, 0) + row(1, 77, 0) + row(2, 7, 1) + row(2, 7, 2) + row(0, 0, 0));
    size_t table = s.size();
    s += "xref\n0 5\n" + entry(0, 65535, 'f') + entry(9, 0, 'n') + entry(40, 0, 'n') +
         entry(0, 1, 'f') + entry(0, 1, 'f') + "trailer\n<</Size 6/Root 1 0 R/XRefStm " +
         std::to_string(xs) + ">>\n" + startxref(table);
    parsed p(s);
    ASSERT_GE(p.x.cap, 5);
    EXPECT_EQ(p.x.in_use[2], XREF_PLAIN);
    EXPECT_EQ(p.x.offsets[2], 40);  // the table's in-use entry, not the stream's
    EXPECT_EQ(p.x.in_use[3], XREF_IN_OBJSTM);
    EXPECT_EQ(p.x.offsets[3], 7);
    EXPECT_EQ(p.x.gens[4], 2);
}

// Every prefix of a file mixing both kinds of section parses inside its bounds.
TEST(FoliumXref, TruncatedInputsStayInBounds) {
    std::string s = kHead + kObjs;
    size_t table = s.size();
    s += "xref\n0 2\n" + entry(0, 65535, 'f') + entry(9, 0, 'n') + "1 1\n" + entry(40, 0, 'n') +
         "trailer\n<</Root 2 0 R/Info 2 0 R/Encrypt 3 0 R>>\n" + startxref(table);
    size_t xs = s.size();
    s += xref_stream(4, "/Root 1 0 R/Prev " + std::to_string(table)) + startxref(xs);
    for (size_t n = 0; n <= s.size(); n++) {
        parsed p(s.substr(0, n));
        EXPECT_LE(p.x.startxref, static_cast<int64_t>(n));
    }
    parsed whole(s);
    EXPECT_EQ(whole.x.root, 1);
    EXPECT_EQ(whole.x.encrypted, 1);
}

}  // namespace
