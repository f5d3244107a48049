// The command on documents with large inline images (ISO 32000-1 §8.9.7), with other readers as
// oracles: at --lossless the output renders pixel for pixel as the input in pdftoppm and mutool
// at 72 and 150 dpi, qpdf --check finds nothing, and pikepdf finds the images as XObjects of
// the pages; at the default level the lossy routes reach them.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "support/image_fixtures.h"
#include "support/inline_fixtures.h"
#include "support/pdf_builder.h"
#include "support/shell.h"

namespace {

using pdftest::hex_encode;
using pdftest::inline_image;
using pdftest::inline_samples;
using pdftest::shell;

struct scratch : pdftest::scratch_dir {};

std::string quote(const std::string &s) {
    return "'" + s + "'";
}

// Pages 1-8: one image each, drawn over a rule, in each colour space and coding; page 9 a
// form XObject's image; pages 10 and 11 inherit one resources dictionary; page 12 a small
// image that stays inline.
std::string document() {
    const std::string gray = pdftest::photo(48, 60, 1, 3);
    const std::string rgb = pdftest::photo(40, 30, 3, 5);
    const std::string cmyk = pdftest::photo(40, 20, 4, 7);
    const std::string bits = inline_samples(20 * 120, 13);
    std::string with_ei = gray;
    with_ei.replace(200, 5, " EI Q");
    std::string palette;
    for (int i = 0; i < 256; ++i) palette += std::string{char(i), char(255 - i), char(i / 2)};
    const std::vector<std::string> images = {
        inline_image("/W 48 /H 60 /BPC 8 /CS /G", gray),
        inline_image("/W 40 /H 30 /BPC 8 /CS /RGB /F /AHx", hex_encode(rgb)),
        inline_image("/W 40 /H 20 /BPC 8 /CS /CMYK /F /A85", pdftest::a85_encode(cmyk)),
        inline_image("/W 40 /H 30 /BPC 8 /CS /RGB /F /Fl", pdftest::zlib_compress(rgb)),
        inline_image("/W 80 /H 60 /BPC 8 /CS /RGB /F /DCT",
                     pdftest::libjpeg_encode(80, 60, 3, pdftest::texture(80, 60, 3), 90)),
        inline_image("/W 96 /H 60 /BPC 8 /CS /CS0", pdftest::photo(96, 60, 1, 9)),
        "0 0 1 rg " + inline_image("/W 160 /H 120 /IM true /D [1 0]", bits),
        inline_image("/W 48 /H 60 /BPC 8 /CS /G", with_ei),
    };
    const std::string pre = "0.5 g 10 10 180 20 re f q 150 0 0 100 25 50 cm ";
    pdftest::pdf_builder b;
    b.obj(1, "<</Type/Catalog/Pages 2 0 R>>");
    std::string kids;
    for (int i = 0; i < 12; ++i) kids += std::to_string(10 + 2 * i) + " 0 R ";
    b.obj(2, "<</Type/Pages/Kids[" + kids + "]/Count 12>>");
    auto page = [&](int i, const std::string &res, const std::string &content) {
        b.obj(10 + 2 * i, "<</Type/Page/Parent 2 0 R/MediaBox[0 0 200 200]" + res + "/Contents " +
                              std::to_string(11 + 2 * i) + " 0 R>>");
        b.stream(11 + 2 * i, "", content);
    };
    for (int i = 0; i < 8; ++i)
        page(i,
             "/Resources<</ColorSpace<</CS0[/Indexed/DeviceRGB 255 <" + hex_encode(palette) +
                 "]>>>>",
             pre + images[static_cast<size_t>(i)] + " Q");
    page(8, "/Resources<</XObject<</Fm1 3 0 R>>>>", "q 1 0 0 1 5 5 cm /Fm1 Do Q");
    b.stream(3, "/Type/XObject/Subtype/Form/BBox[0 0 200 200]/Resources<<>>",
             pre + images[3] + " Q");
    page(9, "/Resources 4 0 R", pre + images[0] + " Q");
    page(10, "/Resources 4 0 R", pre + images[1] + " Q");
    b.obj(4, "<</ProcSet[/PDF/ImageC]>>");
    page(11, "", pre + inline_image("/W 16 /H 16 /BPC 8 /CS /G", gray.substr(0, 256)) + " Q");
    return b.finish("/Root 1 0 R");
}

// Each page rendered by both readers at both resolutions, as one text of their pixels.
std::string renders(const std::string &pdf, const std::string &dir) {
    std::string all;
    for (const char *dpi : {"72", "150"}) {
        shell("pdftoppm -r " + std::string(dpi) + " " + quote(pdf) + " " + quote(dir + "/p") +
              " 2>/dev/null");
        shell("mutool draw -q -r " + std::string(dpi) + " -o " + quote(dir + "/m%d.pnm") + " " +
              quote(pdf) + " 2>/dev/null");
        all += shell("cat " + quote(dir) + "/p-*.ppm " + quote(dir) + "/m*.pnm 2>/dev/null");
        shell("rm -f " + quote(dir) + "/p-*.ppm " + quote(dir) + "/m*.pnm");
    }
    return all;
}

// The image XObjects pikepdf finds in each page's resources (forms' images through the form).
std::string pikepdf_images(const std::string &pdf) {
    return shell(
        "/usr/bin/python3 -c \"import pikepdf,sys\n"
        "p=pikepdf.open(sys.argv[1])\n"
        "def imgs(res):\n"
        "  n=0\n"
        "  for k,v in res.get('/XObject',{}).items():\n"
        "    if v.get('/Subtype')=='/Image': n+=1\n"
        "    elif v.get('/Subtype')=='/Form': n+=imgs(v.get('/Resources',{}))\n"
        "  return n\n"
        "print(' '.join(str(imgs(pg.obj.get('/Resources',{}))) for pg in p.pages))\" " +
        quote(pdf) + " 2>&1");
}

bool have_oracles() {
    return pdftest::have("qpdf") && pdftest::have("pdftoppm") && pdftest::have("mutool") &&
           system("/usr/bin/python3 -c 'import pikepdf' 2>/dev/null") == 0;
}

TEST(InlineImagesCommand, LosslessOutputRendersAsTheInputWithTheImagesAsXObjects) {
    if (!have_oracles()) GTEST_SKIP() << "qpdf, pdftoppm, mutool or pikepdf not installed";
    scratch d;
    const std::string in = d.dir + "/in.pdf", out = d.dir + "/out.pdf";
    pdftest::spit(in, document());
    const std::string stats =
        shell(std::string(VARNEL_CLI) + " --lossless " + quote(in) + " " + quote(out));
    EXPECT_NE(stats.find("\"inline_images_moved\":11"), std::string::npos) << stats;
    EXPECT_EQ(system(("qpdf --check " + quote(out) + " >/dev/null 2>&1").c_str()), 0);
    // Every page but the form's and the last draws its image as an XObject; pages 10 and 11
    // both see the two names their shared resources gained.
    EXPECT_EQ(pikepdf_images(in), "0 0 0 0 0 0 0 0 0 0 0 0\n");
    EXPECT_EQ(pikepdf_images(out), "1 1 1 1 1 1 1 1 1 2 2 0\n");
    const std::string before = renders(in, d.dir), after = renders(out, d.dir);
    EXPECT_GT(before.size(), 12u * 2 * 200 * 200 * 3);
    EXPECT_TRUE(before == after);
}

TEST(InlineImagesCommand, DefaultLevelCodesTheMovedImages) {
    if (!have_oracles()) GTEST_SKIP() << "qpdf, pdftoppm, mutool or pikepdf not installed";
    scratch d;
    const std::string in = d.dir + "/in.pdf", out = d.dir + "/out.pdf";
    pdftest::spit(in, document());
    const std::string stats = shell(std::string(VARNEL_CLI) + " " + quote(in) + " " + quote(out));
    EXPECT_NE(stats.find("\"inline_images_moved\":11"), std::string::npos) << stats;
    EXPECT_EQ(stats.find("\"images_reencoded\":0"), std::string::npos) << stats;
    EXPECT_EQ(system(("qpdf --check " + quote(out) + " >/dev/null 2>&1").c_str()), 0);
    EXPECT_EQ(pikepdf_images(out), "1 1 1 1 1 1 1 1 1 2 2 0\n");
}

}  // namespace
