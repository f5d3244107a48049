// Type 1 to CFF conversion of every Type 1 program (FontFile) embedded in the shared corpus and of
// the system's Type 1 fonts, checked by fontTools (tests/support/type1_cff_oracle.py): each CFF
// parses, names the same glyphs and draws each the same, and carries the font and Private
// dictionaries' values. Prints each program's size before and after, raw and deflated.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "fonts/fonts.h"

namespace {

// Runs one extraction script and then one conversion per font, passing everything through numbered
// files in a temporary directory. The script writes each program's bytes to a .t1 file and its two
// segment lengths, source and name to a .txt file beside it. The test walks the same numbers,
// converts each program in memory, writes the result as .cff and hands both font files to the
// oracle, whose exit status decides. The script raises its counter only after both files are
// written, so a font it cannot read leaves no gap in the numbering.
const char *EXTRACT = R"PY(
import glob, os, sys, pikepdf
out, k = sys.argv[1], 0
for pdf in sorted(glob.glob(os.path.join(sys.argv[2], "*.pdf"))):
    try: p = pikepdf.open(pdf)
    except Exception: continue
    for obj in p.objects:
        if not isinstance(obj, pikepdf.Dictionary) or obj.get("/Type") != "/FontDescriptor": continue
        if "/FontFile" not in obj: continue
        s = obj.FontFile
        try: data = s.read_bytes()
        except Exception: continue
        base = os.path.join(out, "%03d" % k)
        open(base + ".t1", "wb").write(data)
        open(base + ".txt", "w").write("%d %d %s %s\n" % (int(s.get("/Length1", 0)),
            int(s.get("/Length2", 0)), os.path.basename(pdf), str(obj.get("/FontName"))))
        k += 1
# The system's Type 1 fonts (whole fonts, with seac accents and flex), their segments joined.
from fontTools import t1Lib
for path in sorted(glob.glob("/usr/share/fonts/type1/**/*.t1", recursive=True) +
                   glob.glob("/usr/share/fonts/type1/**/*.pfb", recursive=True)):
    try: data, _ = t1Lib.read(path)
    except Exception: continue
    base = os.path.join(out, "%03d" % k)
    open(base + ".t1", "wb").write(data)
    open(base + ".txt", "w").write("0 0 system %s\n" % os.path.basename(path))
    k += 1
)PY";

std::string slurp(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// Gives the zlib size at level 9, or 0 on failure. The buffer has compressBound's worst-case size,
// and compress2 replaces that capacity in n with the length written.
uLong deflated(const std::string &s) {
    uLongf n = compressBound(static_cast<uLong>(s.size()));
    std::vector<Bytef> buf(n);
    if (compress2(buf.data(), &n, reinterpret_cast<const Bytef *>(s.data()),
                  static_cast<uLong>(s.size()), 9) != Z_OK)
        return 0;
    return n;
}

// Folds stderr into the returned text, so a Python traceback reaches the assertion message. The
// status is pclose's raw wait status, not an exit code: compare it only with 0, since an exit code
// of 1 arrives as 256 on Linux.
std::string run(const std::string &cmd, int *status) {
    std::string out;
    FILE *p = popen((cmd + " 2>&1").c_str(), "r");
    if (p == nullptr) {
        *status = -1;
        return out;
    }
    char chunk[4096];
    size_t got;
    while ((got = fread(chunk, 1, sizeof chunk, p)) > 0) out.append(chunk, got);
    *status = pclose(p);
    return out;
}

TEST(Type1CffCorpus, EveryType1ProgramConvertsAndDrawsTheSame) {
    const std::string corpus = VARNEL_SHARED_DIR "/corpus";
    struct stat sb;
    if (stat(corpus.c_str(), &sb) != 0) GTEST_SKIP() << "no shared corpus";
    if (system("/usr/bin/python3 -c 'import pikepdf, fontTools' 2>/dev/null") != 0)
        GTEST_SKIP() << "python3 with pikepdf and fontTools is not installed";
    char templ[] = "/tmp/varnel_t1cff_XXXXXX";
    // mkdtemp fills in the X characters in place, so dir must be copied from templ after this
    // call.
    ASSERT_NE(mkdtemp(templ), nullptr);
    const std::string dir = templ;
    // The temporary stream closes at the end of the statement, which flushes the script to disk
    // before Python opens it.
    std::ofstream(dir + "/extract.py") << EXTRACT;
    int st = 0;
    std::string said =
        run("/usr/bin/python3 '" + dir + "/extract.py' '" + dir + "' '" + corpus + "'", &st);
    ASSERT_EQ(st, 0) << said;
    int count = 0;
    uint64_t t1_total = 0, cff_total = 0, t1_z = 0, cff_z = 0;
    for (int k = 0;; ++k) {
        char base[32];
        snprintf(base, sizeof base, "/%03d", k);
        const std::string path = dir + base;
        // The first missing number ends the walk, which is why the numbering has to be contiguous.
        if (stat((path + ".t1").c_str(), &sb) != 0) break;
        std::string font = slurp(path + ".t1");
        std::istringstream info(slurp(path + ".txt"));
        uint64_t len1 = 0, len2 = 0;
        std::string file, name;
        info >> len1 >> len2 >> file >> name;
        SCOPED_TRACE(file + " " + name);
        const uint8_t *p = reinterpret_cast<const uint8_t *>(font.data());
        // System fonts arrive with both lengths 0, so the lengths are passed by address here
        // before the conversion uses them. A failed ASSERT here or at the conversion ends the
        // whole test, while an oracle mismatch below lets the remaining fonts run.
        ASSERT_TRUE(fonts::type1_find_parts(p, font.size(), &len1, &len2));
        uint8_t *out = nullptr;
        uint64_t out_len = 0;
        ASSERT_EQ(fonts::type1_to_cff(p, font.size(), len1, len2, &out, &out_len), fonts::OK);
        std::string cff(reinterpret_cast<char *>(out), out_len);
        free(out);
        // Closed within the statement too, so the oracle reads a complete file.
        std::ofstream(path + ".cff", std::ios::binary) << cff;
        said = run("/usr/bin/python3 '" VARNEL_SOURCE_DIR "/tests/support/type1_cff_oracle.py' '" +
                       path + ".t1' '" + path + ".cff'",
                   &st);
        EXPECT_EQ(st, 0) << said;
        const uLong zt = deflated(font), zc = deflated(cff);
        // The format adds no newline of its own; the line ends with whatever the oracle printed.
        printf("%-28s %-34s Type 1 %6zu (deflated %6lu)  CFF %6zu (deflated %6lu)  %s",
               file.c_str(), name.c_str(), font.size(), zt, cff.size(), zc, said.c_str());
        t1_total += font.size();
        cff_total += cff.size();
        t1_z += zt;
        cff_z += zc;
        ++count;
    }
    printf("%d programs: Type 1 %llu (deflated %llu), CFF %llu (deflated %llu)\n", count,
           static_cast<unsigned long long>(t1_total), static_cast<unsigned long long>(t1_z),
           static_cast<unsigned long long>(cff_total), static_cast<unsigned long long>(cff_z));
    // With nothing extracted the loop would check nothing and still pass, so at least one program
    // is required.
    EXPECT_GT(count, 0);
    (void)!system(("rm -rf '" + dir + "'").c_str());
}

}  // namespace
