// The HTML report in a real browser: headless Chromium renders a corpus file's report (the
// screenshot is not blank) and its DOM holds one details element per image stream. Skips when
// the corpus or Chromium is absent.
#include <gtest/gtest.h>
#include <png.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "varnel/varnel.h"

namespace {

const std::string kCorpus = VARNEL_SHARED_DIR "/corpus";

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
    const std::string shot = d + "/shot.png";
    run("'" + chromium + "'" + flags + " --window-size=1200,1000 --screenshot=" + shot + url +
        " >/dev/null 2>&1");
    const double inked = inked_share(shot);
    EXPECT_GT(inked, 0.05) << "the screenshot looks blank";
    EXPECT_LT(inked, 0.95);
    run("rm -rf '" + d + "'");
}

}  // namespace
