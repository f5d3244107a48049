// The recommended settings keep what a person keeps a PDF for, over the shared corpus: for every
// file that qpdf reads cleanly, the outputs at levels 0 and 2 and with --lossless have the
// input's pages, document information, outline, form fields, structure tree, XMP metadata,
// embedded files and annotations (read by pikepdf, tests/support/pdf_facts.py), and the same
// text (pdftotext -layout), and none is larger than its input. Skips cleanly without the corpus
// or the tools.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

const std::string kCorpus = VARNEL_SHARED_DIR "/corpus";
const std::string kFacts = VARNEL_SOURCE_DIR "/tests/support/pdf_facts.py";

std::string run(const std::string &cmd, int *status) {
    std::string out;
    FILE *p = popen(cmd.c_str(), "r");
    if (p == nullptr) {
        *status = -1;
        return out;
    }
    char buf[4096];
    size_t n = 0;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    const int rc = pclose(p);
    *status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    return out;
}

std::string quote(const std::string &s) {
    return "'" + s + "'";
}

std::string read_all(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// The corpus files that qpdf reads without a warning and that must compress.
std::vector<std::string> clean_files() {
    std::vector<std::string> files;
    std::ifstream f(kCorpus + "/expect.csv");
    std::string line;
    if (!std::getline(f, line)) return files;
    while (std::getline(f, line)) {
        std::vector<std::string> cols;
        std::stringstream ss(line);
        std::string c;
        while (std::getline(ss, c, ',')) cols.push_back(c);
        if (cols.size() > 5 && cols[1] == "compress" && cols[5].rfind("clean", 0) == 0)
            files.push_back(cols[0]);
    }
    if (files.empty()) files.push_back("");  // the test then skips with a message
    return files;
}

class Faithful : public ::testing::TestWithParam<std::string> {};

TEST_P(Faithful, KeepsWhatAPersonKeeps) {
    const std::string &file = GetParam();
    if (file.empty()) GTEST_SKIP() << "no corpus at " << kCorpus;
    int st = 0;
    run("/usr/bin/python3 -c 'import pikepdf' 2>/dev/null", &st);
    if (st != 0) GTEST_SKIP() << "pikepdf is not installed";
    char dir_t[] = "/tmp/varnel_faithful_XXXXXX";
    ASSERT_NE(mkdtemp(dir_t), nullptr);
    const std::string dir = dir_t;
    const std::string in = kCorpus + "/" + file;

    std::string outs;
    std::vector<std::string> out_paths;
    for (const char *mode : {"", "-l2", "--lossless"}) {
        const std::string out = dir + "/out" + mode + ".pdf";
        run(std::string(VARNEL_CLI) + " -q " + mode + " " + quote(in) + " " + quote(out) + " 2>&1",
            &st);
        ASSERT_EQ(st, 0) << mode;
        // A tool that shrinks files never grows one: a rewrite that is not smaller gives way to
        // the input's bytes.
        EXPECT_LE(read_all(out).size(), read_all(in).size()) << mode;
        outs.append(" ").append(quote(out));
        out_paths.push_back(out);
    }
    const std::string diffs =
        run("/usr/bin/python3 " + quote(kFacts) + " " + quote(in) + outs + " 2>&1", &st);
    EXPECT_EQ(st, 0) << diffs;
    EXPECT_EQ(diffs, "");

    run("command -v pdftotext >/dev/null 2>&1", &st);
    if (st == 0) {
        run("pdftotext -layout " + quote(in) + " " + quote(dir + "/in.txt") + " 2>/dev/null", &st);
        const std::string want = read_all(dir + "/in.txt");
        if (st == 0 && !want.empty()) {
            for (const std::string &out : out_paths) {
                run("pdftotext -layout " + quote(out) + " " + quote(dir + "/out.txt") +
                        " 2>/dev/null",
                    &st);
                EXPECT_TRUE(read_all(dir + "/out.txt") == want) << out << ": the text differs";
            }
        }
    }
    run("rm -rf " + quote(dir), &st);
}

INSTANTIATE_TEST_SUITE_P(Corpus, Faithful, ::testing::ValuesIn(clean_files()),
                         [](const ::testing::TestParamInfo<std::string> &p) {
                             std::string n = p.param.empty() ? "none" : p.param;
                             for (char &c : n)
                                 if (!isalnum(static_cast<unsigned char>(c))) c = '_';
                             return n;
                         });

}  // namespace
