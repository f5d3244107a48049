// TrueType subsetting and the cmap/post lookups on small built fonts, under the sanitizers.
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

// Builds small TrueType fonts, subsets them with fonts::subset_truetype and checks the glyph data,
// loca format, table directory and checksums of the result. Composite glyphs test that components
// are followed, through nesting and cycles. The later part writes cmap and post tables field by
// field and looks up codes and names in them. keep_bits() makes the bitmap of wanted glyphs, and
// subset() copies the returned buffer into a string and frees it.
const uint8_t *bytes(const std::string &s) {
    return reinterpret_cast<const uint8_t *>(s.data());
}

// The 64 bytes cover glyphs 0 to 511, which is why direct calls below pass 512 as the bit count.
// Glyph g is bit g & 7, lowest first, of byte g >> 3, and nothing checks that g fits.
std::vector<uint8_t> keep_bits(std::initializer_list<uint32_t> gids) {
    std::vector<uint8_t> k(64, 0);
    for (uint32_t g : gids) k[g >> 3] = static_cast<uint8_t>(k[g >> 3] | 1 << (g & 7));
    return k;
}

// Subsets and returns the result; "" with *rc set on failure.
std::string subset(const std::string &font, const std::vector<uint8_t> &keep, int *rc) {
    uint8_t *out = nullptr;
    uint64_t n = 0;
    *rc = fonts::subset_truetype(bytes(font), font.size(), keep.data(),
                                 static_cast<uint32_t>(keep.size() * 8), &out, &n);
    // On failure no buffer has been handed over, so there is nothing to copy or free.
    if (*rc != fonts::OK) return std::string();
    std::string s(reinterpret_cast<char *>(out), n);
    free(out);
    return s;
}

// The sfnt checksum: big-endian 32-bit words added modulo 2^32, with a short last word filled up
// with zeros. Six bytes 01 02 03 04 05 06 give 0x01020304 + 0x05060000 = 0x06080304. The caller
// must keep a + n within the string.
uint32_t sum32(const std::string &s, size_t a, size_t n) {
    uint32_t sum = 0;
    for (size_t i = 0; i < n; i += 4) {
        uint32_t w = 0;
        for (size_t k = 0; k < 4; ++k)
            w = w << 8 | (i + k < n ? static_cast<uint8_t>(s[a + i + k]) : 0u);
        sum += w;
    }
    return sum;
}

// 0 .notdef, 1 and 4 simple, 2 = composite of 1 and 4, 3 = composite of 2 (nested), 5 simple.
std::vector<std::string> sample_glyphs() {
    // composite_glyph takes positions in this list, not the arguments of simple_glyph: {1, 4}
    // means simple_glyph(2) and simple_glyph(5).
    return {simple_glyph(1),      simple_glyph(2), composite_glyph({1, 4}),
            composite_glyph({2}), simple_glyph(5), simple_glyph(6)};
}

TEST(FontsTrueType, KeepsAskedGlyphsAndComponentsWithFreshChecksums) {
    std::string font = truetype(sample_glyphs());
    int rc = 0;
    std::string out = subset(font, keep_bits({3}), &rc);
    ASSERT_EQ(rc, fonts::OK);
    std::vector<std::string> before = glyph_slices(font), after = glyph_slices(out);
    ASSERT_EQ(after.size(), before.size());
    // 3 pulls in 2, which pulls in 1 and 4; 0 always stays; 5 goes.
    for (size_t g = 0; g < before.size(); ++g) {
        SCOPED_TRACE(g);
        if (g == 5) {
            // A dropped glyph keeps its number but has no data, so its two loca offsets are equal.
            EXPECT_TRUE(after[g].empty());
        } else {
            // A kept glyph may be followed by alignment padding, which must be all zeros.
            ASSERT_GE(after[g].size(), before[g].size());
            EXPECT_EQ(after[g].substr(0, before[g].size()), before[g]);
            EXPECT_EQ(after[g].find_first_not_of('\0', before[g].size()), std::string::npos);
        }
    }
    // DSIG is gone, the other tables but glyf/loca/head are byte-identical.
    EXPECT_TRUE(table_of(out, "DSIG").empty());
    for (const char *tag : {"cvt ", "fpgm", "hmtx", "maxp"})
        EXPECT_EQ(table_of(out, tag), table_of(font, tag)) << tag;
    // Each table's checksum, and the whole file summing to 0xB1B0AFBA.
    uint32_t n = rd16(out, 4);
    for (uint32_t i = 0; i < n; ++i) {
        size_t r = 12 + 16 * i;
        uint32_t sum = sum32(out, rd32(out, r + 8), rd32(out, r + 12));
        // The checksum of head is defined with its adjustment field, at offset 8, taken as zero,
        // so the stored value is subtracted again.
        if (out.substr(r, 4) == "head") sum -= rd32(out, rd32(out, r + 8) + 8);
        EXPECT_EQ(sum, rd32(out, r + 4)) << out.substr(r, 4);
        if (i > 0) {
            // Tags must rise strictly, since readers may search the directory by halves. This also
            // rules out duplicates.
            EXPECT_LT(out.substr(r - 16, 4), out.substr(r, 4));
        }
    }
    // The adjustment in head is chosen last to bring the whole file to this sum, so a byte changed
    // afterwards would show here.
    EXPECT_EQ(sum32(out, 0, out.size()), 0xB1B0AFBAu);

    // A subset font subsets again, to itself.
    std::string again = subset(out, keep_bits({3}), &rc);
    ASSERT_EQ(rc, fonts::OK);
    EXPECT_EQ(again, out);
}

// The sample font with the tables a reader does not read beside the ones it does.
std::string font_with_every_table() {
    table_list tables = sfnt_tables(truetype(sample_glyphs()));
    for (const char *tag : {"GSUB", "GPOS", "GDEF", "kern", "name", "hdmx", "vhea", "vmtx", "LTSH",
                            "VDMX", "cmap", "post", "OS/2", "hhea", "prep"})
        tables.push_back({tag, std::string(tag) + "-data"});
    return sfnt(tables);
}

std::string tags_of(const std::string &font) {
    std::string out;
    for (const auto &t : sfnt_tables(font)) out += (out.empty() ? "" : ",") + t.first;
    return out;
}

TEST(FontsTrueType, KeepsOnlyTheTablesAReaderReads) {
    const std::string font = font_with_every_table();
    std::vector<uint8_t> all(64, 0xFF);
    struct flag_case {
        uint32_t flags;
        const char *tags;
    } cases[] = {
        {fonts::SFNT_KEEP_CMAP, "OS/2,cmap,cvt ,fpgm,glyf,head,hhea,hmtx,loca,maxp,post,prep"},
        {0, "OS/2,cvt ,fpgm,glyf,head,hhea,hmtx,loca,maxp,prep"},
    };
    for (const flag_case &c : cases) {
        SCOPED_TRACE(c.flags);
        uint8_t *out = nullptr;
        uint64_t n = 0;
        ASSERT_EQ(fonts::subset_sfnt(bytes(font), font.size(), all.data(), 512, c.flags, &out, &n),
                  fonts::OK);
        const std::string got(reinterpret_cast<char *>(out), n);
        free(out);
        EXPECT_EQ(tags_of(got), c.tags);
        // Every bit set keeps every glyph as it was (padded to four bytes); the other kept
        // tables are copied as they were.
        const std::vector<std::string> before = glyph_slices(font), after = glyph_slices(got);
        ASSERT_EQ(after.size(), before.size());
        for (size_t g = 0; g < before.size(); ++g) {
            EXPECT_EQ(after[g].substr(0, before[g].size()), before[g]) << g;
            EXPECT_EQ(after[g].find_first_not_of('\0', before[g].size()), std::string::npos);
        }
        for (const auto &t : sfnt_tables(got))
            if (t.first != "head" && t.first != "glyf" && t.first != "loca") {
                EXPECT_EQ(t.second, table_of(font, t.first)) << t.first;
            }
    }
}

TEST(FontsTrueType, DenseNumbersFollowTheKeptGlyphs) {
    // The sample font with an hhea and metrics that differ by glyph: 0..3 long entries, 4 and 5
    // taking the last advance with their own side bearings.
    table_list tables;
    for (auto &t : sfnt_tables(truetype(sample_glyphs())))
        if (t.first != "hmtx") tables.push_back(t);
    std::string hmtx, hhea(34, '\0');
    for (uint32_t g = 0; g < 4; ++g) {
        be16(&hmtx, 100 + g);
        be16(&hmtx, g);
    }
    be16(&hmtx, 40);
    be16(&hmtx, 50);
    be16(&hhea, 4);
    tables.push_back({"hmtx", hmtx});
    tables.push_back({"hhea", hhea});
    tables.push_back({"post", "post-data"});
    const std::string font = sfnt(tables);
    // 2 is a composite of 1 and 4: kept are 0, 1, 2 and 4, numbered 0, 1, 2 and 3.
    std::vector<uint16_t> map(fonts::MAX_SFNT_GLYPHS, 0xEEEE);
    uint8_t *out = nullptr;
    uint64_t n = 0;
    const std::vector<uint8_t> keep = keep_bits({2});
    ASSERT_EQ(
        fonts::subset_sfnt_dense(bytes(font), font.size(), keep.data(), 64, map.data(), &out, &n),
        fonts::OK);
    const std::string got(reinterpret_cast<char *>(out), n);
    free(out);
    EXPECT_EQ((std::vector<uint16_t>(map.begin(), map.begin() + 7)),
              (std::vector<uint16_t>{0, 1, 2, 0, 3, 0, 0}));
    EXPECT_EQ(tags_of(got), "cvt ,fpgm,glyf,head,hhea,hmtx,loca,maxp");
    EXPECT_EQ(rd16(table_of(got, "maxp"), 4), 4u);
    EXPECT_EQ(rd16(table_of(got, "hhea"), 34), 4u);
    std::string want_hmtx;
    for (uint32_t v : {100u, 0u, 101u, 1u, 102u, 2u, 103u, 40u}) be16(&want_hmtx, v);
    EXPECT_EQ(table_of(got, "hmtx"), want_hmtx);
    const std::vector<std::string> before = glyph_slices(font), after = glyph_slices(got);
    ASSERT_EQ(after.size(), 4u);
    for (auto [old_gid, new_gid] : {std::pair<int, int>{0, 0}, {1, 1}, {3 + 1, 3}})
        EXPECT_EQ(after[new_gid].substr(0, before[old_gid].size()), before[old_gid]);
    // The composite names its components by their new ids: 1 stays 1, 4 becomes 3.
    EXPECT_EQ(after[2].substr(0, before[2].size()), composite_glyph({1, 3}));
    // Metrics without all their long entries are refused, the map untouched.
    table_list short_metrics = tables;
    for (auto &t : short_metrics)
        if (t.first == "hmtx") t.second.resize(14);
    const std::string bad = sfnt(short_metrics);
    std::fill(map.begin(), map.end(), 0xEEEE);
    EXPECT_EQ(
        fonts::subset_sfnt_dense(bytes(bad), bad.size(), keep.data(), 64, map.data(), &out, &n),
        fonts::BAD);
    EXPECT_EQ(map[1], 0xEEEE);
}

TEST(FontsTrueType, OneFontEmbeddedTwiceIsFoundAndMerged) {
    // Two subsets of one font that keep glyph numbers: each holds glyph 0 and its own glyphs.
    const std::string a = truetype({simple_glyph(1), simple_glyph(2), "", simple_glyph(4)});
    const std::string b = truetype({simple_glyph(1), "", simple_glyph(3), simple_glyph(4)});
    const std::string other = truetype({simple_glyph(1), "", simple_glyph(9), ""});
    const std::string fewer = truetype({simple_glyph(1), simple_glyph(2), ""});
    struct pair_case {
        const char *what;
        const std::string &x, &y;
        int same;
    } cases[] = {
        {"two subsets of one font", a, b, 1},
        {"a glyph both hold differs", b, other, 0},
        {"another glyph count", a, fewer, 0},
        {"no font", a, std::string("junk"), -1},
    };
    for (const pair_case &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(fonts::sfnt_same_font(bytes(c.x), c.x.size(), bytes(c.y), c.y.size(), 0), c.same);
    }
    uint8_t *out = nullptr;
    uint64_t n = 0;
    ASSERT_EQ(fonts::sfnt_merge(bytes(a), a.size(), bytes(b), b.size(), &out, &n), fonts::OK);
    const std::string merged(reinterpret_cast<char *>(out), n);
    free(out);
    const std::vector<std::string> g = glyph_slices(merged);
    ASSERT_EQ(g.size(), 4u);
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(g[static_cast<size_t>(i)].substr(0, 17),
                  simple_glyph(static_cast<uint8_t>(i + 1)))
            << i;
    EXPECT_EQ(fonts::sfnt_merge(bytes(b), b.size(), bytes(other), other.size(), &out, &n),
              fonts::BAD);
}

// A collection of the given faces (each an sfnt), their tables laid after the directories.
std::string collection(const std::vector<std::string> &faces) {
    std::string head = "ttcf";
    be32(&head, 0x00010000);
    be32(&head, static_cast<uint32_t>(faces.size()));
    size_t dirs = 12 + 4 * faces.size();
    std::vector<size_t> at;
    for (const std::string &f : faces) {
        at.push_back(dirs);
        dirs += 12 + 16 * rd16(f, 4);
    }
    for (size_t a : at) be32(&head, static_cast<uint32_t>(a));
    std::string directories, body;
    for (const std::string &f : faces) {
        const table_list tables = sfnt_tables(f);
        directories += f.substr(0, 12);
        for (const auto &t : tables) {
            directories += t.first;
            be32(&directories, 0);
            be32(&directories, static_cast<uint32_t>(dirs + body.size()));
            be32(&directories, static_cast<uint32_t>(t.second.size()));
            body += t.second;
            while (body.size() % 4 != 0) body.push_back('\0');
        }
    }
    return head + directories + body;
}

TEST(FontsTrueType, CollectionGivesItsFirstFace) {
    const std::string first = truetype(sample_glyphs());
    const std::string second = truetype({simple_glyph(7), simple_glyph(8)});
    const std::string ttc = collection({first, second});
    ASSERT_TRUE(fonts::is_collection(bytes(ttc), ttc.size()));
    EXPECT_FALSE(fonts::is_collection(bytes(first), first.size()));
    uint8_t *out = nullptr;
    uint64_t n = 0;
    ASSERT_EQ(fonts::collection_face(bytes(ttc), ttc.size(), &out, &n), fonts::OK);
    const std::string face(reinterpret_cast<char *>(out), n);
    free(out);
    // The face's tables as they were, but head.checkSumAdjustment, which is made afresh.
    table_list got = sfnt_tables(face), want = sfnt_tables(first);
    for (table_list *l : {&got, &want})
        for (auto &t : *l)
            if (t.first == "head") t.second.replace(8, 4, 4, '\0');
    EXPECT_EQ(got, want);
    int rc = 0;
    EXPECT_FALSE(subset(face, keep_bits({1}), &rc).empty());
    // A collection, whole or cut anywhere, is no font for the subsetter, and a face's directory
    // or a table outside the collection is refused without reading past it.
    EXPECT_EQ(subset(ttc, keep_bits({1}), &rc), "");
    EXPECT_EQ(rc, fonts::BAD);
    for (size_t cut = 0; cut < ttc.size(); cut += 7) {
        const std::string part = ttc.substr(0, cut);
        uint8_t *p = nullptr;
        const fonts::status st = fonts::collection_face(bytes(part), part.size(), &p, &n);
        free(p);
        if (cut < 12 + 8 + 12 + 16 * rd16(first, 4)) {
            EXPECT_EQ(st, fonts::BAD) << cut;
        }
    }
    std::string wild = ttc;
    wild[12] = '\x7F';  // the first face's directory far past the end
    EXPECT_EQ(fonts::collection_face(bytes(wild), wild.size(), &out, &n), fonts::BAD);
}

TEST(FontsTrueType, SwitchesBetweenShortAndLongLoca) {
    // A glyph too big for a short loca once the glyphs after it are counted.
    std::string big = simple_glyph(9);
    // A short loca stores offset / 2 in 16 bits, so it reaches 65535 * 2 = 131070. This glyph
    // alone is 131072 bytes long.
    big.resize(0x20000, '\0');
    std::string font = truetype({simple_glyph(1), big, simple_glyph(3)});
    // Offset 50 of head holds the loca format, 0 for short and 1 for long.
    EXPECT_EQ(rd16(table_of(font, "head"), 50), 1u);
    int rc = 0;
    std::string small = subset(font, keep_bits({2}), &rc);
    ASSERT_EQ(rc, fonts::OK);
    EXPECT_EQ(rd16(table_of(small, "head"), 50), 0u);
    // Three glyphs need four offsets, one of them for the end, at two bytes each.
    EXPECT_EQ(table_of(small, "loca").size(), 8u);
    // The glyph is 17 bytes long and short offsets must be even, so only the start of the slice is
    // compared.
    EXPECT_EQ(glyph_slices(small)[2].substr(0, 17), simple_glyph(3));
    std::string kept = subset(font, keep_bits({1, 2}), &rc);
    ASSERT_EQ(rc, fonts::OK);
    EXPECT_EQ(rd16(table_of(kept, "head"), 50), 1u);
    // No cut is needed here: 0x20000 is already aligned, so no padding follows the glyph.
    EXPECT_EQ(glyph_slices(kept)[1], big);
}

TEST(FontsTrueType, RefusesBrokenFonts) {
    auto with_glyphs = [](std::vector<std::string> g) { return truetype(g); };
    std::string good = truetype(sample_glyphs());
    // A table past the end of the file, and two tables overlapping.
    std::string past = good;
    // Records are 16 bytes each after a 12-byte header, with the offset at 8 and the length at 12.
    // Setting the top byte of the length makes the table claim about 2 GB.
    past[12 + 16 * 3 + 12] = '\x7f';  // glyf's length
    std::string overlap = good;
    std::string hmtx_off = overlap.substr(12 + 16 * 5 + 8, 4);
    overlap.replace(12 + 16 * 6 + 8, 4, hmtx_off);  // loca placed on hmtx
    // A loca entry past glyf: the last offset of a short loca.
    std::string loca_past = good;
    {
        // Finds the last two-byte entry of loca. A high byte of 0x7f makes it at least 0x7f00, or
        // byte 65024 once doubled, far beyond this small glyf.
        size_t r = 12 + 16 * 6;
        size_t at = rd32(loca_past, r + 8) + rd32(loca_past, r + 12) - 2;
        loca_past[at] = '\x7f';
    }
    struct bad_case {
        const char *what;
        std::string font;
        std::vector<uint8_t> keep;
    };
    // Composites name glyphs by list position: composite_glyph({1}) in slot 1 refers to itself,
    // slots 1 and 2 refer to each other in the cycle, and 7 does not exist in a font of two
    // glyphs.
    std::vector<bad_case> cases = {
        {"not an sfnt", "hello, world", keep_bits({1})},
        {"table out of range", past, keep_bits({1})},
        {"overlapping tables", overlap, keep_bits({1})},
        {"glyph data past glyf", loca_past, keep_bits({1})},
        {"self-referencing composite", with_glyphs({simple_glyph(1), composite_glyph({1})}),
         keep_bits({1})},
        {"cycle of composites",
         with_glyphs({simple_glyph(1), composite_glyph({2}), composite_glyph({1})}),
         keep_bits({1})},
        {"component past the glyph count", with_glyphs({simple_glyph(1), composite_glyph({7})}),
         keep_bits({1})},
        {"composite cut short",
         with_glyphs({simple_glyph(1), composite_glyph({1, 0}).substr(0, 14)}), keep_bits({1})},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Any recognisable address would do. It is only compared, to show that a refused font
        // leaves the output pointer alone.
        uint8_t *out = reinterpret_cast<uint8_t *>(&cases);  // must stay untouched
        uint64_t n = 7;
        EXPECT_EQ(
            fonts::subset_truetype(bytes(c.font), c.font.size(), c.keep.data(), 512, &out, &n),
            fonts::BAD);
        EXPECT_EQ(out, reinterpret_cast<uint8_t *>(&cases));
    }
    // The same self-referencing glyph is harmless when nobody keeps it.
    int rc = 0;
    // Components are followed from kept glyphs only, so the loop in glyph 1 is never entered.
    subset(with_glyphs({simple_glyph(1), composite_glyph({1}), simple_glyph(2)}), keep_bits({2}),
           &rc);
    EXPECT_EQ(rc, fonts::OK);
}

TEST(FontsTrueType, SurvivesEveryCutAndRandomFlips) {
    std::string font = truetype(sample_glyphs());
    // With their components, these bring in all six glyphs, so damage to any of them is met by the
    // walk.
    std::vector<uint8_t> keep = keep_bits({2, 3, 5});
    for (size_t n = 0; n < font.size(); ++n) {
        std::string cut = font.substr(0, n);
        uint8_t *out = nullptr;
        uint64_t len = 0;
        // Either result is acceptable for a damaged font. The sanitizers decide the test, and a
        // buffer exists to be freed only after OK.
        if (fonts::subset_truetype(bytes(cut), cut.size(), keep.data(), 512, &out, &len) ==
            fonts::OK)
            free(out);
    }
    // The fixed seed repeats the same flips on every run, so a failure can be reproduced.
    std::mt19937 rng(14);
    for (int i = 0; i < 3000; ++i) {
        std::string f = font;
        for (int k = 0; k < 3; ++k) f[rng() % f.size()] = static_cast<char>(rng());
        uint8_t *out = nullptr;
        uint64_t len = 0;
        if (fonts::subset_truetype(bytes(f), f.size(), keep.data(), 512, &out, &len) == fonts::OK)
            free(out);
        uint32_t gid = 0;
        (void)fonts::truetype_symbolic_code_gid(bytes(f), f.size(), 'A', &gid);
    }
}

// ---- cmap and post ----

// Format 4 with a delta segment (A-C -> 10-12) and an idRangeOffset segment (x-y -> 40, 41).
std::string cmap_format4() {
    std::string s;
    be16(&s, 4);
    be16(&s, 0);  // length, not relied on
    be16(&s, 0);
    // Twice the segment count: three segments, the last being the closing 0xFFFF one that the
    // format requires.
    be16(&s, 6);  // segCountX2
    be16(&s, 0);
    be16(&s, 0);
    be16(&s, 0);
    for (uint32_t e : {0x43u, 0x79u, 0xFFFFu}) be16(&s, e);
    be16(&s, 0);
    for (uint32_t b : {0x41u, 0x78u, 0xFFFFu}) be16(&s, b);
    // Deltas are added modulo 65536: 10 - 0x41 is stored as 0xFFC9, and 0x41 + 0xFFC9 wraps to 10.
    // In the closing segment 0xFFFF + 1 wraps to glyph 0, meaning no glyph.
    for (uint32_t d : {10u - 0x41u, 0u, 1u}) be16(&s, d & 0xFFFF);
    be16(&s, 0);
    be16(&s, 4);  // from its own position: 2 to the last entry, 2 more to the glyph array
    be16(&s, 0);
    be16(&s, 40);
    be16(&s, 41);
    return s;
}

// Each key packs the platform in the high half and the encoding in the low half, so 0x00030001 is
// (3,1). Records are written in the order given.
std::string cmap_table(const std::vector<std::pair<uint32_t, std::string>> &subtables) {
    std::string s;
    be16(&s, 0);
    be16(&s, static_cast<uint32_t>(subtables.size()));
    // Offsets count from the start of the cmap table, past a 4-byte header and 8 bytes per record.
    // With four subtables the first lies at 36.
    uint32_t off = static_cast<uint32_t>(4 + 8 * subtables.size());
    std::string body;
    for (const auto &t : subtables) {
        be16(&s, t.first >> 16);
        be16(&s, t.first & 0xFFFF);
        be32(&s, off + static_cast<uint32_t>(body.size()));
        body += t.second;
    }
    return s + body;
}

// A subset that keeps numbering drops what only dropped glyphs use: their `cmap` codes in every
// subtable a reader may take (formats 0, 4 through deltas and the glyph array, 6 and 12, one
// subtable named by two records), and their metrics, but for the last long entry's advance,
// which the glyphs after it take.
TEST(FontsTrueType, SubsetDropsTheCodesAndMetricsOfDroppedGlyphs) {
    std::string format0;
    for (uint32_t v : {0u, 262u, 0u}) be16(&format0, v);
    for (int c = 0; c < 256; ++c)
        format0.push_back(static_cast<char>(c == 'A' ? 1 : c == 'B' ? 2 : c == 'C' ? 5 : 0));
    std::string format4;
    for (uint32_t v : {4u, 0u, 0u, 6u, 0u, 0u, 0u}) be16(&format4, v);
    for (uint32_t e : {0x43u, 0x79u, 0xFFFFu}) be16(&format4, e);
    be16(&format4, 0);
    for (uint32_t b : {0x41u, 0x78u, 0xFFFFu}) be16(&format4, b);
    for (uint32_t d : {1u - 0x41u, 0u, 1u}) be16(&format4, d & 0xFFFF);
    for (uint32_t r : {0u, 4u, 0u}) be16(&format4, r);
    for (uint32_t g : {5u, 1u}) be16(&format4, g);  // x -> 5, y -> 1
    std::string length;
    be16(&length, static_cast<uint32_t>(format4.size()));
    format4.replace(2, 2, length);
    std::string format6;
    for (uint32_t v : {6u, 14u, 0u, 0xF041u, 2u, 5u, 1u}) be16(&format6, v);
    std::string format12;
    for (uint32_t v : {0x000C0000u, 40u, 0u, 2u, 0x1F600u, 0x1F602u, 3u, 0x1F610u, 0x1F610u, 1u})
        be32(&format12, v);
    std::string cmap = cmap_table({{0x00010000, format0},
                                   {0x00000003, format4},
                                   {0x00030001, ""},
                                   {0x00030000, format6},
                                   {0x0003000A, format12}});
    cmap.replace(4 + 8 * 2 + 4, 4, cmap.substr(4 + 8 * 1 + 4, 4));  // (3,1) shares (0,3)'s
    std::string hhea(36, '\0');
    hhea[35] = 3;  // numberOfHMetrics
    std::string hmtx;
    for (uint32_t g = 0; g < 3; ++g) {
        be16(&hmtx, 500 + g);
        be16(&hmtx, 10 + g);
    }
    for (uint32_t g = 3; g < 6; ++g) be16(&hmtx, 20 + g);
    table_list tables;
    for (const auto &t : sfnt_tables(truetype(sample_glyphs())))
        tables.push_back(t.first == "hmtx" ? std::make_pair(t.first, hmtx) : t);
    tables.push_back({"cmap", cmap});
    tables.push_back({"hhea", hhea});
    const std::string font = sfnt(tables);
    int rc = 0;
    const std::string out = subset(font, keep_bits({1}), &rc);  // 0 and 1 stay
    ASSERT_EQ(rc, fonts::OK);
    struct lookup {
        uint32_t platform_encoding, code, gid;  // gid 0: unmapped
    };
    const lookup cases[] = {
        {0x00010000, 'A', 1},     {0x00010000, 'B', 0},    {0x00010000, 'C', 0},
        {0x00030001, 'A', 1},     {0x00030001, 'B', 0},    {0x00030001, 'x', 0},
        {0x00030001, 'y', 1},     {0x00000003, 'y', 1},    {0x00000003, 'C', 0},
        {0x00030000, 0xF041, 0},  {0x00030000, 0xF042, 1}, {0x0003000A, 0x1F601, 0},
        {0x0003000A, 0x1F610, 1},
    };
    for (const lookup &c : cases) {
        SCOPED_TRACE(c.code);
        for (const std::string *f : {&font, &out}) {
            uint32_t gid = 0;
            const int got =
                fonts::truetype_cmap_lookup(bytes(*f), f->size(), c.platform_encoding >> 16,
                                            c.platform_encoding & 0xFFFF, c.code, &gid);
            ASSERT_GE(got, 0);
            if (f == &font) {
                EXPECT_EQ(got, 1);  // every code maps in the font
            } else {
                EXPECT_EQ(got == 1 ? gid : 0, c.gid);
            }
        }
    }
    // Glyph 2 is dropped, but its entry is the last long one, whose advance serves 3 to 5.
    std::string want = hmtx.substr(0, 12);
    want.append(6, '\0');
    EXPECT_EQ(table_of(out, "hmtx"), want);
    EXPECT_EQ(subset(out, keep_bits({1}), &rc), out);
}

TEST(FontsTrueType, CmapAndPostLookups) {
    std::string format0(6, '\0');
    for (int c = 0; c < 256; ++c) format0.push_back(static_cast<char>(c == 'A' ? 7 : 0));
    std::string format12;
    be16(&format12, 12);
    be16(&format12, 0);
    be32(&format12, 28);
    be32(&format12, 0);
    be32(&format12, 1);
    for (uint32_t v : {0x1F600u, 0x1F602u, 90u}) be32(&format12, v);
    std::string sym;
    be16(&sym, 6);
    be16(&sym, 0);
    be16(&sym, 0);
    be16(&sym, 0xF041);
    be16(&sym, 2);
    be16(&sym, 33);
    be16(&sym, 34);
    std::string font = sfnt({{"cmap", cmap_table({{0x00010000, format0},
                                                  {0x00030001, cmap_format4()},
                                                  {0x0003000A, format12},
                                                  {0x00030000, sym}})}});
    struct lookup {
        uint32_t platform_encoding, code;
        int rc;
        uint32_t gid;
    };
    const lookup cases[] = {
        {0x00030001, 'A', 1, 10},    {0x00030001, 'C', 1, 12},    {0x00030001, 'D', 0, 0},
        {0x00030001, 'x', 1, 40},    {0x00030001, 'y', 1, 41},    {0x00030001, 0x10000, 0, 0},
        {0x00010000, 'A', 1, 7},     {0x00010000, 'B', 0, 0},     {0x0003000A, 0x1F601, 1, 91},
        {0x0003000A, 0x1F603, 0, 0}, {0x00030000, 0xF042, 1, 34}, {0x00020000, 'A', 0, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.code);
        uint32_t gid = 0;
        EXPECT_EQ(fonts::truetype_cmap_lookup(bytes(font), font.size(), c.platform_encoding >> 16,
                                              c.platform_encoding & 0xFFFF, c.code, &gid),
                  c.rc);
        if (c.rc == 1) {
            EXPECT_EQ(gid, c.gid);
        }
    }
    // ISO 32000-1 §9.6.6.4: (3,0) at 0xF000 + code first, then (1,0).
    uint32_t gid = 0;
    EXPECT_EQ(fonts::truetype_symbolic_code_gid(bytes(font), font.size(), 'A', &gid), 1);
    EXPECT_EQ(gid, 33u);
    EXPECT_EQ(fonts::truetype_symbolic_code_gid(bytes(font), font.size(), 'C', &gid), 0);
    // A subtable whose arrays run past the table is bad, not a miss; so is a subtable given
    // twice, of which readers may take either.
    std::string cut = sfnt({{"cmap", cmap_table({{0x00030001, cmap_format4().substr(0, 20)}})}});
    EXPECT_EQ(fonts::truetype_cmap_lookup(bytes(cut), cut.size(), 3, 1, 'A', &gid), -1);
    std::string twice =
        sfnt({{"cmap", cmap_table({{0x00030001, cmap_format4()}, {0x00030001, format0}})}});
    EXPECT_EQ(fonts::truetype_cmap_lookup(bytes(twice), twice.size(), 3, 1, 'A', &gid), -1);
    EXPECT_EQ(fonts::truetype_has_cmap(bytes(twice), twice.size(), 3, 1), -1);
    EXPECT_EQ(fonts::truetype_has_cmap(bytes(twice), twice.size(), 1, 0), 0);

    // post format 2: glyph 1 a standard Macintosh name, glyph 2 and 3 their own.
    std::string post;
    be32(&post, 0x00020000);
    post.append(28, '\0');
    be16(&post, 4);
    for (uint32_t i : {0u, 36u, 259u, 258u}) be16(&post, i);  // 36 is "A"
    post += std::string(
        "\x05"
        "alpha"
        "\x04"
        "beta");
    std::string pf = sfnt({{"post", post}});
    struct named {
        const char *name;
        int rc;
        uint32_t gid;
    };
    for (const named &c : {named{"A", 1, 1}, named{"beta", 1, 2}, named{"alpha", 1, 3},
                           named{".notdef", 1, 0}, named{"gamma", 0, 0}}) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(fonts::truetype_post_gid(bytes(pf), pf.size(), c.name,
                                           static_cast<uint32_t>(strlen(c.name)), &gid),
                  c.rc);
        if (c.rc == 1) {
            EXPECT_EQ(gid, c.gid);
        }
    }
}

// A symbolic font with neither (3,0) nor (1,0): readers map the code through a subtable of the
// Unicode platform, at the code or at 0xF000 + code, before taking the code as a glyph id.
TEST(FontsTrueType, SymbolicCodeThroughTheUnicodePlatform) {
    std::string format0(6, '\0');
    for (int c = 0; c < 256; ++c) format0.push_back(static_cast<char>(c == 'A' ? 7 : 0));
    std::string sym;  // format 6: 0xF041 -> 33, 0xF042 -> 34
    be16(&sym, 6);
    be16(&sym, 0);
    be16(&sym, 0);
    be16(&sym, 0xF041);
    be16(&sym, 2);
    be16(&sym, 33);
    be16(&sym, 34);
    std::string mac(6, '\0');
    for (int c = 0; c < 256; ++c) mac.push_back(static_cast<char>(c == 'A' ? 9 : 0));
    std::string variations;  // format 14 maps no codes
    be16(&variations, 14);
    be32(&variations, 10);
    be32(&variations, 0);
    struct row {
        const char *what;
        std::vector<std::pair<uint32_t, std::string>> subtables;
        uint8_t code;
        int rc;
        uint32_t gid;
    };
    const row rows[] = {
        {"(0,0) at the code", {{0x00000000, format0}}, 'A', 1, 7},
        {"(0,3) at 0xF000 + code", {{0x00000003, sym}}, 'B', 1, 34},
        {"unmapped", {{0x00000003, sym}}, 'C', 0, 0},
        {"(1,0) first", {{0x00000000, format0}, {0x00010000, mac}}, 'A', 1, 9},
        {"(3,0) first", {{0x00000000, format0}, {0x00030000, sym}}, 'A', 1, 33},
        {"variation sequences only", {{0x00000005, variations}}, 'A', 0, 0},
        {"no Unicode platform", {{0x00030001, cmap_format4()}}, 'A', 0, 0},
        {"a subtable that does not parse", {{0x00000003, sym.substr(0, 8)}}, 'A', -1, 0},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        std::string font = sfnt({{"cmap", cmap_table(r.subtables)}});
        uint32_t gid = 0;
        EXPECT_EQ(fonts::truetype_symbolic_code_gid(bytes(font), font.size(), r.code, &gid), r.rc);
        if (r.rc == 1) {
            EXPECT_EQ(gid, r.gid);
        }
    }
}

}  // namespace
