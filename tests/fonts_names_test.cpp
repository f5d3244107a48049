// Glyph names as character codes: the Unicode value a name stands for (ISO 32000-1 §9.10.2,
// Annex D), code page 1252 at WinAnsiEncoding's codes, and MacRomanEncoding codes by name.
#include <gtest/gtest.h>
#include <string.h>

#include "fonts/fonts.h"

namespace {

TEST(FontsNames, GlyphNamesAndCodesMapToCharacters) {
    struct row {
        const char *name;
        uint32_t unicode;
    };
    const row names[] = {
        {"A", 0x41},         {"eacute", 0xE9},
        {"Euro", 0x20AC},    {"quotedblleft", 0x201C},  // code page 1252 at 0x80..0x9F
        {"fi", 0xFB01},      {"Lslash", 0x141},         // Standard names WinAnsi lacks
        {"uni0416", 0x416},  {"uniFFFF", 0xFFFF},
        {"u1F600", 0x1F600}, {"u10FFFF", 0x10FFFF},
        {"ugrave", 0xF9},  // starts like "uXXXX" but is a name
        {"uni00e9", 0},      {"u12345678", 0},
        {"uni041", 0},       {"un1234", 0},
        {"nosuchname", 0},   {"", 0},
    };
    for (const row &r : names) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(fonts::glyph_name_unicode(r.name, static_cast<uint32_t>(strlen(r.name))),
                  r.unicode);
    }
    const uint32_t codes[][2] = {{0x41, 0x41}, {0x7F, 0x7F},  {0x80, 0x20AC}, {0x81, 0},
                                 {0x8D, 0},    {0x9F, 0x178}, {0xA0, 0xA0},   {0xFF, 0xFF}};
    for (const auto &c : codes)
        EXPECT_EQ(fonts::cp1252_unicode(static_cast<uint8_t>(c[0])), c[1]) << c[0];
    struct mac {
        const char *name;
        int code;
    };
    const mac macs[] = {{"A", 65},        {"Adieresis", 0x80}, {"space", 32},
                        {"notequal", -1}, {"Aa", -1},          {"", -1}};
    for (const mac &m : macs)
        EXPECT_EQ(fonts::mac_roman_code(m.name, static_cast<uint32_t>(strlen(m.name))), m.code)
            << m.name;
}

}  // namespace
