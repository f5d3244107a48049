// The corpus's PDF/A files through the command with the recommended settings: the PDF/A-1b file
// comes out as PDF 1.4 with a classic table, no object streams and its /ID; the PDF/A-2 file keeps
// object streams; both keep their metadata stream, output intents and /ID as the input has them.
// Oracles: qpdf (--check, --show-xref, --show-object, --raw-stream-data) and pdftotext.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

namespace {

const std::string kCorpus = VARNEL_SHARED_DIR "/corpus";

// Returns the command's standard output; callers add 2>&1 where they want its errors too. The
// status is the exit code, or -1 if the pipe could not be opened or the shell did not exit
// normally.
std::string run(const std::string &cmd, int *status) {
    std::string out;
    FILE *p = popen(cmd.c_str(), "r");
    if (!p) {
        *status = -1;
        return out;
    }
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    const int rc = pclose(p);
    *status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    return out;
}

// Quotes a path for the shell; s must not contain a single quote itself.
std::string quote(const std::string &s) {
    return "'" + s + "'";
}

// Returns at most n bytes. A short read still reports its length through gcount, so a 5-byte file
// gives 5 bytes for any larger n, and a file that cannot be opened gives an empty string.
std::string head(const std::string &path, size_t n) {
    std::ifstream f(path, std::ios::binary);
    std::string s(n, '\0');
    f.read(&s[0], static_cast<std::streamsize>(n));
    s.resize(static_cast<size_t>(f.gcount()));
    return s;
}

// What qpdf says of one part of the file: the trailer's /ID, the catalog's /OutputIntents
// resolved, and the catalog's metadata stream as stored.
struct facts {
    // A field stays empty if its part was not found. The script drops /DestOutputProfile because a
    // reference holds an object number, and mere renumbering would look like a change; /Length is
    // dropped too, as the raw bytes are compared themselves.
    std::string id, intents, metadata_dict, metadata_raw;
};

// The script that reads them with qpdf's JSON (object references are "N G R" strings there).
const char *const kFactsScript =
    "import sys, json, subprocess\n"
    "def q(*a):\n"
    "    return subprocess.run(['qpdf'] + list(a) + [sys.argv[1]], capture_output=True).stdout\n"
    "j = json.loads(q('--json=2', '--json-key=qpdf'))['qpdf'][1]\n"
    "val = lambda r: j['obj:' + r]['value'] if isinstance(r, str) and r.endswith(' R') else r\n"
    "cat = val(j['trailer']['value']['/Root'])\n"
    "res = [val(r) for r in val(cat.get('/OutputIntents', []))]\n"
    "for r in res: r.pop('/DestOutputProfile', None)\n"
    "m = cat['/Metadata']\n"
    "d = dict(j['obj:' + m]['stream']['dict']); d.pop('/Length', None)\n"
    "print(json.dumps(res, sort_keys=True))\n"
    "print(json.dumps(d, sort_keys=True))\n"
    "sys.stdout.flush()\n"
    "sys.stdout.buffer.write(q('--show-object=' + m.split()[0], '--raw-stream-data'))\n";

facts read_facts(const std::string &pdf, const std::string &script) {
    facts f;
    int st = 0;
    const std::string trailer = run("qpdf --show-object=trailer " + quote(pdf) + " 2>&1", &st);
    const size_t id = trailer.find("/ID");
    // Cuts from /ID to the first closing bracket, with the + 1 keeping the bracket.
    if (id != std::string::npos) f.id = trailer.substr(id, trailer.find(']', id) - id + 1);
    const std::string out = run("/usr/bin/python3 " + quote(script) + " " + quote(pdf), &st);
    // The script prints two JSON lines and then the raw stream, which may hold newlines of its
    // own, so only the first two are separators. For "[]\n{}\nAB", a is 2 and b is 5, giving "[]",
    // "{}" and "AB".
    const size_t a = out.find('\n');
    const size_t b = a == std::string::npos ? a : out.find('\n', a + 1);
    if (b == std::string::npos) return f;
    f.intents = out.substr(0, a);
    f.metadata_dict = out.substr(a + 1, b - a - 1);
    f.metadata_raw = out.substr(b + 1);
    return f;
}

// The claim is the JSON text expected in the command's messages. part1 selects the stricter
// checks: PDF/A-1 builds on PDF 1.4, which has neither object streams nor cross-reference streams.
struct pdfa_row {
    const char *file;
    const char *claim;
    bool part1;
};

TEST(PdfaCorpus, ClaimsAreKeptInTheOutput) {
    const pdfa_row rows[] = {
        {"format-corpus--text_only_pdfa1b.pdf", "\"pdfa\":\"1B\"", true},
        {"veraPDF-corpus--A024-pdfa2-pass-c.pdf", "\"pdfa\":\"2B\"", false},
    };
    char tmpl[] = "/tmp/varnel_pdfa_XXXXXX";
    const std::string dir = mkdtemp(tmpl);
    const std::string script = dir + "/facts.py";
    // The temporary stream closes at the end of this statement, so the script is complete on disk
    // before Python opens it.
    std::ofstream(script) << kFactsScript;
    for (const pdfa_row &row : rows) {
        SCOPED_TRACE(row.file);
        const std::string in = kCorpus + "/" + row.file;
        if (access(in.c_str(), R_OK) != 0) GTEST_SKIP() << "no corpus file " << in;
        const std::string out = dir + "/out.pdf";
        int st = 0;
        const std::string said =
            run(std::string(VARNEL_CLI) + " -v " + quote(in) + " " + quote(out) + " 2>&1", &st);
        ASSERT_EQ(st, 0) << said;
        EXPECT_NE(said.find(row.claim), std::string::npos) << said;
        const std::string check = run("qpdf --check " + quote(out) + " 2>&1", &st);
        EXPECT_EQ(st, 0) << check;
        const std::string xref = run("qpdf --show-xref " + quote(out) + " 2>&1", &st);
        // The leading colon and space matter: qpdf describes ordinary objects as "uncompressed;",
        // which contains "compressed;" as well.
        const bool packed = xref.find(": compressed;") != std::string::npos;
        if (row.part1) {
            EXPECT_EQ(head(out, 9), "%PDF-1.4\n");
            EXPECT_FALSE(packed) << xref;
            // Up to 16 MiB, cut to the real file size. Searching raw bytes works because a
            // stream's dictionary, where these type names stand, is never compressed itself.
            const std::string bytes = head(out, 1 << 24);
            EXPECT_EQ(bytes.find("/ObjStm"), std::string::npos);
            EXPECT_EQ(bytes.find("/XRef"), std::string::npos);
            // A classic table starts with the word xref on its own line, then a subsection
            // beginning at object 0.
            EXPECT_NE(bytes.rfind("\nxref\n0 "), std::string::npos);
        } else {
            EXPECT_TRUE(packed) << xref;
        }
        const facts a = read_facts(in, script);
        const facts b = read_facts(out, script);
        // This check and the one on metadata_raw keep the comparisons meaningful: if reading
        // failed for both files, their empty fields would be equal.
        EXPECT_FALSE(a.id.empty());
        EXPECT_EQ(b.id, a.id);
        EXPECT_EQ(b.intents, a.intents);
        EXPECT_FALSE(a.metadata_raw.empty());
        EXPECT_EQ(b.metadata_dict, a.metadata_dict);
        EXPECT_EQ(b.metadata_raw, a.metadata_raw);
        // Both sides include error output, so a message that appears for only one of the files
        // also fails the comparison.
        EXPECT_EQ(run("pdftotext -q " + quote(out) + " - 2>&1", &st),
                  run("pdftotext -q " + quote(in) + " - 2>&1", &st));
        // Removed in each round so that the next row cannot pick up this output, and because rmdir
        // below works only on an empty directory.
        unlink(out.c_str());
    }
    unlink(script.c_str());
    rmdir(dir.c_str());
}

}  // namespace
