// The whole pipeline over the shared corpus in the sanitizer build: every file, images
// included, at the lowest and the highest level, and damaged copies of a few of them. Any read
// or write outside a buffer fails the run; the outcomes must match the corpus manifest.
#include <gtest/gtest.h>
#include <stdio.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/pdf_builder.h"
#include "varnel/varnel.h"

namespace {

const std::string kCorpus = std::string(VARNEL_SHARED_DIR) + "/corpus";

struct row {
    std::string file, expect;
};

void PrintTo(const row &r, std::ostream *os) {
    *os << r.file;
}

std::vector<row> manifest() {
    std::vector<row> rows;
    std::ifstream f(kCorpus + "/expect.csv");
    std::string line;
    std::getline(f, line);  // header
    while (std::getline(f, line)) {
        std::stringstream s(line);
        row r;
        std::getline(s, r.file, ',');
        std::getline(s, r.expect, ',');
        if (!r.file.empty()) rows.push_back(r);
    }
    if (rows.empty()) rows.push_back(row{});  // a placeholder that skips
    return rows;
}

std::string read_all(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

class CorpusUnderSanitizers : public ::testing::TestWithParam<row> {};

TEST_P(CorpusUnderSanitizers, Compresses) {
    const row &r = GetParam();
    if (r.file.empty()) GTEST_SKIP() << "no corpus: " << kCorpus << "/expect.csv is absent";
    const std::string in = kCorpus + "/" + r.file;
    const std::string out = testing::TempDir() + "varnel_asan_" + std::to_string(getpid()) + ".pdf";
    for (int level : {0, 2}) {
        SCOPED_TRACE(level);
        int rc = varnel_file(in.c_str(), out.c_str(), level);
        if (r.expect == "compress") {
            EXPECT_EQ(rc, 0) << varnel_last_error();
        } else if (r.expect.rfind("refuse", 0) == 0) {
            EXPECT_EQ(rc, -1);
        }
        unlink(out.c_str());
    }
}

std::string row_name(const ::testing::TestParamInfo<row> &info) {
    if (info.param.file.empty()) return "NoCorpus";
    std::string n;
    for (char c : info.param.file) n += isalnum(static_cast<unsigned char>(c)) ? c : '_';
    return n;
}

INSTANTIATE_TEST_SUITE_P(Shared, CorpusUnderSanitizers, ::testing::ValuesIn(manifest()), row_name);

TEST(CorpusDamaged, RandomByteChangesNeverCrash) {
    // Small files that reach every stage: images on both routes, LZW, ASCII filters,
    // incremental updates and object streams.
    const char *files[] = {"synth--images--rgb-a85-dct.pdf", "sample-files--imagemagick-images.pdf",
                           "pdf.js--issue9713.pdf", "synth--ibooks--incr-into-objstm.pdf"};
    if (read_all(kCorpus + "/expect.csv").empty()) GTEST_SKIP() << "no corpus at " << kCorpus;
    uint32_t seed = 12345;
    auto next = [&seed] {
        seed = seed * 1664525u + 1013904223u;
        return seed >> 8;
    };
    const std::string out = testing::TempDir() + "varnel_dmg_" + std::to_string(getpid()) + ".pdf";
    for (const char *name : files) {
        const std::string original = read_all(kCorpus + "/" + name);
        ASSERT_FALSE(original.empty()) << name;
        for (int round = 0; round < 40; ++round) {
            std::string damaged = original;
            int changes = 1 + static_cast<int>(next() % 16);
            for (int k = 0; k < changes; ++k)
                damaged[next() % damaged.size()] = static_cast<char>(next() & 0xFF);
            if (round % 5 == 0) damaged.resize(next() % damaged.size());
            pdftest::temp_file in(damaged);
            int rc = varnel_file(in.c_str(), out.c_str(), static_cast<int>(round % 3));
            EXPECT_TRUE(rc == 0 || rc == -1);
            if (rc == -1) {
                EXPECT_STRNE(varnel_last_error(), "");
            }
            unlink(out.c_str());
        }
    }
}

}  // namespace
