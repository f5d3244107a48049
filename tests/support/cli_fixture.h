// The varnel command under test: a scratch directory of small PDFs (two that compress, one
// that is no PDF, one encrypted) and a runner that keeps the command's standard output, error
// and status apart. Shared by the command's tests.
//
// Tests only: uses the standard containers.
#ifndef VARNEL_TESTS_SUPPORT_CLI_FIXTURE_H
#define VARNEL_TESTS_SUPPORT_CLI_FIXTURE_H

#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "support/image_fixtures.h"
#include "support/pdf_builder.h"

namespace pdftest {

inline std::string read_all(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

inline void write_all(const std::string &path, const std::string &bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

struct outcome {
    int status = -1;
    std::string out, err;
};

// Runs the command with a shell argument string; standard output and error are kept apart.
inline outcome run(const std::string &args, const std::string &dir) {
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
inline std::string fixture(int seed, bool encrypted = false) {
    pdftest::pdf_builder b;
    b.obj(1, "<</Type/Catalog/Pages 2 0 R>>");
    b.obj(2, "<</Type/Pages/Kids[3 0 R]/Count 1>>");
    b.obj(3,
          "<</Type/Page/Parent 2 0 R/MediaBox[0 0 612 792]/Contents 4 0 R"
          "/Resources<</XObject<</Im1 5 0 R>>>>>>");
    std::string content;
    while (content.size() < 3000) content += "BT /F1 12 Tf 72 712 Td (Hello) Tj ET\n";
    // The image is drawn 0.27 inch wide: 300 pixels per inch.
    b.stream(4, "", content + std::to_string(seed) + "\nq 19.2 0 0 19.2 0 0 cm /Im1 Do Q\n");
    // A textured photograph-like image: the JPEG route wins over lossless coding, so the level
    // shows in the output.
    const std::string pixels = pdftest::texture(80, 80, 3, static_cast<uint32_t>(seed) + 3);
    b.stream(5,
             "/Type/XObject/Subtype/Image/Width 80/Height 80/ColorSpace/DeviceRGB"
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

}  // namespace pdftest

#endif  // VARNEL_TESTS_SUPPORT_CLI_FIXTURE_H
