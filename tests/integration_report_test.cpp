// The HTML report on corpus files: its bytes per page before and after agree with an
// independent reader's (pikepdf, tests/support/page_bytes_oracle.py), and so do the savings by
// images and fonts made from them; and in a real browser, headless Chromium renders a report
// (the screenshot is not blank) whose DOM holds one details element per image stream and its
// page table. Skips when the corpus, pikepdf or Chromium is absent.
#include <gtest/gtest.h>
#include <png.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <vector>

#include "varnel/varnel.h"

namespace {

const std::string kCorpus = VARNEL_SHARED_DIR "/corpus";
const std::string kOracle = VARNEL_SOURCE_DIR "/tests/support/page_bytes_oracle.py";

std::string find_chromium() {
    for (const char *name : {"chromium", "chromium-browser", "google-chrome"}) {
        std::string cmd = std::string("command -v ") + name + " 2>/dev/null";
        FILE *p = popen(cmd.c_str(), "r");
        if (!p) continue;
        char buf[512] = {};
        const bool got = fgets(buf, sizeof buf, p) != nullptr;
        pclose(p);
        if (got) {
            std::string s(buf);
            while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
            if (!s.empty()) return s;
        }
    }
    return "";
}

std::string run(const std::string &cmd) {
    std::string out;
    FILE *p = popen(cmd.c_str(), "r");
    if (!p) return out;
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
    return out;
}

size_t count(const std::string &s, const std::string &what) {
    size_t n = 0;
    for (size_t p = s.find(what); p != std::string::npos; p = s.find(what, p + 1)) ++n;
    return n;
}

// The share of pixels of a PNG screenshot that are not near white.
double inked_share(const std::string &path) {
    png_image img = {};
    img.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&img, path.c_str())) return -1;
    img.format = PNG_FORMAT_GRAY;
    std::string px(PNG_IMAGE_SIZE(img), '\0');
    if (!png_image_finish_read(&img, nullptr, px.data(), 0, nullptr)) return -1;
    size_t inked = 0;
    for (char c : px)
        if (static_cast<uint8_t>(c) < 200) ++inked;
    return px.empty() ? 0 : static_cast<double>(inked) / static_cast<double>(px.size());
}

// The values of every `name="..."` attribute of the tags that start with `tag`, in order.
std::vector<std::string> attributes(const std::string &html, const std::string &tag,
                                    const std::string &name) {
    std::vector<std::string> out;
    const std::string key = " " + name + "=\"";
    for (size_t at = html.find(tag); at != std::string::npos; at = html.find(tag, at + 1)) {
        const size_t end = html.find('>', at), k = html.find(key, at);
        if (k == std::string::npos || k > end) continue;
        const size_t v = k + key.size();
        out.push_back(html.substr(v, html.find('"', v) - v));
    }
    return out;
}

std::vector<std::string> lines(const std::string &text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

// Column k of rows written "content images fonts", summed.
int64_t column(const std::vector<std::string> &rows, int k) {
    int64_t sum = 0;
    for (const std::string &r : rows) {
        long long v[3] = {0, 0, 0};
        sscanf(r.c_str(), "%lld %lld %lld", &v[0], &v[1], &v[2]);
        sum += v[k];
    }
    return sum;
}

TEST(Report, BytesByKindAgreeWithAnotherReader) {
    if (system("/usr/bin/python3 -c 'import pikepdf' 2>/dev/null") != 0)
        GTEST_SKIP() << "no pikepdf";
    // Fonts, images, a tree that inherits resources, duplicate images, shared fonts.
    const char *files[] = {"pdf.js--tracemonkey.pdf", "pdf.js--images.pdf",
                           "pdffiles--Problemset.pdf", "qpdf--duplicate-page-inherited.pdf",
                           "qpdf--image-streams.pdf"};
    char dir[] = "/tmp/varnel_report_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string d(dir), out = d + "/out.pdf", report = d + "/report.html";
    for (const char *name : files) {
        SCOPED_TRACE(name);
        const std::string input = kCorpus + "/" + name;
        struct stat st;
        if (stat(input.c_str(), &st) != 0) continue;
        varnel_options o;
        varnel_options_init(&o, sizeof o);
        o.report = report.c_str();
        ASSERT_EQ(varnel_compress(input.c_str(), out.c_str(), &o), 0) << varnel_last_error();
        FILE *f = fopen(report.c_str(), "rb");
        ASSERT_NE(f, nullptr);
        std::string html;
        char buf[65536];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, f)) > 0) html.append(buf, n);
        fclose(f);
        const auto before = attributes(html, "<tr class=\"page-row\"", "data-before");
        const auto after = attributes(html, "<tr class=\"page-row\"", "data-after");
        const auto want_before = lines(run("/usr/bin/python3 " + kOracle + " '" + input + "'"));
        const auto want_after = lines(run("/usr/bin/python3 " + kOracle + " '" + out + "'"));
        ASSERT_FALSE(want_before.empty());
        EXPECT_EQ(before, want_before);
        EXPECT_EQ(after, want_after);
        // Images and fonts saved are the differences of those sums; the four kinds add up to
        // what was saved, structure the rest.
        auto summary = [&](const char *k) {
            return atoll(attributes(html, "<p class=\"summary\"", k).at(0).c_str());
        };
        EXPECT_EQ(summary("data-saved-images"), column(want_before, 1) - column(want_after, 1));
        EXPECT_EQ(summary("data-saved-fonts"), column(want_before, 2) - column(want_after, 2));
        EXPECT_EQ(summary("data-saved-images") + summary("data-saved-fonts") +
                      summary("data-saved-streams") + summary("data-saved-structure"),
                  summary("data-input") - summary("data-output"));
    }
    run("rm -rf '" + d + "'");
}

TEST(Report, RendersInABrowser) {
    const std::string input = kCorpus + "/synth--images--rgb-smask-flate.pdf";
    struct stat st;
    if (stat(input.c_str(), &st) != 0) GTEST_SKIP() << "corpus absent";
    const std::string chromium = find_chromium();
    if (chromium.empty()) GTEST_SKIP() << "no chromium";

    char dir[] = "/tmp/varnel_report_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string d(dir), out = d + "/out.pdf", report = d + "/report.html";
    varnel_options o;
    varnel_options_init(&o, sizeof o);
    o.report = report.c_str();
    ASSERT_EQ(varnel_compress(input.c_str(), out.c_str(), &o), 0) << varnel_last_error();

    // Flags that keep Chromium off the network; --no-sandbox only where it must run as root.
    std::string flags =
        " --headless --disable-gpu --disable-quic --no-first-run --disable-background-networking"
        " --disable-component-update --disable-sync --user-data-dir=" +
        d + "/profile";
    if (geteuid() == 0) flags += " --no-sandbox";
    const std::string url = " file://" + report;
    const std::string dom =
        run("'" + chromium + "'" + flags + " --dump-dom" + url + " 2>/dev/null");
    // The file has two image streams: the photograph and its soft mask.
    EXPECT_EQ(count(dom, "<details id=\"img-"), 2u) << dom.substr(0, 2000);
    EXPECT_EQ(count(dom, "class=\"image-row\""), 3u);  // both by saving, the JPEG by PSNR
    EXPECT_EQ(count(dom, "class=\"page-row\""), 1u);
    const std::string shot = d + "/shot.png";
    run("'" + chromium + "'" + flags + " --window-size=1200,1000 --screenshot=" + shot + url +
        " >/dev/null 2>&1");
    const double inked = inked_share(shot);
    EXPECT_GT(inked, 0.05) << "the screenshot looks blank";
    EXPECT_LT(inked, 0.95);
    run("rm -rf '" + d + "'");
}

}  // namespace
