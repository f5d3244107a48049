// Font subsetting over the shared corpus: at the recommended settings, every page of a file whose
// fonts were subset renders pixel for pixel as with subsetting off (mutool and pdftoppm at 150
// dpi), its text extracts the same (pdftotext), and every font program parses with fontTools
// with the glyph count it had. Prints the bytes saved per file and the totals per level.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "varnel/varnel.h"

namespace {

const std::string kCorpus = VARNEL_SHARED_DIR "/corpus";

std::string slurp(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void spit(const std::string &path, const std::string &bytes) {
    std::ofstream out(path, std::ios::binary);
    out << bytes;
}

std::string run(const std::string &cmd) {
    std::string out;
    FILE *p = popen(cmd.c_str(), "r");
    if (p == nullptr) return out;
    char buf[4096];
    size_t n = 0;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
    return out;
}

bool have(const char *tool) {
    return system((std::string("command -v ") + tool + " >/dev/null 2>&1").c_str()) == 0;
}

// The glyph count of every embedded TrueType and CFF program, in page and resource order.
const char *const GLYPH_COUNTS = R"PY(
import io, sys, pikepdf
from fontTools.ttLib import TTFont
from fontTools.cffLib import CFFFontSet
pdf = pikepdf.open(sys.argv[1])
seen = set()
def fonts_of(res, depth=0):
    if res is None or depth > 8: return
    for f in (res.get('/Font') or {}).values():
        yield f
        if f.get('/Subtype') == '/Type3': yield from fonts_of(f.get('/Resources'), depth + 1)
    for x in (res.get('/XObject') or {}).values():
        if x.get('/Subtype') == '/Form': yield from fonts_of(x.get('/Resources'), depth + 1)
for page in pdf.pages:
    for f in fonts_of(page.obj.get('/Resources')):
        d = f.get('/FontDescriptor')
        if d is None and '/DescendantFonts' in f: d = f.DescendantFonts[0].get('/FontDescriptor')
        if d is None: continue
        for key in ('/FontFile2', '/FontFile3'):
            s = d.get(key)
            if s is None or s.objgen in seen: continue
            seen.add(s.objgen)
            data = s.read_bytes()
            try:
                if key == '/FontFile3' and s.get('/Subtype') != '/OpenType':
                    c = CFFFontSet(); c.decompile(io.BytesIO(data), None)
                    n = len(c[c.fontNames[0]].CharStrings)
                else:
                    n = TTFont(io.BytesIO(data))['maxp'].numGlyphs
                print(str(f.get('/BaseFont')), n)
            except Exception as e:
                print(str(f.get('/BaseFont')), 'unparsed', type(e).__name__)
)PY";

struct result {
    size_t size = 0;
    int64_t fonts_subset = 0;
    int64_t saved = 0;
    bool ok = false;
};

result compress(const std::string &in, int level, int subset, const std::string &out_path) {
    result r;
    varnel_options o;
    varnel_options_init(&o, sizeof o);
    o.level = level;
    o.subset_fonts = subset;
    void *out = nullptr;
    size_t n = 0;
    if (varnel_compress_mem(in.data(), in.size(), &out, &n, &o) != 0) return r;
    std::string stats = varnel_stats();
    if (!out_path.empty()) spit(out_path, std::string(static_cast<char *>(out), n));
    varnel_free(out);
    r.ok = true;
    r.size = n;
    size_t a = stats.find("\"fonts_subset\":"), b = stats.find("\"font_bytes_saved\":");
    if (a != std::string::npos) r.fonts_subset = strtoll(stats.c_str() + a + 15, nullptr, 10);
    if (b != std::string::npos) r.saved = strtoll(stats.c_str() + b + 19, nullptr, 10);
    return r;
}

// Renders every page with both renderers; one string of all the pixel files' bytes.
std::string render(const std::string &pdf, const std::string &dir, const std::string &tag) {
    std::string m = dir + "/" + tag + "m", p = dir + "/" + tag + "p";
    run("mutool draw -q -r 150 -o " + m + "-%d.png " + pdf + " >/dev/null 2>&1");
    run("pdftoppm -r 150 " + pdf + " " + p + " >/dev/null 2>&1");
    return run("cat " + m + "-*.png " + p + "-*.ppm 2>/dev/null; rm -f " + m + "-*.png " + p +
               "-*.ppm");
}

TEST(FontUseCorpus, SubsetFontsRenderAndExtractAsWholeOnes) {
    if (slurp(kCorpus + "/expect.csv").empty()) GTEST_SKIP() << "no corpus at " << kCorpus;
    if (!have("mutool") || !have("pdftoppm") || !have("pdftotext"))
        GTEST_SKIP() << "mutool or poppler-utils missing";
    if (system("/usr/bin/python3 -c 'import pikepdf, fontTools' 2>/dev/null") != 0)
        GTEST_SKIP() << "pikepdf or fontTools missing";
    char templ[] = "/tmp/varnel_fontuse_XXXXXX";
    ASSERT_NE(mkdtemp(templ), nullptr);
    const std::string dir = templ;
    spit(dir + "/counts.py", GLYPH_COUNTS);
    std::vector<std::string> files;
    for (std::string line; std::istringstream ls{run("ls " + kCorpus + "/*.pdf")};) {
        while (std::getline(ls, line))
            if (!line.empty()) files.push_back(line);
        break;
    }
    int64_t totals[3][2] = {};
    int checked = 0;
    for (const std::string &path : files) {
        std::string in = slurp(path);
        std::string name = path.substr(path.rfind('/') + 1);
        for (int level = 0; level < 3; level++) {
            const bool check = level == 0;
            result on = compress(in, level, 1, check ? dir + "/on.pdf" : "");
            result off = compress(in, level, 0, check ? dir + "/off.pdf" : "");
            if (!on.ok || !off.ok) continue;
            totals[level][0] += static_cast<int64_t>(off.size);
            totals[level][1] += static_cast<int64_t>(on.size);
            EXPECT_LE(on.size, off.size) << name << " level " << level;
            if (on.fonts_subset == 0) continue;
            printf("  level %d %-52s %3lld fonts %9zu -> %9zu bytes (%lld saved)\n", level,
                   name.c_str(), static_cast<long long>(on.fonts_subset), off.size, on.size,
                   static_cast<long long>(off.size) - static_cast<long long>(on.size));
            if (!check) continue;
            checked++;
            EXPECT_TRUE(render(dir + "/on.pdf", dir, "a") == render(dir + "/off.pdf", dir, "b"))
                << name << ": renders differ";
            EXPECT_EQ(run("pdftotext " + dir + "/on.pdf - 2>/dev/null"),
                      run("pdftotext " + dir + "/off.pdf - 2>/dev/null"))
                << name;
            std::string a = run("/usr/bin/python3 " + dir + "/counts.py " + dir + "/on.pdf 2>&1"),
                        b = run("/usr/bin/python3 " + dir + "/counts.py " + dir + "/off.pdf 2>&1");
            EXPECT_EQ(a, b) << name;
            EXPECT_EQ(a.find("unparsed"), std::string::npos) << name << "\n" << a;
        }
    }
    for (int level = 0; level < 3; level++)
        printf("  level %d: corpus %lld bytes with fonts whole, %lld subset (%lld saved)\n", level,
               static_cast<long long>(totals[level][0]), static_cast<long long>(totals[level][1]),
               static_cast<long long>(totals[level][0] - totals[level][1]));
    printf("  %d files rendered and compared\n", checked);
    run("rm -rf " + dir);
}

}  // namespace
