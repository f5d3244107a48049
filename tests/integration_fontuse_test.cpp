// Font subsetting over the shared corpus: at the recommended settings, every page of a file whose
// fonts were subset renders pixel for pixel as with subsetting off (mutool and pdftoppm at 150
// dpi), its text extracts the same (pdftotext), and every font program parses with fontTools
// with the glyph count it had. Prints the bytes saved per file and the totals per level.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "folium/folium.h"
#include "varnel/analysis/analysis.h"
#include "varnel/varnel.h"

namespace {

// VARNEL_SHARED_DIR is a string literal supplied as a macro by the build, so it joins "/corpus" at
// compile time.
const std::string kCorpus = VARNEL_SHARED_DIR "/corpus";

// Reads the whole file as raw bytes. A path that cannot be opened gives an empty string rather
// than an error, and the tests rely on that to detect an absent corpus, font or generated PDF.
std::string slurp(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Replaces whatever the path held. The stream closes when it goes out of scope, so the bytes are
// flushed before a caller starts a tool that reads the file.
void spit(const std::string &path, const std::string &bytes) {
    std::ofstream out(path, std::ios::binary);
    out << bytes;
}

// Returns what the shell command writes to standard output and drops its exit status, so callers
// judge success by the text or by the files left behind. Standard error is captured only where the
// command itself says 2>&1. An empty string means either no output or that the shell could not be
// started.
std::string run(const std::string &cmd) {
    std::string out;
    FILE *p = popen(cmd.c_str(), "r");
    if (p == nullptr) return out;
    char buf[4096];
    // Appending by count keeps zero bytes, which matters because render passes image files through
    // here.
    size_t n = 0;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    // Waits for the command to end, so files it writes are complete when run returns.
    pclose(p);
    return out;
}

// Asks the shell to resolve the name, so PATH is searched as it will be when run starts the tool;
// status 0 means it was found.
bool have(const char *tool) {
    return system((std::string("command -v ") + tool + " >/dev/null 2>&1").c_str()) == 0;
}

// The glyph count of every embedded TrueType and CFF program, in page and resource order.
// For the subset output (argv[1]) and the whole one (argv[2]): each embedded font program in page
// and resource order, with its glyph count in both, and every glyph the subset keeps (not emptied;
// for Type 1 and bare CFF, by name, which a CID-keyed CFF's dense numbers keep) compared with the
// whole program's; "BAD" marks any difference.
const char *const GLYPH_CHECK = R"PY(
import io, sys, pikepdf
from fontTools.ttLib import TTFont
from fontTools.cffLib import CFFFontSet
from fontTools.t1Lib import T1Font
import tempfile
def fonts_of(res, depth=0):
    if res is None or depth > 8: return
    for _, f in (res.get('/Font') or {}).items():
        yield f
        if f.get('/Subtype') == '/Type3': yield from fonts_of(f.get('/Resources'), depth + 1)
    for _, x in (res.get('/XObject') or {}).items():
        if x.get('/Subtype') == '/Form': yield from fonts_of(x.get('/Resources'), depth + 1)
def programs(path):
    pdf = pikepdf.open(path); seen = set(); out = []
    for page in pdf.pages:
        for f in fonts_of(page.obj.get('/Resources')):
            d = f.get('/FontDescriptor')
            if d is None and '/DescendantFonts' in f: d = f.DescendantFonts[0].get('/FontDescriptor')
            if d is None: continue
            for key in ('/FontFile', '/FontFile2', '/FontFile3'):
                s = d.get(key)
                if s is None or s.objgen in seen: continue
                seen.add(s.objgen)
                bare = 't1' if key == '/FontFile' else key == '/FontFile3' and s.get('/Subtype') != '/OpenType'
                out.append((str(f.get('/BaseFont')), bare, s.read_bytes()))
    return out
def glyphs(bare, data):
    if bare == 't1':
        # ISO 32000-1 §9.9: a program embedded without its fixed trailer is read as though it
        # were there; fontTools reads whole programs only.
        if b'cleartomark' not in data[-1024:]:
            data = data + b'\n' + (b'0' * 64 + b'\n') * 8 + b'cleartomark\n'
        with tempfile.NamedTemporaryFile(suffix='.pfa') as tmp:
            tmp.write(data); tmp.flush()
            f = T1Font(tmp.name); f.parse(); cs = f.font['CharStrings']
            return {n: cs[n].bytecode for n in cs.keys()}
    if bare:
        # By charset name (a CID-keyed font's "cidNNNNN"), which dense numbers keep.
        c = CFFFontSet(); c.decompile(io.BytesIO(data), None)
        top = c[c.fontNames[0]]; cs = top.CharStrings
        out = {}
        for n in top.charset:
            g = cs.getItemAndSelector(n)[0]
            out[n] = g.bytecode if hasattr(g, 'bytecode') else g.compile()
        return out
    t = TTFont(io.BytesIO(data), fontNumber=0)  # of a collection, the face readers take
    if 'glyf' in t:
        g = t['glyf']; return [g[n].compile(g) if g[n].numberOfContours else b'' for n in t.getGlyphOrder()]
    top = t['CFF '].cff.topDictIndex[0]; idx = top.CharStrings.charStringsIndex
    return [idx[i].bytecode if hasattr(idx[i], 'bytecode') else idx[i].compile() for i in range(len(idx))]
sub, whole = programs(sys.argv[1]), programs(sys.argv[2])
if len(sub) != len(whole): print('BAD program count', len(sub), len(whole))
def t1_glyphset(data):
    if b'cleartomark' not in data[-600:]:
        data = data + b'\n' + (b'0' * 64 + b'\n') * 8 + b'cleartomark\n'
    with tempfile.NamedTemporaryFile(suffix='.pfa') as tmp:
        tmp.write(data); tmp.flush()
        f = T1Font(tmp.name); f.parse(); return f.getGlyphSet()
def outlines_agree(cff, t1):
    # A Type 1 subset converted to a bare CFF: each glyph it keeps draws the original's outline.
    # None when fontTools cannot read the original (a Type 1 font without /Subrs): the renders
    # compare those.
    from fontTools.pens.recordingPen import DecomposingRecordingPen
    try:
        ref = t1_glyphset(t1)
    except Exception:
        return None, None
    c = CFFFontSet(); c.decompile(io.BytesIO(cff), None)
    got = c[c.fontNames[0]].CharStrings
    names = list(c[c.fontNames[0]].charset)
    bad = []
    for n in names:
        if n not in ref: bad.append(n); continue
        pa = DecomposingRecordingPen(got); got[n].draw(pa)
        pb = DecomposingRecordingPen(ref); ref[n].draw(pb)
        if pa.value != pb.value: bad.append(n)
    return names, bad
for (name, bare, a), (_, bare_whole, b) in zip(sub, whole):
    if bare is True and bare_whole == 't1':
        try:
            names, bad = outlines_agree(a, b)
        except Exception as e:
            print(name, 'BAD unparsed', type(e).__name__); continue
        if names is None:
            print(name, 'skipped: the whole program does not parse in fontTools'); continue
        print(name, 'kept', len(names), 'BAD' if bad or '.notdef' not in names else 'ok')
        continue
    try:
        gb = glyphs(bare, b)
    except Exception as e:
        # fontTools cannot read every program (a Type 1 font without /Subrs); the renders
        # compare those.
        print(name, 'whole program not read by fontTools', type(e).__name__); continue
    try:
        ga = glyphs(bare, a)
    except Exception as e:
        print(name, 'BAD unparsed', type(e).__name__); continue
    if bare == 't1' or bare is True:
        if bare is True: ga = {n: v for n, v in ga.items() if v != b'\x0e'}
        bad = [n for n in ga if n not in gb or ga[n] != gb[n]]
        print(name, len(ga), len(gb), 'kept', len(ga), 'BAD' if bad or '.notdef' not in ga else 'ok')
        continue
    empty = (b'', b'\x0e')
    changed = sum(1 for x, y in zip(ga, gb) if x not in empty and x != y)
    kept = sum(1 for x in ga if x not in empty)
    print(name, len(ga), len(gb), 'kept', kept, 'BAD' if len(ga) != len(gb) or changed else 'ok')
)PY";

// What one compression yields. With ok false the other fields keep their zeros and mean nothing,
// so callers test ok before using the sizes.
struct result {
    size_t size = 0;
    int64_t fonts_subset = 0;
    int64_t saved = 0;
    bool ok = false;
};

// Compresses in memory at one level with font subsetting switched on (1) or off (0), leaving the
// other options at the values varnel_options_init gave them. The two runs of a pair differ only in
// subset, so any difference between their outputs comes from subsetting. An empty out_path means
// only the figures are wanted and nothing is written.
result compress(const std::string &in, int level, int subset, const std::string &out_path) {
    result r;
    varnel_options o;
    varnel_options_init(&o, sizeof o);
    o.level = level;
    o.subset_fonts = subset;
    void *out = nullptr;
    size_t n = 0;
    // A nonzero return leaves ok false, and the output file is not touched.
    if (varnel_compress_mem(in.data(), in.size(), &out, &n, &o) != 0) return r;
    // varnel_stats takes no argument naming a run, so it is asked straight after the run it should
    // describe.
    std::string stats = varnel_stats();
    // The buffer is binary and may hold zero bytes, so the string is built from pointer and
    // length. It is written out before varnel_free releases it.
    if (!out_path.empty()) spit(out_path, std::string(static_cast<char *>(out), n));
    varnel_free(out);
    r.ok = true;
    r.size = n;
    // The statistics are searched as text instead of being parsed. The offsets 15 and 19 are the
    // lengths of the two keys with their quotes and colon, so for "fonts_subset":3, the conversion
    // starts at 3 and stops at the comma. Renaming a key means changing both the search text and
    // its offset; a key that is not found leaves its field at 0.
    size_t a = stats.find("\"fonts_subset\":"), b = stats.find("\"font_bytes_saved\":");
    if (a != std::string::npos) r.fonts_subset = strtoll(stats.c_str() + a + 15, nullptr, 10);
    if (b != std::string::npos) r.saved = strtoll(stats.c_str() + b + 19, nullptr, 10);
    return r;
}

// Renders every page with both renderers; one string of all the pixel files' bytes.
std::string render(const std::string &pdf, const std::string &dir, const std::string &tag) {
    // Prefixes for the two renderers' page files: tag "a" gives names such as am-1.png from mutool
    // and ap-1.ppm from pdftoppm. Separate prefixes keep the two sets apart in the patterns below.
    std::string m = dir + "/" + tag + "m", p = dir + "/" + tag + "p";
    run("mutool draw -q -r 150 -o " + m + "-%d.png " + pdf + " >/dev/null 2>&1");
    run("pdftoppm -r 150 " + pdf + " " + p + " >/dev/null 2>&1");
    // The shell expands the patterns in sorted order, so page 10 may come before page 2, but two
    // renders of equally long documents are ordered alike and stay comparable. The files are
    // removed in the same command because tags are reused for the next document, and leftover
    // pages of a longer one would otherwise be mixed in.
    return run("cat " + m + "-*.png " + p + "-*.ppm 2>/dev/null; rm -f " + m + "-*.png " + p +
               "-*.ppm");
}

TEST(FontUseCorpus, SubsetFontsRenderAndExtractAsWholeOnes) {
    // expect.csv serves only as a sign that the corpus is there; its contents are not used.
    if (slurp(kCorpus + "/expect.csv").empty()) GTEST_SKIP() << "no corpus at " << kCorpus;
    if (!have("mutool") || !have("pdftoppm") || !have("pdftotext"))
        GTEST_SKIP() << "mutool or poppler-utils missing";
    // Names the interpreter by full path, the same one that later runs check.py, so the modules
    // are looked for where they will be needed.
    if (system("/usr/bin/python3 -c 'import pikepdf, fontTools' 2>/dev/null") != 0)
        GTEST_SKIP() << "pikepdf or fontTools missing";
    // A writable array, because mkdtemp replaces the six X characters in place with the name it
    // chose.
    char templ[] = "/tmp/varnel_fontuse_XXXXXX";
    ASSERT_NE(mkdtemp(templ), nullptr);
    const std::string dir = templ;
    spit(dir + "/check.py", GLYPH_CHECK);
    std::vector<std::string> files;
    // The stream is declared as the loop's condition, so it is built by running ls and then
    // tested. The body reads all the lines and the break ends the loop after one pass; without it
    // the condition would run ls again and the list would grow without end.
    for (std::string line; std::istringstream ls{run("ls " + kCorpus + "/*.pdf")};) {
        while (std::getline(ls, line))
            if (!line.empty()) files.push_back(line);
        break;
    }
    // Indexed by level, then by 0 for the size with fonts whole and 1 for the size with fonts
    // subset.
    int64_t totals[3][2] = {};
    int checked = 0;
    for (const std::string &path : files) {
        std::string in = slurp(path);
        std::string name = path.substr(path.rfind('/') + 1);
        for (int level = 0; level < 3; level++) {
            // Only level 0 writes its outputs and goes through the renderers and the glyph check.
            // Levels 1 and 2 contribute sizes alone, which saves most of the external tool runs.
            const bool check = level == 0;
            result on = compress(in, level, 1, check ? dir + "/on.pdf" : "");
            result off = compress(in, level, 0, check ? dir + "/off.pdf" : "");
            // A file that fails in either run is left out of both columns, so the totals always
            // compare the same set of files.
            if (!on.ok || !off.ok) continue;
            totals[level][0] += static_cast<int64_t>(off.size);
            totals[level][1] += static_cast<int64_t>(on.size);
            // Subsetting may leave a file the same size but must not make it larger. This holds at
            // each level, even for files where no font was subset.
            EXPECT_LE(on.size, off.size) << name << " level " << level;
            // With no font subset there is nothing for the renders to show, so the slow comparison
            // is skipped; the sizes have already been counted.
            if (on.fonts_subset == 0) continue;
            printf("  level %d %-52s %3lld fonts %9zu -> %9zu bytes (%lld saved)\n", level,
                   name.c_str(), static_cast<long long>(on.fonts_subset), off.size, on.size,
                   static_cast<long long>(off.size) - static_cast<long long>(on.size));
            if (!check) continue;
            checked++;
            std::string pixels = render(dir + "/on.pdf", dir, "a");
            // Two failed renders would both be empty and compare equal, so the first must hold
            // something before equality means anything.
            EXPECT_FALSE(pixels.empty()) << name;
            EXPECT_TRUE(pixels == render(dir + "/off.pdf", dir, "b")) << name << ": renders differ";
            // The "-" sends the extracted text to standard output, where run collects it.
            EXPECT_EQ(run("pdftotext " + dir + "/on.pdf - 2>/dev/null"),
                      run("pdftotext " + dir + "/off.pdf - 2>/dev/null"))
                << name;
            // The subset output goes first and the whole one second, the order check.py expects.
            // Standard error is merged in so that a Python failure appears in the text examined
            // below.
            std::string a = run("/usr/bin/python3 " + dir + "/check.py " + dir + "/on.pdf " + dir +
                                "/off.pdf 2>&1");
            EXPECT_EQ(a.find("BAD"), std::string::npos) << name << "\n" << a;
            // A script that dies early may never print "BAD", so an uncaught exception is looked
            // for separately.
            EXPECT_EQ(a.find("Traceback"), std::string::npos) << name << "\n" << a;
        }
    }
    for (int level = 0; level < 3; level++)
        printf("  level %d: corpus %lld bytes with fonts whole, %lld subset (%lld saved)\n", level,
               static_cast<long long>(totals[level][0]), static_cast<long long>(totals[level][1]),
               static_cast<long long>(totals[level][0] - totals[level][1]));
    printf("  %d files rendered and compared\n", checked);
    // The checks after the directory is made are all EXPECTs, so a failure in one file neither
    // stops the loop nor skips this removal.
    run("rm -rf " + dir);
}

// Uses fonts from fixed system paths instead of the corpus. Since each is embedded whole and the
// page shows only a few characters, the test can demand a definite number of subset fonts and a
// large saving, where the corpus test can only ask that files do not grow.
TEST(FontUseSystemFonts, WholeSystemFontsShrinkAndRenderTheSame) {
    const char *ttf = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
    const char *otf = "/usr/share/fonts/opentype/urw-base35/NimbusSans-Bold.otf";
    const char *t1 = "/usr/share/fonts/type1/urw-base35/NimbusRoman-Regular.t1";
    if (slurp(ttf).empty() || slurp(otf).empty() || slurp(t1).empty())
        GTEST_SKIP() << "system fonts missing";
    if (!have("mutool") || !have("pdftoppm") || !have("pdftotext"))
        GTEST_SKIP() << "mutool or poppler-utils missing";
    char templ[] = "/tmp/varnel_fontsys_XXXXXX";
    ASSERT_NE(mkdtemp(templ), nullptr);
    const std::string dir = templ;
    // A page showing text in whole TrueType, Type 1 and OpenType CFF fonts, made by mutool
    // (which gives the Type 1 program lengths that cover all of it).
    spit(dir + "/page.txt", std::string("%%MediaBox 0 0 300 200\n%%Font F1 ") + ttf +
                                "\n%%Font F2 " + t1 + "\n%%Font F3 " + otf +
                                "\nBT /F1 14 Tf 10 150 Td (Hello \\(DejaVu\\) fi) Tj ET\n"
                                "BT /F2 14 Tf 10 110 Td (Nimbus Type one) Tj ET\n"
                                "BT /F3 14 Tf 10 70 Td [(CFF ) -200 (bold)] TJ ET\n");
    // Messages are discarded and run does not report the exit status, so a failed creation shows
    // up as an empty in.pdf at the assertion below.
    run("mutool create -o " + dir + "/in.pdf " + dir + "/page.txt 2>/dev/null");
    std::string in = slurp(dir + "/in.pdf");
    ASSERT_FALSE(in.empty());
    result on = compress(in, 0, 1, dir + "/on.pdf");
    result off = compress(in, 0, 0, dir + "/off.pdf");
    ASSERT_TRUE(on.ok && off.ok);
    // One for each of the fonts F1, F2 and F3 on the page.
    EXPECT_EQ(on.fonts_subset, 3);
    // The subset file must be under half the size of the whole one: against 1000 bytes, 499 passes
    // and 500 does not.
    EXPECT_LT(on.size * 2, off.size);
    std::string pixels = render(dir + "/on.pdf", dir, "a");
    EXPECT_FALSE(pixels.empty());
    EXPECT_TRUE(pixels == render(dir + "/off.pdf", dir, "b"));
    EXPECT_EQ(run("pdftotext " + dir + "/on.pdf - 2>/dev/null"),
              run("pdftotext " + dir + "/off.pdf - 2>/dev/null"));
    // Missing Python modules leave out only the glyph check here, whereas the corpus test skips
    // entirely; the renders and text have already been compared.
    if (system("/usr/bin/python3 -c 'import pikepdf, fontTools' 2>/dev/null") == 0) {
        spit(dir + "/check.py", GLYPH_CHECK);
        std::string a = run("/usr/bin/python3 " + dir + "/check.py " + dir + "/on.pdf " + dir +
                            "/off.pdf 2>&1");
        // check.py prints one line per font program whatever its verdict, so three lines show that
        // each of the three fonts was reached. Without this, empty output would pass the search
        // for "BAD".
        EXPECT_EQ(std::count(a.begin(), a.end(), '\n'), 3) << a;
        EXPECT_EQ(a.find("BAD"), std::string::npos) << a;
    }
    run("rm -rf " + dir);
}

// Why the corpus's fonts stay whole: each program that keeps every glyph has a reason, and each
// document in doubt says what halted the walk. Prints the programs each rule keeps whole.
TEST(FontUseCorpus, EveryFontKeptWholeHasAReason) {
    std::vector<std::string> files;
    {
        // Takes both spellings of the extension. When one pattern matches nothing, ls complains on
        // the discarded standard error and still lists the files of the other.
        std::istringstream ls(run("ls " + kCorpus + "/*.pdf " + kCorpus + "/*.PDF 2>/dev/null"));
        for (std::string line; std::getline(ls, line);)
            if (!line.empty()) files.push_back(line);
    }
    if (files.empty()) GTEST_SKIP() << "no corpus";
    // Labels looked up by a program's why code, so their order has to follow those codes. Entry 0
    // only fills the place of "no reason" and is not printed.
    const char *const program_rules[] = {"-",           "program",  "form", "CMap",
                                         "CIDFont map", "Encoding", "code"};
    // The same arrangement for the why code of the whole plan, which is a separate set of reasons
    // from the programs' own.
    const char *const document_rules[] = {"-", "unfollowed stream", "unknown font",
                                          "graphics state font", "form /DA"};
    // The array sizes match the label tables above and the limits of the printing loops; a new
    // reason code needs all three extended together. Despite its name, in_doubt_documents counts
    // font programs, not documents.
    int programs[7] = {}, documents[5] = {}, in_doubt_documents = 0, covered = 0;
    for (const std::string &path : files) {
        const std::string in = slurp(path);
        folium_doc doc{};
        // Only a return of 1 counts as loaded. Files that do not load are passed over without
        // failing the test, and the document is freed on this path too.
        if (folium_load_mem(in.data(), in.size(), "c", &doc) != 1) {
            folium_doc_free(&doc);
            continue;
        }
        varnel::font_plan *plan = nullptr;
        // A build can report success and still leave the plan null, so both are tested before the
        // plan is read.
        if (varnel::font_plan_build(&doc, &plan) == 0 && plan != nullptr) {
            // Adds the file's path to any failure reported inside this block, since the
            // expectations themselves do not name it.
            SCOPED_TRACE(path);
            // The flag and the reason must agree in both directions: doubt without a reason fails,
            // and so does a reason without doubt.
            EXPECT_EQ(plan->doubt, plan->why != varnel::DOUBT_NONE);
            if (plan->doubt) {
                documents[plan->why]++;
                // Adds every program of the document, including those that also have a reason of
                // their own. A document in doubt with 5 programs, 2 of them keeping all glyphs,
                // adds 1 to documents, 5 here, 2 to programs and nothing to covered, so the
                // printed figures overlap and do not sum to a total.
                in_doubt_documents += plan->count;
            }
            for (int32_t i = 0; i < plan->count; i++) {
                const varnel::font_program &p = plan->progs[i];
                EXPECT_EQ(p.all_glyphs, p.why != varnel::WHOLE_NONE);
                if (p.all_glyphs) programs[p.why]++;
                // A program counts as certain only if the document is not in doubt, the program
                // itself is not in doubt, and it does not keep all its glyphs. One with only its
                // own doubt flag set therefore appears in neither covered nor programs.
                if (!plan->doubt && !p.all_glyphs && !p.doubt) covered++;
            }
        }
        // Reached whether or not the build succeeded, so each loaded document releases its plan
        // and then itself before the next file is read.
        varnel::font_plan_free(plan);
        folium_doc_free(&doc);
    }
    printf("  %d programs whose glyphs are certain\n", covered);
    // Starts at 1 because slot 0 could only be filled by a program that keeps all glyphs without a
    // reason, which the expectation above already reports.
    for (int r = 1; r < 7; r++)
        printf("  kept whole (%s): %d programs\n", program_rules[r], programs[r]);
    for (int r = 1; r < 5; r++)
        printf("  documents in doubt (%s): %d\n", document_rules[r], documents[r]);
    printf("  programs of documents in doubt: %d\n", in_doubt_documents);
}

}  // namespace
