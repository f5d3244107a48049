// CFF subsetting and name lookups on small built fonts, under the sanitizers.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <random>
#include <string>
#include <vector>

#include "fonts/fonts.h"
#include "support/font_builder.h"

using namespace fonttest;

namespace {

// Builds small CFF fonts from hand-written Type 2 charstrings, subsets them with fonts::subset_cff
// and compares the glyphs that come back. Most tests start from sample() and replace one
// charstring or the subroutine list, so a refusal can be traced to that change. keep_bits() makes
// the bitmap of wanted glyphs, and subset() copies the returned buffer into a string and frees it.
// Successful results are also subsetted again, which must reproduce them byte for byte.
const uint8_t *bytes(const std::string &s) {
    return reinterpret_cast<const uint8_t *>(s.data());
}

// Glyph g is bit g & 7, lowest first, of byte g >> 3: {4, 5} sets 0x30 in byte 0. The eight bytes
// cover glyphs 0 to 63, and a higher number would write past the vector.
std::vector<uint8_t> keep_bits(std::initializer_list<uint32_t> gids) {
    std::vector<uint8_t> k(8, 0);
    for (uint32_t g : gids) k[g >> 3] = static_cast<uint8_t>(k[g >> 3] | 1 << (g & 7));
    return k;
}

std::string subset(const std::string &font, const std::vector<uint8_t> &keep, int *rc) {
    uint8_t *out = nullptr;
    uint64_t n = 0;
    *rc = fonts::subset_cff(bytes(font), font.size(), keep.data(),
                            static_cast<uint32_t>(keep.size() * 8), &out, &n);
    // On failure no buffer has been handed over, so there is nothing to copy or free.
    if (*rc != fonts::OK) return std::string();
    std::string s(reinterpret_cast<char *>(out), n);
    free(out);
    return s;
}

// Searches the 391 standard strings of CFF. An unknown name yields 0, the SID of .notdef, so a
// misspelt name does not fail here.
uint32_t sid(const char *name) {
    for (uint32_t i = 0; i < 391; ++i)
        if (strcmp(fonts::cff_standard_string(i), name) == 0) return i;
    return 0;
}

// One operator byte. Two-byte operators are spelt as op(12) followed by the second byte.
std::string op(int o) {
    return std::string(1, static_cast<char>(o));
}
const std::string ENDCHAR = op(14);

// 0 .notdef; 1 A through a local subr; 2 B through a global subr; 3 acute; 4 Aacute as seac
// of A and acute; 5 C with hints and a hintmask whose mask byte reads as `return`; 6 D calling
// a subroutine that calls itself.
cff_spec sample() {
    cff_spec c;
    std::string move = num(10) + num(20) + op(21);
    // Subroutine numbers are stored minus a bias of 107, which holds for lists shorter than 1240:
    // -107 calls subroutine 0 and -106 calls subroutine 1. In glyph 5, hstem declares one hint and
    // the four operands before hintmask declare two more, so three hints need one mask byte. A
    // wrong hint count would run that byte, 11, as an operator.
    c.charstrings = {
        ENDCHAR,
        move + num(-107) + op(10) + ENDCHAR,
        move + num(-107) + op(29) + ENDCHAR,
        move + num(1) + num(1) + op(5) + ENDCHAR,
        num(0) + num(0) + num(65) + num(194) + ENDCHAR,  // 0101 and 0302 in StandardEncoding
        num(0) + num(10) + op(1) + num(0) + num(10) + num(20) + num(10) + op(19) + op(11) + move +
            ENDCHAR,
        move + num(-106) + op(10) + ENDCHAR,
    };
    // Names start at glyph 1, since .notdef is implied: sids[3] names glyph 4.
    c.sids = {sid("A"), sid("B"), sid("acute"), sid("Aacute"), sid("C"), sid("D")};
    c.gsubrs = {num(5) + num(5) + op(5) + op(11)};
    // Subroutine 1 calls -106, which is itself. Only glyph 6 reaches it, so the font is refused
    // only when glyph 6 is kept.
    c.subrs = {{num(3) + num(3) + op(5) + op(11), num(-106) + op(10) + op(11)}};
    return c;
}

TEST(FontsCff, KeepsAskedGlyphsAndSeacComponents) {
    std::string font = cff(sample());
    int rc = 0;
    std::string out = subset(font, keep_bits({4, 5}), &rc);
    ASSERT_EQ(rc, fonts::OK);
    std::vector<std::string> before = cff_charstrings(font), after = cff_charstrings(out);
    ASSERT_EQ(after.size(), before.size());
    for (size_t g = 0; g < before.size(); ++g) {
        SCOPED_TRACE(g);
        bool kept = g != 2 && g != 6;  // A and acute come with Aacute
        // Dropped glyphs shrink to a bare endchar but keep their slot, so glyph numbers do not
        // move.
        EXPECT_EQ(after[g], kept ? before[g] : ENDCHAR);
    }
    // Names and the Standard encoding still resolve through the copied charset.
    uint32_t gid = 0;
    EXPECT_EQ(fonts::cff_name_gid(bytes(out), out.size(), "Aacute", 6, &gid), 1);
    EXPECT_EQ(gid, 4u);
    EXPECT_EQ(fonts::cff_name_gid(bytes(out), out.size(), "E", 1, &gid), 0);
    uint32_t gids[256];
    // Starts at a value the call must overwrite, so the 0 checked below is known to come from it.
    int predefined = 9;
    ASSERT_EQ(fonts::cff_encoding(bytes(out), out.size(), gids, &predefined), 1);
    EXPECT_EQ(predefined, 0);
    EXPECT_EQ(gids['A'], 1u);
    EXPECT_EQ(gids[0302], 3u);
    EXPECT_EQ(gids['E'], 0u);
    // The result subsets again, to itself (every rewritten offset reads back).
    EXPECT_EQ(subset(out, keep_bits({4, 5}), &rc), out);
}

TEST(FontsCff, CidKeyedFontUsesEachGlyphsOwnSubrs) {
    cff_spec c;
    std::string move = num(10) + num(20) + op(21);
    // Glyph 2 calls local subr 0 of FD 1; FD 0 has none, so a wrong FD choice fails.
    c.charstrings = {ENDCHAR, move + ENDCHAR, move + num(-107) + op(10) + ENDCHAR};
    c.sids = {1, 2};
    c.strings = {"Adobe", "Identity"};
    // The outer list is indexed by font dict, the inner one by subroutine number.
    c.subrs = {{}, {num(3) + num(3) + op(5) + op(11)}};
    c.fd_of = {0, 0, 1};
    std::string font = cff(c);
    int rc = 0;
    std::string out = subset(font, keep_bits({2}), &rc);
    ASSERT_EQ(rc, fonts::OK);
    std::vector<std::string> after = cff_charstrings(out);
    ASSERT_EQ(after.size(), 3u);
    EXPECT_EQ(after[1], ENDCHAR);
    EXPECT_EQ(after[2], c.charstrings[2]);
    EXPECT_EQ(subset(out, keep_bits({2}), &rc), out);
    // With glyph 2 moved to FD 0, its call has no subroutine to reach and the subset must fail.
    c.fd_of = {0, 0, 0};
    subset(cff(c), keep_bits({2}), &rc);
    EXPECT_EQ(rc, fonts::BAD);
}

// The CID-to-glyph map of a CID-keyed font's charset, in its three formats (glyphs 1..3 after
// the charset's first bytes are rewritten in place), and what it reads when other parts of the
// font are damaged.
TEST(FontsCff, CidMapReadsEveryCharsetFormat) {
    cff_spec c;
    std::string move = num(10) + num(20) + op(21);
    c.charstrings = {ENDCHAR, move + ENDCHAR, move + ENDCHAR, move + ENDCHAR};
    c.sids = {100, 200, 300};
    c.strings = {"Adobe", "Identity"};
    c.subrs = {{}};
    c.fd_of = {0, 0, 0, 0};
    const std::string font = cff(c);
    const std::string format0("\x00\x00\x64\x00\xc8\x01\x2c", 7);  // CIDs 100, 200, 300
    const size_t at = font.find(format0);
    ASSERT_NE(at, std::string::npos);
    struct row {
        const char *what;
        std::string charset;                              // replaces the format 0 bytes
        std::vector<std::pair<uint32_t, uint16_t>> want;  // CID, glyph (0: none)
    };
    const row rows[] = {
        {"format 0", format0, {{100, 1}, {200, 2}, {300, 3}, {0, 0}, {101, 0}}},
        {"format 1", std::string("\x01\x00\x32\x02", 4), {{50, 1}, {51, 2}, {52, 3}, {53, 0}}},
        {"format 2", std::string("\x02\x1b\x58\x00\x02", 5), {{7000, 1}, {7002, 3}}},
        // A CID given twice keeps its first glyph.
        {"repeated CID", std::string("\x01\x00\x0a\x00\x00\x0a\x01", 7), {{10, 1}, {11, 3}}},
        {"unknown format", std::string("\x03", 1), {}},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        std::string f = font;
        f.replace(at, r.charset.size(), r.charset);
        uint16_t *map = fonts::cff_cid_map(bytes(f), f.size());
        ASSERT_EQ(map != nullptr, !r.want.empty());
        for (const auto &w : r.want) EXPECT_EQ(map[w.first], w.second) << w.first;
        free(map);
    }
    // Only the parts the map needs are read: a broken FDSelect, which the subsetter refuses,
    // still maps.
    std::string fdselect = font;
    fdselect[at + format0.size()] = 7;  // FDSelect format 7
    int rc = 0;
    subset(fdselect, keep_bits({1}), &rc);
    EXPECT_EQ(rc, fonts::BAD);
    uint16_t *map = fonts::cff_cid_map(bytes(fdselect), fdselect.size());
    ASSERT_NE(map, nullptr);
    EXPECT_EQ(map[200], 2);
    free(map);
    // Inside an OpenType font; a name-keyed font has no such map.
    std::string otf = sfnt({{"CFF ", font}, {"head", head_table(0)}}, 0x4F54544F);
    map = fonts::cff_cid_map(bytes(otf), otf.size());
    ASSERT_NE(map, nullptr);
    EXPECT_EQ(map[300], 3);
    free(map);
    const std::string names = cff(sample());
    EXPECT_EQ(fonts::cff_cid_map(bytes(names), names.size()), nullptr);
}

// Dense numbers in a CID-keyed font: the kept glyphs alone, each still reached by its CID
// through the new charset, with its Font DICT through the new FDSelect.
TEST(FontsCff, DenseNumbersKeepEachCidOnItsGlyph) {
    cff_spec c;
    const std::string move = num(10) + num(20) + op(21);
    c.charstrings = {ENDCHAR, num(1) + move + ENDCHAR, num(2) + move + ENDCHAR,
                     num(3) + move + ENDCHAR};
    c.sids = {100, 200, 300};
    c.strings = {"Adobe", "Identity"};
    c.subrs = {{}, {}};
    c.fd_of = {0, 1, 0, 1};
    const std::string font = cff(c);
    uint8_t *out = nullptr;
    uint64_t n = 0;
    const std::vector<uint8_t> keep = keep_bits({3});
    ASSERT_EQ(fonts::subset_cff_dense(bytes(font), font.size(), keep.data(), 64, &out, &n),
              fonts::OK);
    const std::string got(reinterpret_cast<char *>(out), n);
    free(out);
    EXPECT_EQ(cff_charstrings(got), (std::vector<std::string>{ENDCHAR, c.charstrings[3]}));
    uint16_t *map = fonts::cff_cid_map(bytes(got), got.size());
    ASSERT_NE(map, nullptr);
    EXPECT_EQ(map[300], 1);
    EXPECT_EQ(map[100], 0);
    EXPECT_EQ(map[200], 0);
    free(map);
    // The FDSelect (format 0, after the charset's format byte and one CID) names FD 1 for it.
    const std::string tail = std::string("\x00\x01\x2c\x00\x00\x01", 6);
    EXPECT_NE(got.find(tail), std::string::npos);
    // A name-keyed font has no charset by CID to carry the numbers.
    const std::string names = cff(sample());
    EXPECT_EQ(fonts::subset_cff_dense(bytes(names), names.size(), keep.data(), 64, &out, &n),
              fonts::BAD);
}

// The global Subrs INDEX of a CFF (the fourth INDEX) and the local Subrs of each Private DICT
// the writer placed (name-keyed: the last INDEX of the file follows the one Private DICT).
std::vector<std::string> global_subrs(const std::string &font) {
    size_t pos = static_cast<uint8_t>(font[2]);
    for (int i = 0; i < 3; ++i) read_index(font, &pos);
    return read_index(font, &pos);
}
std::vector<std::string> local_subrs(const std::string &font, size_t count) {
    // The subsetter writes the local Subrs last, so they end the file: try each start.
    for (size_t at = 0; at + 2 < font.size(); ++at) {
        if (rd16(font, at) != count) continue;
        size_t pos = at;
        std::vector<std::string> got = read_index(font, &pos);
        if (pos == font.size()) return got;
    }
    return {};
}

// Subroutines no kept glyph reaches become a lone `return`, through nested local and global
// calls; the numbering stays, so kept charstrings are copied unchanged.
TEST(FontsCff, UnusedSubroutinesBecomeReturn) {
    cff_spec c;
    const std::string move = num(10) + num(20) + op(21), ret = op(11);
    // Glyph 1: local 0 -> global 1 -> local 2. Glyph 2 (dropped): local 3 and global 0.
    // Glyph 3: a call whose number a subroutine leaves on the stack (local 4 pushes 5 - 107).
    c.charstrings = {ENDCHAR, move + num(-107) + op(10) + ENDCHAR,
                     move + num(-104) + op(10) + num(-107) + op(29) + ENDCHAR,
                     move + num(-103) + op(10) + op(10) + ENDCHAR};
    c.sids = {sid("A"), sid("B"), sid("C")};
    c.gsubrs = {num(1) + num(1) + op(5) + ret, num(-105) + op(10) + ret};
    c.subrs = {{num(-106) + op(29) + ret, num(7) + num(7) + op(5) + ret,
                num(2) + num(2) + op(5) + ret, num(3) + num(3) + op(5) + ret, num(5 - 107) + ret,
                num(4) + num(4) + op(5) + ret}};
    const std::string font = cff(c);
    struct row {
        const char *what;
        std::vector<uint8_t> keep;
        std::vector<bool> global, local;  // which stay whole
    };
    const row rows[] = {
        {"nested", keep_bits({1}), {false, true}, {true, false, true, false, false, false}},
        {"dropped glyph's",
         keep_bits({2}),
         {true, false},
         {false, false, false, true, false, false}},
        {"number from a subroutine",
         keep_bits({3}),
         {false, false},
         {false, false, false, false, true, true}},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        int rc = 0;
        const std::string out = subset(font, r.keep, &rc);
        ASSERT_EQ(rc, fonts::OK);
        const std::vector<std::string> g = global_subrs(out), l = local_subrs(out, 6);
        ASSERT_EQ(g.size(), 2u);
        ASSERT_EQ(l.size(), 6u);
        for (size_t i = 0; i < 2; ++i) EXPECT_EQ(g[i], r.global[i] ? c.gsubrs[i] : ret) << i;
        for (size_t i = 0; i < 6; ++i) EXPECT_EQ(l[i], r.local[i] ? c.subrs[0][i] : ret) << i;
        const std::vector<std::string> cs = cff_charstrings(out);
        for (size_t gid = 1; gid < 4; ++gid)
            EXPECT_EQ(cs[gid], r.keep[0] >> gid & 1 ? c.charstrings[gid] : ENDCHAR) << gid;
        EXPECT_EQ(subset(out, r.keep, &rc), out);
    }
    // A CID-keyed font marks the local Subrs of each glyph's own Font DICT.
    cff_spec k;
    k.charstrings = {ENDCHAR, move + num(-107) + op(10) + ENDCHAR,
                     move + num(-107) + op(10) + ENDCHAR};
    k.sids = {1, 2};
    k.strings = {"Adobe", "Identity"};
    k.subrs = {{num(1) + num(1) + op(5) + ret}, {num(2) + num(2) + op(5) + ret}};
    k.fd_of = {0, 0, 1};
    int rc = 0;
    const std::string out = subset(cff(k), keep_bits({2}), &rc);
    ASSERT_EQ(rc, fonts::OK);
    EXPECT_NE(out.find(k.subrs[1][0]), std::string::npos);
    EXPECT_EQ(out.find(k.subrs[0][0]), std::string::npos);
}

TEST(FontsCff, RefusesBrokenFontsAndRunawayCharstrings) {
    std::string good = cff(sample());
    // Replaces glyph 1 of a fresh sample, so the new charstring is the only difference from a font
    // that subsets.
    auto with_glyph = [](std::string cs) {
        cff_spec c = sample();
        c.charstrings[1] = cs;
        return cff(c);
    };
    std::string two_names = good;
    // The Name INDEX follows the four-byte header with a two-byte count, and byte 5 is its low
    // half.
    two_names[5] = 2;  // Name INDEX count
    struct bad_case {
        const char *what;
        std::string font;
        std::vector<uint8_t> keep;
    };
    // Each charstring breaks one rule: 50 plus the bias is subroutine 157 of a list of two, 49
    // operands exceed the limit of 48, and the last hintmask has one hint but no mask byte after
    // it. Byte 0x8b pushes a zero.
    std::vector<bad_case> cases = {
        {"subroutine calling itself", good, keep_bits({6})},
        {"call past the Subrs", with_glyph(num(50) + op(10) + ENDCHAR), keep_bits({1})},
        {"arithmetic we cannot follow", with_glyph(num(1) + num(2) + op(12) + op(10) + ENDCHAR),
         keep_bits({1})},
        {"reserved operator", with_glyph(op(2) + ENDCHAR), keep_bits({1})},
        {"operand stack overflow", with_glyph(std::string(49, '\x8b') + ENDCHAR), keep_bits({1})},
        {"hintmask past the end", with_glyph(num(0) + num(10) + op(1) + op(19)), keep_bits({1})},
        {"two fonts in one CFF", two_names, keep_bits({1})},
        {"not a CFF", "\x02\x00\x04\x04", keep_bits({1})},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        int rc = 0;
        subset(c.font, c.keep, &rc);
        EXPECT_EQ(rc, fonts::BAD);
    }
    // Ten nested calls are allowed, eleven are not.
    for (int depth : {10, 11}) {
        // Subroutine i calls i + 1 and the last one just returns, so glyph 1 starts a chain of
        // exactly `depth` nested calls.
        cff_spec c = sample();
        c.subrs[0].clear();
        for (int i = 0; i < depth; ++i)
            c.subrs[0].push_back(i + 1 < depth ? num(i + 1 - 107) + op(10) + op(11) : op(11));
        c.charstrings[1] = num(-107) + op(10) + ENDCHAR;
        c.charstrings[6] = ENDCHAR;
        int rc = 0;
        subset(cff(c), keep_bits({1}), &rc);
        // The two depths lie on either side of MAX_SUBR_DEPTH. If that limit changes, the list in
        // the loop has to change with it.
        EXPECT_EQ(rc, depth <= fonts::MAX_SUBR_DEPTH ? fonts::OK : fonts::BAD) << depth;
    }
}

TEST(FontsCff, RefusesCallsThatFanOutWithinTheDepthLimit) {
    // Each subroutine calls the next twenty times: 20^9 calls, nine deep.
    cff_spec c = sample();
    // Subroutines 0 to 8 fan out and subroutine 9 only returns. Counting the glyph's own call, the
    // nesting is ten, which the depth limit allows, so depth alone cannot refuse this font.
    c.subrs[0].clear();
    for (int i = 0; i < 10; ++i) {
        std::string body;
        for (int k = 0; k < 20 && i < 9; ++k) body += num(i + 1 - 107) + op(10);
        c.subrs[0].push_back(body + op(11));
    }
    c.charstrings[1] = num(-107) + op(10) + ENDCHAR;
    c.charstrings[6] = ENDCHAR;
    int rc = 0;
    subset(cff(c), keep_bits({1}), &rc);
    EXPECT_EQ(rc, fonts::BAD);
}

TEST(FontsCff, OpenTypeCffIsRebuiltAroundTheSubsetTable) {
    std::string table = cff(sample());
    std::string maxp;
    be32(&maxp, 0x00005000);
    be16(&maxp, 7);
    std::string hmtx;
    for (uint32_t g = 0; g < 7; ++g) be32(&hmtx, (300 + g) << 16);
    std::string font = sfnt({{"CFF ", table},
                             {"DSIG", std::string(8, '\0')},
                             {"head", head_table(0)},
                             {"hmtx", hmtx},
                             {"maxp", maxp}},
                            0x4F54544F);  // 'OTTO'
    uint64_t at = 0, at_len = 0;
    ASSERT_EQ(fonts::sfnt_cff_table(bytes(font), font.size(), &at, &at_len), 1);
    EXPECT_EQ(font.substr(at, at_len), table);
    std::vector<uint8_t> keep = keep_bits({3});
    int rc = 0;
    std::string bare = subset(table, keep, &rc);
    ASSERT_EQ(rc, fonts::OK);
    for (bool through_cff : {false, true}) {  // subset_cff passes sfnts on
        uint8_t *o = nullptr;
        uint64_t n = 0;
        ASSERT_EQ(through_cff
                      ? fonts::subset_cff(bytes(font), font.size(), keep.data(), 64, &o, &n)
                      : fonts::subset_truetype(bytes(font), font.size(), keep.data(), 64, &o, &n),
                  fonts::OK);
        std::string out(reinterpret_cast<char *>(o), n);
        free(o);
        // A valid wrapper: the directory in tag order with each table's checksum, the file
        // summing to 0xB1B0AFBA, and the glyph count and metrics as they were.
        EXPECT_EQ(rd32(out, 0), 0x4F54544Fu);
        ASSERT_EQ(rd16(out, 4), 4u);
        for (uint32_t i = 0; i < 4; ++i) {
            const size_t r = 12 + 16 * i;
            if (i > 0) {
                EXPECT_LT(out.substr(r - 16, 4), out.substr(r, 4));
            }
            uint32_t sum = 0;
            const std::string t = out.substr(rd32(out, r + 8), rd32(out, r + 12));
            for (size_t k = 0; k < t.size(); k += 4) {
                uint32_t w = 0;
                for (size_t b = 0; b < 4; ++b)
                    w = w << 8 | (k + b < t.size() ? static_cast<uint8_t>(t[k + b]) : 0u);
                sum += w;
            }
            if (out.substr(r, 4) != "head") {
                EXPECT_EQ(rd32(out, r + 4), sum) << out.substr(r, 4);
            }
        }
        uint32_t total = 0;
        for (size_t k = 0; k + 4 <= out.size(); k += 4) total += rd32(out, k);
        EXPECT_EQ(total, 0xB1B0AFBAu);
        EXPECT_EQ(table_of(out, "CFF "), bare);
        EXPECT_EQ(table_of(out, "maxp"), maxp);
        EXPECT_EQ(table_of(out, "hmtx"), hmtx);
        EXPECT_TRUE(table_of(out, "DSIG").empty());
    }

    // An sfnt with both outline tables is drawn from either, as the font engine picks: whole.
    std::string both = sfnt({{"CFF ", table},
                             {"glyf", std::string(4, '\0')},
                             {"head", head_table(0)},
                             {"loca", std::string(16, '\0')},
                             {"maxp", maxp}},
                            0x4F54544F);
    subset(both, keep, &rc);
    EXPECT_EQ(rc, fonts::BAD);
    EXPECT_EQ(fonts::sfnt_cff_table(bytes(maxp), maxp.size(), &at, &at_len), -1);
    std::string tt = sfnt({{"maxp", maxp}});
    EXPECT_EQ(fonts::sfnt_cff_table(bytes(tt), tt.size(), &at, &at_len), 0);

    // A `CFF ` table that is the sfnt itself is no CFF (and no loop).
    std::string self = sfnt({{"CFF ", std::string(4, '\0')}}, 0x4F54544F);
    std::string record;
    be32(&record, 0);  // offset and length: the whole file
    be32(&record, static_cast<uint32_t>(self.size()));
    self.replace(12 + 8, 8, record);
    subset(self, keep, &rc);
    EXPECT_EQ(rc, fonts::BAD);
}

TEST(FontsCff, SurvivesEveryCutAndRandomFlips) {
    std::string font = cff(sample());
    std::vector<uint8_t> keep = keep_bits({1, 2, 4, 5});
    // Return codes are not checked, as a damaged font may still subset. The run passes if the
    // sanitizers find no bad access or leak.
    auto run = [&](const std::string &f) {
        uint8_t *out = nullptr;
        uint64_t n = 0;
        if (fonts::subset_cff(bytes(f), f.size(), keep.data(), 64, &out, &n) == fonts::OK)
            free(out);
        uint32_t gid = 0, gids[256];
        int predefined = 0;
        (void)fonts::cff_name_gid(bytes(f), f.size(), "C", 1, &gid);
        (void)fonts::cff_encoding(bytes(f), f.size(), gids, &predefined);
    };
    for (size_t n = 0; n < font.size(); ++n) run(font.substr(0, n));
    // The fixed seed makes every run flip the same bytes, so a failure can be repeated.
    std::mt19937 rng(14);
    for (int i = 0; i < 3000; ++i) {
        std::string f = font;
        for (int k = 0; k < 2; ++k) f[rng() % f.size()] = static_cast<char>(rng());
        run(f);
    }
}

}  // namespace
