// The varnel command's side-by-side report (--report=FILE --compare) in a real browser:
// per preset what images, fonts, structure and other streams saved, adding up to the size it
// saved, and a table of bytes per page; headless Chromium renders it (the screenshot is not
// blank), and its DOM holds a row per preset, a row per page and, per image, the picture before
// and one after each preset. Skips without Chromium.
#include <gtest/gtest.h>
#include <png.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "support/cli_fixture.h"
#include "support/shell.h"

using pdftest::Cli;
using pdftest::outcome;
using pdftest::read_all;
using pdftest::run;

namespace {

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

}  // namespace

TEST_F(Cli, CompareWritesTheChosenOutputAndEveryPresetSideBySide) {
    const std::string expected = single("a.pdf", "-l 1");
    const outcome o = run("-l 1 --report=cmp.html --compare a.pdf o.pdf", dir_);
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_TRUE(read_all(dir_ + "/o.pdf") == expected);
    const std::string html = read_all(dir_ + "/cmp.html");
    // Self-contained: no script, nothing fetched.
    EXPECT_EQ(html.find("<script"), std::string::npos);
    EXPECT_EQ(html.find("http"), std::string::npos);
    EXPECT_EQ(count(html, "<tr class=\"preset-row\">"), 4u);
    // Sizes for people: KB, not raw byte counts.
    EXPECT_NE(html.find(" KB</td>"), std::string::npos);
    // Each preset's four kinds add up to what it saved: the input less its size, which the
    // row gives in KB, so within a rounding of 0.05 KB.
    const long long in = static_cast<long long>(read_all(dir_ + "/a.pdf").size());
    int presets = 0;
    for (size_t at = html.find("<tr class=\"preset-row\">"); at != std::string::npos;
         at = html.find("<tr class=\"preset-row\">", at + 1), ++presets) {
        const size_t end = html.find("</tr>", at);
        const size_t size_at = html.find("<td class=\"n\">", at) + strlen("<td class=\"n\">");
        const double size_kb = strtod(html.c_str() + size_at, nullptr);
        long long kinds = 0;
        int cells = 0;
        for (size_t c = html.find("data-bytes=\"", at); c != std::string::npos && c < end;
             c = html.find("data-bytes=\"", c + 1), ++cells)
            kinds += strtoll(html.c_str() + c + 12, nullptr, 10);
        EXPECT_EQ(cells, 4);
        EXPECT_NEAR(static_cast<double>(in - kinds) / 1024.0, size_kb, 0.05);
    }
    EXPECT_EQ(presets, 4);
    EXPECT_EQ(count(html, "<tr class=\"page-compare\">"), 1u);

    // Usage errors: nothing written.
    for (const char *args :
         {"--compare a.pdf x.pdf", "--report=c.html --compare - x.pdf",
          "--report=out --compare a.pdf x.pdf", "--report=nowhere/c.html --compare a.pdf x.pdf"}) {
        SCOPED_TRACE(args);
        EXPECT_EQ(run(args, dir_).status, 2);
        EXPECT_NE(access((dir_ + "/x.pdf").c_str(), F_OK), 0);
    }

    const std::string chromium = pdftest::have("chromium") ? "chromium" : "";
    if (chromium.empty()) GTEST_SKIP() << "no chromium";
    std::string flags =
        " --headless --disable-gpu --disable-quic --no-first-run --disable-background-networking"
        " --disable-component-update --disable-sync --user-data-dir=" +
        dir_ + "/profile";
    if (geteuid() == 0) flags += " --no-sandbox";
    const std::string url = " file://" + dir_ + "/cmp.html";
    const std::string dom = pdftest::shell(chromium + flags + " --dump-dom" + url + " 2>/dev/null");
    EXPECT_EQ(count(dom, "class=\"preset-row\""), 4u) << dom.substr(0, 2000);
    // The fixture's one image: before, and after each of the four presets.
    EXPECT_EQ(count(dom, "class=\"image-compare\""), 1u);
    EXPECT_EQ(count(dom, "class=\"page-compare\""), 1u);
    EXPECT_EQ(count(dom, "alt=\"before\""), 1u);
    EXPECT_EQ(count(dom, "alt=\"after\""), 4u);
    const std::string shot = dir_ + "/shot.png";
    pdftest::shell(chromium + flags + " --window-size=1200,800 --screenshot=" + shot + url +
                   " >/dev/null 2>&1");
    const double inked = inked_share(shot);
    EXPECT_GT(inked, 0.02) << "the screenshot looks blank";
    EXPECT_LT(inked, 0.95);
}
