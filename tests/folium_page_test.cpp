// Page content, decoded streams, resources and boxes of a loaded document.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "folium/folium_impl.h"
#include "support/pdf_builder.h"

namespace {

using pdftest::pdf_builder;
using pdftest::temp_file;

// Owns one document for a test's lifetime. The bytes reach folium_load through a temp_file that
// lives only inside the constructor, while the tests go on reading doc.data afterwards, so the
// loaded document must not depend on that object. EXPECT_EQ does not stop the test, so the
// destructor frees doc whichever result the load gave.
struct loaded {
    folium_doc doc;
    explicit loaded(const std::string &bytes) {
        temp_file f(bytes);
        EXPECT_EQ(folium_load(f.c_str(), &doc), 1) << folium_last_error();
    }
    ~loaded() { folium_doc_free(&doc); }
    // 1 and the content, or 0 and "<fail>".
    std::string content(int index, int *ok = nullptr) {
        uint8_t *c = nullptr;
        // A length of -1 can't be a real result, so finding 0 after a failure proves that the call
        // wrote it.
        int64_t n = -1;
        int r = folium_page_content(&doc, index, &c, &n);
        if (ok) *ok = r;
        if (!r) {
            EXPECT_EQ(c, nullptr);
            EXPECT_EQ(n, 0);
            return "<fail>";
        }
        // Reading index n is valid only because the buffer holds n + 1 bytes; the terminator is
        // not counted in n.
        EXPECT_EQ(c[n], 0);  // NUL after the bytes
        std::string s(reinterpret_cast<char *>(c), static_cast<size_t>(n));
        // The content buffer belongs to the caller and comes from malloc's family, so it is copied
        // into the string first and then released.
        free(c);
        return s;
    }
};

// A one-page document whose page has `page_extra`, followed by the objects in `more`.
pdf_builder one_page(const std::string &page_extra) {
    // The builder is returned unfinished: callers add the objects that page_extra refers to, then
    // call finish. The parent node carries /Resources so that a lookup which climbed the tree
    // would show up in the Resources test.
    pdf_builder b;
    b.obj(1, "<</Type/Catalog/Pages 2 0 R>>");
    b.obj(2, "<</Type/Pages/Kids[3 0 R]/Count 1/Resources<</Inherited true>>>>");
    b.obj(3, "<</Type/Page/Parent 2 0 R" + page_extra + ">>");
    return b;
}

// Each row rebuilds the same five streams and changes only the page's /Contents. In an array, an
// element that is missing or can't be decoded is dropped and the rest are joined in array order;
// the call fails only when nothing is left. Both texts end in a newline, so these rows don't show
// what is put between streams that lack one.
TEST(Page, ContentShapes) {
    const std::string a = "BT (first) Tj ET\n", c = "BT (second) Tj ET\n";
    struct row {
        const char *contents;
        const char *want;
    };
    const row rows[] = {
        {"/Contents 7 0 R", "BT (first) Tj ET\n"},   // unencoded stream, copied
        {"/Contents 8 0 R", "BT (second) Tj ET\n"},  // FlateDecode, inflated
        {"/Contents [7 0 R 8 0 R]", "BT (first) Tj ET\nBT (second) Tj ET\n"},
        {"/Contents [8 0 R 99 0 R 7 0 R]", "BT (second) Tj ET\nBT (first) Tj ET\n"},
        {"/Contents [7 0 R 9 0 R]", "BT (first) Tj ET\n"},    // 9 does not inflate: skipped
        {"/Contents 10 0 R", "BT (first) Tj ET\n"},           // a filter chain, undone whole
        {"/Contents [11 0 R 8 0 R]", "BT (second) Tj ET\n"},  // 11's filter is not decoded
        {"/Contents [7 8 R]", "BT (first) Tj ET\n"},          // 8 is a generation number
        {"/Contents []", "<fail>"},
        {"/Contents [99 0 R 9 0 R]", "<fail>"},
        {"/Contents 99 0 R", "<fail>"},
        {"/Contents 9 0 R", "<fail>"},
        {"/Contents 0 0 R", "<fail>"},
        {"/Contents /X", "<fail>"},
        {"", "<fail>"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.contents);
        pdf_builder b = one_page(r.contents);
        b.stream(7, "", a);
        b.stream(8, "/Filter/FlateDecode", pdftest::zlib_compress(c));
        b.stream(9, "/Filter/FlateDecode", "not zlib data");
        b.stream(10, "/Filter[/ASCII85Decode/FlateDecode]",
                 pdftest::a85_encode(pdftest::zlib_compress(a)));
        // This is well-formed run-length data: 0x02 copies the next three bytes and 0x80 ends the
        // stream, so the row with 11 is dropped for its filter, not for damaged bytes. The literal
        // is split because a, b and c are hex digits and would otherwise be absorbed into the \x02
        // escape.
        b.stream(11, "/Filter/RunLengthDecode",
                 "\x02"
                 "abc\x80");
        loaded l(b.finish("/Root 1 0 R"));
        EXPECT_EQ(l.content(0), r.want);
    }
}

// Catalog, page tree, page and resources are all members of object stream 10, so each reference
// between them has to resolve to a member. The content stays a top-level object because a stream
// can't be stored inside an object stream.
TEST(Page, ContentInsideAnObjectStreamPage) {
    pdf_builder b;
    b.objstm(10, {{1, "<</Type/Catalog/Pages 2 0 R>>"},
                  {2, "<</Type/Pages/Kids[3 0 R]>>"},
                  {3, "<</Type/Page/Contents 7 0 R/Resources 4 0 R>>"},
                  {4, "<</Font<</F1 5 0 R>>>>"}});
    b.stream(7, "", "q Q");
    loaded l(b.finish("/Root 1 0 R"));
    EXPECT_EQ(l.content(0), "q Q");
    char *res = folium_page_resources(&l.doc, 0);
    ASSERT_NE(res, nullptr);
    EXPECT_STREQ(res, "<</Font<</F1 5 0 R>>>>");
    free(res);
}

TEST(Page, DirectStreamAsContentsValue) {
    // Raw bytes, not decoded; an indirect /Length is resolved; a length past the span fails.
    struct row {
        const char *contents;
        const char *want;
    };
    const row rows[] = {
        {"/Contents <</Length 5>>stream\r\nabcde\nendstream", "abcde"},
        {"/Contents <</Length 6 0 R>>stream\nabcde\nendstream", "abc"},
        {"/Contents <</Length 500>>stream\nabcde\nendstream", "<fail>"},
        {"/Contents <</Length 7 0 R>>stream\nabcde\nendstream", "<fail>"},  // a stream object
        {"/Contents <</Length 5>> x", "<fail>"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.contents);
        pdf_builder b;
        b.obj(1, "<</Type/Catalog/Pages 2 0 R>>");
        b.obj(2, "<</Type/Pages/Kids[3 0 R]>>");
        // The page itself is a member, so its text holds the whole direct stream.
        b.objstm(4, {{3, std::string("<</Type/Page") + r.contents + ">>"}});
        // The target of the indirect /Length: with the value 3, only "abc" of "abcde" is returned.
        b.obj(6, "3");
        b.stream(7, "", "xyz");
        loaded l(b.finish("/Root 1 0 R"));
        EXPECT_EQ(l.content(0), r.want);
    }
}

TEST(Page, ContentErrors) {
    loaded l(one_page("").finish("/Root 1 0 R"));
    // Starts as a non-null junk pointer, so the null check below shows that the error path resets
    // it.
    uint8_t *c = reinterpret_cast<uint8_t *>(1);
    int64_t n = 5;
    for (int index : {1, -1}) {
        EXPECT_EQ(folium_page_content(&l.doc, index, &c, &n), 0);
        EXPECT_STREQ(folium_last_error(), "page index out of range");
        EXPECT_EQ(c, nullptr);
    }
    // The page record holds only an object number, which is looked up at call time, so changing it
    // is enough to make the page's object unfindable.
    l.doc.pages.items[0].num = 42;  // a page record whose object is gone
    EXPECT_EQ(folium_page_content(&l.doc, 0, &c, &n), 0);
    EXPECT_STREQ(folium_last_error(), "page object 42 missing");
}

// The same dictionary is asked for by page index (0) and by object number (3), and both calls must
// agree on whether there is one. Each returned copy belongs to the caller, and free accepts the
// null of the rows without one.
TEST(Page, Resources) {
    struct row {
        const char *page;
        const char *want;  // null: no copy
    };
    const row rows[] = {
        {"/Resources 12 0 R", "<</Font<</F1 13 0 R>>/ProcSet[/PDF]>>"},
        {"/Resources <</Font <</F1 <</Type/Font>>>>>>", "<</Font <</F1 <</Type/Font>>>>>>"},
        {"", nullptr},  // inherited from the parent: not looked at
        {"/Resources 99 0 R", nullptr},
        {"/Resources 14 0 R", nullptr},  // an array object has no dictionary
        {"/Resources /Name", nullptr},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.page);
        pdf_builder b = one_page(r.page);
        b.obj(12, "<</Font<</F1 13 0 R>>/ProcSet[/PDF]>>");
        b.obj(14, "[1 2]");
        loaded l(b.finish("/Root 1 0 R"));
        char *res = folium_page_resources(&l.doc, 0);
        if (r.want == nullptr) {
            EXPECT_EQ(res, nullptr);
        } else {
            ASSERT_NE(res, nullptr);
            EXPECT_STREQ(res, r.want);
        }
        free(res);
        char *obj = folium_obj_resources(&l.doc, 3);
        EXPECT_EQ(obj == nullptr, res == nullptr);
        free(obj);
    }
    loaded l(one_page("").finish("/Root 1 0 R"));
    EXPECT_EQ(folium_page_resources(&l.doc, 1), nullptr);
    EXPECT_EQ(folium_obj_resources(&l.doc, 77), nullptr);
}

TEST(Page, DecodedStream) {
    pdf_builder b = one_page("");
    b.stream(7, "", "plain bytes");
    b.stream(8, "/Filter/FlateDecode", pdftest::zlib_compress("first text"));
    b.stream(9, "/Filter/FlateDecode", pdftest::zlib_compress("second"));
    b.stream(10, "/Filter/FlateDecode", "broken");
    b.stream(11, "", "");
    loaded l(b.finish("/Root 1 0 R"));
    auto stream_of = [&](int64_t num) { return folium::obj_find(&l.doc.objs, num); };
    int64_t n = 0;
    const uint8_t *p = folium_decoded_stream(stream_of(7), l.doc.data, l.doc.len, &n);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(p), static_cast<size_t>(n)),
              "plain bytes");
    EXPECT_TRUE(p >= l.doc.data && p < l.doc.data + l.doc.len);  // points into the file image

    p = folium_decoded_stream(stream_of(8), l.doc.data, l.doc.len, &n);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(p), static_cast<size_t>(n)), "first text");
    p = folium_decoded_stream(stream_of(9), l.doc.data, l.doc.len, &n);
    ASSERT_NE(p, nullptr);  // the second call replaces the first one's bytes
    // The string comparison also relies on a NUL following the decoded bytes.
    EXPECT_STREQ(reinterpret_cast<const char *>(p), "second");

    // Three ways to get null: data that doesn't inflate, a stream of zero bytes, and an object
    // that has no stream at all.
    EXPECT_EQ(folium_decoded_stream(stream_of(10), l.doc.data, l.doc.len, &n), nullptr);
    EXPECT_EQ(folium_decoded_stream(stream_of(11), l.doc.data, l.doc.len, &n), nullptr);
    EXPECT_EQ(folium_decoded_stream(stream_of(1), l.doc.data, l.doc.len, &n), nullptr);

    // decoded_stream appends to the caller's buffer and leaves it alone on failure.
    folium::buf out{};
    folium::buf_str(&out, "head:");
    const uint8_t *d = folium::decoded_stream(stream_of(8), l.doc.data, l.doc.len, &out, &n);
    ASSERT_NE(d, nullptr);
    EXPECT_STREQ(reinterpret_cast<const char *>(out.data), "head:first text");
    // The result points just past the five bytes of "head:". It is compared with out.data as it
    // stands after the call, since appending may move the buffer.
    EXPECT_EQ(d, out.data + 5);
    EXPECT_EQ(folium::decoded_stream(stream_of(10), l.doc.data, l.doc.len, &out, &n), nullptr);
    // 5 bytes of "head:" plus 10 of "first text": the failed decode added nothing to the size.
    EXPECT_EQ(out.size, 15);
    EXPECT_STREQ(reinterpret_cast<const char *>(out.data), "head:first text");
    folium::buf_free(&out);
}

TEST(Page, InflationLimit) {
    // Room for 20 times the stored size plus 4096 bytes: text that compresses 3:1 fits, a run
    // of one byte that compresses 1000:1 does not and is skipped.
    std::string fits;
    // Multiplying by 7919 modulo the prime 10007 gives 0, 7919, 5831, 3743 and so on, with no
    // repeat before i reaches 10007. The loop ends long before that, so the text has no long
    // repeats and compresses only modestly.
    for (int i = 0; fits.size() < 20000; i++) fits += std::to_string(i * 7919 % 10007) + " ";
    std::string too_big(3000000, 'a');
    pdf_builder b = one_page("/Contents[7 0 R 8 0 R]");
    b.stream(7, "/Filter/FlateDecode", pdftest::zlib_compress(fits));
    // At about 1000:1 the 3,000,000 bytes are stored in roughly 3,000, which allows about 20 *
    // 3,000 + 4096 = 64,000 bytes of output, far too few.
    b.stream(8, "/Filter/FlateDecode", pdftest::zlib_compress(too_big, 9));
    loaded l(b.finish("/Root 1 0 R"));
    std::string got = l.content(0);
    EXPECT_EQ(got.size(), fits.size());
    EXPECT_TRUE(got == fits);
}

// A box with no area counts as absent, and /CropBox wins over /MediaBox. When no box is found the
// result is 0, yet the outputs are still set to 595 x 842, so callers get usable numbers either
// way.
TEST(Page, Box) {
    struct row {
        const char *dict;
        int ok;
        double box[4];
    };
    const row rows[] = {
        {"<</MediaBox [0 0 0 0]>>", 0, {0, 0, 595, 842}},
        {"<</MediaBox [0 0 612 792]>>", 1, {0, 0, 612, 792}},
        {"<</CropBox[1 2 3 4]/MediaBox[0 0 612 792]>>", 1, {1, 2, 3, 4}},
        {"<<>>", 0, {0, 0, 595, 842}},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.dict);
        folium_obj m{};
        // Marked as an object stream member, the object is read from its own text, which is why
        // page_box can be given a null file image of length 0.
        m.in_objstm = 1;
        m.text = reinterpret_cast<const uint8_t *>(r.dict);
        m.text_len = static_cast<int64_t>(strlen(r.dict));
        // No row expects -1, so a coordinate left unwritten would fail the comparison.
        double x0 = -1, y0 = -1, x1 = -1, y1 = -1;
        EXPECT_EQ(folium::page_box(nullptr, 0, &m, m.text, m.text_len, &x0, &y0, &x1, &y1), r.ok);
        EXPECT_EQ(x0, r.box[0]);
        EXPECT_EQ(y0, r.box[1]);
        EXPECT_EQ(x1, r.box[2]);
        EXPECT_EQ(y1, r.box[3]);
    }
}

}  // namespace
