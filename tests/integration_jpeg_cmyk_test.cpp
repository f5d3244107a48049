// Four-component JPEG from jpeg::encode inside a PDF: mutool draw, pdftoppm and Ghostscript
// render the stored CMYK samples, 0 = no ink, without /Decode, as the encoder's header says.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "images/jpeg.h"

namespace {

using bytes = std::vector<uint8_t>;

// Looks the tool up through the shell without starting it.
bool have(const char *tool) {
    std::string cmd = std::string("command -v ") + tool + " >/dev/null 2>&1";
    return system(cmd.c_str()) == 0;
}

// A one-page PDF showing a w x h /DeviceCMYK DCTDecode image over the whole page.
std::string pdf_with_image(const bytes &jpg, int w, int h) {
    // Position decides the object number: the entry at index i becomes object i + 1. The
    // references 2 0 R to 5 0 R are written by hand, so inserting or reordering entries would
    // break them.
    std::vector<std::string> objs = {
        "<< /Type /Catalog /Pages 2 0 R >>",
        "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 " + std::to_string(w) + " " +
            std::to_string(h) + "] /Contents 4 0 R /Resources << /XObject << /Im0 5 0 R >> >> >>",
    };
    // An image fills the unit square in PDF, so the matrix scales it by w and h to cover the page
    // exactly.
    std::string content =
        "q " + std::to_string(w) + " 0 0 " + std::to_string(h) + " 0 0 cm /Im0 Do Q";
    // The length counts the content alone, not the line break before endstream.
    objs.push_back("<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content +
                   "\nendstream");
    objs.push_back("<< /Type /XObject /Subtype /Image /Width " + std::to_string(w) + " /Height " +
                   std::to_string(h) +
                   " /ColorSpace /DeviceCMYK /BitsPerComponent 8 /Filter /DCTDecode /Length " +
                   std::to_string(jpg.size()) + " >>\nstream\n" +
                   std::string(jpg.begin(), jpg.end()) + "\nendstream");
    std::string out = "%PDF-1.4\n";
    std::vector<size_t> offs;
    for (size_t i = 0; i < objs.size(); ++i) {
        // The offset is taken before the object is appended, so it points at its number. The
        // header is 9 bytes long, which puts object 1 at offset 9.
        offs.push_back(out.size());
        out += std::to_string(i + 1) + " 0 obj\n" + objs[i] + "\nendobj\n";
    }
    size_t xref = out.size();
    // The table has one entry more than there are objects, because entry 0 is the head of the free
    // list.
    out += "xref\n0 " + std::to_string(objs.size() + 1) + "\n0000000000 65535 f \n";
    for (size_t o : offs) {
        char line[32];
        // Cross-reference entries must be exactly 20 bytes, since readers find them by position;
        // the space before the line break makes up that length.
        snprintf(line, sizeof line, "%010zu 00000 n \n", o);
        out += line;
    }
    out += "trailer\n<< /Size " + std::to_string(objs.size() + 1) + " /Root 1 0 R >>\nstartxref\n" +
           std::to_string(xref) + "\n%%EOF\n";
    return out;
}

// Pixels of a binary PPM (P6, maxval 255): empty when the file is not one.
bytes read_ppm(const std::string &path, int *w, int *h) {
    std::ifstream f(path, std::ios::binary);
    // Header fields, skipping comment lines (Ghostscript writes one).
    auto field = [&f]() {
        std::string t;
        while (f >> t && t[0] == '#') std::getline(f, t);
        // At the end of the file this is an empty string, which atoi turns into 0.
        return t;
    };
    std::string magic = field();
    *w = atoi(field().c_str());
    *h = atoi(field().c_str());
    int maxval = atoi(field().c_str());
    if (magic != "P6" || maxval != 255) return {};
    // Exactly one whitespace byte separates the maximum value from the pixels. Skipping more could
    // swallow a first sample that happens to equal a whitespace code.
    f.get();
    bytes px(static_cast<size_t>(*w) * *h * 3);
    f.read(reinterpret_cast<char *>(px.data()), static_cast<std::streamsize>(px.size()));
    // A read that comes up short puts the stream in a failed state, so a truncated image gives an
    // empty result.
    return f ? px : bytes{};
}

// Encodes known inks, wraps them in a PDF, and checks that each installed renderer darkens the
// expected RGB channels.
TEST(JpegCmykPdf, ReadersRenderTheStoredInks) {
    // Five 16-pixel-wide bands: cyan, magenta, yellow, black at 80 %, and no ink.
    const int w = 80, h = 16;
    // 204 is 80 % of 255. The empty last entry is filled with zeros, which means no ink.
    const uint8_t inks[5][4] = {{204, 0, 0, 0}, {0, 204, 0, 0}, {0, 0, 204, 0}, {0, 0, 0, 204}, {}};
    bytes px(static_cast<size_t>(w) * h * 4);
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            for (int c = 0; c < 4; ++c)
                px[(static_cast<size_t>(y) * w + x) * 4 + c] = inks[x / 16][c];
        }
    }
    jpeg::encode_params p = {};
    p.quality = 85;
    p.components = 4;
    p.optimize_huffman = true;
    p.adobe_cmyk = true;
    uint8_t *out = nullptr;
    uint64_t len = 0;
    ASSERT_TRUE(jpeg::encode(px.data(), w, h, &p, &out, &len));
    // Copied so that the encoder's buffer can be released at once and later assertions cannot leak
    // it.
    bytes jpg(out, out + len);
    free(out);

    char dir_template[] = "/tmp/jpeg_cmyk_XXXXXX";
    ASSERT_NE(mkdtemp(dir_template), nullptr);
    const std::string dir = dir_template;
    {
        // The inner block closes the stream, so the PDF is complete on disk before a renderer
        // opens it.
        std::ofstream f(dir + "/cmyk.pdf", std::ios::binary);
        f << pdf_with_image(jpg, w, h);
    }
    struct reader {
        const char *tool;
        std::string cmd;
        std::string out;
    };
    const std::string pdf = dir + "/cmyk.pdf";
    // At 72 dpi one point is one pixel, so the 80 x 16 point page must come out as 80 x 16 pixels.
    // With -singlefile, pdftoppm adds no page number, which makes the output name p.ppm.
    const reader readers[] = {
        {"mutool", "mutool draw -q -r 72 -c rgb -o " + dir + "/m.ppm " + pdf, dir + "/m.ppm"},
        {"pdftoppm", "pdftoppm -r 72 -singlefile " + pdf + " " + dir + "/p", dir + "/p.ppm"},
        {"gs", "gs -q -dSAFER -dBATCH -dNOPAUSE -sDEVICE=ppmraw -r72 -o " + dir + "/g.ppm " + pdf,
         dir + "/g.ppm"},
    };
    int ran = 0;
    for (const reader &r : readers) {
        if (!have(r.tool)) continue;
        ++ran;
        SCOPED_TRACE(r.tool);
        ASSERT_EQ(system((r.cmd + " >/dev/null 2>&1").c_str()), 0);
        int rw = 0, rh = 0;
        bytes got = read_ppm(r.out, &rw, &rh);
        // The size must match before the pixels are indexed with w and h below.
        ASSERT_EQ(rw, w);
        ASSERT_EQ(rh, h);
        // The middle of each band: the inked channel's complement is dark, the others light.
        for (int band = 0; band < 5; ++band) {
            // Row 8 and the ninth column of the band lie far from the edges, where JPEG coding can
            // blend neighbours. For band 1 that is pixel 8 * 80 + 24 = 664, at byte 1992.
            const uint8_t *rgb = &got[(static_cast<size_t>(h / 2) * w + band * 16 + 8) * 3];
            for (int c = 0; c < 3; ++c) {
                // Cyan absorbs red, magenta green and yellow blue, so bands 0 to 2 darken the
                // channel of the same index. Black (band 3) darkens all three, and band 4 none, as
                // c stops at 2. Inverted samples would swap dark and light. The gap between 110
                // and 150 leaves room for each renderer's own colour conversion.
                bool dark = band == 3 || band == c;
                if (dark) {
                    EXPECT_LT(rgb[c], 110) << "band " << band << " channel " << c;
                } else {
                    EXPECT_GT(rgb[c], 150) << "band " << band << " channel " << c;
                }
            }
        }
    }
    std::string clean = "rm -rf " + dir;
    EXPECT_EQ(system(clean.c_str()), 0);
    // Skipping returns from the test, so it comes after the directory has been removed.
    if (ran == 0) GTEST_SKIP() << "no PDF renderer installed";
}

}  // namespace
