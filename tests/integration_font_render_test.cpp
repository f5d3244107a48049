// Font subsetting makes no glyph vanish. Small fixtures show that the subset of a simple TrueType
// font keeps every glyph any reader's route reaches for a shown code (ISO 32000-1 §9.6.6.4: the
// symbolic (3,0) and (1,0) routes, the non-symbolic routes by glyph name, the code as a glyph id),
// and that an sfnt whose outlines are a `CFF ` table, embedded as /FontFile2, keeps the glyphs
// its CFF charset names. Over the shared corpus, every file whose fonts the command subsets
// renders page for page as with --keep-fonts (mutool draw and pdftoppm at 150 dpi, and
// Ghostscript where it is installed), and its text extracts the same (pdftotext).
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <zlib.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "folium/folium.h"
#include "fonts/fonts.h"
#include "support/font_builder.h"
#include "support/pdf_builder.h"
#include "varnel/analysis/analysis.h"
#include "varnel/routes/routes.h"

namespace {

using namespace fonttest;
using pdftest::pdf_builder;

std::string inflate_all(const uint8_t *p, int64_t n) {
    std::string out(1 << 22, '\0');
    uLongf len = out.size();
    if (uncompress(reinterpret_cast<Bytef *>(&out[0]), &len, p, static_cast<uLong>(n)) != Z_OK)
        return std::string();
    out.resize(len);
    return out;
}

// A page showing the codes `text` (hexadecimal) with font 10 (its dictionary `font`, descriptor
// 12, program 13 stored with `prog_dict`), plus numbered `objects` and `streams`.
std::string one_page(const std::string &font, const std::string &flags_and_file,
                     const std::string &prog_dict, const std::string &program,
                     const std::string &text,
                     const std::vector<std::pair<int, std::string>> &objects = {},
                     const std::vector<std::pair<int, std::string>> &streams = {}) {
    pdf_builder b;
    b.obj(1, "<</Type/Catalog/Pages 2 0 R>>");
    b.obj(2, "<</Type/Pages/Kids[3 0 R]/Count 1>>");
    b.obj(3,
          "<</Type/Page/Parent 2 0 R/MediaBox[0 0 200 200]/Resources<</Font<</F1 10 0 R>>>>"
          "/Contents 4 0 R>>");
    b.stream(4, "", "BT /F1 12 Tf <" + text + "> Tj ET");
    b.obj(10, font);
    b.obj(12, "<</Type/FontDescriptor/FontName/Test" + flags_and_file + ">>");
    b.stream(13, prog_dict, program);
    for (const auto &o : objects) b.obj(o.first, o.second);
    for (const auto &s : streams) b.stream(s.first, "", s.second);
    return b.finish("/Root 1 0 R");
}

// The subset the font route makes of program 13, inflated; empty when it is left whole.
std::string subset_of(const std::string &pdf) {
    std::string program;
    folium_doc doc{};
    EXPECT_EQ(folium_load_mem(pdf.data(), pdf.size(), "t", &doc), 1) << folium_last_error();
    varnel::font_plan *plan = nullptr;
    EXPECT_EQ(varnel::font_plan_build(&doc, &plan), 0);
    for (int32_t i = 0; i < doc.objs.count; i++) {
        const folium_obj *o = &doc.objs.items[i];
        if (o->num != 13) continue;
        varnel::replacement rep{};
        varnel::run_stats counts;
        varnel::settings cfg;
        const varnel::route_facts facts{nullptr, plan};
        const varnel::route_job job{&doc, o, folium::span_bound(o, doc.len), &cfg, &facts, i};
        const varnel::route_out out{&rep, &counts, nullptr, nullptr};
        if (varnel::route_font_subset(&job, &out) == varnel::ROUTE_REPLACED)
            program = inflate_all(rep.new_data, rep.new_len);
        free(rep.new_dict);
        free(rep.new_data);
    }
    varnel::font_plan_free(plan);
    folium_doc_free(&doc);
    return program;
}

std::string hex(const std::string &codes) {
    static const char digits[] = "0123456789ABCDEF";
    std::string h;
    for (char c : codes) {
        h.push_back(digits[static_cast<uint8_t>(c) >> 4]);
        h.push_back(digits[static_cast<uint8_t>(c) & 15]);
    }
    return h;
}

// Glyph bytes that differ from glyph to glyph and do not deflate away, so that a subset is
// shorter than the whole program.
std::string noise(uint32_t seed, size_t n) {
    std::string s;
    for (size_t i = 0; i < n; i++) {
        seed = seed * 1103515245u + 12345u;
        s.push_back(static_cast<char>(seed >> 16));
    }
    return s;
}

// A cmap subtable of format 4 mapping each code to its glyph, one segment per code.
std::string format4(std::vector<std::pair<uint32_t, uint32_t>> map) {
    std::sort(map.begin(), map.end());  // segments in code order
    map.push_back({0xFFFF, 0});
    std::string s;
    be16(&s, 4);
    be16(&s, static_cast<uint32_t>(16 + 8 * map.size()));
    be16(&s, 0);
    be16(&s, static_cast<uint32_t>(2 * map.size()));
    be16(&s, 0);
    be16(&s, 0);
    be16(&s, 0);
    for (const auto &m : map) be16(&s, m.first);
    be16(&s, 0);
    for (const auto &m : map) be16(&s, m.first);
    for (const auto &m : map) be16(&s, m.first == 0xFFFF ? 1 : (m.second - m.first) & 0xFFFF);
    for (size_t i = 0; i < map.size(); i++) be16(&s, 0);
    return s;
}

struct subtable {
    uint32_t platform, encoding;
    std::vector<std::pair<uint32_t, uint32_t>> map;
};

std::string cmap_of(const std::vector<subtable> &subtables) {
    std::string s, body;
    be16(&s, 0);
    be16(&s, static_cast<uint32_t>(subtables.size()));
    for (const subtable &t : subtables) {
        be16(&s, t.platform);
        be16(&s, t.encoding);
        be32(&s, static_cast<uint32_t>(4 + 8 * subtables.size() + body.size()));
        body += format4(t.map);
    }
    return s + body;
}

// A `post` table of format 2 giving glyph g the name `names[g]` (empty: .notdef).
std::string post_of(uint32_t count, const std::vector<std::pair<uint32_t, std::string>> &names) {
    std::string s, strings;
    be32(&s, 0x00020000);
    s.append(28, '\0');
    be16(&s, count);
    std::vector<uint32_t> index(count, 0);
    uint32_t next = 258;
    for (const auto &n : names) {
        index[n.first] = next++;
        strings.push_back(static_cast<char>(n.second.size()));
        strings += n.second;
    }
    for (uint32_t i : index) be16(&s, i);
    return s + strings;
}

constexpr uint32_t GLYPHS = 80;  // more than 'A', so that the code as a glyph id is one

// A TrueType font of GLYPHS glyphs with the given cmap and (when non-empty) post tables.
std::string truetype_with(const std::string &cmap, const std::string &post) {
    std::vector<std::string> glyphs;
    for (uint32_t g = 0; g < GLYPHS; g++)
        glyphs.push_back(simple_glyph(static_cast<uint8_t>(g + 1)) + noise(g, 64));
    table_list tables = sfnt_tables(truetype(glyphs));
    tables.push_back({"cmap", cmap});
    if (!post.empty()) tables.push_back({"post", post});
    return sfnt(tables);
}

std::set<uint32_t> kept_glyphs(const std::string &font) {
    std::set<uint32_t> out;
    auto slices = glyph_slices(font);
    for (size_t i = 0; i < slices.size(); i++)
        if (!slices[i].empty()) out.insert(static_cast<uint32_t>(i));
    return out;
}

// Each route of ISO 32000-1 §9.6.6.4 a reader may take for a code of a simple TrueType font, and
// the readers' fallbacks: the subset keeps the union of the glyphs they reach, glyph 0 and the
// code as a glyph id, and nothing else; a name it cannot follow keeps the font whole.
TEST(FontRoutes, SimpleTrueTypeKeepsEveryGlyphAReaderMayTakeForACode) {
    struct row {
        const char *what;
        const char *flags;     // the descriptor's /Flags: 4 symbolic, 32 not
        const char *encoding;  // the font dictionary's /Encoding entry, or ""
        std::vector<subtable> cmap;
        std::vector<std::pair<uint32_t, std::string>> post;
        std::string text;
        std::set<uint32_t> kept;  // empty: the font stays whole
    };
    const row rows[] = {
        {"symbolic (3,0) at the code and the 0xF000, 0xF100 and 0xF200 pages, and (1,0)",
         "4",
         "",
         {{3, 0, {{0x41, 10}, {0xF041, 11}, {0xF141, 12}, {0xF241, 13}}}, {1, 0, {{0x41, 14}}}},
         {},
         "A",
         {0, 10, 11, 12, 13, 14, 'A'}},
        {"symbolic, (3,0) only, its glyphs on the 0xF000 page",
         "4",
         "",
         {{3, 0, {{0xF041, 11}, {0xF042, 15}}}},
         {},
         "A",
         {0, 11, 'A'}},
        {"symbolic, (1,0) only", "4", "", {{1, 0, {{0x41, 14}}}}, {}, "A", {0, 14, 'A'}},
        {"a /Differences name: (3,1) by its Unicode value, (1,0) by its MacRoman code, post",
         "32",
         "/Encoding<</BaseEncoding/WinAnsiEncoding/Differences[65/Aacute]>>",
         {{3, 1, {{0xC1, 20}, {0x41, 21}}}, {1, 0, {{0xE7, 22}}}},
         {{23, "Aacute"}},
         "A",
         {0, 20, 21, 22, 23, 'A'}},
        {"no /Encoding: the Standard, WinAnsi and MacRoman names of the code",
         "32",
         "",
         {{3, 1, {{0x20AC, 30}, {0xC4, 31}, {0x41, 32}}}},
         {},
         "\x80",
         {0, 30, 31, 0x80 < GLYPHS ? 0x80u : 0u}},
        {"a suffixed name through the name before the period too",
         "32",
         "/Encoding<</Differences[65/a.sc]>>",
         {{3, 1, {{0x61, 25}}}},
         {{26, "a.sc"}},
         "A",
         {0, 25, 26, 'A'}},
        {"a name whose Unicode value is not known here, in a font that maps Unicode values",
         "32",
         "/Encoding<</Differences[65/alpha]>>",
         {{3, 1, {{0x41, 21}, {0x3B1, 24}}}},
         {},
         "A",
         {}},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        const std::string font = truetype_with(
            cmap_of(r.cmap), r.post.empty() ? std::string() : post_of(GLYPHS, r.post));
        const std::string pdf = one_page(
            std::string("<</Type/Font/Subtype/TrueType/BaseFont/Test/FirstChar 0/LastChar 255") +
                r.encoding + "/FontDescriptor 12 0 R>>",
            std::string("/Flags ") + r.flags + "/FontFile2 13 0 R",
            "/Length1 " + std::to_string(font.size()), font, hex(r.text));
        const std::string sub = subset_of(pdf);
        if (r.kept.empty()) {
            EXPECT_TRUE(sub.empty());
            continue;
        }
        ASSERT_FALSE(sub.empty());
        std::set<uint32_t> want = r.kept;
        want.erase(0u);
        want.insert(0u);
        EXPECT_EQ(kept_glyphs(sub), want);
    }
}

// An OpenType font whose outlines are a `CFF ` table, embedded as /FontFile2: readers that take
// it for the CFF font it holds map names through its charset, and CIDs through the charset of a
// CID-keyed one. The subset is the CFF's inside a valid wrapper.
TEST(FontRoutes, OpenTypeCffUnderFontFile2KeepsWhatItsCharsetNames) {
    // Outlines that differ from glyph to glyph, so that a subset deflates shorter.
    auto draw = [](uint32_t seed) {
        std::string cs, n = noise(seed, 80);
        for (size_t i = 0; i + 1 < n.size(); i += 2)
            cs += num(static_cast<int8_t>(n[i]), true) + num(static_cast<int8_t>(n[i + 1]), true) +
                  std::string(1, 5);  // rlineto
        return cs + "\x0e";
    };
    auto otf = [&](const cff_spec &c, const std::string &cmap) {
        std::string maxp;
        be32(&maxp, 0x00005000);
        be16(&maxp, static_cast<uint32_t>(c.charstrings.size()));
        std::string hmtx;
        for (size_t g = 0; g < c.charstrings.size(); g++) be32(&hmtx, 500u << 16);
        return sfnt({{"CFF ", cff(c)},
                     {"cmap", cmap},
                     {"head", head_table(0)},
                     {"hmtx", hmtx},
                     {"maxp", maxp}},
                    0x4F54544F);
    };
    auto charstrings_kept = [](const std::string &font) {
        std::set<uint32_t> out;
        std::vector<std::string> cs = cff_charstrings(table_of(font, "CFF "));
        for (size_t g = 0; g < cs.size(); g++)
            if (cs[g] != "\x0e") out.insert(static_cast<uint32_t>(g));
        return out;
    };
    cff_spec c;
    c.charstrings = {"\x0e", draw(1), draw(2), draw(3)};
    c.subrs = {{}};

    // Simple: code 65 named B by /Differences; the cmap maps 'A' to glyph 1 and has no B, the
    // charset names glyph 2 B.
    c.sids = {34, 35, 36};  // A B C
    const std::string simple = otf(c, cmap_of({{3, 1, {{0x41, 1}}}}));
    std::string sub = subset_of(one_page(
        "<</Type/Font/Subtype/TrueType/BaseFont/Test/FirstChar 65/LastChar 65/Widths[500]"
        "/Encoding<</Differences[65/B]>>/FontDescriptor 12 0 R>>",
        "/Flags 32/FontFile2 13 0 R", "/Length1 " + std::to_string(simple.size()), simple, "41"));
    ASSERT_FALSE(sub.empty());
    // Glyph 0 is a lone endchar in this font, as dropped ones become.
    EXPECT_EQ(rd32(sub, 0), 0x4F54544Fu);
    EXPECT_EQ(table_of(sub, "hmtx"), table_of(simple, "hmtx"));
    EXPECT_EQ(table_of(sub, "maxp"), table_of(simple, "maxp"));
    EXPECT_EQ(charstrings_kept(sub), (std::set<uint32_t>{1, 2}));

    // Composite: CID 100 is glyph 3 by the /CIDToGIDMap, glyph 1 by the charset of the
    // CID-keyed CFF; glyph 2 is reached by neither.
    c.sids = {100, 200, 300};
    c.fd_of = {0, 0, 0, 0};
    const std::string cid = otf(c, cmap_of({{3, 1, {{0x41, 1}}}}));
    std::string map(2 * 101, '\0');
    map[2 * 100 + 1] = 3;
    sub = subset_of(one_page(
        "<</Type/Font/Subtype/Type0/BaseFont/Test/Encoding/Identity-H/DescendantFonts[11 0 R]>>",
        "/Flags 4/FontFile2 13 0 R", "/Length1 " + std::to_string(cid.size()), cid, "0064",
        {{11,
          "<</Type/Font/Subtype/CIDFontType2/BaseFont/Test/CIDSystemInfo<</Registry(Adobe)"
          "/Ordering(Identity)/Supplement 0>>/CIDToGIDMap 14 0 R/FontDescriptor 12 0 R>>"}},
        {{14, map}}));
    ASSERT_FALSE(sub.empty());
    EXPECT_EQ(charstrings_kept(sub), (std::set<uint32_t>{1, 3}));
}

// ---- Renders: subset against --keep-fonts ----

std::string slurp(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void spit(const std::string &path, const std::string &bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

std::string run(const std::string &cmd) {
    std::string out;
    FILE *p = popen(cmd.c_str(), "r");
    if (p == nullptr) return out;
    char buf[4096];
    size_t n = 0;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
    return out;
}

bool have(const char *tool) {
    return system((std::string("command -v ") + tool + " >/dev/null 2>&1").c_str()) == 0;
}

// Pages rendered per file: the corpus's longest files need no more to show their fonts, and the
// whole run stays within a couple of minutes on two cores.
constexpr int MAX_PAGES = 10;

// The pictures of pages 1 to MAX_PAGES of `pdf` at 150 dpi, mutool's PNGs then pdftoppm's PPMs,
// one string per page and renderer (empty strings for pages a renderer did not write).
std::vector<std::string> render(const std::string &pdf, const std::string &dir, int pages) {
    const std::string m = dir + "/m", p = dir + "/p";
    const int last = pages < MAX_PAGES ? pages : MAX_PAGES;
    run("mutool draw -q -r 150 -o " + m + "-%d.png '" + pdf + "' 1-" + std::to_string(last) +
        " >/dev/null 2>&1");
    run("pdftoppm -r 150 -f 1 -l " + std::to_string(last) + " '" + pdf + "' " + p +
        " >/dev/null 2>&1");
    std::vector<std::string> out;
    for (int i = 1; i <= last; i++) out.push_back(slurp(m + "-" + std::to_string(i) + ".png"));
    // pdftoppm pads the page number to the width of the last one.
    for (int i = 1; i <= last; i++) {
        std::string n = std::to_string(i);
        std::string page;
        for (size_t width = n.size(); page.empty() && width <= 4; width++)
            page = slurp(p + "-" + std::string(width - n.size(), '0') + n + ".ppm");
        out.push_back(page);
    }
    run("rm -f " + m + "-*.png " + p + "-*.ppm");
    return out;
}

int page_count(const std::string &pdf) {
    std::string info = run("pdfinfo '" + pdf + "' 2>/dev/null");
    size_t at = info.find("Pages:");
    return at == std::string::npos ? 0 : atoi(info.c_str() + at + 6);
}

// Compresses `in` with the command at its recommended settings and with --keep-fonts; 1 when both
// ran and subsetting changed the output, 0 when it changed nothing, -1 when the command failed.
int compress_both(const std::string &in, const std::string &dir, size_t *on, size_t *off) {
    const std::string cli = VARNEL_CLI;
    if (system(("'" + cli + "' '" + in + "' " + dir + "/on.pdf >/dev/null 2>&1").c_str()) != 0 ||
        system(("'" + cli + "' --keep-fonts '" + in + "' " + dir + "/off.pdf >/dev/null 2>&1")
                   .c_str()) != 0)
        return -1;
    const std::string a = slurp(dir + "/on.pdf"), b = slurp(dir + "/off.pdf");
    *on = a.size();
    *off = b.size();
    return a == b ? 0 : 1;
}

// Whether the two outputs render alike, page for page and renderer by renderer; a failure names
// the page.
void expect_same_pixels(const std::string &name, const std::string &dir) {
    const int pages = page_count(dir + "/off.pdf");
    ASSERT_GT(pages, 0) << name;
    std::vector<std::string> a = render(dir + "/on.pdf", dir, pages);
    std::vector<std::string> b = render(dir + "/off.pdf", dir, pages);
    ASSERT_EQ(a.size(), b.size());
    const size_t per = a.size() / 2;
    for (size_t i = 0; i < a.size(); i++) {
        const char *tool = i < per ? "mutool" : "pdftoppm";
        EXPECT_FALSE(b[i].empty()) << name << ": " << tool << " drew no page " << i % per + 1;
        EXPECT_TRUE(a[i] == b[i]) << name << ": " << tool << " draws page " << i % per + 1
                                  << " differently with its fonts subset";
    }
}

class FontRender : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!have("mutool") || !have("pdftoppm") || !have("pdfinfo"))
            GTEST_SKIP() << "mutool or poppler-utils missing";
        char templ[] = "/tmp/varnel_fontrender_XXXXXX";
        ASSERT_NE(mkdtemp(templ), nullptr);
        dir_ = templ;
    }
    void TearDown() override {
        if (!dir_.empty()) run("rm -rf " + dir_);
    }
    std::string dir_;
};

// Real fonts in the two forms that lost glyphs: a TrueType font made symbolic, its only cmap
// (3,0) with the glyphs on the 0xF000 page, or (1,0); and an OpenType CFF font embedded as
// /FontFile2, shown as a simple font and as a CIDFontType2 one. Each subset renders as the whole
// font does, and draws something.
TEST_F(FontRender, SymbolicTrueTypeAndOpenTypeCffRenderAsWholeOnes) {
    const std::string ttf = slurp("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf");
    const std::string otf = slurp("/usr/share/fonts/opentype/urw-base35/NimbusSans-Bold.otf");
    if (ttf.empty() || otf.empty()) GTEST_SKIP() << "fonts-dejavu-core or fonts-urw-base35 missing";
    const std::string text = "What's an interval?";
    auto glyph = [](const std::string &font, uint32_t u) {
        uint32_t gid = 0;
        EXPECT_EQ(fonts::truetype_cmap_lookup(reinterpret_cast<const uint8_t *>(font.data()),
                                              font.size(), 3, 1, u, &gid),
                  1);
        return gid;
    };
    // DejaVu Sans with its cmap replaced: the printable ASCII codes through the given subtables,
    // on the given pages; `shift` moves a subtable's codes to other letters' glyphs.
    struct sub {
        uint32_t platform, encoding, page, shift;
    };
    auto with_cmap = [&](const std::vector<sub> &subs, bool merge = true) {
        std::vector<subtable> cmap;
        for (const sub &t : subs) {
            std::vector<std::pair<uint32_t, uint32_t>> map;
            for (uint32_t c = 0x20; c < 0x7F; c++)
                map.push_back({t.page + c, glyph(ttf, 0x20 + (c - 0x20 + t.shift) % 0x5F)});
            if (merge && !cmap.empty() && cmap.back().platform == t.platform &&
                cmap.back().encoding == t.encoding)
                cmap.back().map.insert(cmap.back().map.end(), map.begin(), map.end());
            else
                cmap.push_back({t.platform, t.encoding, map});
        }
        table_list tables;
        for (const auto &t : sfnt_tables(ttf))
            if (t.first != "cmap") tables.push_back(t);
        tables.push_back({"cmap", cmap_of(cmap)});
        return sfnt(tables);
    };
    auto page = [&](const std::string &font_dict, const std::string &descriptor,
                    const std::string &program, const std::string &codes,
                    const std::vector<std::pair<int, std::string>> &objects) {
        pdf_builder b;
        b.obj(1, "<</Type/Catalog/Pages 2 0 R>>");
        b.obj(2, "<</Type/Pages/Kids[3 0 R]/Count 1>>");
        b.obj(3,
              "<</Type/Page/Parent 2 0 R/MediaBox[0 0 300 100]/Resources<</Font<</F1 10 0 R>>>>"
              "/Contents 4 0 R>>");
        b.stream(4, "", "BT /F1 24 Tf 10 40 Td <" + hex(codes) + "> Tj ET");
        b.obj(10, font_dict);
        b.obj(12,
              "<</Type/FontDescriptor/FontName/Test/FontBBox[-200 -300 1200 1000]"
              "/ItalicAngle 0/Ascent 900/Descent -200/CapHeight 700/StemV 80" +
                  descriptor + "/FontFile2 13 0 R>>");
        b.stream(13, "/Length1 " + std::to_string(program.size()), program);
        for (const auto &o : objects) b.obj(o.first, o.second);
        return b.finish("/Root 1 0 R");
    };
    const std::string simple =
        "<</Type/Font/Subtype/TrueType/BaseFont/Test/FirstChar 32/LastChar 126/Widths[" +
        [] {
            std::string w;
            for (int c = 32; c < 127; c++) w += "600 ";
            return w;
        }() +
        "]";
    std::string cids;
    for (char c : text) {
        uint32_t g = glyph(otf, static_cast<uint8_t>(c));
        cids.push_back(static_cast<char>(g >> 8));
        cids.push_back(static_cast<char>(g));
    }
    struct row {
        const char *what;
        std::string pdf;
    };
    const row rows[] = {
        {"symbolic, (3,0) only, on the 0xF000 page",
         page(simple + "/FontDescriptor 12 0 R>>", "/Flags 4", with_cmap({{3, 0, 0xF000, 0}}), text,
              {})},
        {"symbolic, (1,0) only", page(simple + "/FontDescriptor 12 0 R>>", "/Flags 4",
                                      with_cmap({{1, 0, 0, 0}}), text, {})},
        {"symbolic, (3,0) on the 0xF000 page and (1,0) mapping to other glyphs",
         page(simple + "/FontDescriptor 12 0 R>>", "/Flags 4",
              with_cmap({{3, 0, 0xF000, 0}, {1, 0, 0, 1}}), text, {})},
        {"symbolic, (3,0) at the code and on the 0xF000 page, to other glyphs",
         page(simple + "/FontDescriptor 12 0 R>>", "/Flags 4",
              with_cmap({{3, 0, 0, 0}, {3, 0, 0xF000, 2}}), text, {})},
        {"symbolic, (3,0) given twice",
         page(simple + "/FontDescriptor 12 0 R>>", "/Flags 4",
              with_cmap({{3, 0, 0, 0}, {3, 0, 0xF000, 2}}, false), text, {})},
        {"OpenType CFF as a simple font",
         page(simple + "/Encoding/WinAnsiEncoding/FontDescriptor 12 0 R>>", "/Flags 32", otf, text,
              {})},
        {"OpenType CFF as a simple font, named through /Differences",
         page(simple +
                  "/Encoding<</Differences[65/Amacron/Gbreve/germandbls]>>/FontDescriptor 12 0 R>>",
              "/Flags 32", otf, "ABC", {})},
        {"OpenType CFF as a CIDFontType2 font",
         page("<</Type/Font/Subtype/Type0/BaseFont/Test/Encoding/Identity-H"
              "/DescendantFonts[11 0 R]>>",
              "/Flags 4", otf, cids,
              {{11,
                "<</Type/Font/Subtype/CIDFontType2/BaseFont/Test/CIDSystemInfo<</Registry"
                "(Adobe)/Ordering(Identity)/Supplement 0>>/CIDToGIDMap/Identity/DW 600"
                "/FontDescriptor 12 0 R>>"}})},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        spit(dir_ + "/in.pdf", r.pdf);
        size_t on = 0, off = 0;
        // A cmap that gives a subtable twice keeps every glyph: the program loses only the
        // tables no reader reads.
        const bool twice = strstr(r.what, "twice") != nullptr;
        ASSERT_EQ(compress_both(dir_ + "/in.pdf", dir_, &on, &off), 1);
        if (!twice) {
            EXPECT_LT(on * 2, off);
        }
        expect_same_pixels(r.what, dir_);
        // Something is drawn: pdftoppm's page (P6, after its "255\n") is not all white.
        std::vector<std::string> px = render(dir_ + "/on.pdf", dir_, 1);
        ASSERT_EQ(px.size(), 2u);
        const size_t data = px[1].find("255\n");
        ASSERT_NE(data, std::string::npos);
        EXPECT_NE(px[1].find_first_not_of('\xff', data + 4), std::string::npos);
    }
}

// Every corpus file whose fonts the command subsets renders as with --keep-fonts: each page up to
// MAX_PAGES, with both renderers. Prints each such file's sizes.
TEST_F(FontRender, CorpusFilesRenderAsWithKeepFonts) {
    const std::string corpus = VARNEL_SHARED_DIR "/corpus";
    std::vector<std::string> files;
    {
        std::istringstream ls(run("ls '" + corpus + "'/*.pdf '" + corpus + "'/*.PDF 2>/dev/null"));
        for (std::string line; std::getline(ls, line);)
            if (!line.empty()) files.push_back(line);
    }
    if (files.empty()) GTEST_SKIP() << "no corpus at " << corpus;
    int subset = 0;
    for (const std::string &path : files) {
        const std::string name = path.substr(path.rfind('/') + 1);
        size_t on = 0, off = 0;
        if (compress_both(path, dir_, &on, &off) != 1) continue;
        subset++;
        printf("  %-52s %9zu bytes with fonts whole, %9zu subset\n", name.c_str(), off, on);
        EXPECT_LT(on, off) << name;
        expect_same_pixels(name, dir_);
        EXPECT_EQ(run("pdftotext '" + dir_ + "/on.pdf' - 2>/dev/null"),
                  run("pdftotext '" + dir_ + "/off.pdf' - 2>/dev/null"))
            << name << ": the text extracts differently";
        // Ghostscript's renders too, where it is installed.
        if (have("gs")) {
            const std::string gs = "gs -q -dNOPAUSE -dBATCH -dSAFER -sDEVICE=ppmraw -r150 -o ";
            const std::string a = run(gs + dir_ + "/g-on-%d.ppm '" + dir_ +
                                      "/on.pdf' >/dev/null 2>&1; cat " + dir_ + "/g-on-*.ppm");
            const std::string b = run(gs + dir_ + "/g-off-%d.ppm '" + dir_ +
                                      "/off.pdf' >/dev/null 2>&1; cat " + dir_ + "/g-off-*.ppm");
            run("rm -f " + dir_ + "/g-*.ppm");
            EXPECT_FALSE(b.empty()) << name << ": Ghostscript drew nothing";
            EXPECT_TRUE(a == b) << name
                                << ": Ghostscript draws it differently with its fonts subset";
        }
    }
    printf("  %d files with fonts subset rendered and compared\n", subset);
}

}  // namespace
