// Type 1 to CFF conversion under the sanitizers: fontTools draws both programs of each fixture
// (tests/support/type1_cff_oracle.py), the CFF's charset and Encoding read back through the CFF
// readers, and damaged or unconvertible programs come back BAD without reading past their bytes.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "fonts/fonts.h"
#include "support/font_builder.h"

using namespace fonttest;

namespace {

// The pointer leads into the string's own buffer, so it goes stale once the string is changed or
// destroyed. Callers pass size() beside it because font data holds zero bytes.
const uint8_t *bytes(const std::string &s) {
    return reinterpret_cast<const uint8_t *>(s.data());
}

// A Type 1 charstring number (any int32) and operators.
std::string n(int v) {
    // One byte for -107..107, stored as v + 139, which gives 32..246; 0 becomes 139. The forms
    // below start at 247, so the first byte alone tells a reader how many bytes follow.
    if (v >= -107 && v <= 107) return std::string(1, static_cast<char>(v + 139));
    // Two bytes for 108..1131. For 500: 500 - 108 = 392, 392 >> 8 = 1 and 392 & 255 = 136, so the
    // bytes are 248 136.
    if (v >= 108 && v <= 1131)
        return {static_cast<char>(247 + ((v - 108) >> 8)), static_cast<char>((v - 108) & 255)};
    // The negative mirror of the form above, with first bytes from 251. For -500 the bytes are 252
    // 136, and -108 itself gives 251 0.
    if (v <= -108 && v >= -1131)
        return {static_cast<char>(251 + ((-v - 108) >> 8)), static_cast<char>((-v - 108) & 255)};
    // Everything else takes 0xff and four bytes, high byte first; 2500 becomes ff 00 00 09 c4.
    // Going through uint32_t makes the shifts of a negative value well defined.
    uint32_t u = static_cast<uint32_t>(v);
    return {'\xff', static_cast<char>(u >> 24), static_cast<char>(u >> 16),
            static_cast<char>(u >> 8), static_cast<char>(u)};
}
// Encodes the numbers in list order, so the last one ends on top of the charstring stack. In a
// call such as ns({100, 0, 6}) + CALLSUBR the 6 is the subroutine number and 100 and 0 stay below
// it for the subroutine.
std::string ns(std::initializer_list<int> vs) {
    std::string s;
    for (int v : vs) s += n(v);
    return s;
}
// Operators that need the escape byte 12 are written here as 1200 plus their second byte: 1206
// gives 0c 06, while 13 gives the single byte 0d.
std::string op(int o) {
    return o >= 1200 ? std::string{'\x0c', static_cast<char>(o - 1200)}
                     : std::string(1, static_cast<char>(o));
}
// These are built at start-up in the order they are defined. NOTDEF and BOX further down are
// concatenated from them, so they have to stay below this definition or they would read strings
// not yet constructed.
const std::string HSTEM = op(1), VSTEM = op(3), VMOVETO = op(4), RLINETO = op(5), HLINETO = op(6),
                  RRCURVETO = op(8), CLOSEPATH = op(9), CALLSUBR = op(10), RETURN = op(11),
                  HSBW = op(13), ENDCHAR = op(14), RMOVETO = op(21), HMOVETO = op(22),
                  DOTSECTION = op(1200), VSTEM3 = op(1201), HSTEM3 = op(1202), SEAC = op(1206),
                  SBW = op(1207), DIV = op(1212), OTHERSUBR = op(1216), POP = op(1217),
                  SETCURRENTPOINT = op(1233);

// The four OtherSubr subroutines every font with flex or hint replacement carries.
std::vector<std::string> standard_subrs() {
    // The index of an entry is the number charstrings call it by. Subr 1 starts a flex, subr 2
    // marks a point after its rmoveto, and subr 0 ends the flex, handing its three operands to
    // OtherSubr 0 and popping the end point back for setcurrentpoint. Subr 3 does nothing but
    // return. Tests append their own subroutines, which therefore start at 4.
    return {ns({3, 0}) + OTHERSUBR + POP + POP + SETCURRENTPOINT + RETURN,
            ns({0, 1}) + OTHERSUBR + RETURN, ns({0, 2}) + OTHERSUBR + RETURN, RETURN};
}

// Describes a font for make(). Glyph and subroutine strings are plain charstrings, which make()
// passes through t1_charstring. Glyphs are written in vector order, and nothing here adds .notdef,
// so a test that leaves it out gets a font without one.
struct program_spec {
    std::vector<std::pair<std::string, std::string>> glyphs;
    std::vector<std::string> subrs = standard_subrs();
    std::string encoding = "StandardEncoding";  // or `dup code /name put` lines
    std::string private_extra = "/BlueValues [-20 0 450 470] def\n/StdVW [85] def\n";
    bool hex = false;  // the eexec part in hexadecimal
};

// A whole Type 1 program (binary eexec part, lenIV 4, with its trailer).
type1_program make(const program_spec &s) {
    // The size of this text becomes len1, so it has to run up to and including the newline after
    // eexec. One test overwrites the /PaintType value in place and relies on the text keeping its
    // length.
    std::string clear =
        "%!PS-AdobeFont-1.0: Test 001.000\n12 dict begin\n/FontName /Test def\n/PaintType 0 "
        "def\n/FontType 1 def\n/FontMatrix [0.001 0 0 0.001 0 0] readonly def\n/FontBBox {-50 "
        "-250 1000 900} readonly def\n";
    if (s.encoding == "StandardEncoding") {
        clear += "/Encoding StandardEncoding def\n";
    } else {
        // The loop gives all 256 codes the name .notdef first, so codes that s.encoding does not
        // mention stay unencoded. s.encoding has to end in a newline, since "readonly def" is
        // joined directly to it.
        clear += "/Encoding 256 array\n0 1 255 {1 index exch /.notdef put} for\n" + s.encoding +
                 "readonly def\n";
    }
    clear += "currentdict end\ncurrentfile eexec\n";
    std::string priv =
        "dup /Private 12 dict dup begin\n/RD{string currentfile exch readstring pop}executeonly "
        "def\n/ND{noaccess def}executeonly def\n/NP{noaccess put}executeonly def\n" +
        s.private_extra + "/MinFeature{16 16}def\n/password 5839 def\n/lenIV 4 def\n";
    priv += "/Subrs " + std::to_string(s.subrs.size()) + " array\n";
    for (size_t i = 0; i < s.subrs.size(); ++i) {
        // The number before RD counts the stored bytes, so it is taken from the result of
        // t1_charstring and not from the plain string. One space follows RD and the binary data
        // begins right after it; a second space would be read as data.
        std::string cs = t1_charstring(s.subrs[i]);
        priv +=
            "dup " + std::to_string(i) + " " + std::to_string(cs.size()) + " RD " + cs + " NP\n";
    }
    priv += "ND\n2 index /CharStrings " + std::to_string(s.glyphs.size()) + " dict dup begin\n";
    for (const auto &g : s.glyphs) {
        std::string cs = t1_charstring(g.second);
        priv += "/" + g.first + " " + std::to_string(cs.size()) + " RD " + cs + " ND\n";
    }
    priv +=
        "end\nend\nreadonly put\nnoaccess put\ndup/FontName get exch definefont pop\n"
        "mark currentfile closefile\n";
    // An eexec reader throws away the first four decrypted bytes, so four filler bytes go in front
    // of the text. Without them the start of the private part would be lost.
    std::string enc = t1_crypt(std::string("\x11\x22\x33\x44") + priv, 55665, true);
    if (s.hex) {
        static const char digits[] = "0123456789abcdef";
        std::string h;
        // Two digits per byte, high half first, with a newline after each 32 bytes, that is 64
        // digits. The cast to uint8_t matters: where char is signed, a byte such as 0xe9 would be
        // negative and index before the start of digits.
        for (size_t i = 0; i < enc.size(); ++i) {
            h.push_back(digits[static_cast<uint8_t>(enc[i]) >> 4]);
            h.push_back(digits[static_cast<uint8_t>(enc[i]) & 15]);
            if (i % 32 == 31) h.push_back('\n');
        }
        // Replacing enc here makes enc.size() below count the digits and newlines, so len2
        // measures the part as it is stored in the file.
        enc = h;
    }
    std::string trailer;
    for (int i = 0; i < 8; ++i) trailer += std::string(64, '0') + "\n";
    trailer += "cleartomark\n";
    // The three sizes follow the order in which the parts are joined, so they add up to the size
    // of the bytes. Tests that damage a program rely on this to find where the encrypted part
    // starts and ends.
    return {clear + enc + trailer, clear.size(), enc.size(), trailer.size()};
}

// cff is filled when rc is OK and stays empty otherwise, so a test has to check rc before it reads
// the CFF.
struct converted {
    int rc;
    std::string cff;
};

converted convert(const type1_program &p) {
    uint8_t *out = nullptr;
    uint64_t len = 0;
    converted c{fonts::type1_to_cff(bytes(p.bytes), p.bytes.size(), p.len1, p.len2, &out, &len),
                {}};
    // On OK the converter has handed over a malloc'd buffer. It is copied and freed here, so users
    // of this helper have nothing to release; on other results out is not touched.
    if (c.rc == fonts::OK) {
        c.cff.assign(reinterpret_cast<char *>(out), len);
        free(out);
    }
    return c;
}

// The shell returns 0 when the interpreter runs and the import works, so a missing interpreter and
// a missing package both count as no oracle. The drawing test then skips itself, while the
// encoding test leaves out just its last check.
bool have_oracle() {
    return system("/usr/bin/python3 -c 'import fontTools' >/dev/null 2>&1") == 0;
}

// The oracle's verdict on a pair: its output line, and whether it agreed.
bool oracle_agrees(const type1_program &p, const std::string &cff, std::string *said,
                   const std::string &ops = "") {
    // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char dir[] = "/tmp/t1cff_testXXXXXX";
    if (mkdtemp(dir) == nullptr) return false;
    const std::string t1_path = std::string(dir) + "/font.pfa",
                      cff_path = std::string(dir) + "/font.cff";
    // These streams are temporaries, destroyed at the end of their statements. That flushes and
    // closes both files before the command below opens them; a named stream would still hold
    // unwritten data.
    std::ofstream(t1_path, std::ios::binary) << p.bytes;
    std::ofstream(cff_path, std::ios::binary) << cff;
    // ops stands outside the quotes on purpose: the shell splits "hstem vstem" into two arguments.
    // Error output joins standard output, so a Python traceback ends up in *said and is printed
    // with the failed expectation.
    const std::string cmd = "/usr/bin/python3 '" VARNEL_SOURCE_DIR
                            "/tests/support/type1_cff_oracle.py' '" +
                            t1_path + "' '" + cff_path + "' " + ops + " 2>&1";
    FILE *f = popen(cmd.c_str(), "r");
    said->clear();
    char chunk[512];
    size_t got;
    while (f != nullptr && (got = fread(chunk, 1, sizeof chunk, f)) > 0) said->append(chunk, got);
    // Reading to the end of the output before pclose keeps the child from blocking on a full pipe.
    // If popen failed, the loop did not run and the status is -1, which counts as disagreement.
    int st = f != nullptr ? pclose(f) : -1;
    // Both files go before the directory, because rmdir removes nothing but an empty one.
    unlink(t1_path.c_str());
    unlink(cff_path.c_str());
    rmdir(dir);
    // Agreement needs a zero exit and output that begins with "ok ". rfind with position 0 looks
    // at the start alone, so an "ok " later in an error message does not count.
    return st == 0 && said->rfind("ok ", 0) == 0;
}

const std::string NOTDEF = ns({0, 500}) + HSBW + ENDCHAR;

// A box with a sidebearing, stems and a second (counter) subpath.
const std::string BOX = ns({40, 600}) + HSBW + ns({0, 30}) + HSTEM + ns({640, 30}) + HSTEM +
                        ns({0, 80}) + VSTEM + ns({0, 0}) + RMOVETO + ns({500}) + HLINETO +
                        ns({0, 670}) + RLINETO + ns({-500, 0}) + RLINETO + CLOSEPATH +
                        ns({80, -100}) + RMOVETO + ns({0, -400, 340, 0, 0, 400}) + RRCURVETO +
                        CLOSEPATH + ENDCHAR;

struct fixture_case {
    const char *what;
    std::vector<std::pair<std::string, std::string>> glyphs;
    const char *ops;  // Type 2 operators the conversion must use
};

TEST(Type1Cff, FixturesDrawAsTheirType1Programs) {
    if (!have_oracle()) GTEST_SKIP() << "fontTools is not installed";
    // Hint replacement: subr 4 and 5 hold the two hint sets.
    std::string replaced = ns({30, 700}) + HSBW + ns({4, 1, 3}) + OTHERSUBR + POP + CALLSUBR +
                           ns({0, 0}) + RMOVETO + ns({300}) + HLINETO + ns({5, 1, 3}) + OTHERSUBR +
                           POP + CALLSUBR + ns({0, 300}) + RLINETO + ns({-300, 0}) + RLINETO +
                           CLOSEPATH + ENDCHAR;
    // Flex: start, the reference point and six curve points, each rmoveto then subr 2, then
    // the depth and end point through subr 0.
    std::string flex = ns({20, 600}) + HSBW + ns({0, 100}) + RMOVETO + ns({1}) + CALLSUBR;
    // The first pair leads from the start to the reference point, and each later pair starts from
    // the point before it. From (20, 100) the path visits (120, 95), (70, 95), (120, 95), (170,
    // 95), (220, 95), (270, 95) and ends at (320, 100). That end has to match the 320 100 given to
    // subr 0 below.
    const int pts[7][2] = {{100, -5}, {-50, 0}, {50, 0}, {50, 0}, {50, 0}, {50, 0}, {50, 5}};
    for (const auto &pt : pts) flex += ns({pt[0], pt[1]}) + RMOVETO + ns({2}) + CALLSUBR;
    // The last 0 is the subroutine number. Flex depth 50 and end point 320 100 remain for subr 0
    // to pass to its OtherSubr.
    flex += ns({50, 320, 100, 0}) + CALLSUBR + ns({0, -100}) + RLINETO + CLOSEPATH + ENDCHAR;
    // In Aacute the seac operands are accent sidebearing 90, the same as in acute's hsbw, offset
    // 150 20, then the StandardEncoding codes 65 for A and 194 for acute. In E, 2500 9 div makes a
    // fractional width of about 277.8 and 3 2 div a start offset of 1.5. In F, subr 6 holds just
    // rlineto and draws with the two operands its caller left.
    std::vector<fixture_case> cases = {
        {"stems, sidebearing, two subpaths", {{".notdef", NOTDEF}, {"A", BOX}}, "hstem vstem"},
        {"hint replacement", {{".notdef", NOTDEF}, {"C", replaced}}, "hstemhm vstemhm hintmask"},
        {"flex", {{".notdef", NOTDEF}, {"D", flex}}, "flex"},
        {"hstem3, vstem3, dotsection and div",
         {{".notdef", NOTDEF},
          {"E", ns({0, 2500, 9}) + DIV + HSBW + ns({0, 20, 300, 20, 600, 20}) + HSTEM3 +
                    ns({0, 30, 200, 30, 400, 30}) + VSTEM3 + DOTSECTION + ns({3, 2}) + DIV +
                    ns({7}) + RMOVETO + ns({400}) + HLINETO + ns({5, 4}) + DIV + ns({300}) +
                    RLINETO + ns({-400, 0}) + RLINETO + CLOSEPATH + DOTSECTION + ENDCHAR}},
         "hstem vstem"},
        {"seac with a base sidebearing",
         {{".notdef", NOTDEF},
          {"A", BOX},
          {"acute", ns({90, 333}) + HSBW + ns({0, 700}) + RMOVETO + ns({100, 100}) + RLINETO +
                        ns({-30, 0}) + RLINETO + CLOSEPATH + ENDCHAR},
          {"Aacute", ns({40, 600}) + HSBW + ns({90, 150, 20, 65, 194}) + SEAC}},
         "endchar"},
        {"subroutines called with operands on the stack",
         {{".notdef", NOTDEF},
          {"F", ns({0, 500}) + HSBW + ns({10, 10}) + RMOVETO + ns({100, 0, 6}) + CALLSUBR +
                    ns({0, 100, 6}) + CALLSUBR + CLOSEPATH + ENDCHAR}},
         "rlineto"},
    };
    for (const fixture_case &c : cases) {
        SCOPED_TRACE(c.what);
        program_spec s;
        s.glyphs = c.glyphs;
        // The four standard subroutines take 0 to 3, so the order of these three calls decides the
        // numbers 4, 5 and 6 that the fixtures use. All fixtures get them, whether they call them
        // or not.
        s.subrs.push_back(ns({50, 20}) + HSTEM + ns({0, 60}) + VSTEM + RETURN);     // 4
        s.subrs.push_back(ns({250, 20}) + HSTEM + ns({240, 60}) + VSTEM + RETURN);  // 5
        s.subrs.push_back(RLINETO + RETURN);                                        // 6
        type1_program p = make(s);
        converted c2 = convert(p);
        // A failed ASSERT leaves the whole test, so the fixtures after it do not run; a
        // disagreement of the oracle below lets the loop go on.
        ASSERT_EQ(c2.rc, fonts::OK);
        std::string said;
        EXPECT_TRUE(oracle_agrees(p, c2.cff, &said, c.ops)) << said;
    }
}

// fontTools draws sbw glyphs without their sidebearing point, so sbw is checked against the same
// glyph given by hsbw with the vertical sidebearing moved into its moveto and hints.
TEST(Type1Cff, SbwMovesTheGlyphByItsSidebearingPoint) {
    // a has the sidebearing point (10, 20) and b has 10 with no vertical part. The 20 therefore
    // shows up in b's numbers: the stem at 5 becomes 25 and the first moveto 0 0 becomes 0 20. The
    // rest of the two charstrings is the same.
    program_spec a, b;
    a.glyphs = {{".notdef", NOTDEF},
                {"B", ns({10, 20, 700, 0}) + SBW + ns({5, 40}) + HSTEM + ns({0, 0}) + RMOVETO +
                          ns({0, 100}) + RLINETO + ns({100}) + HLINETO + CLOSEPATH + ENDCHAR}};
    b.glyphs = {{".notdef", NOTDEF},
                {"B", ns({10, 700}) + HSBW + ns({25, 40}) + HSTEM + ns({0, 20}) + RMOVETO +
                          ns({0, 100}) + RLINETO + ns({100}) + HLINETO + CLOSEPATH + ENDCHAR}};
    converted ca = convert(make(a)), cb = convert(make(b));
    ASSERT_EQ(ca.rc, fonts::OK);
    ASSERT_EQ(cb.rc, fonts::OK);
    // Compares whole files, so widths and hints have to agree as well as the outline.
    EXPECT_EQ(ca.cff, cb.cff);
    // The fourth operand, 5, is the vertical advance. It was 0 above, where the conversion
    // succeeds.
    a.glyphs[1].second = ns({10, 20, 700, 5}) + SBW + ENDCHAR;
    EXPECT_EQ(convert(make(a)).rc, fonts::BAD) << "a vertical advance";
}

TEST(Type1Cff, HexadecimalEexecPartConvertsAsBinary) {
    program_spec s;
    s.glyphs = {{".notdef", NOTDEF}, {"A", BOX}};
    converted bin = convert(make(s));
    s.hex = true;
    converted hex = convert(make(s));
    ASSERT_EQ(bin.rc, fonts::OK);
    ASSERT_EQ(hex.rc, fonts::OK);
    EXPECT_EQ(bin.cff, hex.cff);
}

TEST(Type1Cff, BuiltInEncodingReadsBackByCodeAndName) {
    program_spec s;
    // .notdef stands second here, yet must come out as glyph 0 below, so the converter has to move
    // it to the front. The other glyph numbers are looked up by name and not assumed.
    s.glyphs = {{"B", BOX}, {".notdef", NOTDEF}, {"A", BOX}, {"zzz", BOX}};
    // A at two codes (a supplement), B at one, zzz unencoded; a code naming no glyph is dropped.
    s.encoding = "dup 65 /A put\ndup 97 /A put\ndup 66 /B put\ndup 67 /missing put\n";
    type1_program p = make(s);
    converted c = convert(p);
    ASSERT_EQ(c.rc, fonts::OK);
    uint32_t gids[256];
    // Starts at 0 so that the -1 expected below, for an encoding of the font's own, has to come
    // from the call.
    int predefined = 0;
    ASSERT_EQ(fonts::cff_encoding(bytes(c.cff), c.cff.size(), gids, &predefined), 1);
    EXPECT_EQ(predefined, -1);
    // nd starts at 1, the others at 0, because 0 is the answer expected for .notdef and an
    // untouched variable must not pass for it.
    uint32_t a = 0, b = 0, z = 0, nd = 1;
    ASSERT_EQ(fonts::cff_name_gid(bytes(c.cff), c.cff.size(), "A", 1, &a), 1);
    ASSERT_EQ(fonts::cff_name_gid(bytes(c.cff), c.cff.size(), "B", 1, &b), 1);
    ASSERT_EQ(fonts::cff_name_gid(bytes(c.cff), c.cff.size(), "zzz", 3, &z), 1);
    ASSERT_EQ(fonts::cff_name_gid(bytes(c.cff), c.cff.size(), ".notdef", 7, &nd), 1);
    EXPECT_EQ(nd, 0u);
    EXPECT_EQ(gids[65], a);
    EXPECT_EQ(gids[97], a);
    EXPECT_EQ(gids[66], b);
    // Code 67 names a glyph the font lacks and code 90 is not in the encoding at all; both have to
    // read back as 0, the number of .notdef.
    EXPECT_EQ(gids[67], 0u);
    EXPECT_EQ(gids[90], 0u);
    if (have_oracle()) {
        std::string said;
        EXPECT_TRUE(oracle_agrees(p, c.cff, &said)) << said;
    }
}

TEST(Type1Cff, WhatType2CannotSayExactlyIsBad) {
    struct bad_case {
        const char *what;
        std::string charstring;
    };
    // A correct opening for the charstrings below, so that BAD comes from what follows it. The
    // case without hsbw is the one that leaves it out.
    const std::string W = ns({0, 500}) + HSBW;
    // For the first case, 1/3 times 65536 is 21845.33, so no 16.16 number holds it. In "operands
    // left", rmoveto takes two of three numbers and one remains. Subroutine 40 is out of reach
    // because the array ends at 4.
    const std::vector<bad_case> cases = {
        {"a coordinate that is no 16.16 value", W + ns({1, 3}) + DIV + ns({0}) + RMOVETO + ENDCHAR},
        {"an OtherSubr beyond the first four", W + ns({0, 12}) + OTHERSUBR + ENDCHAR},
        {"a line before any moveto", W + ns({10, 10}) + RLINETO + ENDCHAR},
        {"a line after closepath without a moveto", W + ns({0, 0}) + RMOVETO + ns({10, 10}) +
                                                        RLINETO + CLOSEPATH + ns({5, 5}) + RLINETO +
                                                        ENDCHAR},
        {"operands left under an operator", W + ns({1, 0, 0}) + RMOVETO + ENDCHAR},
        {"no hsbw", ns({0, 0}) + RMOVETO + ENDCHAR},
        {"a charstring without endchar", W + ns({0, 0}) + RMOVETO},
        {"a subroutine that calls itself", W + ns({4}) + CALLSUBR + ENDCHAR},
        {"a subroutine past the array", W + ns({40}) + CALLSUBR + ENDCHAR},
        {"setcurrentpoint elsewhere",
         W + ns({0, 0}) + RMOVETO + ns({5, 5}) + SETCURRENTPOINT + ENDCHAR},
    };
    for (const bad_case &c : cases) {
        SCOPED_TRACE(c.what);
        program_spec s;
        s.glyphs = {{".notdef", NOTDEF}, {"A", c.charstring}};
        // Becomes number 4, the one the self-calling case asks for. It is present in all the fonts
        // of this loop, so merely holding such a subroutine is not what the other cases test.
        s.subrs.push_back(ns({4}) + CALLSUBR + RETURN);  // 4 calls itself
        EXPECT_EQ(convert(make(s)).rc, fonts::BAD);
    }
    program_spec s;
    s.glyphs = {{"A", BOX}};
    EXPECT_EQ(convert(make(s)).rc, fonts::BAD) << "no .notdef";
    s.glyphs = {{".notdef", NOTDEF}, {"A", BOX}};
    type1_program stroked = make(s);
    // Old and new text are both 12 characters, so len1 and len2 still describe the program and the
    // paint type is the one thing that differs from a good font.
    stroked.bytes.replace(stroked.bytes.find("/PaintType 0"), 12, "/PaintType 2");
    EXPECT_EQ(convert(stroked).rc, fonts::BAD) << "a stroked font";
}

TEST(Type1Cff, SubroutineFanOutStopsWithinTheBudget) {
    // Subr 4+k calls subr 5+k `fan` times, seven levels deep (within the call depth): with a fan
    // of 2 the glyph draws 128 lines; with 16, 16^7 would run, far past the program's budget.
    for (int fan : {2, 16}) {
        SCOPED_TRACE(fan);
        program_spec s;
        s.glyphs = {{".notdef", NOTDEF},
                    {"A", ns({0, 500}) + HSBW + ns({0, 0}) + RMOVETO + ns({4}) + CALLSUBR +
                              CLOSEPATH + ENDCHAR}};
        // Fills subrs 4 to 10; the last of them, at k = 6, calls subr 11, added after the loop.
        // The glyph calls subr 4 once, so subr 11 runs fan^7 times: 2^7 = 128, against 16^7 =
        // 268435456.
        for (int k = 0; k < 7; ++k) {
            std::string body;
            for (int i = 0; i < fan; ++i) body += ns({5 + k}) + CALLSUBR;
            s.subrs.push_back(body + RETURN);
        }
        s.subrs.push_back(ns({1, 0}) + RLINETO + RETURN);
        auto t0 = std::chrono::steady_clock::now();
        EXPECT_EQ(convert(make(s)).rc, fan == 2 ? fonts::OK : fonts::BAD);
        // The time includes building the font. It matters for the fan of 16, where a converter
        // that ran all the calls before refusing could still return BAD.
        EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(20));
    }
}

TEST(Type1Cff, ManyGlyphsOfManyWidthsConvertInLinearTime) {
    program_spec s;
    s.glyphs = {{".notdef", NOTDEF}};
    // Widths run from 100 to 2099 and then repeat, so each of the 2000 values comes up 20 times.
    // Work that grows with glyphs times distinct widths would show in the time limit below.
    for (int i = 0; i < 40000; ++i) {
        std::string name = "g";
        name += std::to_string(i);  // not "g" + ...: GCC 12 warns of a restrict overlap there
        s.glyphs.push_back({name, ns({0, 100 + i % 2000}) + HSBW + ns({0, 0}) + RMOVETO + ns({10}) +
                                      HLINETO + ENDCHAR});
    }
    auto t0 = std::chrono::steady_clock::now();
    converted c = convert(make(s));
    EXPECT_EQ(c.rc, fonts::OK);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(20));
    uint32_t gid = 0;
    EXPECT_EQ(fonts::cff_name_gid(bytes(c.cff), c.cff.size(), "g39999", 6, &gid), 1);
}

TEST(Type1Cff, DamagedProgramsReadNothingOutsideTheirBytes) {
    program_spec s;
    s.glyphs = {{".notdef", NOTDEF},
                {"A", BOX},
                {"C", ns({0, 500}) + HSBW + ns({0, 0}) + RMOVETO + ns({1}) + CALLSUBR + ENDCHAR}};
    type1_program p = make(s);
    // Every cut, in a buffer of exactly that size, so that ASan sees any read past it.
    for (size_t cut = 0; cut < p.bytes.size(); ++cut) {
        // A std::string keeps a zero byte after its end, which would hide a read one past the
        // data; the vector has no such byte.
        std::vector<uint8_t> buf(p.bytes.begin(), p.bytes.begin() + static_cast<long>(cut));
        // The lengths always add up to cut, so the converter cannot refuse for that reason and has
        // to parse what is there. Once the cut lies beyond the encrypted part, len2 takes in
        // trailer bytes as well.
        uint64_t len1 = p.len1 < cut ? p.len1 : cut, len2 = cut - len1;
        uint8_t *out = nullptr;
        uint64_t out_len = 0;
        // Either result will do, since the check is the sanitizer's. The buffer still has to be
        // freed on OK, or the leak would be reported instead.
        if (fonts::type1_to_cff(buf.data(), buf.size(), len1, len2, &out, &out_len) == fonts::OK)
            free(out);
    }
    // Each byte of the eexec part flipped in turn: the decryption spreads the damage.
    for (uint64_t i = p.len1; i < p.len1 + p.len2; ++i) {
        std::string d = p.bytes;
        // XOR with a nonzero value changes the byte whatever it was, so no round repeats the
        // undamaged program.
        d[i] = static_cast<char>(d[i] ^ 0x5a);
        std::vector<uint8_t> buf(d.begin(), d.end());
        uint8_t *out = nullptr;
        uint64_t out_len = 0;
        if (fonts::type1_to_cff(buf.data(), buf.size(), p.len1, p.len2, &out, &out_len) ==
            fonts::OK)
            free(out);
    }
    // Lengths that do not describe the program.
    uint8_t *out = nullptr;
    uint64_t out_len = 0;
    // Here len1 alone is one past the end. In the next call both lengths fit when taken singly and
    // their sum does not, so a check of each by itself would let it through.
    EXPECT_EQ(
        fonts::type1_to_cff(bytes(p.bytes), p.bytes.size(), p.bytes.size() + 1, 0, &out, &out_len),
        fonts::BAD);
    EXPECT_EQ(
        fonts::type1_to_cff(bytes(p.bytes), p.bytes.size(), p.len1, p.bytes.size(), &out, &out_len),
        fonts::BAD);
}

}  // namespace
