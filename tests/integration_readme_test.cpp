// The README's examples as a reader copies them: the C host is compiled against the build's
// library and run on the bundled sample, and the Python lines run against the package's
// sources with the build's library, on a copy of the sample named as the README names its
// placeholder. A README edit that breaks an example fails here.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/shell.h"

namespace {

// The fenced blocks of the README written in `lang`, in order.
std::vector<std::string> blocks(const std::string &lang) {
    const std::string text = pdftest::slurp(VARNEL_SOURCE_DIR "/README.md");
    const std::string open = "```" + lang + "\n";
    std::vector<std::string> out;
    size_t at = 0;
    while ((at = text.find(open, at)) != std::string::npos) {
        const size_t start = at + open.size();
        const size_t end = text.find("\n```", start);
        if (end == std::string::npos) break;
        out.push_back(text.substr(start, end - start + 1));
        at = end + 4;
    }
    return out;
}

std::string q(const std::string &s) {
    return "'" + s + "'";
}

std::string dir_of(const std::string &path) {
    return path.substr(0, path.rfind('/'));
}

TEST(Readme, TheCHostCompilesAndCompressesTheSample) {
    if (!pdftest::have("cc")) GTEST_SKIP() << "needs a C compiler";
    std::string program;
    for (const std::string &b : blocks("c"))
        if (b.find("int main(") != std::string::npos) program = b;
    ASSERT_FALSE(program.empty()) << "the README shows no C program";
    pdftest::scratch_dir tmp;
    pdftest::spit(tmp.dir + "/host.c", program);
    const std::string lib = VARNEL_SHARED_LIB;
    const std::string built =
        pdftest::shell("cc -std=c99 -Wall -Werror -I" + q(VARNEL_SOURCE_DIR) + " " +
                       q(tmp.dir + "/host.c") + " -o " + q(tmp.dir + "/host") + " " + q(lib) +
                       " -Wl,-rpath," + q(dir_of(lib)) + " 2>&1 && echo built");
    ASSERT_NE(built.find("built"), std::string::npos) << built;
    const std::string out =
        pdftest::shell(q(tmp.dir + "/host") + " " + q(VARNEL_SOURCE_DIR "/examples/sample.pdf") +
                       " " + q(tmp.dir + "/sample.min.pdf") + " 2>&1; echo $?");
    EXPECT_EQ(out.rfind("{\"input_size\":", 0), 0u) << out;
    EXPECT_NE(out.find("\n0\n"), std::string::npos) << out;
    EXPECT_FALSE(pdftest::slurp(tmp.dir + "/sample.min.pdf").empty());
}

TEST(Readme, ThePythonLinesRunOnTheSample) {
    if (pdftest::shell("/usr/bin/python3 -c 'print(1)' 2>/dev/null") != "1\n")
        GTEST_SKIP() << "needs /usr/bin/python3";
    std::string lines;
    for (const std::string &b : blocks("python"))
        if (b.find("import varnel\n") == 0) lines = b;
    ASSERT_FALSE(lines.empty()) << "the README shows no Python example";
    pdftest::scratch_dir tmp;
    pdftest::spit(tmp.dir + "/in.pdf", pdftest::slurp(VARNEL_SOURCE_DIR "/examples/sample.pdf"));
    // `pdf_bytes` is the README's placeholder for bytes a program already holds.
    pdftest::spit(tmp.dir + "/example.py",
                  "pdf_bytes = open('in.pdf', 'rb').read()\n" + lines + "print('ran')\n");
    const std::string out = pdftest::shell(
        "cd " + q(tmp.dir) + " && VARNEL_LIBRARY=" + q(VARNEL_SHARED_LIB) +
        " PYTHONPATH=" + q(VARNEL_SOURCE_DIR "/python") + " /usr/bin/python3 example.py 2>&1");
    EXPECT_EQ(out, "ran\n");
    EXPECT_FALSE(pdftest::slurp(tmp.dir + "/out.pdf").empty());
}

}  // namespace
