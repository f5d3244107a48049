// The varnel command with several files at once (-j): the same outputs as one at a time, and
// the reports still in the order of the inputs. Run with the thread tests.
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

#include "support/pdf_builder.h"
#include "varnel/varnel.h"

namespace {

std::string read_all(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

void write_all(const std::string &path, const std::string &bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

struct outcome {
    int status = -1;
    std::string out, err;
};

// Runs the command with a shell argument string; standard output and error are kept apart.
outcome run(const std::string &args, const std::string &dir) {
    const std::string err_path = dir + "/stderr.txt";
    const std::string cmd =
        "cd '" + dir + "' && '" VARNEL_CLI "' " + args + " 2>'" + err_path + "'";
    outcome o;
    FILE *p = popen(cmd.c_str(), "r");
    if (!p) return o;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) o.out.append(buf, n);
    const int rc = pclose(p);
    o.status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    o.err = read_all(err_path);
    unlink(err_path.c_str());
    return o;
}

// One page with compressible content and a raw RGB image (so the level changes the output).
std::string fixture(int seed, bool encrypted = false) {
    pdftest::pdf_builder b;
    b.obj(1, "<</Type/Catalog/Pages 2 0 R>>");
    b.obj(2, "<</Type/Pages/Kids[3 0 R]/Count 1>>");
    b.obj(3,
          "<</Type/Page/Parent 2 0 R/MediaBox[0 0 612 792]/Contents 4 0 R"
          "/Resources<</XObject<</Im1 5 0 R>>>>>>");
    std::string content;
    while (content.size() < 3000) content += "BT /F1 12 Tf 72 712 Td (Hello) Tj ET\n";
    b.stream(4, "", content + std::to_string(seed));
    std::string pixels;
    for (int y = 0; y < 40; ++y)
        for (int x = 0; x < 40; ++x)
            pixels += std::string{static_cast<char>(x * 6 + seed), static_cast<char>(y * 6),
                                  static_cast<char>(x * y)};
    b.stream(5,
             "/Type/XObject/Subtype/Image/Width 40/Height 40/ColorSpace/DeviceRGB"
             "/BitsPerComponent 8",
             pixels);
    if (encrypted) b.obj(6, "<</Filter/Standard/V 1/R 2/O<00>/U<00>/P -4>>");
    return b.finish(encrypted ? "/Root 1 0 R/Encrypt 6 0 R" : "/Root 1 0 R");
}

class Cli : public ::testing::Test {
  protected:
    void SetUp() override {
        char t[] = "/tmp/varnel_cli_XXXXXX";
        ASSERT_NE(mkdtemp(t), nullptr);
        dir_ = t;
        write_all(dir_ + "/a.pdf", fixture(1));
        write_all(dir_ + "/b.pdf", fixture(2));
        write_all(dir_ + "/bad.pdf", "not a PDF at all");
        write_all(dir_ + "/enc.pdf", fixture(3, true));
        mkdir((dir_ + "/out").c_str(), 0777);
    }
    void TearDown() override { system(("rm -rf '" + dir_ + "'").c_str()); }
    // The single-file form's output for `name` with extra arguments.
    std::string single(const std::string &name, const std::string &extra = "") {
        const outcome o = run(extra + " " + name + " single.pdf", dir_);
        EXPECT_EQ(o.status, 0) << o.err;
        return read_all(dir_ + "/single.pdf");
    }
    std::string dir_;
};

}  // namespace

TEST_F(Cli, FilesAtOnceGiveTheOutputsAndReportsOfOneAtATime) {
    system(("cd '" + dir_ +
            "' && for i in 1 2 3 4 5 6; do cp a.pdf a$i.pdf; cp b.pdf b$i.pdf; cp bad.pdf "
            "bad$i.pdf; done")
               .c_str());
    std::string inputs;
    for (int i = 1; i <= 6; ++i)
        inputs += " a" + std::to_string(i) + ".pdf bad" + std::to_string(i) + ".pdf b" +
                  std::to_string(i) + ".pdf";
    const outcome one = run("--json -j 1 -o out" + inputs, dir_);
    ASSERT_EQ(one.status, 1);
    std::vector<std::string> expected;
    for (int i = 1; i <= 6; ++i)
        expected.push_back(read_all(dir_ + "/out/a" + std::to_string(i) + ".pdf"));
    for (const char *jobs : {"-j 4", "-j 3 --threads=2", "-j4 --threads=0"}) {
        SCOPED_TRACE(jobs);
        system(("rm -f '" + dir_ + "'/out/*").c_str());
        const outcome many = run(std::string("--json ") + jobs + " -o out" + inputs, dir_);
        EXPECT_EQ(many.status, 1);
        EXPECT_EQ(many.out, one.out);
        EXPECT_EQ(many.err, one.err);
        for (int i = 1; i <= 6; ++i)
            EXPECT_TRUE(read_all(dir_ + "/out/a" + std::to_string(i) + ".pdf") ==
                        expected[static_cast<size_t>(i - 1)])
                << i;
    }
}
