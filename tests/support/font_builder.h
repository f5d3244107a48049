// Builds tiny font programs for tests: sfnt files with `glyf` outlines (TrueType/OpenType
// specification), bare CFF fonts (CFF specification, Type 2 charstrings) and Type 1 programs with
// their eexec part (Type 1 font format), plus the readers the tests check results with.
//
// Tests only: uses the standard containers.
#ifndef VARNEL_TESTS_SUPPORT_FONT_BUILDER_H
#define VARNEL_TESTS_SUPPORT_FONT_BUILDER_H

#include <stdint.h>

#include <string>
#include <utility>
#include <vector>

namespace fonttest {

inline void be16(std::string *s, uint32_t v) {
    s->push_back(static_cast<char>(v >> 8));
    s->push_back(static_cast<char>(v));
}
inline void be32(std::string *s, uint32_t v) {
    be16(s, v >> 16);
    be16(s, v & 0xFFFF);
}
inline uint32_t rd16(const std::string &s, size_t at) {
    return static_cast<uint32_t>(static_cast<uint8_t>(s[at]) << 8 |
                                 static_cast<uint8_t>(s[at + 1]));
}
inline uint32_t rd32(const std::string &s, size_t at) {
    return rd16(s, at) << 16 | rd16(s, at + 2);
}

// ---- sfnt ----

using table_list = std::vector<std::pair<std::string, std::string>>;

// An sfnt with the tables in the given order, each 4-byte aligned (checksums left zero: readers
// of input do not check them).
inline std::string sfnt(const table_list &tables, uint32_t version = 0x00010000) {
    std::string out;
    be32(&out, version);
    be16(&out, static_cast<uint32_t>(tables.size()));
    be16(&out, 0);
    be16(&out, 0);
    be16(&out, 0);
    uint32_t off = static_cast<uint32_t>(12 + 16 * tables.size());
    std::string body;
    for (const auto &t : tables) {
        out += t.first;
        be32(&out, 0);
        be32(&out, off + static_cast<uint32_t>(body.size()));
        be32(&out, static_cast<uint32_t>(t.second.size()));
        body += t.second;
        while (body.size() % 4 != 0) body.push_back('\0');
    }
    return out + body;
}

// A one-point simple glyph; `tag` varies its coordinates so that glyphs differ.
inline std::string simple_glyph(uint8_t tag) {
    std::string g;
    be16(&g, 1);  // numberOfContours
    for (int i = 0; i < 4; ++i) be16(&g, tag);
    be16(&g, 0);        // endPtsOfContours[0]
    be16(&g, 0);        // instructionLength
    g.push_back(0x37);  // on curve, x and y short and positive
    g.push_back(static_cast<char>(tag));
    g.push_back(static_cast<char>(tag));
    return g;
}

// A composite glyph of the given components, each moved by word offsets.
inline std::string composite_glyph(const std::vector<uint32_t> &components) {
    std::string g;
    be16(&g, 0xFFFF);  // numberOfContours = -1
    for (int i = 0; i < 4; ++i) be16(&g, 0);
    for (size_t i = 0; i < components.size(); ++i) {
        uint32_t flags = 0x0001 | 0x0002 | (i + 1 < components.size() ? 0x0020 : 0);
        be16(&g, flags);
        be16(&g, components[i]);
        be16(&g, 10);
        be16(&g, 20);
    }
    return g;
}

inline std::string head_table(int long_loca) {
    std::string h;
    be32(&h, 0x00010000);
    be32(&h, 0x00010000);
    be32(&h, 0);           // checkSumAdjustment
    be32(&h, 0x5F0F3CF5);  // magicNumber
    be16(&h, 0);
    be16(&h, 1000);  // unitsPerEm
    h.append(16, '\0');
    h.append(8, '\0');
    be16(&h, 0);  // macStyle
    be16(&h, 8);  // lowestRecPPEM
    be16(&h, 2);
    be16(&h, static_cast<uint32_t>(long_loca));
    be16(&h, 0);
    return h;
}

// glyf and loca (short when it fits) for the glyphs; *long_loca says which.
inline std::pair<std::string, std::string> glyf_loca(const std::vector<std::string> &glyphs,
                                                     bool *long_loca) {
    std::string glyf, loca;
    std::vector<uint32_t> offs;
    for (const auto &g : glyphs) {
        offs.push_back(static_cast<uint32_t>(glyf.size()));
        glyf += g;
        while (glyf.size() % 2 != 0) glyf.push_back('\0');
    }
    offs.push_back(static_cast<uint32_t>(glyf.size()));
    *long_loca = glyf.size() > 0x1FFFE;
    for (uint32_t o : offs)
        if (*long_loca)
            be32(&loca, o);
        else
            be16(&loca, o / 2);
    return {glyf, loca};
}

// A TrueType font of the glyphs with hinting tables and a `DSIG` to drop.
inline std::string truetype(const std::vector<std::string> &glyphs) {
    bool long_loca = false;
    auto gl = glyf_loca(glyphs, &long_loca);
    std::string maxp;
    be32(&maxp, 0x00005000);
    be16(&maxp, static_cast<uint32_t>(glyphs.size()));
    std::string hmtx;
    for (size_t i = 0; i < glyphs.size(); ++i) {
        be16(&hmtx, 500);
        be16(&hmtx, 0);
    }
    return sfnt({{"DSIG", std::string("\0\0\0\1\0\0\0\0", 8)},
                 {"cvt ", std::string("\0\x10\0\x20", 4)},
                 {"fpgm", std::string("\xB0\x01", 2)},
                 {"glyf", gl.first},
                 {"head", head_table(long_loca ? 1 : 0)},
                 {"hmtx", hmtx},
                 {"loca", gl.second},
                 {"maxp", maxp}});
}

// The tables of an sfnt by tag.
inline std::vector<std::pair<std::string, std::string>> sfnt_tables(const std::string &font) {
    std::vector<std::pair<std::string, std::string>> out;
    uint32_t n = rd16(font, 4);
    for (uint32_t i = 0; i < n; ++i) {
        size_t r = 12 + 16 * i;
        out.push_back({font.substr(r, 4), font.substr(rd32(font, r + 8), rd32(font, r + 12))});
    }
    return out;
}

inline std::string table_of(const std::string &font, const std::string &tag) {
    for (const auto &t : sfnt_tables(font))
        if (t.first == tag) return t.second;
    return std::string();
}

// The glyph slices of an sfnt's glyf through its loca.
inline std::vector<std::string> glyph_slices(const std::string &font) {
    std::string head = table_of(font, "head"), loca = table_of(font, "loca"),
                glyf = table_of(font, "glyf");
    bool long_loca = rd16(head, 50) == 1;
    size_t n = loca.size() / (long_loca ? 4 : 2) - 1;
    std::vector<std::string> out;
    for (size_t i = 0; i < n; ++i) {
        uint32_t a = long_loca ? rd32(loca, 4 * i) : rd16(loca, 2 * i) * 2;
        uint32_t b = long_loca ? rd32(loca, 4 * i + 4) : rd16(loca, 2 * i + 2) * 2;
        out.push_back(glyf.substr(a, b - a));
    }
    return out;
}

// ---- CFF ----

// A DICT integer or a Type 2 charstring integer in its shortest form (-107..107 one byte,
// else the two-byte forms up to ±1131, else operator 28 / 29).
inline std::string num(int v, bool charstring = false) {
    std::string s;
    if (v >= -107 && v <= 107) {
        s.push_back(static_cast<char>(v + 139));
    } else if (v >= 108 && v <= 1131) {
        s.push_back(static_cast<char>((v - 108) / 256 + 247));
        s.push_back(static_cast<char>((v - 108) % 256));
    } else if (v <= -108 && v >= -1131) {
        s.push_back(static_cast<char>((-v - 108) / 256 + 251));
        s.push_back(static_cast<char>((-v - 108) % 256));
    } else if (charstring || (v >= -32768 && v <= 32767)) {
        s.push_back(28);
        be16(&s, static_cast<uint32_t>(v) & 0xFFFF);
    } else {
        s.push_back(29);
        be32(&s, static_cast<uint32_t>(v));
    }
    return s;
}
inline std::string off5(uint32_t v) {
    std::string s(1, 29);
    be32(&s, v);
    return s;
}

inline std::string cff_index(const std::vector<std::string> &items) {
    std::string s;
    be16(&s, static_cast<uint32_t>(items.size()));
    if (items.empty()) return s;
    s.push_back(4);
    uint32_t off = 1;
    be32(&s, off);
    for (const auto &i : items) be32(&s, off += static_cast<uint32_t>(i.size()));
    for (const auto &i : items) s += i;
    return s;
}

// Reads the INDEX at *pos of `s` and moves *pos past it.
inline std::vector<std::string> read_index(const std::string &s, size_t *pos) {
    std::vector<std::string> out;
    uint32_t count = rd16(s, *pos);
    if (count == 0) {
        *pos += 2;
        return out;
    }
    uint32_t osz = static_cast<uint8_t>(s[*pos + 2]);
    auto off = [&](uint32_t i) {
        uint32_t v = 0;
        for (uint32_t k = 0; k < osz; ++k)
            v = v << 8 | static_cast<uint8_t>(s[*pos + 3 + i * osz + k]);
        return v;
    };
    size_t base = *pos + 3 + (count + 1) * osz - 1;
    for (uint32_t i = 0; i < count; ++i)
        out.push_back(s.substr(base + off(i), off(i + 1) - off(i)));
    *pos = base + off(count);
    return out;
}

struct cff_spec {
    std::vector<std::string> charstrings;
    std::vector<uint32_t> sids;  // charset, for glyphs 1..n-1 (CIDs in a CID-keyed font)
    std::vector<std::string> strings;
    std::vector<std::string> gsubrs;
    std::vector<std::vector<std::string>> subrs;  // local Subrs per Private DICT
    std::vector<uint8_t> fd_of;                   // CID-keyed when non-empty: FD of each glyph
};

// A CFF with the layout header, Name, Top DICT, String, GSubr INDEXes, charset, FDSelect,
// CharStrings, FDArray and Private DICTs with their Subrs; offsets as 5-byte integers.
inline std::string cff(const cff_spec &c) {
    bool cid = !c.fd_of.empty();
    size_t nfd = cid ? c.subrs.size() : 1;
    std::string charset(1, 0);
    for (uint32_t sid : c.sids) be16(&charset, sid);
    std::string fdselect;
    if (cid) {
        fdselect.push_back(0);
        for (uint8_t f : c.fd_of) fdselect.push_back(static_cast<char>(f));
    }
    std::string names = cff_index({"Test"});
    std::string strings = cff_index(c.strings), gsubrs = cff_index(c.gsubrs);
    std::string charstrings = cff_index(c.charstrings);
    std::vector<std::string> privs;
    for (size_t i = 0; i < nfd; ++i) {
        std::string p = num(-20) + num(0) + std::string(1, 6);  // BlueValues
        if (!c.subrs[i].empty())
            p += off5(static_cast<uint32_t>(p.size() + 6)) + std::string(1, 19);
        privs.push_back(p);
    }
    // Top DICT: 5-byte offsets, so its size is known before the offsets are.
    auto top_dict = [&](uint32_t charset_at, uint32_t cs_at, uint32_t fd_at, uint32_t sel_at,
                        uint32_t priv_at) {
        std::string t;
        if (cid) t += num(391) + num(392) + num(0) + std::string("\x0c\x1e", 2);  // ROS
        t += num(1) + std::string(1, 2);  // FullName, a plain SID
        t += off5(charset_at) + std::string(1, 15) + off5(cs_at) + std::string(1, 17);
        if (cid)
            t += off5(fd_at) + std::string("\x0c\x24", 2) + off5(sel_at) +
                 std::string("\x0c\x25", 2);
        else
            t += off5(static_cast<uint32_t>(privs[0].size())) + off5(priv_at) + std::string(1, 18);
        return t;
    };
    size_t top_size = top_dict(0, 0, 0, 0, 0).size();
    size_t pos = 4 + names.size() + cff_index({std::string(top_size, ' ')}).size() +
                 strings.size() + gsubrs.size();
    uint32_t charset_at = static_cast<uint32_t>(pos);
    pos += charset.size();
    uint32_t sel_at = static_cast<uint32_t>(pos);
    pos += fdselect.size();
    uint32_t cs_at = static_cast<uint32_t>(pos);
    pos += charstrings.size();
    std::vector<uint32_t> priv_at(nfd);
    std::vector<std::string> subr_index(nfd);
    // FD dicts are also fixed-size: Private with two 5-byte operands.
    size_t fd_size = cff_index(std::vector<std::string>(nfd, std::string(11, ' '))).size();
    uint32_t fd_at = static_cast<uint32_t>(pos);
    if (cid) pos += fd_size;
    for (size_t i = 0; i < nfd; ++i) {
        priv_at[i] = static_cast<uint32_t>(pos);
        subr_index[i] = c.subrs[i].empty() ? std::string() : cff_index(c.subrs[i]);
        pos += privs[i].size() + subr_index[i].size();
    }
    std::string fdarray;
    if (cid) {
        std::vector<std::string> fds;
        for (size_t i = 0; i < nfd; ++i)
            fds.push_back(off5(static_cast<uint32_t>(privs[i].size())) + off5(priv_at[i]) +
                          std::string(1, 18));
        fdarray = cff_index(fds);
    }
    std::string out("\x01\x00\x04\x04", 4);
    out += names + cff_index({top_dict(charset_at, cs_at, fd_at, sel_at, priv_at[0])}) + strings +
           gsubrs + charset + fdselect + charstrings + fdarray;
    for (size_t i = 0; i < nfd; ++i) out += privs[i] + subr_index[i];
    return out;
}

// The CharStrings INDEX of a CFF (through the Top DICT's operator 17).
inline std::vector<std::string> cff_charstrings(const std::string &font) {
    size_t pos = static_cast<uint8_t>(font[2]);
    read_index(font, &pos);
    std::string top = read_index(font, &pos)[0];
    // Find operator 17 after a 5-byte operand (the subsetter writes them so) or a short one.
    std::vector<int64_t> ops;
    for (size_t i = 0; i < top.size();) {
        uint8_t b = static_cast<uint8_t>(top[i]);
        if (b == 29) {
            ops.push_back(static_cast<int32_t>(rd32(top, i + 1)));
            i += 5;
        } else if (b == 28) {
            ops.push_back(static_cast<int16_t>(rd16(top, i + 1)));
            i += 3;
        } else if (b >= 32 && b <= 246) {
            ops.push_back(b - 139);
            i += 1;
        } else if (b >= 247 && b <= 254) {
            ops.push_back(b <= 250 ? (b - 247) * 256 + static_cast<uint8_t>(top[i + 1]) + 108
                                   : -(b - 251) * 256 - static_cast<uint8_t>(top[i + 1]) - 108);
            i += 2;
        } else {
            if (b == 17) {
                size_t at = static_cast<size_t>(ops.back());
                return read_index(font, &at);
            }
            i += b == 12 ? 2 : 1;
            ops.clear();
        }
    }
    return {};
}

// ---- Type 1 ----

inline std::string t1_crypt(const std::string &in, uint16_t r, bool enc) {
    std::string out;
    for (char ch : in) {
        uint8_t c = static_cast<uint8_t>(ch);
        uint8_t o = static_cast<uint8_t>(c ^ (r >> 8));
        r = static_cast<uint16_t>((uint32_t{enc ? o : c} + r) * 52845u + 22719u);
        out.push_back(static_cast<char>(o));
    }
    return out;
}

// A Type 1 charstring encrypted with four lead bytes (lenIV 4).
inline std::string t1_charstring(const std::string &plain) {
    return t1_crypt(std::string("\0\0\0\0", 4) + plain, 4330, true);
}

struct type1_program {
    std::string bytes;
    uint64_t len1, len2, len3;
};

// A Type 1 program of named plaintext charstrings; the eexec part binary or hexadecimal, its
// plaintext opening with the four `lead` bytes.
inline type1_program type1(const std::vector<std::pair<std::string, std::string>> &glyphs,
                           bool hex = false, const std::string &lead = "\x11\x22\x33\x44") {
    std::string clear =
        "%!PS-AdobeFont-1.0: Test 001.000\n11 dict begin\n/FontName /Test def\n"
        "/Encoding 256 array\n0 1 255 {1 index exch /.notdef put} for\n"
        "dup 65 /A put\ndup 193 /Aacute put\nreadonly def\ncurrentfile eexec\n";
    std::string priv =
        "dup /Private 8 dict dup begin\n/RD{string currentfile exch readstring pop}executeonly "
        "def\n/ND{noaccess def}executeonly def\n/NP{noaccess put}executeonly def\n/lenIV 4 "
        "def\n/Subrs 1 array\n";
    std::string subr = t1_charstring("\x0b");  // return
    priv += "dup 0 " + std::to_string(subr.size()) + " RD " + subr + " NP\nND\n";
    priv += "2 index /CharStrings " + std::to_string(glyphs.size()) + " dict dup begin\n";
    for (const auto &g : glyphs) {
        std::string cs = t1_charstring(g.second);
        priv += "/" + g.first + " " + std::to_string(cs.size()) + " RD " + cs + " ND\n";
    }
    priv +=
        "end\nend\nreadonly put\nnoaccess put\ndup/FontName get exch definefont pop\n"
        "mark currentfile closefile\n";
    std::string enc = t1_crypt(lead + priv, 55665, true);
    if (hex) {
        static const char digits[] = "0123456789abcdef";
        std::string h;
        for (size_t i = 0; i < enc.size(); ++i) {
            h.push_back(digits[static_cast<uint8_t>(enc[i]) >> 4]);
            h.push_back(digits[static_cast<uint8_t>(enc[i]) & 15]);
            if (i % 32 == 31) h.push_back('\n');
        }
        enc = h;
    }
    std::string trailer;
    for (int i = 0; i < 8; ++i) trailer += std::string(64, '0') + "\n";
    trailer += "cleartomark\n";
    return {clear + enc + trailer, clear.size(), enc.size(), trailer.size()};
}

// The plaintext of a program's eexec part (binary).
inline std::string t1_private_text(const std::string &bytes, uint64_t len1, uint64_t len2) {
    return t1_crypt(bytes.substr(len1, len2), 55665, false).substr(4);
}

}  // namespace fonttest

#endif  // VARNEL_TESTS_SUPPORT_FONT_BUILDER_H
