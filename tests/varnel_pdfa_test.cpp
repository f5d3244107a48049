// Documents that claim PDF/A (ISO 19005) in their catalog's XMP packet: the scan that reads the
// claim, and the output of the recommended settings for each part: PDF 1.4 with a classic table
// and no object streams for part 1, object streams for the later parts, and for every part the
// metadata stream as stored, the output intents, the /ID, and fonts whose subset would need a
// /CIDSet or /CharSet left whole. Packets that cannot be read are kept as part 1.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <fstream>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "folium/folium.h"
#include "support/pdf_builder.h"
#include "varnel/analysis/analysis.h"
#include "varnel/varnel.h"

namespace {

using pdftest::pdf_builder;

// Builds XMP packets as strings and drives the library with them in two ways. The scan tests hand
// a packet's bytes directly to pdfa_claim_scan and compare the claim it fills in. The output tests
// embed the packet in a small PDF built in memory, run it through varnel_compress_mem, and check
// the result both as raw bytes and through the folium loader. The statistics belong to the last
// run rather than to a document, so they are read right after the run they describe.
const char *const NS = "http://www.aiim.org/pdfa/ns/id/";

// Only the x and rdf prefixes are bound here, so a description that makes a claim must declare the
// PDF/A namespace itself. The 2000 spaces put padding between the markup and the closing xpacket
// instruction.
std::string packet(const std::string &description) {
    return "<?xpacket begin=\"\xEF\xBB\xBF\" id=\"W5M0MpCehiHzreSzNTczkc9d\"?>\n"
           "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\">\n"
           "<rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\">\n" +
           description + "\n</rdf:RDF>\n</x:xmpmeta>\n" + std::string(2000, ' ') +
           "\n<?xpacket end=\"w\"?>";
}

// The attribute form: the properties as attributes of rdf:Description.
std::string attr_packet(const std::string &part, const std::string &conformance) {
    return packet("<rdf:Description rdf:about=\"\" xmlns:pdfaid=\"" + std::string(NS) +
                  "\" pdfaid:part=\"" + part + "\" pdfaid:conformance=\"" + conformance + "\"/>");
}

// The element form, under another prefix.
std::string element_packet(const std::string &part, const std::string &conformance) {
    return packet("<rdf:Description rdf:about=\"\" xmlns:id=\"" + std::string(NS) +
                  "\">\n <id:part>" + part + "</id:part>\n <id:conformance>" + conformance +
                  "</id:conformance>\n</rdf:Description>");
}

// Writes a big-endian byte order mark and then widens each byte with a zero in front, so '1'
// becomes 00 31 and n bytes become 2 + 2n. This matches UTF-16 for ASCII text. The result is full
// of zero bytes, so it must be passed on with its size, not as a C string.
std::string utf16be(const std::string &s) {
    std::string out = "\xFE\xFF";
    for (char c : s) {
        out.push_back('\0');
        out.push_back(c);
    }
    return out;
}

// One packet and the claim expected from it. A conformance of 0 means no letter was read, and part
// 0 goes with PDFA_NONE. Rows that expect PDFA_UNREADABLE carry part 1, the part such packets are
// kept as.
struct scan_case {
    const char *what;
    std::string xmp;
    varnel::pdfa_read read;
    int part;
    char conformance;
};

TEST(PdfaClaim, ScanReadsTheClaimInEveryFormAndStatesWhatItCannotRead) {
    // A std::string copy, because the rows below join it to literals with +, which two plain char
    // pointers do not allow.
    const std::string ns(NS);
    // The rows fix the line between no claim and an unreadable one: broken text that never names
    // the namespace is PDFA_NONE, while the same kind of damage after the namespace is
    // PDFA_UNREADABLE. Doubtful values fall back to part 1 rather than to the value found: part 5
    // gives 1, and so do parts 1 and 2 together. A lower case 'a' is reported as 'A'.
    const scan_case cases[] = {
        {"attributes", attr_packet("1", "B"), varnel::PDFA_CLAIMED, 1, 'B'},
        {"elements, another prefix", element_packet("2", "U"), varnel::PDFA_CLAIMED, 2, 'U'},
        {"single quotes, spaces around =",
         packet("<rdf:Description xmlns:p = '" + ns + "' p:part = '3' p:conformance='a'/>"),
         varnel::PDFA_CLAIMED, 3, 'A'},
        {"an empty conformance", attr_packet("1", ""), varnel::PDFA_UNREADABLE, 1, 0},
        {"part 4 alone", packet("<rdf:Description xmlns:pdfaid=\"" + ns + "\" pdfaid:part=\"4\"/>"),
         varnel::PDFA_CLAIMED, 4, 0},
        {"declared after use on the same element",
         packet("<rdf:Description pdfaid:part=\"1\" pdfaid:conformance=\"A\" xmlns:pdfaid=\"" + ns +
                "\"/>"),
         varnel::PDFA_CLAIMED, 1, 'A'},
        {"default namespace elements",
         packet("<rdf:Description><part xmlns=\"" + ns + "\">1</part></rdf:Description>"),
         varnel::PDFA_CLAIMED, 1, 0},
        {"UTF-16", utf16be(attr_packet("1", "B")), varnel::PDFA_CLAIMED, 1, 'B'},
        {"a claim inside a comment only",
         packet("<!-- <rdf:Description xmlns:pdfaid=\"" + ns +
                "\" pdfaid:part=\"1\"/> --><rdf:Description/>"),
         varnel::PDFA_NONE, 0, 0},
        {"the prefix bound to another namespace",
         packet("<rdf:Description xmlns:pdfaid=\"http://example.com/\" pdfaid:part=\"1\"/>"),
         varnel::PDFA_NONE, 0, 0},
        {"no claim at all", packet("<rdf:Description rdf:about=\"\"/>"), varnel::PDFA_NONE, 0, 0},
        {"cut off, without the namespace", "<x:xmpmeta><rdf:Description rdf:about=\"",
         varnel::PDFA_NONE, 0, 0},
        {"cut off, with the namespace",
         "<x:xmpmeta><rdf:Description xmlns:pdfaid=\"" + ns + "\" pdfaid:part=\"1",
         varnel::PDFA_UNREADABLE, 1, 0},
        {"a part that is no part", attr_packet("5", "B"), varnel::PDFA_UNREADABLE, 1, 0},
        {"two different parts",
         packet("<rdf:Description xmlns:pdfaid=\"" + ns +
                "\" pdfaid:part=\"1\"/><rdf:Description xmlns:pdfaid=\"" + ns +
                "\" pdfaid:part=\"2\"/>"),
         varnel::PDFA_UNREADABLE, 1, 0},
        {"a qualified value",
         packet("<rdf:Description xmlns:pdfaid=\"" + ns +
                "\"><pdfaid:part><rdf:value>1</rdf:value></pdfaid:part></rdf:Description>"),
         varnel::PDFA_UNREADABLE, 1, 0},
        {"garbage naming the namespace", "\x01\x02<<<" + ns + ">>>", varnel::PDFA_UNREADABLE, 1, 0},
    };
    for (const scan_case &c : cases) {
        SCOPED_TRACE(c.what);
        varnel::pdfa_claim claim{};
        varnel::pdfa_claim_scan(reinterpret_cast<const uint8_t *>(c.xmp.data()),
                                static_cast<int64_t>(c.xmp.size()), &claim);
        EXPECT_EQ(claim.read, c.read);
        EXPECT_EQ(claim.part, c.part);
        EXPECT_EQ(claim.conformance, c.conformance);
    }
    // Every cut of a packet is read without a fault (under ASan) and never claims another part.
    const std::string whole = element_packet("2", "B");
    // The bound is inclusive, so the loop runs from an empty input to the complete packet.
    for (size_t n = 0; n <= whole.size(); ++n) {
        varnel::pdfa_claim claim{};
        varnel::pdfa_claim_scan(reinterpret_cast<const uint8_t *>(whole.data()),
                                static_cast<int64_t>(n), &claim);
        // Three answers are possible for a part 2 packet: 0 while the claim is not yet in sight, 1
        // as the fallback for a claim that is cut, and 2 once it is read. A 3 or 4 would be
        // invented.
        EXPECT_TRUE(claim.part == 0 || claim.part == 1 || claim.part == 2) << n;
    }
}

// ---- The output of the recommended settings ----

const std::string kId = "[<00112233445566778899AABBCCDDEEFF><FFEEDDCCBBAA99887766554433221100>]";

// A one-page document whose catalog names `xmp` as its metadata (stored under `filter`, none
// when empty) and an output intent with a profile; its content stream is stored plain, so the
// recommended settings deflate it.
std::string document(const std::string &xmp, const std::string &filter = "") {
    // Object 1 is the catalog and leads to the page tree (2), the metadata (5) and the output
    // intent (6), which in turn names the profile (7). expect_kept walks the same path in the
    // output.
    pdf_builder b;
    b.obj(1, "<</Type/Catalog/Pages 2 0 R/Metadata 5 0 R/OutputIntents[6 0 R]>>");
    b.obj(2, "<</Type/Pages/Kids[3 0 R]/Count 1>>");
    b.obj(3, "<</Type/Page/Parent 2 0 R/MediaBox[0 0 200 200]/Contents 4 0 R>>");
    std::string content;
    // 200 lines of 18 bytes give 3600 very repetitive bytes, so deflating them is sure to pay.
    // This stream and the profile are the two that the part 1 test expects to be recompressed.
    for (int i = 0; i < 200; ++i) content += "0 0 m 100 100 l S\n";
    b.stream(4, "", content);
    // The filter text goes into the dictionary while the data are stored untouched, so a caller
    // can label bytes as deflated that are not.
    b.stream(5, "/Type/Metadata/Subtype/XML" + filter, xmp);
    b.obj(6,
          "<</Type/OutputIntent/S/GTS_PDFA1/OutputConditionIdentifier(sRGB)"
          "/DestOutputProfile 7 0 R>>");
    // Filler in place of a real colour profile. expect_kept compares the decoded profile with the
    // same 3000 letters, so the two must change together.
    b.stream(7, "/N 3", std::string(3000, 'p'));
    return b.finish("/Root 1 0 R/ID" + kId);
}

struct result {
    std::string pdf;
    std::string stats;
};

// The null options select the recommended settings. A failed run is reported with EXPECT, since
// ASSERT cannot be used in a function that returns a value; the caller then goes on with an empty
// pdf and its own checks fail as well.
result compress(const std::string &pdf) {
    result r;
    void *out = nullptr;
    size_t n = 0;
    EXPECT_EQ(varnel_compress_mem(pdf.data(), pdf.size(), &out, &n, nullptr), 0)
        << varnel_last_error();
    if (out != nullptr) r.pdf.assign(static_cast<const char *>(out), n);
    varnel_free(out);
    // Copied into the result, so the text still describes this run after a later one.
    r.stats = varnel_stats();
    return r;
}

// A plain byte search: it sees stream dictionaries and objects written in the open, but not text
// inside a deflated stream. Checks on objects that may be packed away have to go through the
// loader instead.
bool has(const std::string &s, const std::string &what) {
    return s.find(what) != std::string::npos;
}

// What every part keeps: the catalog's metadata stream byte for byte without a filter of its
// own making, the output intent and its profile, the input's /ID; and the output loads.
void expect_kept(const std::string &in, const std::string &out) {
    folium_doc doc{};
    ASSERT_EQ(folium_load_mem(out.data(), out.size(), "out", &doc), 1) << folium_last_error();
    varnel::pdfa_claim claim{};
    varnel::pdfa_claim_read(&doc, &claim);
    // The object number comes from the claim read out of the output itself, so nothing here
    // assumes that the metadata is still object 5.
    const folium_obj *meta = folium::obj_find(&doc.objs, claim.metadata);
    ASSERT_NE(meta, nullptr);
    // The catalog also mentions /Metadata, but not directly after /Type, so the first match is the
    // dictionary of the metadata stream.
    const size_t in_at = in.find("/Type/Metadata");
    const size_t out_at = out.find("/Type/Metadata");
    ASSERT_NE(out_at, std::string::npos);
    // The stream dictionary and data exactly as the input had them.
    EXPECT_EQ(out.substr(out_at, in.find("endstream", in_at) - in_at),
              in.substr(in_at, in.find("endstream", in_at) - in_at));
    // The same data as the loader sees them. The 7 skips the word "stream" and its newline, and
    // the search starts at in_at so that it passes over the page's content stream.
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(doc.data) + meta->data_start,
                          static_cast<size_t>(meta->data_len)),
              in.substr(in.find("stream\n", in_at) + 7, static_cast<size_t>(meta->data_len)));
    // The catalog's output intent, read back through the loader (it may sit in an object
    // stream), and its profile.
    folium::value_ref cat{}, intents{}, intent{}, profile{};
    folium::token arr{}, item{};
    ASSERT_TRUE(folium::obj_value(&doc, folium::obj_find(&doc.objs, doc.root), &cat));
    ASSERT_TRUE(folium::dict_get(&cat, "OutputIntents", &intents));
    ASSERT_TRUE(folium::value_token(&intents, &arr) && arr.kind == folium::TOK_ARRAY);
    folium::lexer lx = folium::lex_inside(intents.data, &arr);
    // The array holds a single reference, so its first item is the intent, and item.value is the
    // object number to look up.
    ASSERT_TRUE(folium::lex_item(&lx, &item) && item.kind == folium::TOK_REF);
    ASSERT_TRUE(folium::obj_value(&doc, folium::obj_find(&doc.objs, item.value), &intent));
    const std::string text(reinterpret_cast<const char *>(intent.data) + intent.start,
                           static_cast<size_t>(intent.end - intent.start));
    EXPECT_TRUE(has(text, "/S/GTS_PDFA1/OutputConditionIdentifier(sRGB)")) << text;
    ASSERT_TRUE(folium::dict_get(&intent, "DestOutputProfile", &profile));
    const folium_obj *icc = folium::obj_find(&doc.objs, folium::value_ref_num(&profile));
    ASSERT_NE(icc, nullptr);
    int64_t icc_len = 0;
    // Compared after decoding, because the profile may be deflated in the output; only its content
    // has to survive.
    const uint8_t *icc_bytes = folium_decoded_stream(icc, doc.data, doc.len, &icc_len);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(icc_bytes), static_cast<size_t>(icc_len)),
              std::string(3000, 'p'));
    EXPECT_TRUE(has(out, "/ID" + kId));
    // A lower bound, since the writer may add objects of its own, such as object streams.
    EXPECT_GE(doc.objs.count, 7);
    folium_doc_free(&doc);
}

void expect_part1_form(const std::string &out) {
    EXPECT_EQ(out.substr(0, 9), "%PDF-1.4\n");
    // The newline in front keeps the "startxref" keyword from matching, and the 0 is the first
    // object number of the table's first section.
    EXPECT_TRUE(has(out, "\nxref\n0 "));
    EXPECT_FALSE(has(out, "/ObjStm"));
    EXPECT_FALSE(has(out, "/XRef"));
}

TEST(PdfaOutput, PartOneIsWrittenAsPdf14WithATableAndKeepsMetadataIntentsAndId) {
    for (bool attributes : {true, false}) {
        SCOPED_TRACE(attributes ? "attribute form" : "element form");
        const std::string xmp = attributes ? attr_packet("1", "B") : element_packet("1", "B");
        const std::string in = document(xmp);
        const result r = compress(in);
        expect_part1_form(r.pdf);
        expect_kept(in, r.pdf);
        EXPECT_TRUE(has(r.stats, "\"pdfa\":\"1B\"")) << r.stats;
        // The other streams are still deflated: only the metadata is kept as stored.
        EXPECT_TRUE(has(r.stats, "\"streams_recompressed\":2")) << r.stats;
    }
}

TEST(PdfaOutput, LaterPartsKeepObjectStreamsAndWhatConformanceNeeds) {
    const std::string xmp = element_packet("2", "B");
    const std::string in = document(xmp);
    const result r = compress(in);
    // Objects packed in an object stream can be located only through a cross-reference stream, so
    // the two markers are expected together.
    EXPECT_TRUE(has(r.pdf, "/ObjStm"));
    EXPECT_TRUE(has(r.pdf, "/Type/XRef"));
    expect_kept(in, r.pdf);
    EXPECT_TRUE(has(r.stats, "\"pdfa\":\"2B\"")) << r.stats;
}

TEST(PdfaOutput, UnreadablePacketsAreKeptAsPartOneAndSaySoUnlessTheyCannotClaimAPart) {
    const std::string ns(NS);
    // Cut off inside the claim; and data that do not inflate, which may hold one.
    const std::string cut = "<x:xmpmeta><rdf:Description xmlns:pdfaid=\"" + ns + "\" pdfaid:part=";
    // The first packet names the namespace and stops before the value. The second never shows the
    // namespace, but its bytes cannot be inflated, so a claim cannot be ruled out. Both must end
    // up in the part 1 form.
    for (const auto &[what, xmp, filter] :
         std::vector<std::tuple<std::string, std::string, std::string>>{
             {"cut", cut, ""}, {"corrupt data", "not deflated at all", "/Filter/FlateDecode"}}) {
        SCOPED_TRACE(what);
        const std::string in = document(xmp, filter);
        const result r = compress(in);
        expect_part1_form(r.pdf);
        expect_kept(in, r.pdf);
        EXPECT_TRUE(has(r.stats, "\"pdfa\":\"unreadable\"")) << r.stats;
    }
    // Broken markup that cannot name the namespace claims nothing: the output is as before.
    const result r = compress(document("<x:xmpmeta><rdf:Description rdf:about=\""));
    EXPECT_TRUE(has(r.pdf, "/ObjStm"));
    EXPECT_FALSE(has(r.stats, "\"pdfa\"")) << r.stats;
}

TEST(PdfaOutput, ClassicOutputIsUnchangedByAClaim) {
    const std::string in = document(attr_packet("1", "B"));
    const std::string no_claim = document(packet("<rdf:Description rdf:about=\"\"/>"));
    varnel_options o;
    varnel_options_init(&o, sizeof o);
    o.classic = 1;
    // With and without a claim the classic output has the same header, and its statistics have no
    // pdfa entry. The search leaves out the quotes, so it would also catch the word inside a
    // longer key.
    for (const std::string *pdf : {&in, &no_claim}) {
        void *out = nullptr;
        size_t n = 0;
        // ASSERT rather than EXPECT, because the next check reads nine bytes from the returned
        // buffer.
        ASSERT_EQ(varnel_compress_mem(pdf->data(), pdf->size(), &out, &n, &o), 0);
        EXPECT_EQ(std::string(static_cast<const char *>(out), 9), "%PDF-1.4\n");
        varnel_free(out);
        EXPECT_FALSE(has(varnel_stats(), "pdfa"));
    }
}

// ---- Fonts ----

std::string slurp(const char *path) {
    // A file that cannot be opened yields an empty string, which the font test takes as the sign
    // to skip.
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// One font set-up and whether it may be subset. with_set adds /CIDSet to a composite font and
// /CharSet to a simple one, and subset is the expected outcome.
struct font_case {
    const char *what;
    std::string xmp;  // empty: no metadata
    bool composite;
    bool with_set;
    bool subset;
};

TEST(PdfaOutput, FontsWhoseSubsetWouldNeedACidSetOrCharSetStayWhole) {
    const std::string ttf = slurp("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf");
    if (ttf.empty()) GTEST_SKIP() << "no DejaVu Sans";
    const std::string no_claim = packet("<rdf:Description rdf:about=\"\"/>");
    // Neighbouring rows differ in one condition at a time. A CIDFont with /CIDSet is subset
    // without a claim but stays whole under part 2; without /CIDSet it is subset under part 2 but
    // stays whole under part 1. The unreadable packet names the namespace and breaks off, so it
    // must behave like part 1.
    const font_case cases[] = {
        {"no claim, CIDFont with /CIDSet", no_claim, true, true, true},
        {"part 2, CIDFont with /CIDSet", attr_packet("2", "B"), true, true, false},
        {"part 2, CIDFont without /CIDSet", attr_packet("2", "B"), true, false, true},
        {"part 1, CIDFont without /CIDSet", attr_packet("1", "B"), true, false, false},
        {"part 1, simple TrueType", attr_packet("1", "B"), false, false, true},
        {"part 1, simple TrueType with /CharSet", attr_packet("1", "B"), false, true, false},
        {"unreadable, CIDFont without /CIDSet", "<x:xmpmeta xmlns:a=\"" + std::string(NS), true,
         false, false},
    };
    for (const font_case &c : cases) {
        SCOPED_TRACE(c.what);
        pdf_builder b;
        b.obj(1, "<</Type/Catalog/Pages 2 0 R/Metadata 5 0 R>>");
        b.obj(2, "<</Type/Pages/Kids[3 0 R]/Count 1>>");
        b.obj(3,
              "<</Type/Page/Parent 2 0 R/MediaBox[0 0 200 200]/Resources<</Font<</F1 10 0 R>>>>"
              "/Contents 4 0 R>>");
        // Identity-H reads two-byte codes and the identity map takes them as glyph numbers, so
        // <0024> draws glyph 36; the simple font uses the one-byte code for A. Either way one
        // glyph is used, so a subset would be tiny.
        b.stream(4, "", c.composite ? "BT /F1 12 Tf <0024> Tj ET" : "BT /F1 12 Tf (A) Tj ET");
        b.stream(5, "/Type/Metadata/Subtype/XML", c.xmp);
        std::string set;
        if (c.with_set) set = c.composite ? "/CIDSet 14 0 R" : "/CharSet(/A)";
        if (c.composite) {
            b.obj(10,
                  "<</Type/Font/Subtype/Type0/BaseFont/DejaVuSans/Encoding/Identity-H"
                  "/DescendantFonts[11 0 R]>>");
            b.obj(11,
                  "<</Type/Font/Subtype/CIDFontType2/BaseFont/DejaVuSans/CIDSystemInfo"
                  "<</Registry(Adobe)/Ordering(Identity)/Supplement 0>>/FontDescriptor 12 0 R"
                  "/CIDToGIDMap/Identity>>");
        } else {
            b.obj(10, "<</Type/Font/Subtype/TrueType/BaseFont/DejaVuSans/FontDescriptor 12 0 R>>");
        }
        b.obj(12,
              "<</Type/FontDescriptor/FontName/DejaVuSans/Flags 32/FontFile2 13 0 R" + set + ">>");
        b.stream(13, "/Length1 " + std::to_string(ttf.size()), ttf);
        // Written in every case, though only the rows with /CIDSet on a composite font refer to
        // it. A /CIDSet holds one bit per CID, so 800 bytes of ones mark CIDs 0 to 6399 as
        // present.
        b.stream(14, "", std::string(800, '\xFF'));
        const std::string in = b.finish("/Root 1 0 R");
        const result r = compress(in);
        // The document has one font, so the count can only be 0 or 1 and matching its first digit
        // is enough.
        EXPECT_TRUE(has(r.stats, c.subset ? "\"fonts_subset\":1" : "\"fonts_subset\":0"))
            << r.stats;
        if (!c.subset) {
            // A second check, independent of the statistics. A font kept whole may still be
            // deflated, so the output need not reach the font's full size, but a one-glyph subset
            // would fall far below a third of it.
            EXPECT_GT(r.pdf.size(), ttf.size() / 3);
        }
    }
}

}  // namespace
