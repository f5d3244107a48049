// When the recommended settings write the input's own bytes: a signed document (ISO 32000-1
// §12.8), found through the form's field tree (§12.7), and a rewrite that is not smaller. Also
// `unsign`, which removes the signatures instead, `always_rewrite`, and the classic output,
// which keeps rewriting both.
#include <gtest/gtest.h>

#include <stddef.h>
#include <stdio.h>
#include <sys/stat.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "folium/folium.h"
#include "support/pdf_builder.h"
#include "varnel/varnel.h"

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

long long stat_of(const std::string &stats, const std::string &key) {
    const std::string k = "\"" + key + "\":";
    const size_t p = stats.find(k);
    return p == std::string::npos ? -1 : atoll(stats.c_str() + p + k.size());
}

varnel_options recommended() {
    varnel_options o;
    varnel_options_init(&o, sizeof o);
    return o;
}

// Compresses from memory: the output bytes, and the statistics in *stats.
std::string compress_mem(const std::string &pdf, const varnel_options &o, std::string *stats) {
    void *out = nullptr;
    size_t n = 0;
    EXPECT_EQ(varnel_compress_mem(pdf.data(), pdf.size(), &out, &n, &o), 0) << varnel_last_error();
    if (out == nullptr) return std::string();
    std::string bytes(static_cast<const char *>(out), n);
    varnel_free(out);
    *stats = varnel_stats();
    return bytes;
}

// A signature dictionary (ISO 32000-1 §12.8.1, Table 252); `byte_range` false leaves out the
// range, so it covers nothing.
std::string sig_value(bool byte_range = true) {
    return std::string("<</Type/Sig/Filter/Adobe.PPKLite/SubFilter/adbe.pkcs7.detached") +
           (byte_range ? "/ByteRange[0 10 4010 20]" : "") + "/Contents<" + std::string(4000, '0') +
           ">>>";
}

// One page whose content is plain and repetitive (so a rewrite is always smaller), a catalog
// with `catalog_extra`, and the other objects as given (the form, its fields, signatures).
std::string document(const std::string &catalog_extra,
                     const std::vector<std::pair<int, std::string>> &objs) {
    pdf_builder b;
    b.obj(1, "<</Type/Catalog/Pages 2 0 R" + catalog_extra + ">>");
    b.obj(2, "<</Type/Pages/Kids[3 0 R]/Count 1>>");
    b.obj(3, "<</Type/Page/Parent 2 0 R/MediaBox[0 0 200 200]/Contents 4 0 R>>");
    std::string content;
    for (int i = 0; i < 200; ++i) content += "0 0 m 100 100 l S\n";
    b.stream(4, "", content);
    for (const auto &o : objs) b.obj(o.first, o.second);
    return b.finish("/Root 1 0 R");
}

const char *const kForm = "/AcroForm 10 0 R";

struct detect_case {
    const char *name;
    std::string pdf;
    long long signatures;
    long long perms;
    long long bare;     // /Sig values without /ByteRange
    const char *names;  // the signed_fields array's contents
};

std::vector<detect_case> detect_cases() {
    return {
        {"top-level signed field",
         document(kForm, {{10, "<</Fields[11 0 R]/SigFlags 3>>"},
                          {11, "<</FT/Sig/T(Sig1)/V 12 0 R/Rect[0 0 0 0]>>"},
                          {12, sig_value()}}),
         1, 0, 0, "\"Sig1\""},
        {"kid inherits /FT and joins its parent's name",
         document(kForm, {{10, "<</Fields[11 0 R]>>"},
                          {11, "<</FT/Sig/T(Form)/Kids[13 0 R]>>"},
                          {13, "<</Parent 11 0 R/T(Sig2)/V 12 0 R>>"},
                          {12, sig_value()}}),
         1, 0, 0, "\"Form.Sig2\""},
        {"widget without /T is its parent's, value given directly",
         document(kForm, {{10, "<</Fields[11 0 R]>>"},
                          {11, "<</T(A\\\\\"b)/Kids[13 0 R]>>"},
                          {13, "<</Parent 11 0 R/FT/Sig/V" + sig_value() + ">>"}}),
         1, 0, 0, "\"A\\\\\\\"b\""},
        {"UTF-16 name",
         document(kForm, {{10, "<</Fields[11 0 R]>>"},
                          {11, "<</FT/Sig/T<FEFF00C9D83DDE00>/V 12 0 R>>"},
                          {12, sig_value()}}),
         1, 0, 0, "\"\xC3\x89\xF0\x9F\x98\x80\""},
        {"catalog /Perms alone", document("/Perms<</DocMDP 12 0 R>>", {{12, sig_value()}}), 0, 1, 0,
         ""},
        {"kids that cycle",
         document(kForm, {{10, "<</Fields[11 0 R]>>"},
                          {11, "<</T(L)/Kids[13 0 R]>>"},
                          {13, "<</T(M)/Kids[11 0 R 14 0 R]>>"},
                          {14, "<</FT/Sig/T(S)/V 12 0 R>>"},
                          {12, sig_value()}}),
         1, 0, 0, "\"L.M.S\""},
        // Not signed: nothing a viewer could check.
        {"/Sig value without /ByteRange",
         document(kForm, {{10, "<</Fields[11 0 R]/SigFlags 1>>"},
                          {11, "<</FT/Sig/T(Sig1)/V 12 0 R>>"},
                          {12, sig_value(false)}}),
         0, 0, 1, ""},
        {"text field whose value has /ByteRange",
         document(
             kForm,
             {{10, "<</Fields[11 0 R]>>"}, {11, "<</FT/Tx/T(Name)/V 12 0 R>>"}, {12, sig_value()}}),
         0, 0, 0, ""},
        {"value naming no object",
         document(kForm, {{10, "<</Fields[11 0 R 15 0 R]>>"}, {11, "<</FT/Sig/T(S)/V 99 0 R>>"}}),
         0, 0, 0, ""},
        {"no form", document("", {}), 0, 0, 0, ""},
    };
}

// Signed documents come out as they went in, under both entry points, with the fields named;
// documents that are not signed are rewritten.
TEST(Keep, SignedDocumentsAreWrittenUnchanged) {
    for (const detect_case &c : detect_cases()) {
        SCOPED_TRACE(c.name);
        const bool is_signed = c.signatures > 0 || c.perms > 0;
        std::string stats;
        const std::string out = compress_mem(c.pdf, recommended(), &stats);
        EXPECT_EQ(out == c.pdf, is_signed) << stats;
        EXPECT_EQ(stat_of(stats, "signed_kept"), is_signed ? 1 : 0) << stats;
        EXPECT_EQ(stat_of(stats, "kept_original"), is_signed ? 1 : 0) << stats;
        EXPECT_EQ(stat_of(stats, "signatures"), c.signatures) << stats;
        EXPECT_EQ(stat_of(stats, "signed_perms"), c.perms) << stats;
        EXPECT_EQ(stat_of(stats, "sig_values_without_byterange"), c.bare) << stats;
        EXPECT_NE(stats.find("\"signed_fields\":[" + std::string(c.names) + "]"), std::string::npos)
            << stats;
        if (is_signed) {
            EXPECT_EQ(stat_of(stats, "output_size"), static_cast<long long>(c.pdf.size()));
            EXPECT_EQ(stat_of(stats, "streams_recompressed"), 0);
        }

        temp_file in(c.pdf);
        temp_file dst("");
        const varnel_options o = recommended();
        ASSERT_EQ(varnel_compress(in.c_str(), dst.c_str(), &o), 0) << varnel_last_error();
        EXPECT_EQ(read_all(dst.path()) == c.pdf, is_signed);
        EXPECT_EQ(varnel_stats(), stats);
    }
}

// The value texts of every object of a PDF, loaded with the project's loader.
std::map<int64_t, std::string> object_texts(const std::string &pdf) {
    std::map<int64_t, std::string> texts;
    folium_doc doc{};
    EXPECT_EQ(folium_load_mem(pdf.data(), pdf.size(), "out", &doc), 1) << folium_last_error();
    for (int32_t i = 0; i < doc.objs.count; ++i) {
        folium::value_ref v{};
        if (!folium::obj_value(&doc, &doc.objs.items[i], &v)) continue;
        std::string t(reinterpret_cast<const char *>(v.data) + v.start,
                      static_cast<size_t>(v.end - v.start));
        if (doc.objs.items[i].has_stream) t = t.substr(0, t.find("stream"));
        texts[doc.objs.items[i].num] = t;
    }
    folium_doc_free(&doc);
    return texts;
}

// The text of the one object holding `needle`; empty when none or several do.
std::string object_with(const std::map<int64_t, std::string> &texts, const std::string &needle) {
    std::string found;
    int n = 0;
    for (const auto &t : texts)
        if (t.second.find(needle) != std::string::npos) {
            found = t.second;
            ++n;
        }
    return n == 1 ? found : std::string();
}

// `unsign` compresses the document and removes every signature: the fields stay without their
// values, /Perms goes, /SigFlags keeps only its other bits; whether the form is its own object
// or lies in the catalog, and whether the field is a plain object or an object-stream member.
TEST(Keep, UnsignRemovesSignaturesAndKeepsTheFields) {
    struct row {
        const char *name;
        std::string pdf;
        const char *form_flags;  // what the form's /SigFlags must read after
    };
    std::vector<row> rows;
    rows.push_back({"indirect form, plain fields",
                    document(kForm + std::string("/Perms<</DocMDP 12 0 R>>"),
                             {{10, "<</Fields[11 0 R 16 0 R]/SigFlags 7/DA(/Helv 0 Tf)>>"},
                              {11, "<</FT/Sig/T(Sig1)/V 12 0 R/Lock<</Action/All>>>>"},
                              {16, "<</FT/Sig/T(Form)/Kids[13 0 R]>>"},
                              {13, "<</Parent 16 0 R/T(Sig2)/V" + sig_value() + ">>"},
                              {12, sig_value()}}),
                    "/SigFlags 4"});
    {
        // The catalog and the signed field as members of an object stream, the form direct.
        pdf_builder b("1.5");
        b.obj(2, "<</Type/Pages/Kids[3 0 R]/Count 1>>");
        b.obj(3, "<</Type/Page/Parent 2 0 R/MediaBox[0 0 200 200]/Contents 4 0 R>>");
        std::string content;
        for (int i = 0; i < 200; ++i) content += "0 0 m 100 100 l S\n";
        b.stream(4, "", content);
        b.obj(12, sig_value());
        b.objstm(20, {{1, "<</Type/Catalog/Pages 2 0 R/AcroForm<</Fields[11 0 R]/SigFlags 3>>>>"},
                      {11, "<</FT/Sig/T(Sig1)/V 12 0 R>>"}});
        rows.push_back({"direct form, members of an object stream",
                        b.finish_xref_stream(21, "/Root 1 0 R"), "/SigFlags 0"});
    }
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        varnel_options o = recommended();
        o.unsign = 1;
        std::string stats;
        const std::string out = compress_mem(r.pdf, o, &stats);
        ASSERT_LT(out.size(), r.pdf.size());
        EXPECT_EQ(stat_of(stats, "signed_kept"), 0) << stats;
        EXPECT_EQ(stat_of(stats, "kept_original"), 0) << stats;
        const long long signed_fields = stat_of(stats, "signatures");
        EXPECT_GE(signed_fields, 1) << stats;
        EXPECT_EQ(stat_of(stats, "signatures_removed"), signed_fields) << stats;

        int st = 0;
        temp_file f(out);
        const std::string check = run("qpdf --check " + f.path() + " 2>&1", &st);
        EXPECT_EQ(st, 0) << check;
        EXPECT_EQ(check.find("WARNING"), std::string::npos) << check;

        const std::map<int64_t, std::string> texts = object_texts(out);
        for (const auto &t : texts) {
            EXPECT_EQ(t.second.find("/ByteRange"), std::string::npos) << t.second;
            EXPECT_EQ(t.second.find("/Perms"), std::string::npos) << t.second;
        }
        const std::string sig1 = object_with(texts, "/T(Sig1)");
        ASSERT_FALSE(sig1.empty());
        EXPECT_NE(sig1.find("/FT/Sig"), std::string::npos) << sig1;
        EXPECT_EQ(sig1.find("/V"), std::string::npos) << sig1;
        const std::string form = object_with(texts, "/Fields");
        EXPECT_NE(form.find(r.form_flags), std::string::npos) << form;
    }
}

// A signed document cut short at many lengths: nothing crashes (the walk reads only what is
// there), and whatever is found signed comes out as it went in.
TEST(Keep, CutSignedDocumentsAreReadSafely) {
    const std::string pdf = detect_cases()[1].pdf;
    for (const int32_t unsign : {0, 1}) {
        varnel_options o = recommended();
        o.unsign = unsign;
        for (size_t len = 1; len < pdf.size(); len += 7) {
            const std::string cut = pdf.substr(0, len);
            void *out = nullptr;
            size_t n = 0;
            if (varnel_compress_mem(cut.data(), cut.size(), &out, &n, &o) != 0) continue;
            const std::string stats = varnel_stats();
            const std::string bytes(static_cast<const char *>(out), n);
            varnel_free(out);
            if (stat_of(stats, "kept_original") == 1) {
                EXPECT_EQ(bytes, cut) << len;
            }
            if (stat_of(stats, "signatures") > 0) {
                EXPECT_EQ(stat_of(stats, "signed_kept"), unsign ? 0 : 1) << len << stats;
            }
        }
    }
}

// A tiny document whose rewrite (a cross-reference stream, an /ID) is larger than it is.
std::string tiny_pdf() {
    pdf_builder b;
    b.obj(1, "<</Type/Catalog/Pages 2 0 R>>");
    b.obj(2, "<</Type/Pages/Kids[3 0 R]/Count 1>>");
    b.obj(3, "<</Type/Page/Parent 2 0 R/MediaBox[0 0 9 9]>>");
    return b.finish("/Root 1 0 R");
}

// The input is kept when the rewrite is not smaller, unless always_rewrite asks for the rewrite;
// the classic output rewrites both a tiny file and a signed one, as it always did.
TEST(Keep, NoFileGrowsUnderTheRecommendedSettings) {
    const std::string tiny = tiny_pdf();
    varnel_options again = recommended();
    again.always_rewrite = 1;
    std::string stats;
    const std::string rewrite = compress_mem(tiny, again, &stats);
    ASSERT_GE(rewrite.size(), tiny.size()) << "the fixture must not shrink when rewritten";
    EXPECT_EQ(rewrite.rfind("%PDF-1.5", 0), 0u);
    EXPECT_EQ(stat_of(stats, "kept_original"), 0) << stats;

    const std::string kept = compress_mem(tiny, recommended(), &stats);
    EXPECT_EQ(kept, tiny);
    EXPECT_EQ(stat_of(stats, "kept_original"), 1) << stats;
    EXPECT_EQ(stat_of(stats, "signed_kept"), 0) << stats;
    EXPECT_EQ(stat_of(stats, "output_size"), static_cast<long long>(tiny.size())) << stats;
    EXPECT_EQ(stat_of(stats, "saved_bytes"), 0) << stats;
    EXPECT_EQ(stat_of(stats, "rewrite_size"), static_cast<long long>(rewrite.size())) << stats;

    const std::string signed_pdf = detect_cases()[0].pdf;
    for (const std::string *pdf : {&tiny, &signed_pdf}) {
        temp_file in(*pdf);
        temp_file out("");
        ASSERT_EQ(varnel_file(in.c_str(), out.c_str(), 0), 0) << varnel_last_error();
        const std::string bytes = read_all(out.path());
        EXPECT_NE(bytes, *pdf);
        EXPECT_EQ(bytes.rfind("%PDF-1.4", 0), 0u);
        const std::string classic_stats = varnel_stats();
        EXPECT_EQ(classic_stats.find("kept_original"), std::string::npos) << classic_stats;

        varnel_options o = recommended();
        o.classic = 1;
        o.always_rewrite = 0;
        temp_file out2("");
        ASSERT_EQ(varnel_compress(in.c_str(), out2.c_str(), &o), 0) << varnel_last_error();
        EXPECT_EQ(read_all(out2.path()), bytes);
    }
}

// A kept file compressed onto itself is left alone: same bytes, same inode, same time.
TEST(Keep, KeptFileOntoItselfIsNotReplaced) {
    for (const std::string &pdf : {tiny_pdf(), detect_cases()[0].pdf}) {
        temp_file f(pdf);
        struct stat before {};
        ASSERT_EQ(stat(f.c_str(), &before), 0);
        const varnel_options o = recommended();
        ASSERT_EQ(varnel_compress(f.c_str(), f.c_str(), &o), 0) << varnel_last_error();
        struct stat after {};
        ASSERT_EQ(stat(f.c_str(), &after), 0);
        EXPECT_EQ(read_all(f.path()), pdf);
        EXPECT_EQ(before.st_ino, after.st_ino);
        EXPECT_EQ(before.st_mtim.tv_sec, after.st_mtim.tv_sec);
        EXPECT_EQ(before.st_mtim.tv_nsec, after.st_mtim.tv_nsec);
    }
}

// The new fields are flags, and a record from before them reads as their defaults.
TEST(Keep, OptionsAreFlagsAndOlderRecordsKeepTheDefaults) {
    const std::string pdf = detect_cases()[0].pdf;
    void *out = nullptr;
    size_t n = 0;
    for (const char *field : {"unsign", "always_rewrite"}) {
        SCOPED_TRACE(field);
        varnel_options o = recommended();
        (std::string(field) == "unsign" ? o.unsign : o.always_rewrite) = 2;
        EXPECT_EQ(varnel_compress_mem(pdf.data(), pdf.size(), &out, &n, &o), -1);
        EXPECT_NE(std::string(varnel_last_error()).find(field), std::string::npos);
    }
    // A caller compiled before the fields: what follows its record is not read.
    unsigned char raw[sizeof(varnel_options)];
    memset(raw, 0x5A, sizeof raw);
    varnel_options *older = reinterpret_cast<varnel_options *>(raw);
    varnel_options_init(older, offsetof(varnel_options, unsign));
    ASSERT_EQ(varnel_compress_mem(pdf.data(), pdf.size(), &out, &n, older), 0)
        << varnel_last_error();
    EXPECT_EQ(std::string(static_cast<const char *>(out), n), pdf);
    varnel_free(out);
}

}  // namespace
