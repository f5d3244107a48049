// The structural writer through varnel_compress: what is dropped, merged and renumbered, the
// page tree written from the walk, and the cross-reference stream read back by the project's
// loader and by qpdf. The classic setting stays varnel_file's output byte for byte.
#include <gtest/gtest.h>

#include <stdio.h>

#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "folium/folium.h"
#include "support/pdf_builder.h"
#include "varnel/varnel.h"
#include "varnel/write/write_impl.h"

namespace {

using pdftest::pdf_builder;
using pdftest::temp_file;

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

// The output of one file, loaded back with the project's loader.
struct output {
    std::string bytes;
    std::string stats;
    folium_doc doc{};
    std::map<int64_t, std::string> text;  // object number -> value text (stream: dictionary)
    std::map<int64_t, std::string> data;  // object number -> stream data as stored
    ~output() { folium_doc_free(&doc); }
};

// The recommended settings, but the rewrite always written: these tests read its structure,
// and a tiny fixture's rewrite may well not be smaller than the fixture.
varnel_options options(int level = 0) {
    varnel_options o;
    varnel_options_init(&o, sizeof o);
    o.level = level;
    o.always_rewrite = 1;
    return o;
}

// Compresses `pdf` and loads the result; fails the test on any error.
void compress(const std::string &pdf, const varnel_options &o, output *out) {
    temp_file in(pdf);
    temp_file dst("");
    ASSERT_EQ(varnel_compress(in.c_str(), dst.c_str(), &o), 0) << varnel_last_error();
    out->stats = varnel_stats();
    out->bytes = read_all(dst.path());
    ASSERT_EQ(folium_load_mem(out->bytes.data(), out->bytes.size(), "out", &out->doc), 1)
        << folium_last_error();
    const folium_doc &d = out->doc;
    for (int32_t i = 0; i < d.objs.count; ++i) {
        const folium_obj &r = d.objs.items[i];
        std::string t;
        if (r.in_objstm) {
            t.assign(reinterpret_cast<const char *>(r.text), static_cast<size_t>(r.text_len));
        } else {
            const int64_t end = r.has_stream ? r.stream_kw_pos : r.endobj_pos;
            std::string s(reinterpret_cast<const char *>(d.data) + r.head_pos,
                          static_cast<size_t>(end - r.head_pos));
            t = s.substr(s.find("obj") + 3);
            if (r.has_stream)
                out->data[r.num].assign(reinterpret_cast<const char *>(d.data) + r.data_start,
                                        static_cast<size_t>(r.data_len));
        }
        out->text[r.num] = t;
    }
}

// Every object's text and data as the loader reads them (object-stream members decoded).
std::string all_text(const output &o) {
    std::string all;
    for (const auto &kv : o.text) all += kv.second + "\n";
    for (const auto &kv : o.data) all += kv.second + "\n";
    return all;
}

std::vector<int64_t> refs_in(const std::string &s) {
    std::vector<int64_t> out;
    folium::lexer lx{reinterpret_cast<const uint8_t *>(s.data()), static_cast<int64_t>(s.size()),
                     0};
    folium::token t{};
    while (folium::lex_item(&lx, &t)) {
        if (t.kind == folium::TOK_REF) out.push_back(t.value);
    }
    return out;
}

std::string qpdf_check(const std::string &bytes, int *status) {
    temp_file f(bytes);
    return run("qpdf --check " + f.path() + " 2>&1", status);
}

const std::string kContent = "BT /F1 12 Tf 72 720 Td (Hello) Tj ET";

// A one-page document whose catalog is 1, tree 2, page 3, content 4; `extra` objects follow.
pdf_builder base(const std::string &page_extra = "") {
    pdf_builder b;
    b.obj(1, "<</Type/Catalog/Pages 2 0 R>>");
    b.obj(2, "<</Type/Pages/Kids[3 0 R]/Count 1>>");
    b.obj(3, "<</Type/Page/Parent 2 0 R/MediaBox[0 0 612 792]/Contents 4 0 R" + page_extra + ">>");
    b.stream(4, "", kContent);
    return b;
}

TEST(Structure, DropsWhatNoReferenceReachesAndEveryReferenceResolves) {
    pdf_builder b =
        base("/Note(see 5 0 R)/Mark/6#200#20R % 7 0 R\n/Bad 40 0 R/Free 8 0 R/Self 9 0 R");
    b.obj(5, "(UNREACHED-IN-STRING)");
    b.obj(6, "(UNREACHED-IN-NAME)");
    b.obj(7, "(UNREACHED-IN-COMMENT)");
    b.obj(9, "<</Loop 10 0 R/Tag(CYCLE-A)>>");
    b.obj(10, "<</Loop 9 0 R/Tag(CYCLE-B)>>");
    b.obj(11, "(UNREACHED-ALONE)");
    output out;
    compress(b.finish("/Root 1 0 R"), options(), &out);
    const std::string all = all_text(out);
    for (const char *gone :
         {"UNREACHED-IN-STRING", "UNREACHED-IN-NAME", "UNREACHED-IN-COMMENT", "UNREACHED-ALONE"})
        EXPECT_EQ(all.find(gone), std::string::npos) << gone;
    EXPECT_NE(all.find("CYCLE-A"), std::string::npos);
    EXPECT_NE(all.find("CYCLE-B"), std::string::npos);
    // Numbers are dense and every reference names a written object; the missing (40) and free
    // (8) targets became null.
    std::set<int64_t> nums;
    for (const auto &kv : out.text) nums.insert(kv.first);
    ASSERT_FALSE(nums.empty());
    EXPECT_EQ(*nums.begin(), 1);
    for (const auto &kv : out.text)
        for (int64_t r : refs_in(kv.second)) EXPECT_TRUE(nums.count(r)) << kv.second;
    const std::string page = out.text[out.doc.pages.items[0].num];
    EXPECT_NE(page.find("/Bad null"), std::string::npos) << page;
    EXPECT_NE(page.find("/Free null"), std::string::npos) << page;
    // 5, 6, 7, 11 and the input's page-tree node, replaced by the one written from the walk.
    EXPECT_NE(out.stats.find("\"objects_dropped\":5"), std::string::npos) << out.stats;
    int st = 0;
    const std::string report = qpdf_check(out.bytes, &st);
    EXPECT_EQ(st, 0) << report;
    EXPECT_EQ(report.find("WARNING"), std::string::npos) << report;
}

// Two fonts that differ only in their objects' numbers (each with its own identical program
// stream and an identical indirect /Length) become one; the two pages stay two.
TEST(Structure, MergesIdenticalObjectsToAFixedPointButNotPages) {
    // Bytes DEFLATE cannot shrink, so the program is written as it is stored.
    std::string program(3000, '\0');
    uint32_t x = 12345;
    for (char &ch : program) {
        x = x * 1103515245u + 12345u;
        ch = static_cast<char>(x >> 24);
    }
    pdf_builder b;
    b.obj(1, "<</Type/Catalog/Pages 2 0 R>>");
    b.obj(2, "<</Type/Pages/Kids[3 0 R 4 0 R]/Count 2>>");
    b.obj(3,
          "<</Type/Page/Parent 2 0 R/MediaBox[0 0 612 792]/Resources<</Font<</F1 6 0 R>>>>"
          "/Contents 5 0 R/Annots[12 0 R]>>");
    b.obj(4,
          "<</Type/Page/Parent 2 0 R/MediaBox[0 0 612 792]/Resources<</Font<</F1 7 0 R>>>>"
          "/Contents 5 0 R/Annots[13 0 R]>>");
    b.stream(5, "", kContent);
    b.obj(6, "<</Type/Font/Subtype/Type1/BaseFont/Demo/FontDescriptor 8 0 R>>");
    b.obj(7, "<</Type/Font/Subtype/Type1/BaseFont/Demo/FontDescriptor 9 0 R>>");
    b.obj(8, "<</Type/FontDescriptor/FontName/Demo/FontFile 10 0 R>>");
    b.obj(9, "<</Type/FontDescriptor/FontName/Demo/FontFile 11 0 R>>");
    b.stream(10, "/Length 14 0 R", program);
    b.stream(11, "/Length 15 0 R", program);
    b.obj(12, "<</Subtype/Link/Rect[0 0 10 10]/Border[0 0 0]>>");
    b.obj(13, "<</Subtype/Link/Rect[0 0 10 10]/Border[0 0 0]>>");
    b.obj(14, std::to_string(program.size()));
    b.obj(15, std::to_string(program.size()));
    output out;
    compress(b.finish("/Root 1 0 R"), options(), &out);
    int programs = 0, fonts = 0, links = 0;
    for (const auto &kv : out.data) programs += kv.second.find(program) != std::string::npos;
    for (const auto &kv : out.text) {
        fonts += kv.second.find("/Type/Font/") != std::string::npos;
        links += kv.second.find("/Subtype/Link") != std::string::npos;
    }
    EXPECT_EQ(programs, 1);
    EXPECT_EQ(fonts, 1);
    EXPECT_EQ(links, 2);  // annotations listed in /Annots keep their identity
    ASSERT_EQ(out.doc.pages.count, 2);
    EXPECT_NE(out.doc.pages.items[0].num, out.doc.pages.items[1].num);
    // Fonts, descriptors and programs; the /Length objects are gone (lengths are written
    // directly).
    EXPECT_NE(out.stats.find("\"objects_merged\":3"), std::string::npos) << out.stats;
    int st = 0;
    const std::string report = qpdf_check(out.bytes, &st);
    EXPECT_EQ(st, 0) << report;

    // With merging off, both programs are written.
    varnel_options keep = options();
    keep.merge_duplicates = 0;
    output kept;
    compress(b.text(), keep, &kept);  // finish() left the whole file in text()
    programs = 0;
    for (const auto &kv : kept.data) programs += kv.second.find(program) != std::string::npos;
    EXPECT_EQ(programs, 2);
}

TEST(Structure, GenerationOneObjectKeepsWorking) {
    pdf_builder b = base("/Resources<</Font<</F1 5 1 R>>>>");
    b.obj(5, "<</Type/Font/Subtype/Type1/BaseFont/GenOne>>", 1);
    output out;
    compress(b.finish("/Root 1 0 R"), options(), &out);
    const std::string page = out.text[out.doc.pages.items[0].num];
    const std::vector<int64_t> r = refs_in(page.substr(page.find("/F1")));
    ASSERT_FALSE(r.empty()) << page;
    EXPECT_NE(out.text[r[0]].find("/BaseFont/GenOne"), std::string::npos);
    int st = 0;
    const std::string report = qpdf_check(out.bytes, &st);
    EXPECT_EQ(st, 0) << report;
}

// The cross-reference stream, decoded by qpdf, gives every written object: type 1 entries at
// their "N 0 obj" headers, type 2 entries inside object streams that exist.
TEST(Structure, CrossReferenceStreamDecodesToTheRightOffsetsAndMembers) {
    pdf_builder b = base("/Resources<</Font<</F1 5 0 R>>/ExtGState<</G 6 0 R>>>>");
    b.obj(5, "<</Type/Font/Subtype/Type1/BaseFont/Helvetica>>");
    b.obj(6, "<</Type/ExtGState/CA 0.5>>");
    b.obj(7, "<</Title(Info)>>");
    output out;
    compress(b.finish("/Root 1 0 R/Info 7 0 R"), options(), &out);
    EXPECT_EQ(out.bytes.compare(0, 9, "%PDF-1.5\n"), 0);
    int st = 0;
    temp_file f(out.bytes);
    const std::string xref = run("qpdf --show-xref " + f.path() + " 2>&1", &st);
    ASSERT_EQ(st, 0) << xref;
    int plain = 0, members = 0;
    std::istringstream lines(xref);
    std::string line;
    std::set<int64_t> stms;
    std::vector<std::pair<int64_t, int64_t>> in_stm;
    while (std::getline(lines, line)) {
        long long num = 0, gen = 0, a = 0, c = 0;
        if (sscanf(line.c_str(), "%lld/%lld: uncompressed; offset = %lld", &num, &gen, &a) == 3) {
            ++plain;
            const std::string head = std::to_string(num) + " 0 obj";
            EXPECT_EQ(out.bytes.compare(static_cast<size_t>(a), head.size(), head), 0) << line;
            if (out.bytes.compare(static_cast<size_t>(a) + head.size(), 12, "\n<</Type/Obj") == 0)
                stms.insert(num);
        } else if (sscanf(line.c_str(), "%lld/%lld: compressed; stream = %lld, index = %lld", &num,
                          &gen, &a, &c) == 4) {
            ++members;
            in_stm.emplace_back(num, a);
        }
    }
    EXPECT_GE(plain, 3);    // the content stream, the object stream, the xref stream
    EXPECT_GE(members, 4);  // catalog, tree, page, font, ...
    for (const auto &m : in_stm) EXPECT_TRUE(stms.count(m.second)) << m.first;
    // The project's loader reads the same objects (the xref stream itself aside).
    for (const auto &m : in_stm) EXPECT_TRUE(out.text.count(m.first)) << m.first;
    EXPECT_GE(static_cast<int>(out.text.size()), plain + members - 1);
    const std::string report = qpdf_check(out.bytes, &st);
    EXPECT_EQ(st, 0) << report;
}

// Gaps in the numbering become /Index subsections; qpdf reads every entry back at its offset
// without reconstructing the table.
TEST(Structure, CrossReferenceStreamListsSparseNumbersInIndex) {
    varnel::out_buf o;
    varnel::xref_entry entries[9] = {};
    varnel::put_str(&o, "%PDF-1.5\n");
    const std::pair<int, const char *> objs[] = {
        {1, "<</Type/Catalog/Pages 2 0 R>>"},
        {2, "<</Type/Pages/Kids[3 0 R]/Count 1>>"},
        {3, "<</Type/Page/Parent 2 0 R/MediaBox[0 0 612 792]/X 7 0 R>>"},
        {7, "(seven)"},
    };
    for (const auto &ob : objs) {
        entries[ob.first] = {1, o.b.size, 0};
        varnel::put_int(&o, ob.first);
        varnel::put_str(&o, " 0 obj\n");
        varnel::put_str(&o, ob.second);
        varnel::put_str(&o, "\nendobj\n");
    }
    varnel::trailer_refs t{};
    t.size = 9;
    t.root = 1;
    varnel::put_xref_section(&o, entries, t, varnel::XREF_STREAM);
    ASSERT_FALSE(o.failed);
    const std::string bytes(reinterpret_cast<const char *>(o.b.data),
                            static_cast<size_t>(o.b.size));
    folium::buf_free(&o.b);
    EXPECT_NE(bytes.find("/Index[0 4 7 2]"), std::string::npos) << bytes;
    EXPECT_NE(bytes.find("/W[1 1 0]"), std::string::npos) << bytes;
    temp_file f(bytes);
    int st = 0;
    const std::string xref = run("qpdf --show-xref " + f.path() + " 2>&1", &st);
    ASSERT_EQ(st, 0) << xref;
    std::string want;
    for (const auto &ob : objs)
        want += std::to_string(ob.first) +
                "/0: uncompressed; offset = " + std::to_string(entries[ob.first].f2) + "\n";
    want += "8/0: uncompressed; offset = " + std::to_string(entries[8].f2) + "\n";
    EXPECT_EQ(xref, want);
    EXPECT_EQ(run("qpdf --show-object=7 " + f.path() + " 2>&1", &st), "(seven)\n");
}
// 70 pages under a two-level tree that carries the inherited attributes: the output's tree has
// the walk's pages in order, no node over the kid limit, and the attributes on the pages.
TEST(Structure, PageTreeIsWrittenFromTheWalk) {
    pdf_builder b;
    b.obj(1, "<</Pages 2 0 R>>");  // no /Type: the output's catalog gets one
    b.obj(2, "<</Type/Pages/Kids[3 0 R 4 0 R]/Count 999/MediaBox[0 0 300 400]/Rotate 90>>");
    std::string kids3, kids4;
    for (int i = 0; i < 70; ++i) (i < 35 ? kids3 : kids4) += std::to_string(10 + i) + " 0 R ";
    b.obj(3, "<</Type/Pages/Parent 2 0 R/Kids[" + kids3 +
                 "]/Count 35/Resources<</Font<</F1 5 0 R>>>>>>");
    b.obj(4, "<</Type/Pages/Parent 2 0 R/Kids[" + kids4 + "]/Count 35/CropBox[1 1 299 399]>>");
    b.obj(5, "<</Type/Font/Subtype/Type1/BaseFont/Helvetica>>");
    b.stream(6, "", kContent);
    for (int i = 0; i < 70; ++i) {
        const int parent = i < 35 ? 3 : 4;
        b.obj(10 + i, "<</Type/Page/Parent " + std::to_string(parent) +
                          " 0 R/Contents 6 0 R/PageNo(" + std::to_string(i) + ")>>");
    }
    output out;
    compress(b.finish("/Root 1 0 R"), options(), &out);
    ASSERT_EQ(out.doc.pages.count, 70);
    for (int i = 0; i < 70; ++i) {
        const std::string &p = out.text[out.doc.pages.items[i].num];
        EXPECT_NE(p.find("/PageNo(" + std::to_string(i) + ")"), std::string::npos) << p;
        EXPECT_NE(p.find("/MediaBox[0 0 300 400]"), std::string::npos) << p;
        EXPECT_NE(p.find("/Rotate 90"), std::string::npos) << p;
        EXPECT_EQ(p.find("/Resources") != std::string::npos, i < 35) << p;
        EXPECT_EQ(p.find("/CropBox") != std::string::npos, i >= 35) << p;
    }
    int nodes = 0;
    for (const auto &kv : out.text) {
        if (kv.second.find("/Type/Pages") == std::string::npos) continue;
        ++nodes;
        EXPECT_LE(refs_in(kv.second.substr(kv.second.find("/Kids"))).size(), 33u) << kv.second;
    }
    EXPECT_EQ(nodes, 4);  // a root over three nodes of 32, 32 and 6 pages
    const std::string cat = out.text[out.doc.root];
    EXPECT_NE(cat.find("/Type/Catalog"), std::string::npos) << cat;
    int st = 0;
    temp_file f(out.bytes);
    EXPECT_EQ(run("qpdf --show-npages " + f.path() + " 2>&1", &st), "70\n");
    const std::string report = qpdf_check(out.bytes, &st);
    EXPECT_EQ(st, 0) << report;
    EXPECT_EQ(report.find("WARNING"), std::string::npos) << report;
}

// A page object listed twice is shown twice by readers: each appearance is written, the second
// as a copy of the page with its own /Parent, sharing the contents.
TEST(Structure, PageListedTwiceIsWrittenTwice) {
    pdf_builder b;
    b.obj(1, "<</Type/Catalog/Pages 2 0 R>>");
    b.obj(2, "<</Type/Pages/Kids[3 0 R 4 0 R 3 0 R]/Count 3/MediaBox[0 0 300 400]>>");
    b.obj(3, "<</Type/Page/Parent 2 0 R/Contents 6 0 R/PageNo(a)>>");
    b.obj(4, "<</Type/Page/Parent 2 0 R/Contents 6 0 R/PageNo(b)>>");
    b.stream(6, "", kContent);
    output out;
    compress(b.finish("/Root 1 0 R"), options(), &out);
    ASSERT_EQ(out.doc.pages.count, 3);
    const char *order[] = {"/PageNo(a)", "/PageNo(b)", "/PageNo(a)"};
    for (int i = 0; i < 3; ++i) {
        const std::string &p = out.text[out.doc.pages.items[i].num];
        EXPECT_NE(p.find(order[i]), std::string::npos) << p;
        EXPECT_NE(p.find("/MediaBox[0 0 300 400]"), std::string::npos) << p;
    }
    EXPECT_NE(out.doc.pages.items[0].num, out.doc.pages.items[2].num);
    int st = 0;
    temp_file f(out.bytes);
    EXPECT_EQ(run("qpdf --show-npages " + f.path() + " 2>&1", &st), "3\n");
    const std::string report = qpdf_check(out.bytes, &st);
    EXPECT_EQ(st, 0) << report;
    EXPECT_EQ(report.find("WARNING"), std::string::npos) << report;
}

TEST(Structure, TiersCanBeTurnedOff) {
    pdf_builder b = base();
    b.obj(5, "(UNREACHED)");
    const std::string pdf = b.finish("/Root 1 0 R");
    varnel_options o = options();
    o.object_streams = 0;
    o.drop_unused = 0;
    output out;
    compress(pdf, o, &out);
    EXPECT_NE(out.bytes.find("UNREACHED"), std::string::npos);
    EXPECT_EQ(out.bytes.find("/ObjStm"), std::string::npos);
    EXPECT_EQ(out.bytes.find("/XRef"), std::string::npos);
    EXPECT_NE(out.bytes.find("\nxref\n0 "), std::string::npos);
    EXPECT_EQ(out.bytes.compare(0, 9, "%PDF-1.4\n"), 0);
    int st = 0;
    const std::string report = qpdf_check(out.bytes, &st);
    EXPECT_EQ(st, 0) << report;
}

// The input's version stays when it is above 1.5; the input's /ID is kept.
TEST(Structure, HeaderVersionAndIdentifier) {
    pdf_builder b("1.7");
    b.obj(1, "<</Type/Catalog/Pages 2 0 R>>");
    b.obj(2, "<</Type/Pages/Kids[3 0 R]/Count 1>>");
    b.obj(3, "<</Type/Page/Parent 2 0 R/MediaBox[0 0 612 792]>>");
    output out;
    compress(b.finish("/Root 1 0 R/ID[<0123456789ABCDEF0123456789ABCDEF><00>]"), options(), &out);
    EXPECT_EQ(out.bytes.compare(0, 9, "%PDF-1.7\n"), 0);
    EXPECT_NE(out.bytes.find("/ID[<0123456789ABCDEF0123456789ABCDEF><00>]"), std::string::npos);
}

TEST(Structure, ClassicIsVarnelFileByteForByte) {
    pdf_builder b = base();
    b.obj(5, "(UNREACHED)");
    temp_file in(b.finish("/Root 1 0 R"));
    for (int level = 0; level <= 2; ++level) {
        temp_file a(""), c("");
        ASSERT_EQ(varnel_file(in.c_str(), a.c_str(), level), 0) << varnel_last_error();
        const std::string file_stats = varnel_stats();
        varnel_options o = options(level);
        o.classic = 1;
        ASSERT_EQ(varnel_compress(in.c_str(), c.c_str(), &o), 0) << varnel_last_error();
        EXPECT_EQ(read_all(a.path()), read_all(c.path()));
        EXPECT_EQ(file_stats, varnel_stats());
        EXPECT_EQ(file_stats.find("objects_"), std::string::npos);
    }
}

}  // namespace
