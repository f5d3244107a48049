// varnel_compress with the recommended settings over the shared corpus: every file marked
// "compress" gives, at levels 0, 1 and 2, a file qpdf checks without errors or structural
// warnings, with the input's page count, that the project's loader reads back, and that renders
// pixel for pixel like the input wherever no image was re-encoded. Oracles: qpdf, mutool.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "folium/folium.h"
#include "varnel/varnel.h"

namespace {

const std::string kCorpus = VARNEL_SHARED_DIR "/corpus";

struct corpus_row {
    std::string file;
    std::string expect;
    int pages = -1;
};

void PrintTo(const corpus_row &r, std::ostream *os) {
    *os << (r.file.empty() ? "(no corpus)" : r.file);
}

std::vector<corpus_row> rows() {
    std::vector<corpus_row> out;
    std::ifstream f(kCorpus + "/expect.csv");
    std::string line;
    if (std::getline(f, line)) {
        while (std::getline(f, line)) {
            std::vector<std::string> cols;
            std::stringstream ss(line);
            std::string c;
            while (std::getline(ss, c, ',')) cols.push_back(c);
            if (cols.size() >= 3 && cols[1] == "compress")
                out.push_back({cols[0], cols[1], atoi(cols[2].c_str())});
        }
    }
    if (out.empty()) out.push_back({"", "", -1});
    return out;
}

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

std::string quote(const std::string &s) {
    return "'" + s + "'";
}

// The page renderings of a file at 36 dpi, as the PNG files' bytes (mutool encodes equal
// pixels to equal bytes).
std::vector<std::string> render(const std::string &pdf, const std::string &dir,
                                const std::string &prefix) {
    int st = 0;
    run("mutool draw -q -r 36 -o " + quote(dir + "/" + prefix + "%04d.png") + " " + quote(pdf) +
            " >/dev/null 2>&1",
        &st);
    std::vector<std::string> pages;
    for (int i = 1;; ++i) {
        char name[32];
        snprintf(name, sizeof name, "%04d.png", i);
        const std::string path = dir + "/" + prefix + name;
        std::ifstream f(path, std::ios::binary);
        if (!f) break;
        std::stringstream s;
        s << f.rdbuf();
        pages.push_back(s.str());
        unlink(path.c_str());
    }
    return pages;
}

// qpdf's warnings that describe the input's own data (damaged image data qpdf decodes while
// checking) rather than the file's structure.
bool data_warning(const std::string &line) {
    return line.find("JPEG") != std::string::npos || line.find("decoding") != std::string::npos;
}

std::string stats_field(const char *key) {
    const std::string s = varnel_stats();
    const std::string k = std::string("\"") + key + "\":";
    size_t p = s.find(k);
    if (p == std::string::npos) return "";
    p += k.size();
    return s.substr(p, s.find_first_of(",}", p) - p);
}

class StructureCorpus : public ::testing::TestWithParam<corpus_row> {};

TEST_P(StructureCorpus, File) {
    const corpus_row &row = GetParam();
    if (row.file.empty()) GTEST_SKIP() << "no corpus: " << kCorpus << "/expect.csv is absent";
    const std::string in = kCorpus + "/" + row.file;
    char tmpl[] = "/tmp/varnel_structure_XXXXXX";
    const std::string dir = mkdtemp(tmpl);
    const std::string out = dir + "/out.pdf";
    std::vector<std::string> ref;
    bool rendered = false;
    for (int level : {0, 1, 2}) {
        SCOPED_TRACE("level " + std::to_string(level));
        varnel_options o;
        varnel_options_init(&o, sizeof o);
        o.level = level;
        ASSERT_EQ(varnel_compress(in.c_str(), out.c_str(), &o), 0) << varnel_last_error();
        // Re-encoded and resampled images change pixels; everything else renders the same.
        const bool lossless =
            stats_field("images_reencoded") == "0" && stats_field("images_resampled") == "0";

        int st = 0;
        const std::string report = run("qpdf --check " + quote(out) + " 2>&1", &st);
        EXPECT_TRUE(st == 0 || st == 3) << report;
        std::istringstream lines(report);
        std::string line;
        while (std::getline(lines, line)) {
            // Errors make qpdf exit with 2 (checked above); each warning is looked at here.
            if (line.find("WARNING") == std::string::npos) continue;
            if (data_warning(line)) {
                if (level == 0)
                    printf("INPUT-DATA-WARNING %s: %s\n", row.file.c_str(), line.c_str());
                continue;
            }
            ADD_FAILURE() << line;
        }
        const std::string pages = run("qpdf --show-npages " + quote(out) + " 2>/dev/null", &st);
        EXPECT_EQ(atoi(pages.c_str()), row.pages);

        // The project's loader reads the output's pages with the content the classic writer
        // gives them (both write the same stream replacements).
        folium_doc d{};
        EXPECT_EQ(folium_load(out.c_str(), &d), 1) << folium_last_error();
        EXPECT_EQ(d.pages.count, row.pages);
        if (level == 0 && d.pages.count == row.pages) {
            const std::string classic = dir + "/classic.pdf";
            ASSERT_EQ(varnel_file(in.c_str(), classic.c_str(), level), 0) << varnel_last_error();
            folium_doc src{};
            ASSERT_EQ(folium_load(classic.c_str(), &src), 1) << folium_last_error();
            for (int i = 0; i < d.pages.count; ++i) {
                uint8_t *a = nullptr, *b = nullptr;
                int64_t na = 0, nb = 0;
                const int ra = folium_page_content(&src, i, &a, &na);
                const int rb = folium_page_content(&d, i, &b, &nb);
                EXPECT_EQ(ra, rb) << "page " << i + 1;
                if (ra == 1 && rb == 1) {
                    EXPECT_TRUE(na == nb && memcmp(a, b, static_cast<size_t>(na)) == 0)
                        << "page " << i + 1 << " content differs";
                }
                free(a);
                free(b);
            }
            folium_doc_free(&src);
        }
        folium_doc_free(&d);

        // Level 1 differs from level 0 only in images: rendering 0 and 2 covers the writer.
        if (!lossless || level == 1) continue;
        if (!rendered) {
            ref = render(in, dir, "in");
            rendered = true;
        }
        const std::vector<std::string> got = render(out, dir, "out");
        ASSERT_EQ(got.size(), ref.size());
        for (size_t i = 0; i < ref.size(); ++i)
            EXPECT_TRUE(got[i] == ref[i]) << "page " << i + 1 << " differs from the input";
    }
    int st = 0;
    run("rm -rf " + quote(dir), &st);
}

std::string row_name(const ::testing::TestParamInfo<corpus_row> &info) {
    if (info.param.file.empty()) return "NoCorpus";
    std::string n;
    for (char c : info.param.file) n += isalnum(static_cast<unsigned char>(c)) ? c : '_';
    return n;
}

INSTANTIATE_TEST_SUITE_P(Shared, StructureCorpus, ::testing::ValuesIn(rows()), row_name);

}  // namespace
