// varnel_file over the shared corpus: every file marked "compress" compresses at levels 0, 1
// and 2 into a file that qpdf checks without a warning (but those listed as coming from the
// input itself), with the page count the loader found, rendering like the input; refused files
// fail with their message and leave no output. Oracles: qpdf, mutool (or
// pdftoppm when mutool is absent) and libpng.
#include <dirent.h>
#include <gtest/gtest.h>
#include <math.h>
#include <png.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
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
    std::string expect;  // "compress", "refuse: encrypted", "refuse: no pages", "best effort"
    int pages = -1;
    std::string tags;  // e.g. "clean f-flate", "unreadable" (qpdf cannot open the input)
};

// Test names and failure messages show the file name.
void PrintTo(const corpus_row &r, std::ostream *os) {
    *os << (r.file.empty() ? "(no corpus)" : r.file);
}

std::vector<corpus_row> load_rows() {
    std::vector<corpus_row> rows;
    std::ifstream f(kCorpus + "/expect.csv");
    std::string line;
    if (!std::getline(f, line)) return rows;  // header
    while (std::getline(f, line)) {
        std::vector<std::string> cols;
        std::stringstream ss(line);
        std::string c;
        while (std::getline(ss, c, ',')) cols.push_back(c);
        if (cols.size() < 3) continue;
        corpus_row r;
        r.file = cols[0];
        r.expect = cols[1];
        r.pages = atoi(cols[2].c_str());
        if (cols.size() > 5) r.tags = cols[5];
        rows.push_back(r);
    }
    return rows;
}

std::vector<corpus_row> rows_or_placeholder() {
    std::vector<corpus_row> rows = load_rows();
    if (rows.empty()) rows.push_back({"", "", -1, ""});  // the test then skips with a message
    return rows;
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
    int rc = pclose(p);
    *status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    return out;
}

bool have(const char *tool) {
    int st = 0;
    run(std::string("command -v ") + tool + " >/dev/null 2>&1", &st);
    return st == 0;
}

std::string quote(const std::string &s) {
    return "'" + s + "'";
}

bool exists(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

int64_t file_size(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_size) : -1;
}

std::string read_all(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

struct temp_dir {
    std::string path;
    temp_dir() {
        char t[] = "/tmp/varnel_corpus_XXXXXX";
        path = mkdtemp(t);
    }
    ~temp_dir() {
        int st = 0;
        run("rm -rf " + quote(path), &st);
    }
};

std::vector<std::string> list_pngs(const std::string &dir, const std::string &prefix) {
    std::vector<std::string> out;
    DIR *d = opendir(dir.c_str());
    if (!d) return out;
    while (dirent *e = readdir(d)) {
        std::string n = e->d_name;
        if (n.rfind(prefix, 0) == 0 && n.size() > 4 && n.substr(n.size() - 4) == ".png") {
            out.push_back(n);
        }
    }
    closedir(d);
    // p1.png, p2.png, ..., p10.png: order by the page number.
    std::sort(out.begin(), out.end(), [](const std::string &a, const std::string &b) {
        return a.size() != b.size() ? a.size() < b.size() : a < b;
    });
    return out;
}

struct rgba_image {
    bool ok = false;
    uint32_t width = 0, height = 0;
    std::vector<uint8_t> pixels;
};

rgba_image decode_png(const std::string &path) {
    rgba_image img;
    png_image im;
    memset(&im, 0, sizeof im);
    im.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&im, path.c_str())) return img;
    im.format = PNG_FORMAT_RGBA;
    img.pixels.resize(PNG_IMAGE_SIZE(im));
    if (!png_image_finish_read(&im, nullptr, img.pixels.data(), 0, nullptr)) {
        png_image_free(&im);
        return img;
    }
    img.width = im.width;
    img.height = im.height;
    img.ok = true;
    return img;
}

// Renders every page at 20 dpi into dir as <prefix>N.png; returns the file names in page order.
std::vector<std::string> render(const std::string &pdf, const std::string &dir,
                                const std::string &prefix) {
    int st = 0;
    if (have("mutool")) {
        run("mutool draw -q -r 20 -o " + quote(dir + "/" + prefix + "%d.png") + " " + quote(pdf) +
                " >/dev/null 2>&1",
            &st);
    } else {
        run("pdftoppm -r 20 -png " + quote(pdf) + " " + quote(dir + "/" + prefix) +
                " >/dev/null 2>&1",
            &st);
    }
    return list_pngs(dir, prefix);
}

int qpdf_pages(const std::string &pdf) {
    int st = 0;
    std::string out = run("qpdf --show-npages " + quote(pdf) + " 2>/dev/null", &st);
    if (st != 0 && st != 3) return -1;
    return atoi(out.c_str());
}

std::string stats_field(const char *key) {
    std::string s = varnel_stats();
    std::string k = std::string("\"") + key + "\":";
    size_t p = s.find(k);
    if (p == std::string::npos) return "";
    p += k.size();
    return s.substr(p, s.find_first_of(",}", p) - p);
}

// What qpdf reports on an output that comes from the input itself rather than from the
// writing, with the reason. Everything else qpdf says about an output's structure (stream
// lengths, cross-reference, page tree) fails the test.
struct allowed_report {
    const char *file;
    const char *text;
    const char *why;
};
constexpr allowed_report kAllowed[] = {
    {"PyMuPDF--test_4942.pdf", "Loop detected in /Pages structure",
     "the input's root /Kids lists one empty /Pages node five times; the output keeps the array "
     "as it stands, which qpdf reads as a loop, and shows the same single page"},
    {"qpdf--duplicate-page-inherited.pdf", "appears more than once in the pages tree",
     "the input lists one page object twice in a /Kids; the classic output keeps every object as "
     "it stands, and readers show the page twice, as they do in the input"},
    {"pdffiles--Problemset.pdf", "dictionary has duplicated key",
     "the input's catalog and information dictionary give keys twice; the classic output keeps "
     "every object as it stands, and readers take the last entry, as they do in the input"},
};

// The WARNING and ERROR lines of a qpdf report that no allowed entry explains.
std::vector<std::string> unexplained(const std::string &file, const std::string &report) {
    std::vector<std::string> out;
    std::stringstream ss(report);
    std::string line;
    while (std::getline(ss, line)) {
        if (line.find("WARNING") == std::string::npos && line.rfind("ERROR", 0) != 0) continue;
        bool ok = false;
        for (const allowed_report &a : kAllowed) {
            ok = ok || (file == a.file && line.find(a.text) != std::string::npos);
        }
        if (!ok) out.push_back(line);
    }
    return out;
}

// The number of pages the document core finds in a file, -1 when it does not load.
int loader_pages(const std::string &path) {
    folium_doc doc;
    memset(&doc, 0, sizeof doc);
    const int n = folium_load(path.c_str(), &doc) == 1 ? doc.pages.count : -1;
    folium_doc_free(&doc);
    return n;
}

class Corpus : public ::testing::TestWithParam<corpus_row> {};

TEST_P(Corpus, File) {
    const corpus_row &row = GetParam();
    if (row.file.empty()) {
        GTEST_SKIP() << "no corpus: " << kCorpus << "/expect.csv is absent";
    }
    const std::string in = kCorpus + "/" + row.file;
    temp_dir dir;
    const std::string out = dir.path + "/out.pdf";

    if (row.expect.rfind("refuse", 0) == 0) {
        EXPECT_EQ(varnel_file(in.c_str(), out.c_str(), 0), -1);
        std::string msg = varnel_last_error();
        std::transform(msg.begin(), msg.end(), msg.begin(), ::tolower);
        const char *word = row.expect == "refuse: encrypted" ? "encrypted" : "pages";
        EXPECT_NE(msg.find(word), std::string::npos) << varnel_last_error();
        EXPECT_FALSE(exists(out));
        // An existing output file survives the failed call.
        {
            std::ofstream f(out, std::ios::binary);
            f << "existing output";
        }
        EXPECT_EQ(varnel_file(in.c_str(), out.c_str(), 2), -1);
        EXPECT_EQ(read_all(out), "existing output");
        return;
    }
    if (row.expect != "compress") {
        // Best effort: either outcome, but no crash, and on failure no output.
        if (varnel_file(in.c_str(), out.c_str(), 0) != 0) {
            EXPECT_FALSE(exists(out));
        }
        return;
    }

    // Render the input once; every level is compared with it.
    std::vector<std::string> ref = render(in, dir.path, "in");
    for (int level : {0, 1, 2}) {
        SCOPED_TRACE("level " + std::to_string(level));
        ASSERT_EQ(varnel_file(in.c_str(), out.c_str(), level), 0) << varnel_last_error();
        EXPECT_STREQ(varnel_last_error(), "");
        const int64_t in_size = file_size(in);
        const int64_t out_size = file_size(out);
        EXPECT_EQ(stats_field("output_size"), std::to_string(out_size));
        if (level == 0) {
            printf("SIZE %s %lld %lld\n", row.file.c_str(), static_cast<long long>(in_size),
                   static_cast<long long>(out_size));
            RecordProperty("input_size", std::to_string(in_size));
            RecordProperty("output_size", std::to_string(out_size));
        }

        int st = 0;
        const std::string report = run("qpdf --check " + quote(out) + " 2>&1", &st);
        const std::vector<std::string> problems = unexplained(row.file, report);
        EXPECT_TRUE(problems.empty()) << report;
        // A failing status comes with the lines that say why (all explained, or failed above).
        if (st != 0) {
            EXPECT_FALSE(unexplained("", report).empty()) << report;
        }
        if (st != 0 && level == 0) {
            printf("QPDF-ALLOWED %s\n", row.file.c_str());
            RecordProperty("qpdf_allowed", "yes");
        }
        // Other readers see the pages the loader found (and the corpus lists).
        EXPECT_EQ(qpdf_pages(out), loader_pages(in));
        EXPECT_EQ(qpdf_pages(out), row.pages);

        // Levels 1 and 2 differ from level 0 only in images; one rendering of them suffices.
        if (level == 1) continue;
        const std::string prefix = "out" + std::to_string(level) + "_";
        std::vector<std::string> got = render(out, dir.path, prefix);
        ASSERT_EQ(got.size(), ref.size());
        const bool lossless = stats_field("images_reencoded") == "0";
        for (size_t i = 0; i < ref.size(); ++i) {
            SCOPED_TRACE("page " + std::to_string(i + 1));
            rgba_image a = decode_png(dir.path + "/" + ref[i]);
            rgba_image b = decode_png(dir.path + "/" + got[i]);
            ASSERT_TRUE(a.ok && b.ok);
            ASSERT_EQ(a.width, b.width);
            ASSERT_EQ(a.height, b.height);
            if (lossless) {
                EXPECT_TRUE(a.pixels == b.pixels) << "page differs from the input";
            } else {
                // Re-encoded images stay close: the page's PSNR over its RGB samples (alpha
                // is always opaque in these renders).
                double se = 0;
                for (size_t k = 0; k < a.pixels.size(); ++k) {
                    double d = static_cast<double>(a.pixels[k]) - b.pixels[k];
                    se += d * d;
                }
                double mse = se / static_cast<double>(a.pixels.size()) * 4.0 / 3.0;
                double psnr = mse > 0 ? 10.0 * log10(255.0 * 255.0 / mse) : 99.0;
                EXPECT_GT(psnr, 28.0) << "page strays too far from the input";
            }
            unlink((dir.path + "/" + got[i]).c_str());
        }
    }
}

std::string row_name(const ::testing::TestParamInfo<corpus_row> &info) {
    if (info.param.file.empty()) return "NoCorpus";
    std::string n;
    for (char c : info.param.file) n += isalnum(static_cast<unsigned char>(c)) ? c : '_';
    return n;
}

INSTANTIATE_TEST_SUITE_P(Shared, Corpus, ::testing::ValuesIn(rows_or_placeholder()), row_name);

}  // namespace
