// qpdf as the oracle for the page trees of support/page_tree_fixtures.h: it reads each input
// without errors and shows the pages the loader finds, and it checks the outputs of both paths
// without a warning, with the same pages.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <string>

#include "support/page_tree_fixtures.h"
#include "varnel/varnel.h"

namespace {

using pdftest::temp_file;

std::string run(const std::string &cmd, int *status) {
    std::string out;
    FILE *p = popen(cmd.c_str(), "r");
    if (p == nullptr) {
        *status = -1;
        return out;
    }
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    const int st = pclose(p);
    *status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return out;
}

bool have_qpdf() {
    int st = 0;
    run("command -v qpdf >/dev/null 2>&1", &st);
    return st == 0;
}

// The pages qpdf's own walk lists (not the root's /Count).
int qpdf_pages(const std::string &path) {
    int st = 0;
    const std::string out = run("qpdf --show-pages '" + path + "' 2>/dev/null", &st);
    int n = 0;
    for (size_t at = 0; (at = out.find("page ", at)) != std::string::npos; at += 5)
        if (at == 0 || out[at - 1] == '\n') ++n;
    return n;
}

TEST(PageTreeQpdf, InputsAndBothOutputsAgreeWithQpdf) {
    if (!have_qpdf()) GTEST_SKIP() << "qpdf not installed";
    for (const pdftest::tree_case &c : pdftest::tree_cases()) {
        SCOPED_TRACE(c.name);
        temp_file in(c.pdf);
        int st = 0;
        const std::string report = run("qpdf --check '" + in.path() + "' 2>&1", &st);
        EXPECT_TRUE(st == 0 || st == 3) << report;  // warnings at most
        EXPECT_EQ(qpdf_pages(in.path()), c.pages);
        for (bool classic : {false, true}) {
            SCOPED_TRACE(classic ? "classic" : "recommended");
            temp_file out("");
            varnel_options o;
            varnel_options_init(&o, sizeof o);
            o.classic = classic ? 1 : 0;
            o.always_rewrite = 1;  // the rewrite is what is checked, not the kept input
            ASSERT_EQ(varnel_compress(in.c_str(), out.c_str(), &o), 0) << varnel_last_error();
            const std::string check = run("qpdf --check '" + out.path() + "' 2>&1", &st);
            EXPECT_EQ(st, 0) << check;
            EXPECT_EQ(qpdf_pages(out.path()), c.pages);
        }
    }
}

}  // namespace
