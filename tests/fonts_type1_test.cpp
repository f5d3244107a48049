// Type 1 subsetting, its built-in encoding and the predefined encodings, under the sanitizers.
#include <ctype.h>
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

const uint8_t *bytes(const std::string &s) {
    return reinterpret_cast<const uint8_t *>(s.data());
}

// Type 1 charstring numbers -107..107 and operators.
std::string n1(int v) {
    // Holds for -107..107 and nothing checks it; 100 gives byte 239. A larger value would come out
    // as the first byte of a longer number or wrap around, which is why the 194 in sample_glyphs
    // is spelled out in bytes.
    return std::string(1, static_cast<char>(v + 139));
}
// Writes one byte, so an escaped operator takes two calls: op(12) + op(6) is seac.
std::string op(int o) {
    return std::string(1, static_cast<char>(o));
}
// HSBW includes its operands, sidebearing 0 and width 100, so a glyph can begin with it as it
// stands.
const std::string HSBW = n1(0) + n1(100) + op(13), END = op(14);

std::vector<std::pair<std::string, std::string>> sample_glyphs() {
    // Aacute = seac of A (0101) and acute (0302, a two-byte number).
    std::string seac = n1(0) + n1(0) + n1(0) + n1(65) + std::string("\xf7\x56") + op(12) + op(6);
    // The order matters: RefusesBrokenPrograms removes .notdef and acute by position, and the
    // subsetting test expects the kept names in this order. A, B and acute draw with different
    // numbers, so a charstring stored under the wrong name is noticed. C calls subr 0, and the two
    // bytes in Aacute decode as 86 + 108 = 194, octal 302.
    return {{".notdef", HSBW + END},
            {"A", HSBW + n1(5) + n1(5) + op(5) + END},
            {"B", HSBW + n1(7) + n1(7) + op(5) + END},
            {"acute", HSBW + n1(9) + n1(9) + op(5) + END},
            {"Aacute", seac},
            {"C", HSBW + n1(0) + op(10) + END}};
}

// lens holds the sizes of the cleartext, the encrypted part and the trailer of the new program.
// bytes is filled on OK and otherwise empty.
struct result {
    int rc;
    std::string bytes;
    uint64_t lens[3];
};

result subset(const type1_program &p, std::vector<const char *> names) {
    // Value-initialised, so lens reads as zeros if the call fails without writing it.
    result r{};
    uint8_t *out = nullptr;
    uint64_t n = 0;
    r.rc = fonts::subset_type1(bytes(p.bytes), p.bytes.size(), p.len1, p.len2, names.data(),
                               static_cast<uint32_t>(names.size()), &out, &n, r.lens);
    // On OK the output buffer belongs to the caller. It is copied and freed here, so the tests
    // need no clean-up.
    if (r.rc == fonts::OK) {
        r.bytes.assign(reinterpret_cast<char *>(out), n);
        free(out);
    }
    return r;
}

// The names in /CharStrings of a decrypted private part, with their encrypted charstrings.
std::vector<std::pair<std::string, std::string>> entries(const std::string &plain) {
    std::vector<std::pair<std::string, std::string>> out;
    size_t at = plain.find("dict dup begin\n", plain.find("/CharStrings"));
    // 15 is the length of "dict dup begin\n", which puts at on the slash of the first entry. From
    // then on it stands at the start of a line, and the loop ends at the line that begins with
    // "end".
    for (at += 15; plain.compare(at, 3, "end") != 0;) {
        size_t sp = plain.find(' ', at);
        std::string name = plain.substr(at + 1, sp - at - 1);
        size_t len = strtoul(plain.c_str() + sp + 1, nullptr, 10);
        size_t data = plain.find(" RD ", sp) + 4;
        // Cut out by the stated length and not by searching for ND, because encrypted bytes may
        // contain spaces, newlines or those very letters.
        out.push_back({name, plain.substr(data, len)});
        // The search starts behind the data, so it finds the newline that ends this entry and not
        // one inside the charstring.
        at = plain.find('\n', data + len) + 1;
    }
    return out;
}

TEST(FontsType1, DropsUnusedCharStringsAndKeepsSeacParts) {
    // Both runs share all the expectations below, so a hexadecimal source has to give the same
    // glyphs, order and trailer as a binary one.
    for (bool hex : {false, true}) {
        SCOPED_TRACE(hex ? "hex" : "binary");
        type1_program p = type1(sample_glyphs(), hex);
        // "missing" is in no font here; a name without a glyph is passed over and does not make
        // the call fail.
        result r = subset(p, {"Aacute", "C", "missing"});
        ASSERT_EQ(r.rc, fonts::OK);
        EXPECT_EQ(r.lens[0] + r.lens[1] + r.lens[2], r.bytes.size());
        // The cleartext has to come through byte for byte, and the next line asks the same of the
        // trailer. Just the encrypted part is rewritten.
        EXPECT_EQ(r.bytes.substr(0, r.lens[0]), p.bytes.substr(0, r.lens[0]));
        EXPECT_EQ(r.bytes.substr(r.lens[0] + r.lens[1]), p.bytes.substr(p.len1 + p.len2));
        std::string plain = t1_private_text(r.bytes, r.lens[0], r.lens[1]);
        // Five entries: the two requested, A and acute because Aacute is built from them, and
        // .notdef. B is the one that goes, and the dictionary size has to follow the new count.
        EXPECT_NE(plain.find("/CharStrings 5 dict dup begin"), std::string::npos);
        EXPECT_NE(plain.find("/Subrs 1 array"), std::string::npos);
        EXPECT_EQ(plain.substr(plain.size() - 10), "closefile\n");
        std::vector<std::pair<std::string, std::string>> got = entries(plain);
        std::vector<std::string> names;
        for (const auto &e : got) {
            names.push_back(e.first);
            for (const auto &g : sample_glyphs())
                if (g.first == e.first) {
                    // The encrypted charstring must equal a fresh encoding of the sample, so
                    // subsetting may drop entries but not alter those it keeps.
                    EXPECT_EQ(e.second, t1_charstring(g.second)) << e.first;
                }
        }
        // The order is that of the source font. The request put Aacute first, so writing glyphs in
        // request order would fail here.
        EXPECT_EQ(names, (std::vector<std::string>{".notdef", "A", "acute", "Aacute", "C"}));
        // The result subsets again to itself, and answers name lookups.
        type1_program again{r.bytes, r.lens[0], r.lens[1], r.lens[2]};
        result r2 = subset(again, {"Aacute", "C"});
        ASSERT_EQ(r2.rc, fonts::OK);
        EXPECT_EQ(r2.bytes, r.bytes);
        EXPECT_EQ(fonts::type1_has_glyph(bytes(r.bytes), r.bytes.size(), r.lens[0], r.lens[1],
                                         "acute", 5),
                  1);
        EXPECT_EQ(
            fonts::type1_has_glyph(bytes(r.bytes), r.bytes.size(), r.lens[0], r.lens[1], "B", 1),
            0);
    }
}

TEST(FontsType1, HexOriginalBecomesBinaryThatReadsAsBinary) {
    // Lead bytes whose binary cipher would open with a hex digit ('0' = 0x30 ^ 0xD9).
    type1_program p = type1(sample_glyphs(), true, std::string("\xe9\0\0\0", 4));
    result r = subset(p, {"B"});
    ASSERT_EQ(r.rc, fonts::OK);
    // First byte of the encrypted part. The cast comes before isxdigit and isspace because those
    // are undefined for negative values.
    uint8_t c = static_cast<uint8_t>(r.bytes[r.lens[0]]);
    EXPECT_FALSE(isxdigit(c) || isspace(c)) << static_cast<int>(c);
    type1_program again{r.bytes, r.lens[0], r.lens[1], r.lens[2]};
    // Taking the binary output in again and getting the same bytes shows that it was read as
    // binary, not as hexadecimal digits.
    EXPECT_EQ(subset(again, {"B"}).bytes, r.bytes);
}

TEST(FontsType1, ProgramWithoutItsTrailerGetsTheFixedOne) {
    // Embedded with /Length3 0 (ISO 32000-1 §9.9), as TeX producers do: the subset ends with the
    // trailer a whole Type 1 program has, and the trailer is not added twice.
    type1_program whole = type1(sample_glyphs());
    // Nothing, a bare newline, and a short line of zeros that is not yet a trailer. Whatever was
    // there stays, and the full trailer is added behind it.
    for (const char *cut : {"", "\n", "\n00000000\n"}) {
        SCOPED_TRACE(testing::PrintToString(cut));
        type1_program p{whole.bytes.substr(0, whole.len1 + whole.len2) + cut, whole.len1,
                        whole.len2, strlen(cut)};
        result r = subset(p, {"B"});
        ASSERT_EQ(r.rc, fonts::OK);
        // Opens with its own newline, so the zeros start on a fresh line even when nothing
        // precedes them. For the cut "\n" the expected text therefore begins with two newlines.
        std::string trailer = "\n";
        for (int i = 0; i < 8; ++i) trailer += std::string(64, '0') + "\n";
        trailer += "cleartomark\n";
        EXPECT_EQ(r.bytes.substr(r.lens[0] + r.lens[1]), cut + trailer);
        EXPECT_EQ(r.lens[0] + r.lens[1] + r.lens[2], r.bytes.size());
        type1_program again{r.bytes, r.lens[0], r.lens[1], r.lens[2]};
        // The second pass meets a complete trailer and has to leave it as it is.
        EXPECT_EQ(subset(again, {"B"}).bytes, r.bytes);
    }
}

TEST(FontsType1, RefusesBrokenPrograms) {
    type1_program good = type1(sample_glyphs());
    auto glyphs_without_notdef = sample_glyphs();
    glyphs_without_notdef.erase(glyphs_without_notdef.begin());
    type1_program no_notdef = type1(glyphs_without_notdef);
    auto seac_to_missing = sample_glyphs();
    // Index 3 counts from the untouched list, where .notdef is 0, A is 1 and B is 2. Aacute still
    // refers to acute, which is now gone.
    seac_to_missing.erase(seac_to_missing.begin() + 3);  // acute
    type1_program missing_accent = type1(seac_to_missing);
    type1_program no_eexec = good;
    // The replacement has the same length, so the part lengths stay right and the missing keyword
    // is the one defect.
    no_eexec.bytes.replace(no_eexec.bytes.find("eexec"), 5, "EEXEC");
    type1_program long_len2 = good;
    // len2 now equals the size of the whole file, so added to len1 it runs past the end.
    long_len2.len2 = good.bytes.size();
    // A charstring length past the end of the private part.
    type1_program overlong = good;
    {
        std::string plain = t1_crypt(good.bytes.substr(good.len1, good.len2), 55665, false);
        // The space in the search text keeps it from matching "/CharStrings", which comes earlier.
        size_t at = plain.find("/C ");
        plain.replace(at, 5, "/C 99999");
        overlong.bytes = good.bytes.substr(0, good.len1) + t1_crypt(plain, 55665, true);
        // The longer number makes the text grow, so len2 is measured again; the trailer is left
        // off and the encrypted part runs to the end.
        overlong.len2 = overlong.bytes.size() - good.len1;
    }
    struct bad_case {
        const char *what;
        type1_program p;
    };
    for (const auto &c :
         {bad_case{"no .notdef", no_notdef}, bad_case{"seac accent missing", missing_accent},
          bad_case{"no eexec", no_eexec}, bad_case{"Length2 too long", long_len2},
          bad_case{"charstring past the end", overlong}}) {
        SCOPED_TRACE(c.what);
        // Asking for Aacute brings in A and acute, which exposes the missing accent. C is not
        // requested, so its bad length has to be found while the entries are being read.
        EXPECT_EQ(subset(c.p, {"Aacute"}).rc, fonts::BAD);
    }
}

TEST(FontsType1, SurvivesEveryCutAndRandomFlips) {
    type1_program p = type1(sample_glyphs());
    std::vector<const char *> names = {"Aacute", "C"};
    // Runs both readers on the same bytes and accepts whatever they return; the sanitizers judge.
    // The 2 passed to subset_type1 has to match the size of names.
    auto run = [&](const std::string &b, uint64_t len1, uint64_t len2) {
        uint8_t *out = nullptr;
        uint64_t n = 0, lens[3];
        if (fonts::subset_type1(bytes(b), b.size(), len1, len2, names.data(), 2, &out, &n, lens) ==
            fonts::OK)
            free(out);
        fonts::name_span spans[256];
        int standard = 0;
        (void)fonts::type1_encoding(bytes(b), b.size(), len1, spans, &standard);
    };
    for (size_t n = 0; n < p.bytes.size(); ++n) {
        std::string cut = p.bytes.substr(0, n);
        // Both lengths are limited to what the cut leaves, so they never reach past the data and
        // the damage itself gets parsed. For a cut inside the cleartext len1 is n and len2 is 0.
        uint64_t len1 = std::min<uint64_t>(p.len1, n);
        run(cut, len1, std::min<uint64_t>(p.len2, n - len1));
    }
    // The fixed seed gives the same 2000 damaged programs on each run, so a failure can be
    // repeated.
    std::mt19937 rng(14);
    for (int i = 0; i < 2000; ++i) {
        std::string f = p.bytes;
        // Overwrites two random positions in any part of the file, cleartext and trailer included,
        // while the lengths keep their original values.
        for (int k = 0; k < 2; ++k) f[rng() % f.size()] = static_cast<char>(rng());
        run(f, p.len1, p.len2);
    }
}

TEST(FontsType1, PartsComeFromTheLengthsOrTheBytes) {
    const type1_program p = type1(sample_glyphs());
    const uint64_t total = p.bytes.size();
    struct row {
        const char *what;
        std::string bytes;
        uint64_t len1, len2;  // as the font dictionary gives them
        bool found;
        uint64_t want1, want2;
    };
    // The second and third rows give wrong lengths that have to be corrected from the bytes: one
    // claims the whole file for both parts, the other stops three bytes short of the real end of
    // the cleartext. The last row has no eexec to find, so the call reports false and leaves 3 and
    // 4 as they were.
    const row rows[] = {
        {"lengths that describe the program", p.bytes, p.len1, p.len2, true, p.len1, p.len2},
        {"lengths of the whole program", p.bytes, total, total, true, p.len1, p.len2},
        {"cleartext not ending in eexec", p.bytes, p.len1 - 3, p.len2, true, p.len1, p.len2},
        // Without the trailer's zeros the encrypted part runs to the end.
        {"no trailer", p.bytes.substr(0, p.len1 + p.len2), total, 0, true, p.len1, p.len2},
        {"no eexec", "%!PS-AdobeFont-1.0\n/FontName /T def\n", 3, 4, false, 3, 4},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        // The call reads these and writes its answer back into them, so the row's own values are
        // copied first.
        uint64_t len1 = r.len1, len2 = r.len2;
        EXPECT_EQ(fonts::type1_find_parts(bytes(r.bytes), r.bytes.size(), &len1, &len2), r.found);
        EXPECT_EQ(len1, r.want1);
        EXPECT_EQ(len2, r.want2);
    }
}

TEST(FontsType1, BuiltInAndPredefinedEncodings) {
    type1_program p = type1(sample_glyphs());
    fonts::name_span spans[256];
    // Starts at 9, which is neither answer, so the 0 expected below must have been written by the
    // call.
    int standard = 9;
    ASSERT_EQ(fonts::type1_encoding(bytes(p.bytes), p.bytes.size(), p.len1, spans, &standard), 1);
    EXPECT_EQ(standard, 0);
    // A span is an offset and a length into the font's own bytes, so p.bytes has to stay unchanged
    // while spans are in use.
    EXPECT_EQ(p.bytes.substr(spans[65].off, spans[65].len), "A");
    EXPECT_EQ(p.bytes.substr(spans[193].off, spans[193].len), "Aacute");
    // The font has a glyph B, but its encoding gives code 66 no name; the reader reports that as
    // an empty span and does not fill it in from the glyph list.
    EXPECT_EQ(spans[66].len, 0u);
    // Cleartext alone, with len1 equal to its whole size: reading the encoding must not depend on
    // an encrypted part.
    std::string std_font = "%!\n/Encoding StandardEncoding def\ncurrentfile eexec\n";
    ASSERT_EQ(
        fonts::type1_encoding(bytes(std_font), std_font.size(), std_font.size(), spans, &standard),
        1);
    EXPECT_EQ(standard, 1);

    // ISO 32000-1 Annex D, where the three encodings differ (codes in octal).
    struct row {
        // A null name means the encoding leaves that code unassigned, and the lookup has to return
        // null for it, not ".notdef".
        uint8_t code;
        const char *standard, *win_ansi, *mac_roman;
    };
    const row rows[] = {
        {047, "quoteright", "quotesingle", "quotesingle"},
        {0140, "quoteleft", "grave", "grave"},
        {0200, nullptr, "Euro", "Adieresis"},
        {0201, nullptr, "bullet", "Aring"},
        {0240, nullptr, "space", "dagger"},
        {0255, "guilsinglright", "hyphen", nullptr},
        {0312, "ring", "Ecircumflex", "space"},
        {0333, nullptr, "Ucircumflex", "currency"},
        {0341, "AE", "aacute", "periodcentered"},
        {0360, nullptr, "eth", nullptr},
        {0377, nullptr, "ydieresis", "caron"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(static_cast<int>(r.code));
        // Same order as ids below, since the loop pairs the two arrays by index.
        const char *want[3] = {r.standard, r.win_ansi, r.mac_roman};
        const fonts::encoding_id ids[3] = {fonts::STANDARD_ENCODING, fonts::WIN_ANSI_ENCODING,
                                           fonts::MAC_ROMAN_ENCODING};
        for (int e = 0; e < 3; ++e) {
            const char *got = fonts::encoding_glyph_name(ids[e], r.code);
            if (want[e] == nullptr)
                EXPECT_EQ(got, nullptr) << e;
            else
                EXPECT_STREQ(got, want[e]) << e;
        }
    }
}

}  // namespace
