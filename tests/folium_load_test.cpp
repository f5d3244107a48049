// Document loading: which record wins for each number, the refusals, the catalog and the page
// tree with its boxes and rotations.
#include <gtest/gtest.h>
#include <malloc.h>
#include <string.h>

#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "folium/folium_impl.h"
#include "support/pdf_builder.h"

namespace {

using pdftest::pdf_builder;
using pdftest::temp_file;

const char *const kTreeMsg =
    "could not resolve the page tree (obj %ld is not a /Pages or /Page object, or tree is "
    "broken)";

std::string tree_msg(long root) {
    char m[256];
    snprintf(m, sizeof m, kTreeMsg, root);
    return m;
}

struct loaded {
    folium_doc doc;
    int ok;
    std::string err;
    explicit loaded(const std::string &bytes) {
        temp_file f(bytes);
        ok = folium_load(f.c_str(), &doc);
        err = folium_last_error();
    }
    ~loaded() { folium_doc_free(&doc); }
    const folium_obj *obj(int64_t num) const { return folium::obj_find(&doc.objs, num); }
    // The record's dictionary text, or the member's text.
    std::string text(int64_t num) const {
        const folium_obj *o = obj(num);
        if (o == nullptr) return "<none>";
        if (o->in_objstm)
            return std::string(reinterpret_cast<const char *>(o->text),
                               static_cast<size_t>(o->text_len));
        int64_t b = folium::span_bound(o, doc.len);
        int64_t s = o->dict_pos >= 0 ? o->dict_pos : o->head_pos;
        return std::string(reinterpret_cast<const char *>(doc.data + s),
                           static_cast<size_t>(b - s));
    }
};

// Catalog 1, tree root 2 with the given kids, and pages as objects 3, 4, ...
pdf_builder simple_doc(int pages, const std::string &page_extra = "") {
    pdf_builder b;
    b.obj(1, "<</Type/Catalog/Pages 2 0 R>>");
    std::string kids;
    for (int i = 0; i < pages; i++) kids += std::to_string(3 + i) + " 0 R ";
    b.obj(2, "<</Type/Pages/Kids[" + kids + "]/Count " + std::to_string(pages) + ">>");
    for (int i = 0; i < pages; i++) b.obj(3 + i, "<</Type/Page/Parent 2 0 R" + page_extra + ">>");
    return b;
}

TEST(Load, SimpleDocument) {
    loaded l(simple_doc(3, "/MediaBox[0 0 612 792]").finish("/Root 1 0 R"));
    ASSERT_EQ(l.ok, 1) << l.err;
    EXPECT_EQ(l.doc.loaded, 1);
    EXPECT_EQ(l.doc.root, 1);
    EXPECT_EQ(l.doc.info, -1);
    EXPECT_EQ(l.doc.max_num, 5);
    EXPECT_EQ(l.doc.objs.count, 5);
    ASSERT_EQ(l.doc.pages.count, 3);
    for (int i = 0; i < 3; i++) {
        const folium_page &p = l.doc.pages.items[i];
        EXPECT_EQ(p.num, 3 + i);
        EXPECT_EQ(p.parent, 2);
        EXPECT_EQ(p.box_x1, 612);
        EXPECT_EQ(p.box_y1, 792);
        EXPECT_EQ(p.rotate, 0);
    }
}

TEST(Load, IncrementalUpdateRedefinitionWins) {
    pdf_builder b = simple_doc(1);
    b.obj(5, "<</V 1>>");
    b.finish("/Root 1 0 R");
    b.obj(5, "<</V 2>>");
    b.obj(6, "<</Producer(x)>>");
    loaded l(b.finish("/Root 1 0 R/Info 6 0 R"));
    ASSERT_EQ(l.ok, 1) << l.err;
    EXPECT_EQ(l.text(5), "<</V 2>>\n");
    EXPECT_EQ(l.doc.info, 6);
}

TEST(Load, LaterOfPlainObjectAndMemberWins) {
    // An update may redefine a plain object inside a new object stream, or a member by a plain
    // object. A cross-reference stream names the definition written later, and without
    // cross-reference data the later one stands; a classic table, which cannot name members,
    // names the plain object, as it does for the readers of such a file.
    enum { STREAM, NONE, TABLE };
    for (int xref : {STREAM, NONE, TABLE})
        for (bool plain_first : {true, false}) {
            SCOPED_TRACE(testing::Message() << xref << plain_first);
            pdf_builder b = simple_doc(1);
            if (plain_first) b.obj(9, "(plain)");
            b.objstm(10, {{9, "(member)"}, {11, "(only member)"}});
            if (!plain_first) b.obj(9, "(plain)");
            loaded l(xref == STREAM ? b.finish_xref_stream(12, "/Root 1 0 R")
                     : xref == NONE ? b.text()
                                    : b.finish("/Root 1 0 R"));
            ASSERT_EQ(l.ok, 1) << l.err;
            const bool member = plain_first && xref != TABLE;
            EXPECT_EQ(l.text(9), member ? "(member) " : "9 0 obj\n(plain)\n");
            EXPECT_EQ(l.text(11), "(only member) ");
            EXPECT_EQ(l.obj(10), nullptr);  // containers are dropped
        }
}

// Of several definitions of one number, the one that begins later in the file wins, whatever
// kinds they are, whether a stray header inside an earlier stream was pruned (which once moved
// the vector's last record into its place), and whether a cross-reference stream names it or
// the file has no cross-reference data. Every number with a record keeps exactly one.
TEST(Load, LaterDefinitionWinsWhateverTheKindsAndPruning) {
    for (bool first_member : {false, true})
        for (bool second_member : {false, true})
            for (bool stray : {false, true})
                for (bool xref_stream : {false, true}) {
                    SCOPED_TRACE(testing::Message()
                                 << first_member << second_member << stray << xref_stream);
                    pdf_builder b("1.5");
                    b.obj(1, "<</Type/Catalog/Pages 2 0 R>>");
                    b.obj(2, "<</Type/Pages/Kids[3 0 R]/Count 1>>");
                    b.obj(3, "<</Type/Page/Parent 2 0 R/Contents 4 0 R>>");
                    b.stream(4, "", stray ? "% 7 0 obj\n% 9 0 obj\n" : "q Q");
                    // Plain 9 and then an object stream that redefines it: once the plain
                    // record had been judged, compacting the vector overwrote it with a later
                    // record, and the member was judged against that one.
                    b.obj(9, "(nine)");
                    b.objstm(22, {{9, "(nine again)"}});
                    if (first_member)
                        b.objstm(20, {{7, "(old)"}, {11, "(eleven)"}});
                    else
                        b.obj(7, "(old)").obj(11, "(eleven)");
                    if (second_member)
                        b.objstm(21, {{7, "(new)"}, {12, "(twelve)"}});
                    else
                        b.obj(7, "(new)").obj(12, "(twelve)");
                    loaded l(xref_stream ? b.finish_xref_stream(30, "/Root 1 0 R") : b.text());
                    ASSERT_EQ(l.ok, 1) << l.err;
                    EXPECT_NE(l.text(7).find("(new)"), std::string::npos) << l.text(7);
                    EXPECT_NE(l.text(9).find("(nine again)"), std::string::npos) << l.text(9);
                    EXPECT_NE(l.text(11).find("(eleven)"), std::string::npos);
                    EXPECT_NE(l.text(12).find("(twelve)"), std::string::npos);
                    std::vector<int> seen(64);
                    for (int32_t i = 0; i < l.doc.objs.count; i++) {
                        int64_t num = l.doc.objs.items[i].num;
                        ASSERT_TRUE(num > 0 && num < 64);
                        seen[static_cast<size_t>(num)]++;
                    }
                    for (int num : {1, 2, 3, 4, 7, 9, 11, 12})
                        EXPECT_EQ(seen[static_cast<size_t>(num)], 1) << num;
                    for (int num : {20, 21, 22}) EXPECT_EQ(seen[static_cast<size_t>(num)], 0);
                }
}

// An update redefines page 3 (/Rotate 90) and lists it in a cross-reference section of its
// own: a classic table with two subsections, or a stream with /Index ranges. Bytes after the
// last "%%EOF" that define the page once more are no revision of the file: the newest
// cross-reference entry names the definition that stands, wherever the others lie.
TEST(Load, NewestCrossReferenceEntryWins) {
    for (bool stream_update : {false, true}) {
        SCOPED_TRACE(stream_update);
        pdf_builder b("1.5");
        b.obj(1, "<</Type/Catalog/Pages 2 0 R>>");
        b.obj(2, "<</Type/Pages/Kids[3 0 R]/Count 1>>");
        b.obj(3, "<</Type/Page/Parent 2 0 R>>");
        b.obj(4, "<</Title(old)>>");
        std::string base = b.finish_xref_stream(5, "/Root 1 0 R/Info 4 0 R");
        const long prev = atol(base.c_str() + base.rfind("startxref") + 10);
        const long page_at = static_cast<long>(base.size());
        std::string upd = base + "3 0 obj\n<</Type/Page/Parent 2 0 R/Rotate 90>>\nendobj\n";
        const long info_at = static_cast<long>(upd.size());
        upd += "6 0 obj\n<</Title(new)>>\nendobj\n";
        const long sect = static_cast<long>(upd.size());
        if (stream_update) {
            std::string rows;
            for (long off : {page_at, info_at}) {
                rows += '\1';
                for (int k = 3; k >= 0; --k) rows += static_cast<char>((off >> (8 * k)) & 0xFF);
                rows += std::string(2, '\0');
            }
            rows += '\1';
            for (int k = 3; k >= 0; --k) rows += static_cast<char>((sect >> (8 * k)) & 0xFF);
            rows += std::string(2, '\0');
            upd +=
                "7 0 obj\n<</Type/XRef/Size 8/W[1 4 2]/Index[3 1 6 2]/Root 1 0 R/Info 6 0 R"
                "/Prev " +
                std::to_string(prev) + "/Length " + std::to_string(rows.size()) + ">>\nstream\n" +
                rows + "\nendstream\nendobj\n";
        } else {
            char e1[32], e2[32];
            snprintf(e1, sizeof e1, "%010ld 00000 n\r\n", page_at);
            snprintf(e2, sizeof e2, "%010ld 00000 n\r\n", info_at);
            upd += std::string("xref\n3 1\n") + e1 + "6 1\n" + e2 +
                   "trailer\n<</Size 7/Root 1 0 R/Info 6 0 R/Prev " + std::to_string(prev) + ">>\n";
        }
        upd += "startxref\n" + std::to_string(sect) + "\n%%EOF\n";
        upd += "3 0 obj\n<</Type/Page/Parent 2 0 R/Rotate 180>>\nendobj\n";
        loaded l(upd);
        ASSERT_EQ(l.ok, 1) << l.err;
        ASSERT_EQ(l.doc.pages.count, 1);
        EXPECT_EQ(l.doc.pages.items[0].rotate, 90);
        EXPECT_EQ(l.doc.info, 6);
    }
}

// Writers glue objects to what stands before them: "endobj34 0 obj" is read as two tokens, and
// an update that starts right after "%%EOF" is found where its cross-reference table says.
TEST(Load, GluedHeaders) {
    pdf_builder b = simple_doc(1);
    b.raw("5 0 obj<</A 1>>endobj6 0 obj<</B 2>>endobj\n");
    std::string base = b.finish("/Root 1 0 R");
    const long prev = atol(base.c_str() + base.rfind("startxref") + 10);
    base.pop_back();  // "%%EOF" without its line end
    const long cat_at = static_cast<long>(base.size());
    std::string upd = base + "1 0 obj<</Type/Catalog/Pages 2 0 R/Outlines 6 0 R>>endobj\n";
    const long sect = static_cast<long>(upd.size());
    char e[32];
    snprintf(e, sizeof e, "%010ld 00000 n\r\n", cat_at);
    upd += std::string("xref\n1 1\n") + e + "trailer\n<</Size 7/Root 1 0 R/Prev " +
           std::to_string(prev) + ">>\nstartxref\n" + std::to_string(sect) + "\n%%EOF\n";
    // Bytes glued to a word the cross-reference data does not name stay part of that word.
    upd += "%junk7 0 obj<</C 3>>endobj\n";
    loaded l(upd);
    ASSERT_EQ(l.ok, 1) << l.err;
    EXPECT_EQ(l.text(6), "<</B 2>>");
    EXPECT_NE(l.text(1).find("/Outlines 6 0 R"), std::string::npos) << l.text(1);
    EXPECT_EQ(l.obj(7), nullptr);
}

TEST(Load, LaterMemberWins) {
    pdf_builder b = simple_doc(1);
    b.objstm(10, {{7, "(first)"}});
    b.objstm(11, {{7, "(second)"}});
    loaded l(b.finish("/Root 1 0 R"));
    ASSERT_EQ(l.ok, 1) << l.err;
    EXPECT_EQ(l.text(7), "(second) ");
}

TEST(Load, WholeTreeInsideObjectStreams) {
    pdf_builder b;
    b.objstm(9, {{1, "<</Type/Catalog/Pages 2 0 R>>"},
                 {2, "<</Type/Pages/Kids[3 0 R 4 0 R]/Rotate 90>>"},
                 {3, "<</Type/Page/MediaBox[0 0 100 200]>>"},
                 {4, "<</Type/Page/CropBox[1 2 3 4]/Rotate 180>>"}});
    loaded l(b.finish("/Root 1 0 R"));
    ASSERT_EQ(l.ok, 1) << l.err;
    ASSERT_EQ(l.doc.pages.count, 2);
    EXPECT_EQ(l.doc.pages.items[0].box_y1, 200);
    EXPECT_EQ(l.doc.pages.items[0].rotate, 90);
    EXPECT_EQ(l.doc.pages.items[1].box_x0, 1);
    EXPECT_EQ(l.doc.pages.items[1].box_y1, 4);
    EXPECT_EQ(l.doc.pages.items[1].rotate, 180);
    EXPECT_EQ(l.doc.pages.items[1].inherited_rotate, 90);
}

TEST(Load, CatalogInAnObjectStreamUnderAFilterChain) {
    // Every object of the file but the page lies in an object stream coded
    // [/ASCII85Decode /FlateDecode]: only decoding the whole chain finds the catalog.
    int first = 0;
    std::string body = pdftest::objstm_body(
        {{1, "<</Type/Catalog/Pages 2 0 R>>"}, {2, "<</Type/Pages/Kids[3 0 R]/Count 1>>"}}, &first);
    pdf_builder b;
    b.stream(
        9,
        "/Type/ObjStm/N 2/First " + std::to_string(first) + "/Filter[/ASCII85Decode/FlateDecode]",
        pdftest::a85_encode(pdftest::zlib_compress(body)));
    b.obj(3, "<</Type/Page/Parent 2 0 R>>");
    loaded l(b.finish("/Root 1 0 R"));
    ASSERT_EQ(l.ok, 1) << l.err;
    EXPECT_EQ(l.doc.root, 1);
    EXPECT_EQ(l.doc.pages.count, 1);
}

TEST(Load, MembersAreCopiedOutOfMostlyUnusedBlocks) {
    // An object stream that decodes to 4 MB, almost all of it padding before its one member:
    // the document keeps the member's bytes, not the block.
    int first = 0;
    std::string body = pdftest::objstm_body({{7, "(kept)"}}, &first);
    body.insert(static_cast<size_t>(first), std::string(4u << 20, ' '));
    first += 4 << 20;
    pdf_builder b = simple_doc(1);
    b.stream(9, "/Type/ObjStm/N 1/First " + std::to_string(first) + "/Filter/FlateDecode",
             pdftest::zlib_compress(body));
    loaded l(b.finish("/Root 1 0 R"));
    ASSERT_EQ(l.ok, 1) << l.err;
    EXPECT_EQ(l.text(7), "(kept) ");
    ASSERT_EQ(l.doc.arena.count, 1);
    EXPECT_LT(malloc_usable_size(l.doc.arena.blocks[0]), 4096u);
}

TEST(Load, MemberThatIsNoDictionaryIsAskedNothing) {
    // Written out, a member is a plain object: one whose text is no dictionary has no /Pages
    // there, so it has none here either.
    pdf_builder b;
    b.objstm(9, {{1, "[/Type/Catalog/Pages 2 0 R]"},
                 {2, "<</Type/Pages/Kids[3 0 R]/Count 1>>"},
                 {3, "<</Type/Page/Parent 2 0 R>>"}});
    loaded l(b.finish("/Root 1 0 R"));
    EXPECT_EQ(l.ok, 0);
    EXPECT_EQ(l.err, "catalog (obj 1) has no /Pages reference");
}

// ISO 32000-1 §7.2.3: a comment may stand wherever white space may, and readers open files
// that put one after every header and inside every dictionary. The numbers, names and brackets
// in the comments are not read; a '%' inside a string begins none.
TEST(Load, CommentsStandForWhiteSpace) {
    pdf_builder b;
    b.obj(1, "% entry point\n<< % (\n/Type % /Pages\n/Catalog /Pages % 9 0 R\n2 0 R >> %\n");
    b.obj(2,
          "%\n<< /Type /Pages % >>\n/Rotate % 180\n90 /Kids % 7 0 R\n[ 3 0 R % 8 0 R\n 4 % 9\n0 "
          "%\rR ] /Count 2 >>");
    b.obj(3,
          "% page\r\n<< /Type /Page /Parent 2 0 R /Title (50% 6 0 R) /MediaBox % [1 1 1 1]\n["
          " 0 0 % 5 5\n 300 400 ] /Contents 5 0 R >>");
    b.obj(4, "<< /Type /Page /Rotate % 270\n 0 /CropBox [ 0 % 6\n 0 10 20 ] >>");
    b.raw(
        "5 0 obj % contents\n<< /Length % 99\n 6 0 R >> % before the data\nstream\nBT ET"
        "\nendstream\nendobj\n6 0 obj % the length\n5\nendobj\n");
    loaded l(b.finish("/Root 1 0 R"));
    ASSERT_EQ(l.ok, 1) << l.err;
    EXPECT_EQ(l.doc.root, 1);
    ASSERT_EQ(l.doc.pages.count, 2);
    const folium_page &p0 = l.doc.pages.items[0];
    EXPECT_EQ(p0.num, 3);
    EXPECT_EQ(p0.rotate, 90);
    EXPECT_EQ(p0.box_x1, 300);
    EXPECT_EQ(p0.box_y1, 400);
    const folium_page &p1 = l.doc.pages.items[1];
    EXPECT_EQ(p1.num, 4);
    EXPECT_EQ(p1.rotate, 0);
    EXPECT_EQ(p1.box_x1, 10);
    EXPECT_EQ(p1.box_y1, 20);
    const folium_obj *c = l.obj(5);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->has_stream, 1);
    EXPECT_EQ(c->data_len, 5);
    uint8_t *content = nullptr;
    int64_t n = 0;
    ASSERT_EQ(folium_page_content(&l.doc, 0, &content, &n), 1);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(content), static_cast<size_t>(n)), "BT ET");
    free(content);
    // The readings writers take from the walk, the same way.
    EXPECT_EQ(folium::parse_pages_ref(l.doc.data, l.doc.len, l.obj(1)), 2);
    int64_t kids[4] = {0, 0, 0, 0};
    ASSERT_EQ(folium::node_kids(l.doc.data, l.doc.len, l.obj(2), kids, 4), 2);
    EXPECT_EQ(kids[0], 3);
    EXPECT_EQ(kids[1], 4);
}

// The same inside an object stream: its dictionary's /N, /First and /Filter, and members that
// begin with a comment.
TEST(Load, CommentsInObjectStreams) {
    int first = 0;
    std::string body =
        pdftest::objstm_body({{1, "% the catalog\n<</Type/Catalog/Pages 2 0 R>>"},
                              {2, "%\r<</Type/Pages/Kids[3 0 R % 4 0 R\n]/Count 1>>"}},
                             &first);
    pdf_builder b;
    b.stream(9,
             "/Type/ObjStm/N % 1\n2/First % 0\n" + std::to_string(first) +
                 "/Filter % /LZWDecode\n/FlateDecode",
             pdftest::zlib_compress(body));
    b.obj(3, "<</Type/Page/Parent 2 0 R>>");
    b.obj(4, "<</Type/Page/Parent 2 0 R>>");
    loaded l(b.finish("/Root 1 0 R"));
    ASSERT_EQ(l.ok, 1) << l.err;
    ASSERT_EQ(l.doc.pages.count, 1);
    EXPECT_EQ(l.doc.pages.items[0].num, 3);
}

// ISO 32000-1 §7.3.7 allows a key once per dictionary; readers that meet one twice take the
// last value (the catalog's /Pages, a page's /MediaBox and /Rotate), and the loader reads the
// same pages and boxes.
TEST(Load, RepeatedKeysGiveTheirLastValue) {
    pdf_builder b;
    b.obj(1, "<</Type/Catalog/Pages 2 0 R/Pages 3 0 R>>");
    b.obj(2, "<</Type/Pages/Kids[4 0 R]/Count 1>>");
    b.obj(3, "<</Type/Pages/Kids[5 0 R 6 0 R]/Count 2/Rotate 90/Rotate 180>>");
    b.obj(4, "<</Type/Page/Parent 2 0 R>>");
    b.obj(5, "<</Type/Page/Parent 3 0 R/MediaBox[0 0 10 10]/MediaBox[0 0 30 40]>>");
    b.obj(6, "<</Type/Page/Parent 3 0 R/Rotate 90/Rotate 0/CropBox[0 0 5 5]/CropBox[1 2 3 4]>>");
    loaded l(b.finish("/Root 1 0 R"));
    ASSERT_EQ(l.ok, 1) << l.err;
    ASSERT_EQ(l.doc.pages.count, 2);
    EXPECT_EQ(l.doc.pages.items[0].num, 5);
    EXPECT_EQ(l.doc.pages.items[0].box_x1, 30);
    EXPECT_EQ(l.doc.pages.items[0].box_y1, 40);
    EXPECT_EQ(l.doc.pages.items[0].rotate, 180);
    EXPECT_EQ(l.doc.pages.items[1].num, 6);
    EXPECT_EQ(l.doc.pages.items[1].box_x0, 1);
    EXPECT_EQ(l.doc.pages.items[1].box_y1, 4);
    EXPECT_EQ(l.doc.pages.items[1].rotate, 0);
}

TEST(Load, CatalogChoice) {
    struct row {
        const char *trailer;
        bool catalog_named;
        int64_t root;
    };
    const row rows[] = {
        {"", true, 7},              // no /Root: the first object naming /Catalog
        {"/Root 99 0 R", true, 7},  // /Root without record: the same search
        {"", false, 1},             // no /Catalog anywhere: object 1
        {"/Root 7 0 R", false, 7},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.trailer);
        SCOPED_TRACE(r.catalog_named);
        pdf_builder b;
        b.obj(1, "<</Type/Pages/Kids[3 0 R]>>");
        b.obj(3, "<</Type/Page>>");
        b.obj(7,
              std::string("<</Type/") + (r.catalog_named ? "Catalog" : "Other") + "/Pages 1 0 R>>");
        loaded l(b.finish(r.trailer));
        ASSERT_EQ(l.ok, 1) << l.err;
        EXPECT_EQ(l.doc.root, r.root);
        EXPECT_EQ(l.doc.pages.count, 1);
    }
}

TEST(Load, CatalogQuestionsStayInsideTheObject) {
    // Object 5's "endobj" is damaged, so the next "endobj" after its data is object 1's. The
    // catalog and its /Pages are still read from an object's own dictionary only: otherwise
    // object 5 would pass for the catalog, and a rewritten file would no longer load.
    const std::string body =
        "%PDF-1.4\n5 0 obj <</Length 3>> stream\nabc\nendstream endjo\n"
        "1 0 obj <</Type/Catalog/Pages 2 0 R>> endobj\n"
        "2 0 obj <</Type/Pages/Kids[3 0 R]/Count 1>> endobj\n"
        "3 0 obj <</Type/Page/Parent 2 0 R/MediaBox[0 0 9 9]>> endobj\n";
    loaded found(body + "trailer <</Size 6>>\n");
    ASSERT_EQ(found.ok, 1) << found.err;
    EXPECT_EQ(found.doc.root, 1);
    pdf_builder b;
    b.raw("5 0 obj <</Length 3>> stream\nabc\nendstream endjo\n");
    b.obj(1, "<</Type/Catalog/Pages 2 0 R>>");
    b.obj(2, "<</Type/Pages/Kids[3 0 R]/Count 1>>");
    b.obj(3, "<</Type/Page/Parent 2 0 R/MediaBox[0 0 9 9]>>");
    loaded named(b.finish("/Root 5 0 R"));
    EXPECT_EQ(named.ok, 0);
    EXPECT_EQ(named.err, "catalog (obj 5) has no /Pages reference");
}

TEST(Load, CatalogThatIsItselfTheTree) {
    pdf_builder b;
    b.obj(1, "<</Type/Pages/Kids[2 0 R 3 0 R]>>");
    b.obj(2, "<</Type/Page>>");
    b.obj(3, "<</Type/Page>>");
    loaded l(b.finish("/Root 1 0 R"));
    ASSERT_EQ(l.ok, 1) << l.err;
    EXPECT_EQ(l.doc.pages.count, 2);
    EXPECT_EQ(l.doc.pages.items[0].parent, 1);

    pdf_builder one;
    one.obj(1, "<</Type/Page/MediaBox[0 0 10 20]>>");
    loaded single(one.finish("/Root 1 0 R"));
    ASSERT_EQ(single.ok, 1) << single.err;
    ASSERT_EQ(single.doc.pages.count, 1);
    EXPECT_EQ(single.doc.pages.items[0].parent, -1);
}

TEST(Load, Encryption) {
    const std::string msg_prefix = "encrypted PDFs are not supported: ";
    {
        // In the trailer the cross-reference section leads to.
        loaded l(simple_doc(1).obj(8, "<</Filter/Standard>>").finish("/Root 1 0 R/Encrypt 8 0 R"));
        EXPECT_EQ(l.ok, 0);
        EXPECT_EQ(l.err.rfind(msg_prefix, 0), 0u) << l.err;
        EXPECT_EQ(l.doc.xref.encrypted, 1);
    }
    {
        // A trailer that the cross-reference chain does not lead to (the text of an embedded
        // file, an older file's remains) is not the document's: readers open the file.
        pdf_builder b = simple_doc(1);
        b.stream(9, "", "trailer\n<</Size 4/Encrypt 8 0 R>>\n");
        b.raw("trailer\n<</Size 4/Encrypt 8 0 R>>\n");
        loaded l(b.finish("/Root 1 0 R"));
        EXPECT_EQ(l.ok, 1) << l.err;
        EXPECT_EQ(l.doc.xref.encrypted, 0);
    }
    {
        // Without a chain to follow, any trailer of the file may be the document's.
        pdf_builder b = simple_doc(1);
        b.raw("trailer\n<</Size 4/Root 1 0 R/Encrypt 8 0 R>>\n");
        loaded l(b.text());
        EXPECT_EQ(l.ok, 0);
        EXPECT_EQ(l.err.rfind(msg_prefix, 0), 0u) << l.err;
        EXPECT_EQ(l.doc.xref.encrypted, 1);
    }
    {
        // An update's trailer that drops /Encrypt does not make an encrypted file plain.
        pdf_builder b = simple_doc(1).obj(8, "<</Filter/Standard>>");
        std::string first = b.finish("/Root 1 0 R/Encrypt 8 0 R");
        const long prev = atol(first.c_str() + first.rfind("startxref") + 10);
        loaded l(b.finish("/Root 1 0 R/Prev " + std::to_string(prev)));
        EXPECT_EQ(l.ok, 0);
        EXPECT_EQ(l.doc.xref.encrypted, 1);
    }
    {
        // After the dictionary of a stray trailer keyword: not a key of it.
        pdf_builder b = simple_doc(1);
        b.raw("trailer\n<</Size 4>> /Encrypt\n");
        b.raw("%");  // keeps the name from the next trailer's search window
        loaded l(b.finish("/Root 1 0 R"));
        EXPECT_EQ(l.ok, 1) << l.err;
    }
}

TEST(Load, Failures) {
    folium_doc doc;
    EXPECT_EQ(folium_load(nullptr, &doc), 0);
    EXPECT_STREQ(folium_last_error(), "NULL path argument");
    folium_doc_free(&doc);

    EXPECT_EQ(folium_load("/nonexistent/x.pdf", &doc), 0);
    EXPECT_STREQ(folium_last_error(), "cannot open /nonexistent/x.pdf");
    folium_doc_free(&doc);

    struct row {
        std::string bytes;
        const char *msg;  // %s is the path
    };
    pdf_builder nopages;
    nopages.obj(1, "<</Type/Catalog/Pages 2 0 R>>").obj(2, "<</Type/Pages/Kids[]>>");
    pdf_builder nopagesref;
    nopagesref.obj(1, "<</Type/Catalog>>");
    pdf_builder nocatalog;
    nocatalog.obj(2, "<</Type/Pages/Kids[3 0 R]>>").obj(3, "<</Type/Page>>");
    pdf_builder self;
    self.obj(1, "<</Type/Catalog/Pages 2 0 R>>").obj(2, "<</Type/Pages/Kids[2 0 R]>>");
    pdf_builder cycle;
    cycle.obj(1, "<</Type/Catalog/Pages 2 0 R>>")
        .obj(2, "<</Type/Pages/Kids[3 0 R]>>")
        .obj(3, "<</Type/Pages/Kids[4 0 R 2 0 R]>>")
        .obj(4, "<</Type/Page>>");
    pdf_builder missing_kid;
    missing_kid.obj(1, "<</Type/Catalog/Pages 2 0 R>>").obj(2, "<</Type/Pages/Kids[3 0 R 9 0 R]>>");
    missing_kid.obj(3, "<</Type/Page>>");
    pdf_builder not_a_node;
    not_a_node.obj(1, "<</Type/Catalog/Pages 2 0 R>>").obj(2, "<</Type/Font>>");

    std::vector<row> rows = {
        {"", "empty input file: %s"},
        {"%PDF-1.4\nno objects here\n", "no PDF objects found \xE2\x80\x94 not a PDF: %s"},
        {nopages.finish("/Root 1 0 R"), "document has no pages"},
        {nopagesref.finish("/Root 1 0 R"), "catalog (obj 1) has no /Pages reference"},
        {nocatalog.finish(""), "catalog (obj 1) has no /Pages reference"},
        {self.finish("/Root 1 0 R"), nullptr},
        {cycle.finish("/Root 1 0 R"), nullptr},
        {missing_kid.finish("/Root 1 0 R"), nullptr},
        {not_a_node.finish("/Root 1 0 R"), nullptr},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.bytes.substr(0, 200));
        temp_file f(r.bytes);
        folium_doc d;
        EXPECT_EQ(folium_load(f.c_str(), &d), 0);
        std::string want = r.msg ? r.msg : tree_msg(2);
        size_t at = want.find("%s");
        if (at != std::string::npos) want.replace(at, 2, f.path());
        EXPECT_EQ(std::string(folium_last_error()), want);
        EXPECT_EQ(d.loaded, 0);
        folium_doc_free(&d);
    }
}

TEST(Load, NodeListedTwiceCountsOnce) {
    // Node 3 appears twice in one /Kids without forming a cycle (as real files list an empty
    // node several times): its pages are walked once; a page listed twice gives two records.
    pdf_builder b;
    b.obj(1, "<</Type/Catalog/Pages 2 0 R>>")
        .obj(2, "<</Type/Pages/Kids[3 0 R 5 0 R 3 0 R 4 0 R 4 0 R]>>")
        .obj(3, "<</Type/Pages/Kids[6 0 R]>>")
        .obj(4, "<</Type/Page>>")
        .obj(5, "<</Type/Pages/Kids[]>>")
        .obj(6, "<</Type/Page>>");
    loaded l(b.finish("/Root 1 0 R"));
    ASSERT_EQ(l.ok, 1) << l.err;
    ASSERT_EQ(l.doc.pages.count, 3);
    EXPECT_EQ(l.doc.pages.items[0].num, 6);
    EXPECT_EQ(l.doc.pages.items[0].parent, 3);
    EXPECT_EQ(l.doc.pages.items[1].num, 4);
    EXPECT_EQ(l.doc.pages.items[2].num, 4);
}

TEST(Load, RotationAndBoxes) {
    struct row {
        const char *node;  // extra entries of the tree root
        const char *page;  // extra entries of the page
        int64_t rotate;
        double box[4];
    };
    const row rows[] = {
        {"/Rotate 90", "/Rotate -90", 90, {0, 0, 595, 842}},  // negative: absent, inherited
        {"/Rotate 90", "", 90, {0, 0, 595, 842}},
        {"/Rotate -90", "", 0, {0, 0, 595, 842}},  // negative on the node: absent too
        {"", "/Rotate 450", 90, {0, 0, 595, 842}},
        {"/Rotate 90", "/Rotate 0", 0, {0, 0, 595, 842}},
        {"", "/MediaBox [0 0 612 792] /CropBox [0 0 0 0]", 0, {0, 0, 612, 792}},
        {"", "/CropBox[10 20 30 40]/MediaBox[0 0 612 792]", 0, {10, 20, 30, 40}},
        {"", "/MediaBox[-5.5 +2 .5 -1]/MediaBox[0 0 1.25 2.5]", 0, {0, 0, 1.25, 2.5}},
        {"", "/MediaBox[.5 0 10 20]", 0, {5, 0, 10, 20}},
        {"/MediaBox[0 0 100 100]", "", 0, {0, 0, 595, 842}},  // boxes are not inherited
        {"", "/MediaBox[0 0 10]", 0, {0, 0, 595, 842}},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.node);
        SCOPED_TRACE(r.page);
        pdf_builder b;
        b.obj(1, "<</Type/Catalog/Pages 2 0 R>>");
        b.obj(2, std::string("<</Type/Pages/Kids[3 0 R]") + r.node + ">>");
        b.obj(3, std::string("<</Type/Page") + r.page + ">>");
        loaded l(b.finish("/Root 1 0 R"));
        ASSERT_EQ(l.ok, 1) << l.err;
        ASSERT_EQ(l.doc.pages.count, 1);
        const folium_page &p = l.doc.pages.items[0];
        EXPECT_EQ(p.rotate, r.rotate);
        EXPECT_DOUBLE_EQ(p.box_x0, r.box[0]);
        EXPECT_DOUBLE_EQ(p.box_y0, r.box[1]);
        EXPECT_DOUBLE_EQ(p.box_x1, r.box[2]);
        EXPECT_DOUBLE_EQ(p.box_y1, r.box[3]);
    }
}

TEST(Load, TypeValues) {
    struct row {
        const char *dict;
        int type;
    };
    const row rows[] = {
        {"<</Type/Page>>", 1},
        {"<</Type /Pages>>", 2},
        {"<</Type/PageLabel>>", 0},
        {"<</Type/Font/Type/Page>>", 1},   // a /Type not naming /Page sends on to the next
        {"<</Type/PageX/Type/Page>>", 0},  // one that starts "/Page" decides
        {"<</S(/Type/Page)/A<</Type/Page>>>>", 0},
        {"<</Type/Page", 1},  // the name ends at the span
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.dict);
        folium_obj m{};
        m.in_objstm = 1;
        m.text = reinterpret_cast<const uint8_t *>(r.dict);
        m.text_len = static_cast<int64_t>(strlen(r.dict));
        EXPECT_EQ(folium::obj_type(nullptr, 0, &m, m.text, m.text_len), r.type);
    }
}

TEST(Load, DeepChainOfNodesFailsCleanly) {
    // A million nested /Pages nodes, each listing the next: the walk is bounded and the file
    // is refused with the general message instead of exhausting the stack.
    const int depth = 1000000;
    std::string s = "%PDF-1.4\n1 0 obj<</Type/Catalog/Pages 2 0 R>>endobj\n";
    s.reserve(static_cast<size_t>(depth) * 48);
    for (int i = 2; i < depth + 2; i++)
        s += std::to_string(i) + " 0 obj<</Type/Pages/Kids[" + std::to_string(i + 1) +
             " 0 R]>>endobj\n";
    s += std::to_string(depth + 2) + " 0 obj<</Type/Page>>endobj\ntrailer<</Root 1 0 R>>\n";
    loaded l(s);
    EXPECT_EQ(l.ok, 0);
    EXPECT_EQ(l.err, tree_msg(2));
}

TEST(Load, PageListedManyTimesIsReadOnce) {
    // One page with a 1 MB dictionary, listed 50,000 times: each listing is a page record, and
    // reading the dictionary again for each would be 5 * 10^10 byte tests.
    std::string big = "3 0 obj<</X [";
    for (int i = 0; i < 500000; i++) big += "0 ";
    big += "]/MediaBox[0 0 7 9]/Type/Page>>endobj\n";
    std::string kids;
    for (int i = 0; i < 50000; i++) kids += "3 0 R ";
    std::string text =
        "%PDF-1.4\n1 0 obj<</Type/Catalog/Pages 2 0 R>>endobj\n2 0 obj<</Type/Pages"
        "/Rotate 90/Kids[" +
        kids + "]>>endobj\n" + big + "trailer<</Root 1 0 R>>\n";
    auto t0 = std::chrono::steady_clock::now();
    loaded l(text);
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    ASSERT_EQ(l.ok, 1) << l.err;
    EXPECT_LT(secs, 20.0);
    ASSERT_EQ(l.doc.pages.count, 50000);
    const folium_page &last = l.doc.pages.items[49999];
    EXPECT_EQ(last.box_x1, 7);
    EXPECT_EQ(last.box_y1, 9);
    EXPECT_EQ(last.rotate, 90);
}

TEST(Load, PageListedManyTimesWalksTheCommentBeforeItsRotateOnce) {
    // A 4 MB comment between /Rotate and its value, on a page listed 50,000 times: walked for
    // every listing, 2 * 10^11 byte tests.
    std::string kids;
    for (int i = 0; i < 50000; i++) kids += "3 0 R ";
    std::string text =
        "%PDF-1.4\n1 0 obj<</Type/Catalog/Pages 2 0 R>>endobj\n2 0 obj<</Type/Pages"
        "/Rotate 90/Kids[" +
        kids + "]>>endobj\n3 0 obj<</Type/Page/Rotate %" + std::string(4 << 20, 'x') +
        "\n180>>endobj\ntrailer<</Root 1 0 R>>\n";
    auto t0 = std::chrono::steady_clock::now();
    loaded l(text);
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    ASSERT_EQ(l.ok, 1) << l.err;
    EXPECT_LT(secs, 20.0);
    ASSERT_EQ(l.doc.pages.count, 50000);
    EXPECT_EQ(l.doc.pages.items[49999].rotate, 180);
}

TEST(Load, TruncatedAtEveryLength) {
    // Every prefix of a file with streams, an object stream and an incremental update loads or
    // fails with a message, and never reads outside the file (checked by the sanitizers).
    pdf_builder b = simple_doc(2, "/MediaBox[0 0 612 792]/Contents 6 0 R");
    b.stream(6, "/Filter/FlateDecode", pdftest::zlib_compress("BT /F1 12 Tf (Hi) Tj ET"));
    b.objstm(7, {{8, "<</A 1>>"}, {9, "[1 2 3]"}});
    b.finish("/Root 1 0 R");
    b.obj(3, "<</Type/Page/Parent 2 0 R/Rotate 90>>");
    std::string full = b.finish("/Root 1 0 R");
    temp_file f(full);
    int loaded_ok = 0;
    for (size_t n = 0; n <= full.size(); n++) {
        std::string part = full.substr(0, n);
        FILE *fp = fopen(f.c_str(), "wb");
        ASSERT_NE(fp, nullptr);
        fwrite(part.data(), 1, part.size(), fp);
        fclose(fp);
        folium_doc d;
        int ok = folium_load(f.c_str(), &d);
        loaded_ok += ok;
        if (!ok) {
            EXPECT_NE(folium_last_error()[0], '\0');
        }
        folium_doc_free(&d);
    }
    EXPECT_GT(loaded_ok, 0);
}

TEST(Load, SharedCorpus) {
    // The same facts the command-line integration test checks, through folium_load directly.
    const std::string dir = VARNEL_SHARED_DIR "/corpus";
    std::ifstream in(dir + "/expect.csv");
    if (!in) GTEST_SKIP() << "no corpus at " << dir << "/expect.csv";
    std::string line;
    std::getline(in, line);
    int rows = 0;
    while (std::getline(in, line)) {
        std::stringstream ss(line);
        std::string file, expect, pages;
        std::getline(ss, file, ',');
        std::getline(ss, expect, ',');
        std::getline(ss, pages, ',');
        SCOPED_TRACE(file);
        std::string path = dir + "/" + file;
        folium_doc d;
        int ok = folium_load(path.c_str(), &d);
        std::string err = folium_last_error();
        if (expect == "compress") {
            EXPECT_EQ(ok, 1) << err;
            EXPECT_EQ(d.pages.count, atoi(pages.c_str()));
        } else if (expect == "refuse: encrypted") {
            EXPECT_EQ(ok, 0);
            EXPECT_EQ(err, "encrypted PDFs are not supported: " + path);
        } else if (expect == "refuse: no pages") {
            EXPECT_EQ(ok, 0);
            EXPECT_TRUE(err == "document has no pages" || err.rfind("catalog (obj ", 0) == 0 ||
                        err.rfind("could not resolve the page tree", 0) == 0 ||
                        err.rfind("page tree uses inline", 0) == 0)
                << err;
        }
        folium_doc_free(&d);
        rows++;
    }
    EXPECT_GT(rows, 0);
}

}  // namespace

TEST(Load, PagesNestedInEachOthersDictionariesAreRefusedQuickly) {
    // Objects written inside one another's dictionaries, each holding all the later ones, with
    // /Type at the end: asking each its type would rescan the rest of the file every time. Such
    // a tree is broken, and it is refused without the quadratic work.
    const int n = 20000;
    std::string s = "%PDF-1.4\n1 0 obj<</Type/Catalog/Pages 2 0 R>>endobj\n2 0 obj<</Kids[";
    for (int i = 3; i < n + 3; i++) s += std::to_string(i) + " 0 R ";
    s += "]/Type/Pages/X ";
    for (int i = 3; i < n + 3; i++) s += std::to_string(i) + " 0 obj<</Parent 2 0 R/X ";
    for (int i = 3; i < n + 3; i++) s += "/Type/Page>>";
    s += ">>endobj\ntrailer<</Root 1 0 R>>\n";
    auto t0 = std::chrono::steady_clock::now();
    loaded l(s);
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_EQ(l.ok, 0);
    EXPECT_EQ(l.err, tree_msg(2));
    EXPECT_LT(secs, 20.0);
}
