// CCITT fax decoder: bit for bit against libtiff's coder and PIL's reading over every coding
// (T.4 one- and two-dimensional, with EOLs aligned or not, T.6), cuts at every length, and a
// table of hand-made streams for the rows' ends, EOLs, alignment, damaged rows and bad input.
#include "codecs/ccitt.h"

#include <gtest/gtest.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <sstream>
#include <string>
#include <vector>

#include "support/shell.h"

namespace {

using bytes = std::vector<uint8_t>;

struct result {
    int status = -1;
    bytes out;
    int64_t rows = -1;
};

result decode(const bytes &src, const ccitt_params &p, uint64_t max_out = uint64_t{1} << 28) {
    result r;
    uint8_t *out = reinterpret_cast<uint8_t *>(1);
    uint64_t len = 99;
    r.status = ccitt_decode(src.data(), src.size(), &p, max_out, &out, &len, &r.rows);
    if (r.status == CCITT_OK) {
        EXPECT_NE(out, nullptr);
        EXPECT_EQ(len,
                  static_cast<uint64_t>(r.rows) * ((static_cast<uint64_t>(p.columns) + 7) / 8));
        r.out.assign(out, out + len);
        free(out);
    } else {
        EXPECT_EQ(out, nullptr);
        EXPECT_EQ(len, 0u);
        EXPECT_EQ(r.rows, 0);
    }
    return r;
}

ccitt_params params(int32_t k, int32_t columns, int32_t rows = 0) {
    ccitt_params p;
    ccitt_params_default(&p);
    p.k = k;
    p.columns = columns;
    p.rows = rows;
    return p;
}

// Codes written as text ("1 001 10011"), most significant bit first; spaces are ignored and
// the last byte is padded with zeros.
bytes bits(const std::string &text) {
    bytes out;
    int n = 0;
    for (char c : text) {
        if (c != '0' && c != '1') continue;
        if (n % 8 == 0) out.push_back(0);
        if (c == '1') out.back() = static_cast<uint8_t>(out.back() | (0x80 >> (n % 8)));
        ++n;
    }
    return out;
}

bytes repeat(uint8_t byte, size_t n) {
    return bytes(n, byte);
}

// ---- Against libtiff ----

struct oracle_case {
    std::string name;
    ccitt_params p;
    bytes fax;
    bytes expect;
};

std::vector<oracle_case> load_cases(const std::string &dir) {
    std::vector<oracle_case> cases;
    std::istringstream lines(pdftest::slurp(dir + "/cases.txt"));
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream f(line);
        oracle_case c;
        int k = 0, w = 0, h = 0, align = 0, black = 0, eol = 0;
        if (!(f >> c.name >> k >> w >> h >> align >> black >> eol)) continue;
        c.p = params(k, w, h);
        c.p.encoded_byte_align = align;
        c.p.black_is_1 = black;
        c.p.end_of_line = eol;
        const std::string fax = pdftest::slurp(dir + "/" + c.name + ".fax");
        const std::string bits = pdftest::slurp(dir + "/" + c.name + ".bits");
        c.fax.assign(fax.begin(), fax.end());
        c.expect.assign(bits.begin(), bits.end());
        cases.push_back(c);
    }
    return cases;
}

class CcittOracle : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        if (!pdftest::have("tiffcp") || !pdftest::have("/usr/bin/python3")) return;
        dir_ = new pdftest::scratch_dir;
        const std::string cmd = std::string("/usr/bin/python3 ") + VARNEL_SOURCE_DIR +
                                "/tests/support/ccitt_oracle.py cases " + dir_->dir +
                                " >/dev/null 2>&1 && echo ok";
        if (pdftest::shell(cmd) == "ok\n")
            cases_ = new std::vector<oracle_case>(load_cases(dir_->dir));
    }
    static void TearDownTestSuite() {
        delete cases_;
        delete dir_;
        cases_ = nullptr;
        dir_ = nullptr;
    }
    void SetUp() override {
        if (cases_ == nullptr || cases_->empty()) GTEST_SKIP() << "needs tiffcp and PIL";
    }
    static pdftest::scratch_dir *dir_;
    static std::vector<oracle_case> *cases_;
};

pdftest::scratch_dir *CcittOracle::dir_ = nullptr;
std::vector<oracle_case> *CcittOracle::cases_ = nullptr;

TEST_F(CcittOracle, EveryCodingMatchesWithAndWithoutRows) {
    int checked = 0;
    for (const oracle_case &c : *cases_) {
        SCOPED_TRACE(c.name);
        const result known = decode(c.fax, c.p);
        ASSERT_EQ(known.status, CCITT_OK);
        EXPECT_EQ(known.rows, c.p.rows);
        EXPECT_TRUE(known.out == c.expect);
        // Without /Rows the data's own end (RTC, EOFB) ends the decoding.
        ccitt_params open = c.p;
        open.rows = 0;
        const result found = decode(c.fax, open);
        ASSERT_EQ(found.status, CCITT_OK);
        EXPECT_TRUE(found.out == c.expect);
        // BlackIs1 only swaps which colour is 1.
        ccitt_params swapped = c.p;
        swapped.black_is_1 = !c.p.black_is_1;
        const result inv = decode(c.fax, swapped);
        ASSERT_EQ(inv.status, CCITT_OK);
        const size_t row = (static_cast<size_t>(c.p.columns) + 7) / 8;
        const int pad = (8 - c.p.columns % 8) % 8;
        for (size_t i = 0; i < inv.out.size(); ++i) {
            const uint8_t mask = i % row == row - 1 ? static_cast<uint8_t>(0xFF << pad) : 0xFF;
            ASSERT_EQ(inv.out[i], static_cast<uint8_t>(~c.expect[i] & mask)) << "byte " << i;
        }
        ++checked;
    }
    EXPECT_GE(checked, 70);
}

// Cut short anywhere, the data give either an error or whole rows that are the picture's first
// rows: nothing is read or written outside the buffers (ASan), and no row is made up.
TEST_F(CcittOracle, CutAtEveryLengthGivesErrorOrLeadingRows) {
    for (const oracle_case &c : *cases_) {
        if (c.fax.size() > 1500) continue;
        SCOPED_TRACE(c.name);
        const size_t row = (static_cast<size_t>(c.p.columns) + 7) / 8;
        for (size_t n = 0; n < c.fax.size(); ++n) {
            const bytes cut(c.fax.begin(), c.fax.begin() + static_cast<ptrdiff_t>(n));
            const result r = decode(cut, c.p);
            if (r.status != CCITT_OK) {
                ASSERT_EQ(r.status, CCITT_BAD_DATA) << "cut at " << n;
                continue;
            }
            ASSERT_LE(r.rows, c.p.rows);
            ASSERT_TRUE(std::equal(r.out.begin(), r.out.end(), c.expect.begin())) << "cut at " << n;
            ASSERT_EQ(r.out.size(), static_cast<size_t>(r.rows) * row);
        }
    }
}

// Parameters that do not fit the data never reach outside the buffers; wrong K or Columns
// do not pass for the picture.
TEST_F(CcittOracle, WrongParametersFailOrDiffer) {
    for (const oracle_case &c : *cases_) {
        SCOPED_TRACE(c.name);
        enum { WRONG_K, WRONG_COLUMNS, MORE_ROWS };
        struct change {
            int what;
            int32_t k, columns, rows;
        } changes[] = {
            {WRONG_K, c.p.k < 0 ? 0 : -1, c.p.columns, c.p.rows},
            {WRONG_K, c.p.k == 0 ? 1 : 0, c.p.columns, c.p.rows},
            {WRONG_COLUMNS, c.p.k, c.p.columns + 1, c.p.rows},
            {WRONG_COLUMNS, c.p.k, c.p.columns > 1 ? c.p.columns - 1 : 2, c.p.rows},
            {WRONG_COLUMNS, c.p.k, c.p.columns * 2 + 3, 0},
            {MORE_ROWS, c.p.k, c.p.columns, c.p.rows * 3 + 1},
        };
        for (const change &ch : changes) {
            ccitt_params p = c.p;
            p.k = ch.k;
            p.columns = ch.columns;
            p.rows = ch.rows;
            const result r = decode(c.fax, p);
            if (r.status != CCITT_OK) {
                EXPECT_EQ(r.status, CCITT_BAD_DATA);
                continue;
            }
            if (ch.what == MORE_ROWS) {
                // More rows asked than there are: the data's own rows, and no more.
                EXPECT_EQ(r.rows, c.p.rows);
                EXPECT_TRUE(r.out == c.expect);
            } else if (ch.what == WRONG_K && c.p.columns > 1) {
                EXPECT_TRUE(r.out != c.expect) << "decoded as the picture with K " << ch.k;
            }
        }
    }
}

// ---- Hand-made streams ----

constexpr const char *EOL = "000000000001 ";
constexpr const char *V0 = "1 ";
constexpr const char *H = "001 ";
constexpr const char *P = "0001 ";
constexpr const char *VR1 = "011 ";
constexpr const char *W8 = "10011 ";
constexpr const char *W0 = "00110101 ";
constexpr const char *W4 = "1011 ";
constexpr const char *W2 = "0111 ";
constexpr const char *B2 = "11 ";
constexpr const char *B4 = "011 ";
constexpr const char *B8 = "000101 ";

std::string cat(std::initializer_list<const char *> parts) {
    std::string s;
    for (const char *p : parts) s += p;
    return s;
}

TEST(CcittDecode, HandMadeStreams) {
    const bytes white8 = {0xFF};
    const bytes black8 = {0x00};
    const bytes w4b4 = {0xF0};  // 0 is black: white then black
    struct row {
        const char *name;
        ccitt_params p;
        std::string code;
        int status;
        int64_t rows;
        bytes expect;  // when OK
    } rows[] = {
        // T.6: a white row is V0 on the reference line's end; EOFB ends the data, and what
        // follows it is not read.
        {"t6 white rows, EOFB",
         params(-1, 8),
         cat({V0, V0, EOL, EOL, "1111"}),
         CCITT_OK,
         2,
         {0xFF, 0xFF}},
        {"t6 rows stop at /Rows", params(-1, 8, 1), cat({V0, V0, V0}), CCITT_OK, 1, {0xFF}},
        {"t6 more /Rows than data", params(-1, 8, 9), cat({V0, V0}), CCITT_OK, 2, {0xFF, 0xFF}},
        // Horizontal mode from the imaginary a0 (-1 counts from pixel 0), then vertical below.
        {"t6 horizontal then vertical",
         params(-1, 8),
         cat({H, W4, B4, V0, V0}),
         CCITT_OK,
         2,
         {0xF0, 0xF0}},
        // A zero white run first: the row starts black.
        {"t6 black row", params(-1, 8), cat({H, W0, B8}), CCITT_OK, 1, black8},
        // Pass mode: a0 jumps to b2 without a change, the row stays white past the black run
        // above (b1 2, b2 4 here).
        {"t6 pass mode",
         params(-1, 8),
         cat({H, W2, B2, V0, P, H, W2, B2}),
         CCITT_OK,
         2,
         {0xCF, 0xFC}},
        {"t6 pass to the row's end", params(-1, 8), cat({H, W4, B4, P}), CCITT_OK, 2, {0xF0, 0xFF}},
        {"t6 vertical past the row", params(-1, 8), cat({VR1}), CCITT_BAD_DATA, 0, {}},
        {"t6 horizontal run past the row",
         params(-1, 8),
         cat({H, W8, "010"}),
         CCITT_BAD_DATA,
         0,
         {}},
        {"t6 uncompressed mode", params(-1, 8), "0000001111 1", CCITT_BAD_DATA, 0, {}},
        {"t6 no code", params(-1, 8), "0000000 1", CCITT_BAD_DATA, 0, {}},
        // T.4 one-dimensional: EOL before each row, RTC (six EOLs) at the end.
        {"t4 rows between EOLs",
         params(0, 8),
         cat({EOL, W8, EOL, W4, B4, EOL, EOL, EOL, EOL}),
         CCITT_OK,
         2,
         {white8[0], w4b4[0]}},
        {"t4 fill before EOL", params(0, 8), cat({"0000000", EOL, W8}), CCITT_OK, 1, white8},
        {"t4 run past the row", params(0, 4), cat({W8}), CCITT_BAD_DATA, 0, {}},
        {"t4 row cut short", params(0, 16), cat({W8}), CCITT_BAD_DATA, 0, {}},
        // 1728 white: make-up 1728 then terminating 0; 2560 + 0 from the extended codes.
        {"t4 make-up codes", params(0, 1728), "010011011 00110101", CCITT_OK, 1, repeat(0xFF, 216)},
        {"t4 extended make-up",
         params(0, 2561),
         "000000011111 0111 00110101",
         CCITT_BAD_DATA,
         0,
         {}},
        // T.4 mixed: the bit after each EOL tells one- (1) from two-dimensional (0) rows.
        {"t4 mixed rows",
         params(1, 8),
         cat({EOL, "1", W4, B4, EOL, "0", V0, V0, EOL, "1", EOL, "1"}),
         CCITT_OK,
         2,
         {w4b4[0], w4b4[0]}},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        const result got = decode(bits(r.code), r.p);
        EXPECT_EQ(got.status, r.status);
        EXPECT_EQ(got.rows, r.status == CCITT_OK ? r.rows : 0);
        if (r.status == CCITT_OK) {
            EXPECT_TRUE(got.out == r.expect);
        }
    }
}

TEST(CcittDecode, ExtendedMakeUpAndLongRuns) {
    // 2561 white: make-up 2560 (shared by both colours) and 1; then a black row of 2561 built
    // the same way with the black terminating code of 1 after a white run of 0.
    ccitt_params p = params(0, 2561);
    const result r = decode(bits("000000011111 000111  00110101 000000011111 010"), p);
    ASSERT_EQ(r.status, CCITT_OK);
    ASSERT_EQ(r.rows, 2);
    const bytes white = repeat(0xFF, 320);
    EXPECT_TRUE(std::equal(white.begin(), white.end(), r.out.begin()));
    EXPECT_EQ(r.out[320], 0x80);  // the last pixel, then pad bits of 0
    const bytes black = repeat(0x00, 321);
    EXPECT_TRUE(std::equal(black.begin(), black.end(), r.out.begin() + 321));
}

TEST(CcittDecode, EncodedByteAlign) {
    // T.6 rows of one code each, every row starting on a byte: only with the flag.
    ccitt_params p = params(-1, 8);
    EXPECT_EQ(decode({0x80, 0x80}, p).status, CCITT_BAD_DATA);
    p.encoded_byte_align = 1;
    const result r = decode({0x80, 0x80}, p);
    EXPECT_EQ(r.status, CCITT_OK);
    EXPECT_EQ(r.rows, 2);
    // T.4 with EOLs: fill bits before each EOL end it on a byte.
    ccitt_params q = params(0, 8);
    q.encoded_byte_align = 1;
    const result t = decode(bits(cat({"0000", EOL, W8, "0000000", EOL, W4, B4})), q);
    EXPECT_EQ(t.status, CCITT_OK);
    EXPECT_TRUE(t.out == (bytes{0xFF, 0xF0}));
}

TEST(CcittDecode, EndOfLineAndDamagedRows) {
    // The second row has no EOL, the third a run past the row.
    const bytes data = bits(cat({EOL, W4, B4, W8, EOL, W4, B8, EOL, W8, EOL, EOL}));
    ccitt_params p = params(0, 8);
    EXPECT_EQ(decode(data, p).status, CCITT_BAD_DATA);  // EOLs are optional, the codes not
    p.end_of_line = 1;
    EXPECT_EQ(decode(data, p).status, CCITT_BAD_DATA);
    p.damaged_rows_before_error = 1;
    EXPECT_EQ(decode(data, p).status, CCITT_BAD_DATA);  // two damaged rows
    p.damaged_rows_before_error = 2;
    const result r = decode(data, p);
    ASSERT_EQ(r.status, CCITT_OK);
    // Each damaged row repeats the row above, and decoding resumes at the next EOL.
    EXPECT_TRUE(r.out == (bytes{0xF0, 0xF0, 0xF0, 0xFF})) << r.rows;
    // Damaged rows are tolerated only for T.4 data with EOLs.
    p.k = -1;
    EXPECT_EQ(decode(data, p).status, CCITT_BAD_DATA);
}

TEST(CcittDecode, LimitsAndParameters) {
    const bytes white_rows = repeat(0xFF, 4096);  // T.6: 8 white rows a byte
    ccitt_params p = params(-1, 1 << 20);
    // Every row passes the budget: refused before or while decoding, never allocated whole.
    EXPECT_EQ(decode(white_rows, p, uint64_t{1} << 20).status, CCITT_TOO_LARGE);
    p.rows = 1 << 30;
    EXPECT_EQ(decode(white_rows, p, uint64_t{1} << 30).status, CCITT_TOO_LARGE);
    p.columns = CCITT_MAX_COLUMNS + 1;
    p.rows = 1;
    EXPECT_EQ(decode(white_rows, p).status, CCITT_TOO_LARGE);
    EXPECT_EQ(decode(white_rows, params(-1, 8), 16).status, CCITT_TOO_LARGE);
    const result fits = decode(white_rows, params(-1, 8, 16), 16);
    EXPECT_EQ(fits.status, CCITT_OK);
    EXPECT_EQ(fits.rows, 16);
    EXPECT_EQ(decode(white_rows, params(-1, 0)).status, CCITT_BAD_PARAMS);
    EXPECT_EQ(decode(white_rows, params(-1, 8, -1)).status, CCITT_BAD_PARAMS);
    // No data, or only zero bits: no rows.
    EXPECT_EQ(decode({}, params(-1, 8)).rows, 0);
    EXPECT_EQ(decode(repeat(0, 64), params(0, 8)).rows, 0);
}

}  // namespace
