// Bilevel images written as JBIG2 by the command: every /JBIG2Decode stream an output gains
// decodes with jbig2dec to the bits of one of the input's 1-bit images (read by pikepdf, fax
// data by libtiff through tests/support/ccitt_oracle.py), and
// the pages render the same with mupdf and poppler at 72 and 150 dpi. Over a generated document
// with /DeviceGray images and stencil masks under both /Decode arrays (both bit senses), and
// over the shared corpus files that hold 1-bit images (rendered from their --lossless outputs,
// where nothing else may change a pixel). Skips cleanly without the tools or the corpus.
#include <gtest/gtest.h>
#include <stdio.h>

#include <string>
#include <vector>

#include "support/bilevel_fixtures.h"
#include "support/pdf_builder.h"
#include "support/shell.h"

namespace {

const std::string kCorpus = VARNEL_SHARED_DIR "/corpus";

// Prints "new N" for the /JBIG2Decode streams of OUTPUT that INPUT does not hold as they are,
// and "bad ..." for each of them that jbig2dec does not decode to the samples of one of INPUT's
// 1-bit images of its sides. With --list, prints the corpus files holding 1-bit images.
const char *kCheck = R"PY(
import glob, os, subprocess, sys, tempfile
import pikepdf

def images(pdf):
    for o in pdf.objects:
        if isinstance(o, pikepdf.Stream) and o.get('/Subtype') == '/Image':
            yield o

def bilevel(o):
    return bool(o.get('/ImageMask', False)) or o.get('/BitsPerComponent') == 1

def filters(o):
    f = o.get('/Filter')
    return [str(f)] if isinstance(f, pikepdf.Name) else [str(x) for x in (f or [])]

def clear_padding(b, w):
    row = (w + 7) // 8
    if w % 8 == 0:
        return bytes(b)
    b = bytearray(b)
    for i in range(row - 1, len(b), row):
        b[i] &= (0xFF00 >> (w % 8)) & 0xFF
    return bytes(b)

if sys.argv[1] == '--list':
    for f in sorted(glob.glob(sys.argv[2] + '/*.pdf')):
        try:
            with pikepdf.open(f) as pdf:
                if any(bilevel(o) for o in images(pdf)):
                    print(os.path.basename(f))
        except Exception:
            pass
    sys.exit(0)

src = pikepdf.open(sys.argv[1])
stored = set()
samples = {}
for o in images(src):
    if '/JBIG2Decode' in filters(o):
        stored.add(bytes(o.read_raw_bytes()))
    elif bilevel(o):
        try:
            data = o.read_bytes()
        except Exception:
            continue  # a filter pikepdf does not undo (CCITT): read through libtiff below
        w, h = int(o.Width), int(o.Height)
        samples.setdefault((w, h), set()).add(clear_padding(data[:((w + 7) // 8) * h], w))
# Fax images as PIL (libtiff) reads a TIFF wrapping their data.
sys.path.insert(0, sys.argv[3])
import contextlib, io, ccitt_oracle
with tempfile.TemporaryDirectory() as tmp:
    listing = io.StringIO()
    with contextlib.redirect_stdout(listing):
        ccitt_oracle.pdf(sys.argv[1], tmp)
    for line in listing.getvalue().split('\n'):
        f = line.split()
        if len(f) == 3:
            w, h = int(f[1]), int(f[2])
            bits = open(os.path.join(tmp, f[0] + '.bits'), 'rb').read()
            samples.setdefault((w, h), set()).add(clear_padding(bits, w))
new = 0
with tempfile.TemporaryDirectory() as tmp:
    for o in images(pikepdf.open(sys.argv[2])):
        if filters(o) != ['/JBIG2Decode']:
            continue
        raw = bytes(o.read_raw_bytes())
        if raw in stored:
            continue
        new += 1
        w, h = int(o.Width), int(o.Height)
        if o.get('/DecodeParms') is not None:
            print('bad', o.objgen, 'has /DecodeParms')
        with open(tmp + '/s.jb2', 'wb') as f:
            f.write(raw)
        subprocess.run(['jbig2dec', '-q', '-e', '-t', 'pbm', '-o', tmp + '/s.pbm', tmp + '/s.jb2'])
        pbm = open(tmp + '/s.pbm', 'rb').read() if os.path.exists(tmp + '/s.pbm') else b''
        head = b'P4\n%d %d\n' % (w, h)
        # /JBIG2Decode hands a reader the bitmap's black pixels as sample 0.
        bits = clear_padding(bytes(255 - c for c in pbm[len(head):]), w)
        if not pbm.startswith(head) or bits not in samples.get((w, h), set()):
            print('bad', o.objgen, 'does not decode to an input image of', w, 'x', h)
        os.remove(tmp + '/s.pbm')
print('new', new)
)PY";

bool have_tools() {
    return pdftest::have("jbig2dec") && pdftest::have("mutool") && pdftest::have("pdftoppm") &&
           pdftest::shell("/usr/bin/python3 -c 'import pikepdf; print(1)' 2>/dev/null") == "1\n";
}

std::string q(const std::string &s) {
    return "'" + s + "'";
}

// The check's verdict on in -> out: its lines.
std::string check(const std::string &dir, const std::string &in, const std::string &out) {
    pdftest::spit(dir + "/check.py", kCheck);
    return pdftest::shell("/usr/bin/python3 " + q(dir + "/check.py") + " " + q(in) + " " + q(out) +
                          " " + q(VARNEL_SOURCE_DIR "/tests/support") + " 2>&1");
}

// The pages of `pdf` rendered by mupdf and poppler at 72 and 150 dpi, in one string; empty when
// a renderer failed.
std::string renders(const std::string &dir, const std::string &pdf) {
    std::string all;
    for (const char *dpi : {"72", "150"}) {
        const std::string base = dir + "/r" + dpi;
        pdftest::shell("rm -f " + q(base) + "*; mutool draw -q -r " + dpi + " -o " +
                       q(base + "-mu-%04d.ppm") + " " + q(pdf) + " 2>/dev/null; pdftoppm -r " +
                       dpi + " " + q(pdf) + " " + q(base + "-pp") + " 2>/dev/null");
        const std::string names = pdftest::shell("ls " + q(base) + "-* 2>/dev/null");
        if (names.empty()) return {};
        size_t at = 0;
        while (at < names.size()) {
            const size_t nl = names.find('\n', at);
            const std::string name = names.substr(at, nl - at);
            all += name.substr(dir.size()) + "\n" + pdftest::slurp(name);
            at = nl == std::string::npos ? names.size() : nl + 1;
        }
    }
    return all;
}

// Runs the command on in with `args` into out; its statistics line.
std::string compress(const std::string &args, const std::string &in, const std::string &out) {
    return pdftest::shell("'" VARNEL_CLI "' " + args + " " + q(in) + " " + q(out) + " 2>&1");
}

// Four images like scanned text on one page: /DeviceGray with /Decode [0 1] (absent) and
// [1 0], and stencil masks with both, painted blue over a red page. Their heights differ, so
// that no image's samples stand for another's inverted.
std::string both_senses() {
    pdftest::pdf_builder b;
    b.obj(1, "<</Type/Catalog/Pages 2 0 R>>");
    b.obj(2, "<</Type/Pages/Kids[3 0 R]/Count 1>>");
    b.obj(3,
          "<</Type/Page/Parent 2 0 R/MediaBox[0 0 612 400]/Contents 4 0 R"
          "/Resources<</XObject<</G 5 0 R/GI 6 0 R/M 7 0 R/MI 8 0 R>>>>>>");
    b.stream(4, "",
             "1 0 0 rg 0 0 612 400 re f 0 0 1 rg\n"
             "q 301 0 0 200 0 200 cm /G Do Q q 301 0 0 199 306 200 cm /GI Do Q\n"
             "q 301 0 0 198 0 0 cm /M Do Q q 301 0 0 197 306 0 cm /MI Do Q\n");
    const char *kinds[] = {"/ColorSpace/DeviceGray/BitsPerComponent 1",
                           "/ColorSpace/DeviceGray/BitsPerComponent 1/Decode[1 0]",
                           "/ImageMask true", "/ImageMask true/Decode[1 0]"};
    for (int k = 0; k < 4; ++k) {
        const int h = 200 - k;
        // Ink drawn black (grey) or painted (masks): 0 under /Decode [0 1], 1 under [1 0].
        const bool ink_is_1 = k % 2 == 1;
        b.stream(5 + k,
                 "/Type/XObject/Subtype/Image/Width 301/Height " + std::to_string(h) +
                     "/Filter/FlateDecode" + kinds[k],
                 pdftest::zlib_compress(pdftest::text_page(301, h, ink_is_1), 9));
    }
    return b.finish("/Root 1 0 R");
}

TEST(Jbig2Output, BothBitSensesDecodeAndRenderAsStored) {
    if (!have_tools()) GTEST_SKIP() << "jbig2dec, mutool, pdftoppm or pikepdf is missing";
    pdftest::scratch_dir tmp;
    const std::string in = tmp.dir + "/in.pdf", out = tmp.dir + "/out.pdf";
    pdftest::spit(in, both_senses());
    const std::string stats = compress("", in, out);
    EXPECT_NE(stats.find("\"images_jbig2\":4"), std::string::npos) << stats;
    EXPECT_EQ(check(tmp.dir, in, out), "new 4\n");
    const std::string before = renders(tmp.dir, in);
    ASSERT_FALSE(before.empty());
    EXPECT_TRUE(renders(tmp.dir, out) == before);
    // The classic path writes no JBIG2.
    compress("--classic", in, out);
    EXPECT_EQ(check(tmp.dir, in, out), "new 0\n");
}

TEST(Jbig2Output, CorpusBilevelImagesDecodeAndRenderAsStored) {
    if (!have_tools()) GTEST_SKIP() << "jbig2dec, mutool, pdftoppm or pikepdf is missing";
    pdftest::scratch_dir tmp;
    pdftest::spit(tmp.dir + "/check.py", kCheck);
    const std::string list =
        pdftest::shell("/usr/bin/python3 " + q(tmp.dir + "/check.py") + " --list " + q(kCorpus));
    if (list.empty()) GTEST_SKIP() << "no corpus file with 1-bit images at " << kCorpus;
    int gained = 0;
    size_t at = 0;
    while (at < list.size()) {
        const size_t nl = list.find('\n', at);
        const std::string name = list.substr(at, nl - at);
        at = nl == std::string::npos ? list.size() : nl + 1;
        SCOPED_TRACE(name);
        const std::string in = kCorpus + "/" + name, out = tmp.dir + "/out.pdf";
        compress("", in, out);
        const std::string verdict = check(tmp.dir, in, out);
        EXPECT_EQ(verdict.find("bad"), std::string::npos) << verdict;
        if (verdict == "new 0\n") continue;
        ++gained;
        // Lossless: JPEGs keep their pixels and nothing is resampled, so only a JBIG2 stream
        // could change what the pages show.
        compress("--lossless", in, out);
        EXPECT_EQ(check(tmp.dir, in, out).find("bad"), std::string::npos);
        const std::string before = renders(tmp.dir, in);
        ASSERT_FALSE(before.empty());
        EXPECT_TRUE(renders(tmp.dir, out) == before);
    }
    RecordProperty("files_with_new_jbig2", gained);
}

}  // namespace
