// Font subsetting on real fonts, checked by fontTools: the system's TrueType, OpenType CFF and
// Type 1 fonts and the font programs embedded in the shared corpus. Every subset parses, keeps
// its glyph count and the tables a reader reads, holds each kept glyph byte for byte and empties
// the others. Prints the sizes before and after.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "fonts/fonts.h"

namespace {

// Checks the font subsetters from outside, by running them on real fonts and handing the original
// and the result to the Python script below. The tests collect fonts into one scratch directory,
// check_glyph_font and check_type1 subset them there, and run_oracle starts the script with a mode
// as its first argument. The script compares the two files, prints FAIL with a reason and exits 1,
// or prints ok with a count and exits 0. The modes count, cfftable, t1names and extract check
// nothing; they prepare input for the other modes. Type 1 subsets are also rendered by Ghostscript
// and compared pixel for pixel.
const char *ORACLE = R"PY(
import sys, io, struct
from fontTools.ttLib import TTFont
from fontTools.cffLib import CFFFontSet
from fontTools.pens.recordingPen import RecordingPen
from fontTools import t1Lib

def fail(msg):
    print("FAIL", msg); sys.exit(1)

def sfnt_sum(data):
    data += b"\0" * (-len(data) % 4)
    return sum(struct.unpack(">%dI" % (len(data) // 4), data)) & 0xFFFFFFFF

def cff_charstrings(top):
    cs = top.CharStrings
    return [cs.getItemAndSelector(g)[0].bytecode for g in top.charset], top.charset

def check_cff(old, new, keep):
    a, names = cff_charstrings(old)
    b, names2 = cff_charstrings(new)
    if len(a) != len(b) or names != names2: fail("glyph count or charset changed")
    extra = 0
    for g in range(len(a)):
        if g in keep and a[g] != b[g]: fail("kept charstring %d differs" % g)
        if g not in keep:
            if b[g] == b"\x0e": continue
            if b[g] != a[g]: fail("charstring %d neither kept nor empty" % g)
            extra += 1
    if extra > len(keep): fail("%d glyphs kept beyond the %d asked" % (extra, len(keep)))
    for fd in getattr(new, "FDArray", []) or []: fd.Private
    # Kept glyphs draw as before, through the subroutines they call (the others are stubs now).
    for g in keep:
        if g >= len(names): continue
        pens = []
        for top in (old, new):
            pen = RecordingPen()
            top.CharStrings[names[g]].draw(pen)
            pens.append(pen.value)
        if pens[0] != pens[1]: fail("kept glyph %d draws differently" % g)
    return extra

def components(font, keep):
    glyf = font["glyf"]; order = font.getGlyphOrder(); todo = list(keep); seen = set(keep)
    while todo:
        g = glyf[order[todo.pop()]]
        if g.isComposite():
            for c in g.components:
                i = font.getGlyphID(c.glyphName)
                if i not in seen: seen.add(i); todo.append(i)
    return seen

def check_sfnt(orig, new, keep):
    data = open(new, "rb").read()
    if sfnt_sum(data) != 0xB1B0AFBA: fail("checkSumAdjustment")
    o = TTFont(orig); n = TTFont(new, checkChecksums=2)
    if o["maxp"].numGlyphs != n["maxp"].numGlyphs: fail("glyph count changed")
    # Only the tables a PDF reader reads stay (ISO 32000-1 §9.9), each as it was.
    reader = {"head", "hhea", "maxp", "hmtx", "OS/2", "cmap", "post", "glyf", "loca", "cvt ",
              "prep", "fpgm", "CFF "}
    for tag in n.reader.keys():
        if tag not in reader: fail("table %s kept" % tag)
        if tag in ("glyf", "loca", "head", "CFF "): continue
        if tag in ("hmtx", "cmap") and "glyf" in o: continue  # checked by glyph below
        if o.reader[tag] != n.reader[tag]: fail("table %s changed" % tag)
    for tag in o.reader.keys():
        if tag in reader and tag not in n.reader: fail("table %s dropped" % tag)
    if "glyf" in o:
        closure = components(o, keep)
        ol, nl = o["loca"], n["loca"]; og, ng = o.reader["glyf"], n.reader["glyf"]
        for g in range(o["maxp"].numGlyphs):
            a = og[ol[g]:ol[g + 1]]; b = ng[nl[g]:nl[g + 1]]
            if g in closure:
                if b[:len(a)] != a or b[len(a):].strip(b"\0"): fail("kept glyph %d differs" % g)
            elif b: fail("glyph %d not emptied" % g)
        # Kept glyphs keep their metrics; dropped ones read as 0 where their entry is their own
        # (the last long entry's advance serves the glyphs after it).
        raw_o, raw_n = o.reader["hmtx"], n.reader["hmtx"]; k = o["hhea"].numberOfHMetrics
        if len(raw_o) != len(raw_n): fail("hmtx length changed")
        for g in range(o["maxp"].numGlyphs):
            at, size = (4 * g, 4) if g < k else (4 * k + 2 * (g - k), 2)
            if g in closure or g == k - 1:
                if raw_o[at:at + size] != raw_n[at:at + size]: fail("metrics of %d differ" % g)
            elif raw_n[at:at + size].strip(b"\0"): fail("metrics of %d not zeroed" % g)
        # Every subtable keeps the codes of kept glyphs (and of ids past the glyph count) alone.
        if "cmap" in o:
            n_glyphs = o["maxp"].numGlyphs
            for ot in o["cmap"].tables:
                nt = n["cmap"].getcmap(ot.platformID, ot.platEncID)
                if nt is None: fail("cmap subtable %d,%d dropped" % (ot.platformID, ot.platEncID))
                want = {c: o.getGlyphID(name) for c, name in ot.cmap.items()}
                want = {c: g for c, g in want.items() if g != 0 and (g in closure or g >= n_glyphs)}
                got = {c: n.getGlyphID(name) for c, name in nt.cmap.items()}
                got = {c: g for c, g in got.items() if g != 0}
                if got != want: fail("cmap %d,%d maps differently" % (ot.platformID, ot.platEncID))
        for name in n.getGlyphOrder(): n["glyf"][name].getCoordinates(n["glyf"])
        return len(closure) - len(keep)
    return check_cff(o["CFF "].cff.topDictIndex[0], n["CFF "].cff.topDictIndex[0], keep)

def load_cff(path):
    s = CFFFontSet(); s.decompile(open(path, "rb"), None); return s.topDictIndex[0]

def t1_charstrings(path):
    f = t1Lib.T1Font(path); f.parse()
    return {k: v.bytecode for k, v in f["CharStrings"].items()}

mode = sys.argv[1]
if mode == "count":
    kind, path = sys.argv[2], sys.argv[3]
    if kind == "cff": print(len(load_cff(path).charset))
    else: print(TTFont(path)["maxp"].numGlyphs)
elif mode == "cfftable":
    open(sys.argv[3], "wb").write(TTFont(sys.argv[2]).reader["CFF "])
elif mode == "t1names":
    import re
    d = open(sys.argv[2], "rb").read(); s = d.index(b"eexec") + 5
    while d[s:s + 1] in (b"\r", b"\n", b" ", b"\t"): s += 1
    c = d[s:]
    if all(chr(x) in "0123456789abcdefABCDEF" for x in c[:4]):
        c = bytes.fromhex(re.sub(rb"[^0-9a-fA-F]", b"", c).decode()[: (len(c) // 2) * 2])
    r = 55665; p = bytearray()
    for x in c: p.append(x ^ (r >> 8)); r = ((x + r) * 52845 + 22719) & 0xFFFF
    p = bytes(p); at = p.index(b"/CharStrings"); names = []; i = p.index(b"begin", at) + 5
    while len(names) < 30:
        m = re.compile(rb"\s*/([^\s/\[\]{}()<>%]+)\s+(\d+)\s+\S+ ").match(p, i)
        if not m: break
        if m.group(1) != b".notdef": names.append(m.group(1).decode())
        i = m.end() + int(m.group(2))
        i = p.index(b"\n", i) + 1
    print(",".join(names))
elif mode == "extract":
    import pikepdf, hashlib, os
    out = sys.argv[2]; seen = set()
    for pdf in sys.argv[3:]:
        try: p = pikepdf.open(pdf)
        except Exception: continue
        for obj in p.objects:
            if not isinstance(obj, pikepdf.Dictionary) or obj.get("/Type") != "/FontDescriptor": continue
            for key, kind in (("/FontFile2", "sfnt"), ("/FontFile3", "cff"), ("/FontFile", "t1")):
                if key not in obj: continue
                try: data = obj[key].read_bytes()
                except Exception: continue
                h = hashlib.sha1(data).hexdigest()[:12]
                if h in seen: continue
                seen.add(h)
                if kind == "cff" and data[:4] == b"OTTO": kind = "sfnt"
                path = os.path.join(out, h + "." + kind)
                open(path, "wb").write(data)
                # ISO 32000-1 §9.9: a program embedded without its fixed trailer (/Length3 0) is
                # read as though the trailer were there; fontTools reads whole programs only.
                if kind == "t1" and b"cleartomark" not in data[int(obj[key].get("/Length1", 0)):]:
                    open(path + ".whole", "wb").write(
                        data + b"\n" + (b"0" * 64 + b"\n") * 8 + b"cleartomark\n")
                n = obj[key]
                print(kind, path, int(n.get("/Length1", 0)), int(n.get("/Length2", 0)),
                      os.path.basename(pdf))
elif mode == "cffdense":
    # A CID-keyed CFF with dense numbers: each kept glyph's charstring under the same CID (its
    # charset name), and nothing else.
    a, b = load_cff(sys.argv[2]), load_cff(sys.argv[3])
    keep = set(int(x) for x in sys.argv[4].split(","))
    old_cs, new_cs = a.CharStrings, b.CharStrings
    names = [a.charset[g] for g in sorted(keep) if g < len(a.charset)]
    if len(b.charset) != len(names): fail("%d glyphs, %d kept" % (len(b.charset), len(names)))
    for n in names:
        if n not in new_cs: fail("CID %s lost" % n)
        x, sx = old_cs.getItemAndSelector(n); y, sy = new_cs.getItemAndSelector(n)
        if x.bytecode != y.bytecode: fail("CID %s draws differently" % n)
    print("ok", len(names))
elif mode == "dense":
    # Dense numbers: each kept glyph draws (a recording pen's operations, components followed)
    # and measures as the glyph it was, under its new id.
    from fontTools.pens.recordingPen import DecomposingRecordingPen
    orig, new = sys.argv[2], sys.argv[3]
    pairs = [tuple(int(v) for v in x.split(":")) for x in sys.argv[4].split(",")]
    o = TTFont(orig); n = TTFont(new, checkChecksums=2)
    if sfnt_sum(open(new, "rb").read()) != 0xB1B0AFBA: fail("checkSumAdjustment")
    if n["maxp"].numGlyphs != len(pairs): fail("%d glyphs, %d kept" % (n["maxp"].numGlyphs, len(pairs)))
    # Outlines from glyf itself and metrics from the raw hmtx, side bearings a producer left out
    # read as 0: fontTools' own glyph sets refuse such an hmtx.
    class outlines:
        def __init__(self, font): self.glyf = font["glyf"]
        def __getitem__(self, name):
            glyf = self.glyf
            class one:
                def draw(self, pen): glyf[name].draw(pen, glyf)
            return one()
    def metrics(font, g):
        raw = font.reader["hmtx"]; k = font["hhea"].numberOfHMetrics
        if g < k: return raw[4 * g:4 * g + 4]
        lsb = raw[4 * k + 2 * (g - k):4 * k + 2 * (g - k) + 2]
        return raw[4 * k - 4:4 * k - 2] + (lsb if len(lsb) == 2 else b"\0\0")
    og, ng = outlines(o), outlines(n); oo, no = o.getGlyphOrder(), n.getGlyphOrder()
    for a, b in pairs:
        p, q = DecomposingRecordingPen(og), DecomposingRecordingPen(ng)
        og[oo[a]].draw(p); ng[no[b]].draw(q)
        if p.value != q.value: fail("glyph %d (now %d) draws differently" % (a, b))
        if metrics(o, a) != metrics(n, b): fail("metrics of glyph %d differ" % a)
    print("ok", len(pairs))
else:
    orig, new = sys.argv[2], sys.argv[3]
    if mode == "sfnt":
        keep = set(int(x) for x in sys.argv[4].split(","))
        print("ok", check_sfnt(orig, new, keep))
    elif mode == "cff":
        keep = set(int(x) for x in sys.argv[4].split(","))
        print("ok", check_cff(load_cff(orig), load_cff(new), keep))
    elif mode == "t1":
        names = set(sys.argv[4].split(",")) | {".notdef"}
        try: a = t1_charstrings(orig)
        except KeyError as e:
            print("ok original not parsed by fontTools (%s); Ghostscript compares" % e); sys.exit(0)
        b = t1_charstrings(new)
        for k, v in b.items():
            if k not in a or a[k] != v: fail("charstring %s differs" % k)
        missing = [k for k in names if k in a and k not in b]
        if missing: fail("dropped %s" % missing)
        print("ok", len(set(b) - names))
)PY";

// A scratch directory for the test run, removed at exit.
struct scratch {
    // Stays empty when mkdtemp fails, which the destructor takes as nothing to remove.
    std::string dir;
    scratch() {
        // mkdtemp writes the final name over the six X characters, so this has to be a writable
        // array and not a pointer to a literal.
        char templ[] = "/tmp/varnel_fonts_XXXXXX";
        if (mkdtemp(templ) != nullptr) dir = templ;
    }
    ~scratch() {
        // The negation uses the result of system; a bare cast to void does not silence GCC's
        // unused-result warning. The exit status is dropped because nothing can be done about it
        // at this point.
        if (!dir.empty()) (void)!system(("rm -rf '" + dir + "'").c_str());
    }
};

// The static is built on the first call and destroyed at normal exit, so all callers share one
// directory and files written by one step can be found by the next.
std::string tmp_dir() {
    static scratch s;
    return s.dir;
}

// Writes the script afresh on each call. The stream is a temporary, so it is flushed and closed at
// the end of its statement, before the caller starts Python on the file.
std::string oracle_path() {
    std::string path = tmp_dir() + "/oracle.py";
    std::ofstream(path) << ORACLE;
    return path;
}

// Runs the oracle; its stdout, and *status its exit status.
std::string run_oracle(const std::string &args, int *status) {
    // The arguments reach the shell as they are, so callers put quotes around their own paths and
    // can leave a glob unquoted. Standard error is merged into the output so that a Python
    // traceback shows up in the failed assertion; the price is that warnings land there too, which
    // is why callers take the last line.
    std::string cmd = "/usr/bin/python3 '" + oracle_path() + "' " + args + " 2>&1";
    std::string out;
    FILE *p = popen(cmd.c_str(), "r");
    // With no process there is no exit status; -1 makes the callers' comparison with 0 fail.
    if (p == nullptr) {
        *status = -1;
        return out;
    }
    // Reads to the end of the output before pclose. A child with more output than the pipe holds
    // would otherwise block or be cut off while writing.
    char chunk[4096];
    size_t n;
    while ((n = fread(chunk, 1, sizeof chunk, p)) > 0) out.append(chunk, n);
    // pclose returns a wait status, not an exit code. It has to be unpacked, and an end by signal
    // becomes -1 so that it cannot pass for success.
    int st = pclose(p);
    *status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return out;
}

// A missing interpreter makes the shell return a nonzero status as well, so this also answers
// false where Python itself is absent.
bool have_fonttools() {
    return system("/usr/bin/python3 -c 'import fontTools' 2>/dev/null") == 0;
}

// Reads in binary so that no byte is translated. A file that cannot be opened yields an empty
// string, not an error.
std::string slurp(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The oracle's verdict: its last line (fontTools may warn before it).
std::string last_line(const std::string &out) {
    std::string s = out;
    while (!s.empty() && s.back() == '\n') s.pop_back();
    // The trailing newlines had to go first, or this search would find the last one and return an
    // empty line. For example, "warning\nok 3\n" is cut to "warning\nok 3" and gives "ok 3"; text
    // without a newline is returned whole.
    size_t nl = s.rfind('\n');
    return nl == std::string::npos ? s : s.substr(nl + 1);
}

// True for directories too, which the corpus test relies on.
bool exists(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// The temporary stream closes at the end of the statement, so the file is complete when the oracle
// or Ghostscript opens it next. Write errors are not reported here.
void write_file(const std::string &path, const uint8_t *p, uint64_t n) {
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char *>(p), static_cast<std::streamsize>(n));
}

// 30 glyph ids spread over the font (0 among them).
std::vector<uint32_t> spread(uint32_t count) {
    std::vector<uint32_t> ids;
    // The division rounds down, so the step never overshoots the font. A count of 100 gives step
    // 3; a count of 30 or less gives step 1, which takes all glyphs.
    uint32_t step = count > 30 ? count / 30 : 1;
    // The size limit is needed because of that rounding: with 100 glyphs and step 3 there would be
    // 34 ids, and the limit ends the list at 87, the thirtieth.
    for (uint32_t g = 0; g < count && ids.size() < 30; g += step) ids.push_back(g);
    return ids;
}

// Builds the list the oracle splits at commas: the ids 0, 3 and 6 become "0,3,6". It has no
// spaces, so it stays one shell argument.
std::string csv(const std::vector<uint32_t> &ids) {
    std::string s;
    for (uint32_t g : ids) {
        if (!s.empty()) s.push_back(',');
        s.append(std::to_string(g));
    }
    return s;
}

// Subsets an sfnt or bare CFF file to 30 glyphs and has the oracle check it.
void check_glyph_font(const std::string &kind, const std::string &path, const std::string &label) {
    SCOPED_TRACE(label);
    std::string font = slurp(path);
    const uint8_t *in = reinterpret_cast<const uint8_t *>(font.data());
    // Receives a buffer from each call into fonts. This function owns it and releases it with free
    // once it is written to disk, before the pointer is used for the next call.
    uint8_t *out = nullptr;
    uint64_t n = 0;
    // A file that starts with the tag ttcf holds several faces behind one header. The subsetter is
    // expected to refuse it, and the face has to be taken out first.
    if (font.compare(0, 4, "ttcf") == 0) {
        // A collection is subset as the face readers take, its first.
        uint8_t all[1] = {0xFF};
        // The single byte 0xFF asks for glyphs 0 to 7, and 8 is the number of bits in the set. The
        // request itself is well formed, so the refusal expected here is about the collection.
        EXPECT_EQ(fonts::subset_truetype(in, font.size(), all, 8, &out, &n), fonts::BAD);
        ASSERT_EQ(fonts::collection_face(in, font.size(), &out, &n), fonts::OK);
        // The oracle works on paths, so the face becomes a file of its own. It then goes through
        // this same function and gets the full set of checks, dense numbering included.
        const std::string face_path = path + ".face";
        write_file(face_path, out, n);
        free(out);
        printf("  %-48s %9zu bytes, a font collection: its first face %llu bytes\n", label.c_str(),
               font.size(), static_cast<unsigned long long>(n));
        check_glyph_font(kind, face_path, label + " (first face)");
        return;
    }
    int st = 0;
    std::string count = run_oracle("count " + kind + " '" + path + "'", &st);
    // Has to stop the function on failure: atoi would turn the error text into 0, and the list of
    // ids would come out empty.
    ASSERT_EQ(st, 0) << count;
    std::vector<uint32_t> ids = spread(static_cast<uint32_t>(atoi(count.c_str())));
    // One bit for each 16-bit glyph id: 8192 bytes are 65536 bits, the count passed to the
    // subsetters below. The set therefore needs no resizing for larger fonts.
    std::vector<uint8_t> keep(8192, 0);
    // The id shifted right by 3 picks the byte and its low three bits pick the bit, lowest first.
    // Glyph 13 sets bit 5 of byte 1, the value 32.
    for (uint32_t g : ids) keep[g >> 3] = static_cast<uint8_t>(keep[g >> 3] | 1 << (g & 7));
    // The kind tells a bare CFF table from a whole sfnt. An OpenType font with CFF outlines is an
    // sfnt here and goes to subset_truetype; the oracle then finds its CFF table and compares
    // charstrings.
    fonts::status rc = kind == "cff"
                           ? fonts::subset_cff(in, font.size(), keep.data(), 65536, &out, &n)
                           : fonts::subset_truetype(in, font.size(), keep.data(), 65536, &out, &n);
    // The buffer and its length are used right after this, so any other status must end the check.
    ASSERT_EQ(rc, fonts::OK);
    std::string out_path = path + ".subset";
    write_file(out_path, out, n);
    free(out);
    // The kind doubles as the oracle's mode, so its two values must match the mode names in the
    // script. The count it prints is of glyphs kept beyond those asked for, such as the components
    // of a composite glyph.
    std::string verdict = run_oracle(kind + " '" + path + "' '" + out_path + "' " + csv(ids), &st);
    EXPECT_EQ(st, 0) << verdict;
    printf("  %-48s %9zu -> %8llu bytes (%zu glyphs asked; oracle: %s extra)\n", label.c_str(),
           font.size(), static_cast<unsigned long long>(n), ids.size(), last_line(verdict).c_str());
    if (kind == "cff") {
        // A CID-keyed CFF with dense numbers: the glyphs kept (seac closure aside, which CID-keyed
        // fonts do not have) and no others.
        rc = fonts::subset_cff_dense(in, font.size(), keep.data(), 65536, &out, &n);
        // BAD is accepted as the answer for a font without CIDs and ends the check without a
        // failure. Any other status but OK fails on the next line.
        if (rc == fonts::BAD) return;  // name-keyed
        ASSERT_EQ(rc, fonts::OK);
        write_file(out_path, out, n);
        free(out);
        // No table of old and new ids is needed here. The oracle finds each glyph by its CID,
        // which must survive the renumbering, and also requires that the new font has exactly as
        // many glyphs as were kept.
        verdict = run_oracle("cffdense '" + path + "' '" + out_path + "' " + csv(ids), &st);
        EXPECT_EQ(st, 0) << verdict;
        printf("  %-48s %9zu -> %8llu bytes with dense numbers (oracle: %s glyphs)\n",
               label.c_str(), font.size(), static_cast<unsigned long long>(n),
               last_line(verdict).c_str());
        return;
    }
    if (kind != "sfnt") return;
    // The same glyphs with dense numbers, where the outlines are TrueType's.
    std::vector<uint16_t> map(fonts::MAX_SFNT_GLYPHS, 0);
    // The call fills map with the new id of each kept glyph, indexed by the old id. Entries that
    // stay 0 are read below as dropped glyphs.
    rc = fonts::subset_sfnt_dense(in, font.size(), keep.data(), 65536, map.data(), &out, &n);
    // The refusal is accepted for CFF outlines alone, which the tag OTTO marks. A font with
    // TrueType outlines that is refused falls through to the assertion and fails.
    if (rc == fonts::BAD && font.compare(0, 4, "OTTO") == 0) return;
    ASSERT_EQ(rc, fonts::OK);
    write_file(out_path, out, n);
    free(out);
    // Glyph 0 is written by hand because its new id is 0, the same value that marks a dropped
    // glyph in map. The loop therefore starts at 1. If glyphs 5 and 9 became 1 and 2, the text is
    // "0:0,5:1,9:2". Components that were added also appear in it, and the oracle compares the
    // number of pairs with the new glyph count.
    std::string pairs = "0:0";
    for (uint32_t g = 1; g < fonts::MAX_SFNT_GLYPHS; g++)
        if (map[g] != 0) pairs += "," + std::to_string(g) + ":" + std::to_string(map[g]);
    verdict = run_oracle("dense '" + path + "' '" + out_path + "' " + pairs, &st);
    EXPECT_EQ(st, 0) << verdict;
    printf("  %-48s %9zu -> %8llu bytes with dense numbers (oracle: %s glyphs)\n", label.c_str(),
           font.size(), static_cast<unsigned long long>(n), last_line(verdict).c_str());
}

// The eexec part of a Type 1 file: after `eexec` and its white space, up to the trailer's zeros.
void type1_lengths(const std::string &font, uint64_t *len1, uint64_t *len2) {
    // The 5 is the length of the word eexec. The white space after it counts towards the first
    // length, so the second part begins at the first encrypted byte or hexadecimal digit.
    size_t s = font.find("eexec") + 5;
    while (s < font.size() && (font[s] == '\r' || font[s] == '\n' || font[s] == ' ')) ++s;
    // rfind lands on the last run of 64 zeros, not the first. In a trailer of eight such lines
    // that is the eighth, and the loop below walks back over zeros and line ends to the start of
    // the trailer, stopping at s at the latest.
    size_t e = font.rfind(std::string(64, '0'));
    while (e > s && (font[e - 1] == '0' || font[e - 1] == '\n' || font[e - 1] == '\r')) --e;
    *len1 = s;
    *len2 = e - s;
}

// The names kept of a Latin text font, and a line of text that shows only them.
const std::vector<const char *> LATIN_NAMES = {
    "A", "B", "C", "D", "E", "H",     "I",     "T",      "a",      "b",
    "c", "d", "e", "f", "g", "h",     "i",     "l",      "m",      "n",
    "o", "r", "s", "t", "u", "space", "comma", "period", "Aacute", "eacute"};
// Aacute and eacute are kept but not drawn by this line, so the rendering says nothing about them;
// their charstrings are left to the oracle.
const char *LATIN_TEXT = "ABCDEHIT abcdefghilmnorstu, a.";

// Ghostscript's rendering of a line of text in the Type 1 font at `path` (empty without gs).
std::string gs_render(const std::string &path, const std::string &font_name,
                      const std::string &text) {
    if (system("command -v gs >/dev/null 2>&1") != 0) return std::string();
    std::string ps = path + ".ps", pgm = path + ".pgm";
    // Running the font file defines the font, and findfont then looks it up by name. A text that
    // starts with a slash is taken as PostScript code, such as "/A glyphshow "; any other text
    // becomes a string for show, so "ABC" turns into "(ABC) show".
    std::ofstream(ps) << "(" << path << ") run /" << font_name
                      << " findfont 40 scalefont setfont 10 40 moveto "
                      << (text[0] == '/' ? text : "(" + text + ") show") << " showpage\n";
    // SAFER mode restricts file access, so the scratch directory is opened for reading explicitly;
    // without that the program could not run the font file. At 72 dots per inch one PostScript
    // unit is one pixel of the 900 by 100 page.
    std::string cmd = "gs -q -dSAFER --permit-file-read='" + tmp_dir() +
                      "/' -dBATCH -dNOPAUSE -sDEVICE=pgmraw -r72 -g900x100 -sOutputFile='" + pgm +
                      "' '" + ps + "' >/dev/null 2>&1";
    // A fixed text instead of an empty result lets check_type1 tell a failed run apart. Two failed
    // runs compare equal, so the comparison alone would not notice.
    if (system(cmd.c_str()) != 0) return "gs failed";
    return slurp(pgm);
}

// Takes the lengths of the clear and the encrypted part from the caller, as a PDF font stream
// states them. The text must use kept glyphs alone, since the original and the subset have to
// render it identically.
void check_type1(const std::string &path, uint64_t len1, uint64_t len2, const std::string &label,
                 const std::vector<const char *> &keep = LATIN_NAMES,
                 const std::string &text = LATIN_TEXT) {
    SCOPED_TRACE(label);
    std::string font = slurp(path);
    uint8_t *out = nullptr;
    uint64_t n = 0, lens[3];
    ASSERT_EQ(
        fonts::subset_type1(reinterpret_cast<const uint8_t *>(font.data()), font.size(), len1, len2,
                            keep.data(), static_cast<uint32_t>(keep.size()), &out, &n, lens),
        fonts::OK);
    std::string out_path = path + ".subset";
    write_file(out_path, out, n);
    free(out);
    // The three parts must add up to the whole output, with no bytes left over between or after
    // them.
    EXPECT_EQ(lens[0] + lens[1] + lens[2], n);
    std::string names;
    for (const char *name : keep) {
        if (!names.empty()) names.push_back(',');
        names.append(name);
    }
    int st = 0;
    // The extract mode writes a second file with a trailer beside a program that was embedded
    // without one, because fontTools needs it. The subsetter still gets the program as embedded;
    // this copy goes to the oracle alone.
    const std::string whole = exists(path + ".whole") ? path + ".whole" : path;
    std::string verdict = run_oracle("t1 '" + whole + "' '" + out_path + "' " + names, &st);
    EXPECT_EQ(st, 0) << verdict;
    // Ghostscript draws the kept glyphs of the subset exactly as those of the original.
    size_t at = font.find("/FontName /");
    if (at != std::string::npos) {
        // The 11 skips "/FontName /", and the name runs to the next space, line end or slash:
        // "/FontName /C059-Roman def" gives C059-Roman. The name comes from the original and is
        // used for both renderings.
        std::string name = font.substr(at + 11, font.find_first_of(" \r\n/", at + 11) - at - 11);
        std::string before = gs_render(path, name, text);
        EXPECT_EQ(gs_render(out_path, name, text), before);
        EXPECT_NE(before, "gs failed");
        // The header of the PGM image ends with the maximum grey value, "255" and a newline, and
        // the 4 skips it. White pixels are 0xFF, so a different byte after that proves something
        // was drawn; two blank pages would otherwise count as a match.
        EXPECT_NE(before.find_first_not_of('\xff', before.find("255\n") + 4), std::string::npos)
            << "nothing drawn";
    }
    printf("  %-48s %9zu -> %8llu bytes (%zu names asked; oracle: %s extra)\n", label.c_str(),
           font.size(), static_cast<unsigned long long>(n), keep.size(),
           last_line(verdict).c_str());
}

// Copies each font into the scratch directory first, because the checks write their results beside
// the input file and the system directories are not the place for that. Fonts that are not
// installed are passed over, and the test is skipped when none is found.
TEST(IntegrationFonts, SystemFonts) {
    if (!have_fonttools()) GTEST_SKIP() << "python3-fonttools is not installed";
    const char *sfnts[] = {"/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf",
                           "/usr/share/fonts/truetype/dejavu/DejaVuSerif-Bold.ttf",
                           "/usr/share/fonts/opentype/urw-base35/NimbusSans-Regular.otf",
                           "/usr/share/fonts/opentype/urw-base35/C059-Roman.otf"};
    int found = 0;
    for (const char *path : sfnts) {
        if (!exists(path)) continue;
        ++found;
        // The running number keeps the copies apart and is shared by all three groups of fonts.
        std::string copy = tmp_dir() + "/" + std::to_string(found) + ".sfnt";
        std::string data = slurp(path);
        write_file(copy, reinterpret_cast<const uint8_t *>(data.data()), data.size());
        check_glyph_font("sfnt", copy, path);
        if (std::string(path).find(".otf") != std::string::npos) {
            // The bare CFF table, as FontFile3 /Type1C would hold it.
            std::string bare = copy + ".cff";
            int st = 0;
            run_oracle("cfftable '" + copy + "' '" + bare + "'", &st);
            ASSERT_EQ(st, 0);
            check_glyph_font("cff", bare, std::string(path) + " (CFF table)");
        }
    }
    const char *type1s[] = {"/usr/share/fonts/type1/urw-base35/NimbusSans-Regular.t1",
                            "/usr/share/fonts/type1/urw-base35/C059-Roman.t1"};
    for (const char *path : type1s) {
        if (!exists(path)) continue;
        ++found;
        std::string copy = tmp_dir() + "/" + std::to_string(found) + ".t1";
        std::string data = slurp(path);
        write_file(copy, reinterpret_cast<const uint8_t *>(data.data()), data.size());
        uint64_t len1 = 0, len2 = 0;
        // A font file on disk has no record of these lengths, unlike an embedded program, so they
        // are measured from its text.
        type1_lengths(data, &len1, &len2);
        check_type1(copy, len1, len2, path);
    }
    // A program with a hexadecimal eexec part.
    const char *hex_font = "/usr/share/groff/current/font/devps/freeeuro.pfa";
    if (exists(hex_font)) {
        ++found;
        std::string copy = tmp_dir() + "/" + std::to_string(found) + ".pfa";
        std::string data = slurp(hex_font);
        write_file(copy, reinterpret_cast<const uint8_t *>(data.data()), data.size());
        uint64_t len1 = 0, len2 = 0;
        type1_lengths(data, &len1, &len2);
        // This font gets its own names and codes, as the Latin defaults do not suit it. The
        // doubled backslashes leave octal escapes for PostScript to read, so the string shows the
        // character codes 4, 8 and 12.
        check_type1(copy, len1, len2, hex_font, {"Euro.serif", "Euro.sansserif", "Euro.mono"},
                    "\\004\\010\\014");
    }
    if (found == 0) GTEST_SKIP() << "no system fonts (fonts-dejavu-core, fonts-urw-base35)";
}

TEST(IntegrationFonts, CorpusFontPrograms) {
    const std::string corpus = VARNEL_SHARED_DIR "/corpus";
    if (!exists(corpus)) GTEST_SKIP() << "no shared corpus";
    if (!have_fonttools() || system("/usr/bin/python3 -c 'import pikepdf' 2>/dev/null") != 0)
        GTEST_SKIP() << "python3-fonttools or python3-pikepdf is not installed";
    std::string dir = tmp_dir() + "/corpus";
    // The extract mode writes into this directory without creating it, so it has to exist before
    // the script runs.
    mkdir(dir.c_str(), 0700);
    int st = 0;
    // The wildcards stand outside the quotes so that the shell expands them. A pattern that
    // matches nothing is passed on as it is, and the script skips it like any file that does not
    // open as a PDF.
    std::string list =
        run_oracle("extract '" + dir + "' '" + corpus + "'/*.pdf '" + corpus + "'/*.PDF", &st);
    ASSERT_EQ(st, 0) << list;
    std::istringstream lines(list);
    std::string kind, path, file;
    uint64_t len1 = 0, len2 = 0;
    int count = 0;
    // Reads the five fields in the order the extract mode prints them: kind, path, two lengths,
    // PDF name. The lengths matter for Type 1 programs; the other kinds ignore them.
    while (lines >> kind >> path >> len1 >> len2 >> file) {
        ++count;
        std::string label = file + " " + path.substr(path.rfind('/') + 1);
        if (kind == "t1") {
            // Embedded programs often hold few glyphs under names of their own, so the names come
            // from the font itself: at most 30, without .notdef, which the oracle adds to the
            // expected set.
            std::string list = last_line(run_oracle("t1names '" + path + "'", &st));
            std::vector<std::string> own;
            std::string draw;
            // Splits at the commas, with a at the start of a name and b just past its end. For
            // "A,B" the pairs are 0 and 1, then 2 and 3; a then becomes 4 and ends the loop. An
            // empty list gives no names.
            for (size_t a = 0; a < list.size();) {
                size_t b = list.find(',', a);
                if (b == std::string::npos) b = list.size();
                own.push_back(list.substr(a, b - a));
                // glyphshow draws by name and so does not depend on the font's encoding. Twelve
                // glyphs up to 40 units wide take 480 of the 900 pixels, so they stay on the page.
                if (own.size() <= 12) draw += "/" + own.back() + " glyphshow ";
                a = b + 1;
            }
            // Holds pointers into the strings of own, so it is filled after own is complete;
            // adding to own later could move the strings and leave the pointers dangling.
            std::vector<const char *> keep;
            for (const auto &n : own) keep.push_back(n.c_str());
            check_type1(path, len1, len2, label, keep, draw);
        } else {
            check_glyph_font(kind, path, label);
        }
    }
    // A corpus that yields no font program would otherwise pass without a single check.
    EXPECT_GT(count, 0);
}

}  // namespace
