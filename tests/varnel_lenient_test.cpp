// Files other readers open and the recommended settings now open too: a header behind other
// bytes or without its dash, page trees with kids that are missing, free, no pages or cycles,
// untyped leaves, a wrong /Count, unreadable objects nothing needs and numbers far beyond the
// file. Each output passes qpdf --check and shows the pages the lenient walk found; varnel_file
// and the strict loader refuse what they refused.
#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "folium/folium.h"
#include "support/pdf_builder.h"
#include "varnel/varnel.h"

namespace {

using pdftest::temp_file;

using objects = std::vector<std::pair<int, std::string>>;

std::string read_all(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

std::string run(const std::string &cmd, int *status) {
    std::string out;
    FILE *p = popen(cmd.c_str(), "r");
    if (!p) return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    *status = pclose(p);
    return out;
}

// A file of `objs` behind `lead` and `header`, with a classic table of absolute offsets (the
// bytes before the header counted) over numbers 0..size-1 (0: up to the largest number), and
// `trailer` among the trailer's entries.
std::string file(const objects &objs, const std::string &lead = "",
                 const std::string &header = "%PDF-1.4", int size = 0,
                 const std::string &trailer = "") {
    std::string out = lead + header + "\n%\xE2\xE3\xCF\xD3\n";
    std::vector<long> offsets;
    int max = 0;
    for (const auto &o : objs) max = o.first > max ? o.first : max;
    if (size <= 0) size = max + 1;
    offsets.assign(static_cast<size_t>(size), -1);
    for (const auto &o : objs) {
        if (o.first < size) offsets[static_cast<size_t>(o.first)] = static_cast<long>(out.size());
        out += std::to_string(o.first) + " 0 obj\n" + o.second + "\nendobj\n";
    }
    const size_t xref = out.size();
    out += "xref\n0 " + std::to_string(size) + "\n";
    char line[32];
    for (int i = 0; i < size; ++i) {
        const long off = offsets[static_cast<size_t>(i)];
        if (off < 0)
            snprintf(line, sizeof line, "%010d %05d f\r\n", 0, i == 0 ? 65535 : 0);
        else
            snprintf(line, sizeof line, "%010ld 00000 n\r\n", off);
        out += line;
    }
    out += "trailer\n<</Size " + std::to_string(size) + "/Root 1 0 R" + trailer +
           ">>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
    return out;
}

const std::string kContent = "<</Length 17>>\nstream\n0 0 m 90 90 l S\nendstream";

std::string page(const std::string &extra = "") {
    return "<</Type/Page/Parent 2 0 R/MediaBox[0 0 200 200]/Contents 9 0 R" + extra + ">>";
}

// Catalog 1, tree root 2 with `kids` and `count`, content 9, and `more`.
objects tree(const std::string &kids, int count, const objects &more) {
    objects o = {{1, "<</Type/Catalog/Pages 2 0 R>>"},
                 {2, "<</Type/Pages/Kids[" + kids + "]/Count " + std::to_string(count) + ">>"},
                 {9, kContent}};
    o.insert(o.end(), more.begin(), more.end());
    return o;
}

// Pages of the lenient walk over `pdf`, -1 when it refuses (its message in *err).
int lenient_pages(const std::string &pdf, std::string *err) {
    auto *copy = static_cast<uint8_t *>(malloc(pdf.size()));
    memcpy(copy, pdf.data(), pdf.size());
    folium_doc doc{};
    folium::load_options lo{};
    lo.lenient_pages = true;
    const int rc = folium::load_owned(copy, static_cast<int64_t>(pdf.size()), "in", &doc, &lo);
    const int n = rc == 0 ? doc.pages.count : -1;
    if (rc != 0) *err = folium_last_error();
    folium_doc_free(&doc);
    return n;
}

struct fixture {
    const char *name;
    std::string pdf;
    int pages;                // what the lenient walk finds and the output shows
    const char *classic_err;  // varnel_file's message today; null: it compresses
};

std::vector<fixture> fixtures() {
    const objects one = tree("3 0 R", 1, {{3, page()}});
    const char *broken = "pdf parse failed: could not resolve the page tree (obj 2 ";
    return {
        // Both read a file whose header is not at its first byte, as readers do.
        {"bytes before the header", file(one, std::string(600, 'x') + "\n"), 1, nullptr},
        {"header without its dash", file(one, "", "%PDF1.4"), 1, nullptr},
        {"missing kid", file(tree("3 0 R 40 0 R 4 0 R", 3, {{3, page()}, {4, page()}})), 2, broken},
        // 5 is a free entry of the table, with no definition in the body.
        {"free kid", file(tree("5 0 R 3 0 R", 2, {{3, page()}, {6, "null"}})), 1, broken},
        {"font dictionary as kid",
         file(tree("3 0 R 4 0 R 5 0 R", 3,
                   {{3, page()},
                    {4, "<</Type/Font/Subtype/Type1/BaseFont/Helvetica>>"},
                    {5, page("/Rotate 90")}})),
         2, broken},
        {"leaf without /Type",
         file(tree("3 0 R 4 0 R", 2,
                   {{3, page()}, {4, "<</Parent 2 0 R/MediaBox[0 0 100 300]/Contents 9 0 R>>"}})),
         2, nullptr},
        {"node listing itself",
         file(tree("6 0 R", 1,
                   {{3, page()}, {6, "<</Type/Pages/Parent 2 0 R/Kids[3 0 R 6 0 R]/Count 1>>"}})),
         1, broken},
        {"page whose dictionary never closes",
         file(tree("3 0 R 4 0 R", 2,
                   {{3, page()},
                    {4,
                     "<</Type/Page/Parent 2 0 R/MediaBox[0 0 300 300]/Contents 9 0 R"
                     "/Resources<</ProcSet[/PDF/Text"}})),
         2, broken},
        // The catalog's tree root is a page that also lists kids: a page is a leaf.
        {"page with /Kids",
         file({{1, "<</Type/Catalog/Pages 2 0 R>>"},
               {2, "<</Type/Page/Kids[3 0 R]/Count 1/MediaBox[0 0 50 50]/Contents 9 0 R>>"},
               {3, page()},
               {9, kContent}}),
         1, nullptr},
        // The walk's scanners end the name at 0xFF, the tokenizer reads "/Page\xFF".
        {"page whose /Type reads as another name",
         file(tree("3 0 R", 1,
                   {{3, "<</Type/Page\xFF/Parent 2 0 R/MediaBox[0 0 50 50]/Contents 9 0 R>>"}})),
         1, nullptr},
        // Not the tree, but what else stood between such files and a clean output: an /ID
        // whose hex string holds another byte is made anew.
        {"damaged /ID", file(one, "", "%PDF-1.4", 0, "/ID[<0a1b[2c><0a1b2c>]"), 1, nullptr},
        {"wrong /Count", file(tree("3 0 R 4 0 R", 7, {{3, page()}, {4, page()}})), 2, nullptr},
        {"unclosed dictionary nothing references",
         file(tree("3 0 R", 1, {{3, page()}, {4, "<</Type/Font/Widths[1 2 (open"}})), 1, nullptr},
        {"number far beyond the file size",
         file(tree("3 0 R", 1, {{3, page()}, {900000, "<</Junk 1>>"}}), "", "%PDF-1.4", 10), 1,
         "object number 900000 out of range for a "},
    };
}

TEST(Lenient, RecommendedSettingsOpenWhatReadersOpen) {
    for (const fixture &f : fixtures()) {
        SCOPED_TRACE(f.name);
        std::string err;
        ASSERT_EQ(lenient_pages(f.pdf, &err), f.pages) << err;

        temp_file in(f.pdf);
        temp_file out("");
        // The repair is the rewrite, which a damaged tiny file may not make smaller.
        varnel_options o;
        varnel_options_init(&o, sizeof o);
        o.always_rewrite = 1;
        ASSERT_EQ(varnel_compress(in.c_str(), out.c_str(), &o), 0) << varnel_last_error();
        const std::string bytes = read_all(out.path());
        EXPECT_EQ(bytes.rfind("%PDF-1.5\n", 0), 0u);

        int st = 0;
        const std::string check = run("qpdf --check " + out.path() + " 2>&1", &st);
        EXPECT_EQ(st, 0) << check;
        EXPECT_EQ(check.find("WARNING"), std::string::npos) << check;
        const std::string n = run("qpdf --show-npages " + out.path() + " 2>&1", &st);
        EXPECT_EQ(st, 0) << n;
        EXPECT_EQ(atoi(n.c_str()), f.pages) << n;

        // The output reads back with the strict walk: its tree has nothing left to skip.
        folium_doc doc{};
        ASSERT_EQ(folium_load_mem(bytes.data(), bytes.size(), "out", &doc), 1)
            << folium_last_error();
        EXPECT_EQ(doc.pages.count, f.pages);
        folium_doc_free(&doc);
    }
}

// A page whose dictionary never closes is written up to the last whole entry or element, with
// the containers still open closed after it.
TEST(Lenient, UnclosedPageIsReadAsFarAsItGoes) {
    struct row {
        const char *tail;       // the page's last bytes, after /Resources
        const char *resources;  // its /Resources in the output
    } rows[] = {
        {"<</ProcSet[/PDF/Text", "<</ProcSet[/PDF/Text]>>"},
        {"<</ExtGState<</G1<</CA 0.5>>/G2", "<</ExtGState<</G1<</CA 0.5>>>>>>"},
        {"<</ProcSet[/PDF]/Font", "<</ProcSet[/PDF]>>"},
        {"<</ProcSet[/PDF]/X (never ends", "<</ProcSet[/PDF]>>"},
        {"<</ProcSet[/PDF]/X]", "<</ProcSet[/PDF]>>"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.tail);
        const std::string pdf =
            file(tree("3 0 R", 1,
                      {{3,
                        "<</Type/Page/Parent 2 0 R/MediaBox[0 0 300 300]/Contents 9 0 R"
                        "/Resources" +
                            std::string(r.tail)}}));
        temp_file in(pdf);
        temp_file out("");
        varnel_options o;
        varnel_options_init(&o, sizeof o);
        o.always_rewrite = 1;
        ASSERT_EQ(varnel_compress(in.c_str(), out.c_str(), &o), 0) << varnel_last_error();
        int st = 0;
        const std::string check = run("qpdf --check " + out.path() + " 2>&1", &st);
        EXPECT_EQ(st, 0) << check;
        EXPECT_EQ(check.find("WARNING"), std::string::npos) << check;
        const std::string bytes = read_all(out.path());
        folium_doc doc{};
        ASSERT_EQ(folium_load_mem(bytes.data(), bytes.size(), "out", &doc), 1)
            << folium_last_error();
        char *res = folium_page_resources(&doc, 0);
        EXPECT_STREQ(res, r.resources);
        EXPECT_EQ(doc.pages.items[0].box_x1, 300);
        free(res);
        folium_doc_free(&doc);
    }
}

TEST(Lenient, ClassicAndStrictLoaderRefuseWhatTheyRefused) {
    for (const fixture &f : fixtures()) {
        SCOPED_TRACE(f.name);
        temp_file in(f.pdf);
        temp_file out("");
        const int rc = varnel_file(in.c_str(), out.c_str(), 0);
        if (f.classic_err == nullptr) {
            EXPECT_EQ(rc, 0) << varnel_last_error();
            continue;
        }
        EXPECT_EQ(rc, -1);
        const std::string msg = varnel_last_error();
        EXPECT_EQ(msg.rfind(f.classic_err, 0), 0u) << msg;
        EXPECT_EQ(read_all(out.path()), "");
        // The document core's own entry walks strictly, as the info and check commands need.
        if (msg.rfind("pdf parse failed: ", 0) == 0) {
            folium_doc doc{};
            EXPECT_EQ(folium_load_mem(f.pdf.data(), f.pdf.size(), "in", &doc), 0);
            EXPECT_EQ("pdf parse failed: " + std::string(folium_last_error()), msg);
            folium_doc_free(&doc);
        }
    }
}

// A walk that skips every kid finds no page: the file is refused as having none.
TEST(Lenient, NothingFoundIsStillRefused) {
    struct row {
        const char *name;
        std::string pdf;
        const char *message;
    } rows[] = {
        {"only a font as kid",
         file(tree("4 0 R 40 0 R", 2, {{4, "<</Type/Font/Subtype/Type1/BaseFont/Helvetica>>"}})),
         "pdf parse failed: document has no pages"},
        {"tree root is no node",
         file({{1, "<</Type/Catalog/Pages 4 0 R>>"}, {4, "<</Type/Font>>"}}),
         "pdf parse failed: could not resolve the page tree (obj 4 "},
        // Without a header, what does not load is refused as no PDF.
        {"no header, no pages", file({{1, "<</Type/Catalog/Pages 2 0 R>>"}}, "", "%PDFx1.4"),
         "not a PDF file (missing %PDF header): "},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        temp_file in(r.pdf);
        temp_file out("");
        EXPECT_EQ(varnel_compress(in.c_str(), out.c_str(), nullptr), -1);
        const std::string msg = varnel_last_error();
        EXPECT_EQ(msg.rfind(r.message, 0), 0u) << msg;
        EXPECT_EQ(read_all(out.path()), "");
    }
}

}  // namespace
