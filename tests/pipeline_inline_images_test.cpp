// Large inline images (ISO 32000-1 §8.9.7) made image XObjects by the recommended settings: the
// content keeps every other byte and draws the XObject in the image's place, the XObject
// decodes to the image's samples, the resources in force gain its name, and an image whose end
// or dictionary is in doubt stays inline with its content exactly as it was.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "folium/folium.h"
#include "support/inline_fixtures.h"
#include "support/pdf_builder.h"
#include "varnel/varnel.h"

namespace {

using pdftest::hex_encode;
using pdftest::inline_document;
using pdftest::inline_image;
using pdftest::inline_samples;

long long stat_of(const std::string &stats, const char *key) {
    const std::string k = std::string("\"") + key + "\":";
    const size_t p = stats.find(k);
    return p == std::string::npos ? -1 : atoll(stats.c_str() + p + k.size());
}

// The output of the recommended settings at --lossless, always rewritten, and its statistics.
std::string compress(const std::string &pdf, std::string *stats, bool classic = false) {
    varnel_options o;
    varnel_options_init(&o, sizeof o);
    o.lossless = 1;
    o.always_rewrite = 1;
    o.classic = classic ? 1 : 0;
    void *out = nullptr;
    size_t n = 0;
    EXPECT_EQ(varnel_compress_mem(pdf.data(), pdf.size(), &out, &n, &o), 0) << varnel_last_error();
    if (out == nullptr) return std::string();
    std::string bytes(static_cast<const char *>(out), n);
    varnel_free(out);
    *stats = varnel_stats();
    return bytes;
}

struct loaded {
    folium_doc doc{};
    bool ok = false;
    explicit loaded(const std::string &pdf) {
        ok = folium_load_mem(pdf.data(), pdf.size(), "test", &doc) == 1;
    }
    ~loaded() { folium_doc_free(&doc); }
    loaded(const loaded &) = delete;
    loaded &operator=(const loaded &) = delete;
};

std::string page_content(loaded &l, int index) {
    uint8_t *c = nullptr;
    int64_t n = 0;
    if (folium_page_content(&l.doc, index, &c, &n) != 1) return "<unreadable>";
    std::string s(reinterpret_cast<const char *>(c), static_cast<size_t>(n));
    free(c);
    return s;
}

// The dictionary of object num (a stream's too) as its bytes.
folium::value_ref dict_of(const loaded &l, int64_t num) {
    const folium_obj *rec = folium::obj_find(&l.doc.objs, num);
    folium::value_ref v{};
    folium::token t{};
    if (rec == nullptr) return v;
    if (rec->has_stream)
        v = folium::value_ref{l.doc.data, rec->dict_pos, folium::span_bound(rec, l.doc.len)};
    else if (!folium::obj_value(&l.doc, rec, &v))
        return folium::value_ref{};
    if (!folium::value_token(&v, &t) || t.kind != folium::TOK_DICT) return folium::value_ref{};
    return folium::value_ref{v.data, t.start, t.end};
}

// d[key], references followed, as a dictionary.
folium::value_ref get_dict(const loaded &l, const folium::value_ref &d, const char *key) {
    folium::value_ref v{};
    if (d.data == nullptr || !folium::dict_get(&d, key, &v)) return folium::value_ref{};
    const int64_t n = folium::value_ref_num(&v);
    if (n > 0) return dict_of(l, n);
    folium::token t{};
    if (!folium::value_token(&v, &t) || t.kind != folium::TOK_DICT) return folium::value_ref{};
    return folium::value_ref{v.data, t.start, t.end};
}

std::string text(const folium::value_ref &v) {
    return v.data == nullptr ? std::string()
                             : std::string(reinterpret_cast<const char *>(v.data + v.start),
                                           static_cast<size_t>(v.end - v.start));
}

// An image XObject found through the resources in force for a page (its own, else its
// ancestors') or a form.
struct xobject {
    bool found = false;
    std::string dict;
    std::string data;  // decoded, empty when the core does not decode its filters
};

xobject named_image(const loaded &l, int64_t holder, const char *name, bool inherit = true) {
    xobject x;
    folium::value_ref node = dict_of(l, holder);
    folium::value_ref res{};
    for (int depth = 0; depth < 8 && node.data != nullptr; ++depth) {
        res = get_dict(l, node, "Resources");
        if (res.data != nullptr || !inherit) break;
        folium::value_ref p{};
        if (!folium::dict_get(&node, "Parent", &p)) break;
        node = dict_of(l, folium::value_ref_num(&p));
    }
    const folium::value_ref xo = get_dict(l, res, "XObject");
    folium::value_ref v{};
    if (xo.data == nullptr || !folium::dict_get(&xo, name, &v)) return x;
    const folium_obj *rec = folium::obj_find(&l.doc.objs, folium::value_ref_num(&v));
    if (rec == nullptr || !rec->has_stream) return x;
    x.found = true;
    x.dict = text(dict_of(l, rec->num));
    int64_t n = 0;
    const uint8_t *p = folium_decoded_stream(rec, l.doc.data, l.doc.len, &n);
    if (p != nullptr) x.data.assign(reinterpret_cast<const char *>(p), static_cast<size_t>(n));
    return x;
}

// The name value of key in dictionary text `dict`, '/' included, or "".
std::string name_entry(const std::string &dict, const char *key) {
    const folium::value_ref d{reinterpret_cast<const uint8_t *>(dict.data()), 0,
                              static_cast<int64_t>(dict.size())};
    folium::value_ref v{};
    folium::token t{};
    if (!folium::dict_get(&d, key, &v) || !folium::value_token(&v, &t)) return "";
    return std::string(dict, static_cast<size_t>(t.start), static_cast<size_t>(t.end - t.start));
}

std::string zlib(const std::string &s) {
    return pdftest::zlib_compress(s);
}

const std::string kBefore = "q 100 0 0 80 50 60 cm\n";
const std::string kAfter = "\nQ 0 0 m 10 10 l S\n";

struct moved_case {
    const char *what;
    std::string entries;
    std::string data;     // as stored between ID and EI
    std::string samples;  // what it decodes to
    std::string resources;
    const char *space;  // the XObject's /ColorSpace name, "" for none or an array
};

// RunLengthDecode data (ISO 32000-1 §7.4.5) of literal runs only, with the end-of-data byte.
std::string run_length(const std::string &s) {
    std::string out;
    for (size_t i = 0; i < s.size(); i += 128) {
        const size_t n = std::min<size_t>(128, s.size() - i);
        out += static_cast<char>(n - 1);
        out += s.substr(i, n);
    }
    return out + static_cast<char>(128);
}

// Every abbreviation of Tables 93 and 94 comes out expanded, every filter the routes can undo
// moves, and the XObject's data decode to the image's samples.
TEST(InlineImages, LargeImagesBecomeXObjectsDrawnInTheirPlace) {
    const std::string gray = inline_samples(40 * 60);
    const std::string gray2 = inline_samples(80 * 60, 21);
    const std::string rgb = inline_samples(40 * 30 * 3, 9);
    const std::string cmyk = inline_samples(40 * 20 * 4, 11);
    const std::string bits = inline_samples(20 * 120, 13);  // 160 x 120 at one bit
    std::string with_ei = gray;
    with_ei.replace(100, 5, "\nEI Q");
    const std::string palette = hex_encode(inline_samples(256 * 3, 17));
    // The same as a literal string of raw bytes, NUL among them.
    std::string raw_palette = inline_samples(256 * 3, 17);
    for (char &ch : raw_palette)
        if (ch == '(' || ch == ')' || ch == '\\') ch = 'x';
    raw_palette[0] = '\0';
    const std::vector<moved_case> cases = {
        {"gray, no filter", "/W 40 /H 60 /BPC 8 /CS /G", gray, gray, "", "/DeviceGray"},
        {"rgb, hexadecimal", "/W 40 /H 30 /BPC 8 /CS /RGB /F /AHx", hex_encode(rgb), rgb, "",
         "/DeviceRGB"},
        {"cmyk, ASCII85", "/W 40 /H 20 /BPC 8 /CS /CMYK /F /A85", pdftest::a85_encode(cmyk), cmyk,
         "", "/DeviceCMYK"},
        {"rgb, Flate found by its decoding", "/W 40 /H 30 /BPC 8 /CS /RGB /F /Fl", zlib(rgb), rgb,
         "", "/DeviceRGB"},
        {"rgb, ASCII85 over Flate", "/W 40 /H 30 /BPC 8 /CS /RGB /F [/A85 /Fl]",
         pdftest::a85_encode(zlib(rgb)), rgb, "", "/DeviceRGB"},
        {"rgb, RunLength found by its decoding", "/W 40 /H 30 /BPC 8 /CS /RGB /F /RL",
         run_length(rgb), rgb, "", "/DeviceRGB"},
        {"full names", "/Width 40 /Height 60 /BitsPerComponent 8 /ColorSpace /DeviceGray", gray,
         gray, "", "/DeviceGray"},
        {"indexed through a resource name", "/W 80 /H 60 /BPC 8 /CS /CS0", gray2, gray2,
         "/ColorSpace<</CS0[/Indexed/DeviceRGB 255 <" + palette + "]>>", ""},
        {"indexed through a resource name, palette of raw bytes", "/W 80 /H 60 /BPC 8 /CS /CS0",
         gray2, gray2, "/ColorSpace<</CS0[/Indexed/DeviceRGB 255(" + raw_palette + ")]>>", ""},
        {"indexed through a reference", "/W 40 /H 60 /BPC 8 /CS /CS0", gray, gray,
         "/ColorSpace<</CS0 20 0 R>>", ""},
        {"indexed written inline", "/W 160 /H 120 /BPC 1 /CS [/I /RGB 1 <0000FFFF0000>]", bits,
         bits, "", ""},
        {"an image mask", "/W 160 /H 120 /IM true /D [1 0]", bits, bits, "", ""},
        {"data holding EI, raw size", "/W 40 /H 60 /BPC 8 /CS /G", with_ei, with_ei, "",
         "/DeviceGray"},
        {"data holding EI, stated length", "/W 40 /H 60 /BPC 8 /CS /G /Intent /Perceptual /L 2400",
         with_ei, with_ei, "", "/DeviceGray"},
    };
    for (const moved_case &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string content = kBefore + inline_image(c.entries, c.data) + kAfter;
        std::string stats;
        const std::string out = compress(
            inline_document({content}, c.resources, {"[/Indexed/DeviceRGB 255 <" + palette + "]"}),
            &stats);
        EXPECT_EQ(stat_of(stats, "inline_images_moved"), 1);
        loaded l(out);
        ASSERT_TRUE(l.ok) << folium_last_error();
        EXPECT_EQ(page_content(l, 0), kBefore + "/Im1 Do" + kAfter);
        const xobject x = named_image(l, l.doc.pages.items[0].num, "Im1");
        ASSERT_TRUE(x.found);
        EXPECT_EQ(name_entry(x.dict, "Subtype"), "/Image");
        if (*c.space) {
            EXPECT_EQ(name_entry(x.dict, "ColorSpace"), c.space);
        }
        EXPECT_EQ(x.data, c.samples);
    }
}

// What the reader cannot be sure of, or this phase does not know, stays where it is: the
// content comes out exactly as it went in.
TEST(InlineImages, ImagesInDoubtStayInlineAndTheContentAsItWas) {
    const std::string gray = inline_samples(40 * 60);
    std::string flate_cut = zlib(inline_samples(40 * 60 * 3, 3));
    flate_cut.resize(flate_cut.size() / 2);
    const struct {
        const char *what;
        std::string image;
        std::string resources = "";
    } cases[] = {
        {"small", inline_image("/W 10 /H 10 /BPC 8 /CS /G", gray.substr(0, 100))},
        {"data shorter than the size",
         inline_image("/W 40 /H 60 /BPC 8 /CS /G", gray.substr(0, 2390))},
        {"data longer than the size",
         inline_image("/W 40 /H 60 /BPC 8 /CS /G", gray + "0123456789")},
        {"unknown key", inline_image("/W 40 /H 60 /BPC 8 /CS /G /Foo 1", gray)},
        {"repeated key", inline_image("/W 40 /H 60 /W 40 /BPC 8 /CS /G", gray)},
        {"colour space not in the resources", inline_image("/W 40 /H 60 /BPC 8 /CS /CS9", gray)},
        {"no size", inline_image("/H 60 /BPC 8 /CS /G", gray)},
        {"Flate data cut short", inline_image("/W 40 /H 60 /BPC 8 /CS /RGB /F /Fl", flate_cut)},
        {"fax data that do not decode",
         inline_image("/W 40 /H 60 /IM true /F /CCF /DP <</K -1 /Columns 40>>", gray)},
        {"not worth the palette it copies", inline_image("/W 40 /H 60 /BPC 8 /CS /CS0", gray),
         "/ColorSpace<</CS0[/Indexed/DeviceRGB 255 <" + hex_encode(inline_samples(768)) + "]>>"},
        {"resources that readers may read apart", inline_image("/W 40 /H 60 /BPC 8 /CS /G", gray),
         "/ColorSpace<</CS0[/Indexed/DeviceRGB 1 00FF>]>>"},
        {"no ID", "BI /W 40 /H 60 /BPC 8 /CS /G " + gray},
        {"no EI", "BI /W 40 /H 60 /BPC 8 /CS /G ID " + gray},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string content = kBefore + c.image + kAfter;
        std::string stats;
        const std::string out = compress(inline_document({content}, c.resources), &stats);
        EXPECT_EQ(stat_of(stats, "inline_images_moved"), 0);
        loaded l(out);
        ASSERT_TRUE(l.ok) << folium_last_error();
        EXPECT_EQ(page_content(l, 0), content);
    }
}

// A content cut at every length: the reader never leaves its bytes, and an image is moved only
// once its EI is in.
TEST(InlineImages, ContentCutAtEveryLength) {
    const std::string content =
        kBefore + inline_image("/W 40 /H 52 /BPC 8 /CS /G", inline_samples(40 * 52)) + kAfter;
    const size_t ei_end = content.size() - kAfter.size();
    for (size_t n = 0; n <= content.size(); ++n) {
        const std::string cut = content.substr(0, n);
        std::string stats;
        const std::string out = compress(inline_document({cut}), &stats);
        const long long moved = stat_of(stats, "inline_images_moved");
        loaded l(out);
        ASSERT_TRUE(l.ok) << n;
        if (moved == 0) {
            if (n > 0) {
                ASSERT_EQ(page_content(l, 0), cut) << n;
            }
        } else {
            ASSERT_GE(n, ei_end) << n;
            ASSERT_EQ(page_content(l, 0), kBefore + "/Im1 Do" + content.substr(ei_end, n - ei_end))
                << n;
        }
    }
}

// Two pages inheriting one resources object that already names /Im1: each page's image gets a
// name of its own there, and the old entry stays.
TEST(InlineImages, SharedResourcesGainDistinctNames) {
    const std::string a = inline_samples(40 * 60, 1), b = inline_samples(40 * 60, 2);
    pdftest::pdf_builder pb;
    pb.obj(1, "<</Type/Catalog/Pages 2 0 R>>");
    pb.obj(2, "<</Type/Pages/Kids[3 0 R 4 0 R]/Count 2/Resources 7 0 R>>");
    pb.obj(3, "<</Type/Page/Parent 2 0 R/MediaBox[0 0 200 200]/Contents 5 0 R>>");
    pb.obj(4, "<</Type/Page/Parent 2 0 R/MediaBox[0 0 200 200]/Contents 6 0 R>>");
    pb.stream(5, "", inline_image("/W 40 /H 60 /BPC 8 /CS /G", a) + " /Im1 Do");
    pb.stream(6, "", inline_image("/W 40 /H 60 /BPC 8 /CS /G", b));
    pb.obj(7, "<</XObject<</Im1 8 0 R>>>>");
    pb.stream(
        8, "/Type/XObject/Subtype/Image/Width 1/Height 1/BitsPerComponent 8/ColorSpace/DeviceGray",
        "\x80");
    std::string stats;
    const std::string out = compress(pb.finish("/Root 1 0 R"), &stats);
    EXPECT_EQ(stat_of(stats, "inline_images_moved"), 2);
    loaded l(out);
    ASSERT_TRUE(l.ok);
    EXPECT_EQ(page_content(l, 0), "/Im2 Do /Im1 Do");
    EXPECT_EQ(page_content(l, 1), "/Im3 Do");
    const int64_t p0 = l.doc.pages.items[0].num, p1 = l.doc.pages.items[1].num;
    EXPECT_EQ(named_image(l, p0, "Im1").data, "\x80");
    EXPECT_EQ(named_image(l, p0, "Im2").data, a);
    EXPECT_EQ(named_image(l, p1, "Im3").data, b);
}

// Pages with resources of their own each name their image /Im1: alike pages stay alike, and
// the writer keeps one copy of their contents.
TEST(InlineImages, AlikePagesStayAlike) {
    const std::string content = inline_image("/W 40 /H 60 /BPC 8 /CS /G", inline_samples(2400));
    std::string stats;
    const std::string out = compress(inline_document({content, content}, "/ProcSet[/PDF]"), &stats);
    EXPECT_EQ(stat_of(stats, "inline_images_moved"), 2);
    loaded l(out);
    ASSERT_TRUE(l.ok);
    int64_t contents[2] = {0, 0};
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(page_content(l, i), "/Im1 Do");
        const folium::value_ref page = dict_of(l, l.doc.pages.items[i].num);
        folium::value_ref v{};
        ASSERT_TRUE(folium::dict_get(&page, "Contents", &v));
        contents[i] = folium::value_ref_num(&v);
    }
    EXPECT_EQ(contents[0], contents[1]);
}

// A form's image goes to the form's own resources; one content stream read by two pages with
// resources of their own gives both the name; a stream that something else names besides the
// pages' /Contents stays as it is.
TEST(InlineImages, FormsAndSharedContents) {
    const std::string gray = inline_samples(40 * 60);
    const std::string image = inline_image("/W 40 /H 60 /BPC 8 /CS /G", gray);
    {
        pdftest::pdf_builder pb;
        pb.obj(1, "<</Type/Catalog/Pages 2 0 R>>");
        pb.obj(2, "<</Type/Pages/Kids[3 0 R]/Count 1>>");
        pb.obj(3,
               "<</Type/Page/Parent 2 0 R/MediaBox[0 0 200 200]/Resources<</XObject<</Fm1 5 0 "
               "R>>>>/Contents 4 0 R>>");
        pb.stream(4, "", "/Fm1 Do");
        pb.stream(5, "/Type/XObject/Subtype/Form/BBox[0 0 200 200]/Resources<<>>", image);
        std::string stats;
        const std::string out = compress(pb.finish("/Root 1 0 R"), &stats);
        EXPECT_EQ(stat_of(stats, "inline_images_moved"), 1);
        loaded l(out);
        ASSERT_TRUE(l.ok);
        EXPECT_EQ(page_content(l, 0), "/Fm1 Do");
        const folium::value_ref xo =
            get_dict(l, get_dict(l, dict_of(l, l.doc.pages.items[0].num), "Resources"), "XObject");
        folium::value_ref fm{};
        ASSERT_TRUE(folium::dict_get(&xo, "Fm1", &fm));
        EXPECT_EQ(named_image(l, folium::value_ref_num(&fm), "Im1", false).data, gray);
    }
    for (const bool named_elsewhere : {false, true}) {
        SCOPED_TRACE(named_elsewhere ? "named elsewhere" : "two pages");
        pdftest::pdf_builder pb;
        pb.obj(1, std::string("<</Type/Catalog/Pages 2 0 R") +
                      (named_elsewhere ? "/Extra 5 0 R" : "") + ">>");
        pb.obj(2, "<</Type/Pages/Kids[3 0 R 4 0 R]/Count 2>>");
        pb.obj(3, "<</Type/Page/Parent 2 0 R/MediaBox[0 0 200 200]/Resources<<>>/Contents 5 0 R>>");
        pb.obj(4,
               "<</Type/Page/Parent 2 0 R/MediaBox[0 0 200 200]/Resources 6 0 R/Contents 5 0 R>>");
        pb.stream(5, "", image);
        pb.obj(6, "<</ProcSet[/PDF]>>");
        std::string stats;
        const std::string out = compress(pb.finish("/Root 1 0 R"), &stats);
        EXPECT_EQ(stat_of(stats, "inline_images_moved"), named_elsewhere ? 0 : 1);
        loaded l(out);
        ASSERT_TRUE(l.ok);
        for (int i = 0; i < 2; ++i) {
            EXPECT_EQ(page_content(l, i), named_elsewhere ? image : "/Im1 Do");
            EXPECT_EQ(named_image(l, l.doc.pages.items[i].num, "Im1").data,
                      named_elsewhere ? "" : gray);
        }
    }
}

// The classic output never moves an image; a recommended rewrite
// that is not smaller gives back the input's own bytes, not the image with the update.
TEST(InlineImages, KeptInputsKeepTheirBytes) {
    const std::string content = inline_image("/W 40 /H 60 /BPC 8 /CS /G", inline_samples(40 * 60));
    std::string stats;
    const std::string pdf = inline_document({content});
    const std::string classic = compress(pdf, &stats, true);
    EXPECT_EQ(stat_of(stats, "inline_images_moved"), -1);  // not reported by the classic form
    loaded l(classic);
    ASSERT_TRUE(l.ok);
    EXPECT_EQ(page_content(l, 0), content);

    // Incompressible samples in a stream already at its best: the rewrite gains nothing.
    pdftest::pdf_builder pb;
    pb.obj(1, "<</Type/Catalog/Pages 2 0 R>>");
    pb.obj(2, "<</Type/Pages/Kids[3 0 R]/Count 1>>");
    pb.obj(3, "<</Type/Page/Parent 2 0 R/MediaBox[0 0 200 200]/Contents 4 0 R>>");
    std::string noise(2400, '\0');
    uint32_t x = 1;
    for (char &c : noise) {
        x = x * 1664525u + 1013904223u;
        c = static_cast<char>(x >> 24);
    }
    pb.stream(4, "/Filter/FlateDecode",
              pdftest::zlib_compress(inline_image("/W 40 /H 60 /BPC 8 /CS /G", noise), 9));
    const std::string tight = pb.finish("/Root 1 0 R");
    varnel_options o;
    varnel_options_init(&o, sizeof o);
    o.lossless = 1;
    void *out = nullptr;
    size_t n = 0;
    ASSERT_EQ(varnel_compress_mem(tight.data(), tight.size(), &out, &n, &o), 0);
    const std::string kept(static_cast<const char *>(out), n);
    varnel_free(out);
    const std::string st = varnel_stats();
    if (stat_of(st, "kept_original") == 1) {
        EXPECT_EQ(kept, tight);
    }
    EXPECT_EQ(stat_of(st, "kept_original"), 1) << st;
}

}  // namespace
