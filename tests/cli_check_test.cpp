// The varnel command's check sub-command (the size each FILE would have, nothing written), the
// one wording of what was saved, and the status line of the file being compressed.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/cli_fixture.h"

using pdftest::Cli;
using pdftest::outcome;
using pdftest::read_all;
using pdftest::run;
using pdftest::write_all;

namespace {

// "saved N.N%" as the command prints it for these sizes.
std::string saved_text(size_t in, size_t out) {
    char t[64];
    snprintf(
        t, sizeof t, "saved %.1f%%",
        (static_cast<double>(in) - static_cast<double>(out)) * 100.0 / static_cast<double>(in));
    return t;
}

}  // namespace

TEST_F(Cli, CheckGivesTheSizeCompressionWouldGiveAndWritesNothing) {
    // What -l N writes is what check -l N says, byte for byte, per level in --json.
    const size_t in = read_all(dir_ + "/a.pdf").size();
    std::vector<size_t> sizes;
    for (const char *level : {"-l 0", "-l 1", "-l 2"})
        sizes.push_back(single("a.pdf", level).size());
    ASSERT_NE(sizes[0], sizes[2]);
    unlink((dir_ + "/single.pdf").c_str());
    const outcome text = run("check a.pdf", dir_);
    EXPECT_EQ(text.status, 0) << text.err;
    EXPECT_EQ(text.out, "a.pdf: " + std::to_string(in) + " -> " + std::to_string(sizes[0]) +
                            " bytes, " + saved_text(in, sizes[0]) + ": worth compressing\n");
    const outcome json = run("check --json a.pdf", dir_);
    EXPECT_EQ(json.status, 0) << json.err;
    for (int level = 0; level < 3; ++level) {
        const std::string row = "{\"level\":" + std::to_string(level) +
                                ",\"output_size\":" + std::to_string(sizes[level]) + ",";
        EXPECT_NE(json.out.find(row), std::string::npos) << json.out;
    }
    // One level asked for, by number or by preset: that one alone.
    const outcome one = run("check --json --preset=ebook a.pdf", dir_);
    EXPECT_NE(one.out.find("\"levels\":[{\"level\":2,\"output_size\":" + std::to_string(sizes[2])),
              std::string::npos)
        << one.out;
    EXPECT_EQ(one.out.find("\"level\":0"), std::string::npos) << one.out;
    // Python's parser is the oracle for the JSON text.
    write_all(dir_ + "/check.json", json.out + one.out);
    EXPECT_EQ(system(("python3 -c 'import json,sys; [json.loads(l) for l in open(sys.argv[1])]' '" +
                      dir_ + "/check.json'")
                         .c_str()),
              0);
    // Nothing written: no output file, no report, the inputs as they were.
    EXPECT_NE(access((dir_ + "/single.pdf").c_str(), F_OK), 0);
    EXPECT_EQ(read_all(dir_ + "/a.pdf").size(), in);
}

TEST_F(Cli, CheckExitStatusSaysWhetherAnyFileIsWorthIt) {
    // small.pdf is a.pdf compressed: nothing more to gain (the rewrite is kept as it is).
    write_all(dir_ + "/small.pdf", single("a.pdf"));
    struct Case {
        const char *args;
        int status;
        const char *out_has;  // on standard output
        const char *err_has;  // on standard error
    };
    const Case cases[] = {
        {"check small.pdf", 1, ": nothing to gain\n", ""},
        {"check small.pdf a.pdf", 0, "a.pdf: ", ""},
        {"check a.pdf missing.pdf", 2, "worth compressing",
         "varnel: missing.pdf: cannot open missing.pdf: No such file or directory\n"},
        {"check bad.pdf", 2, "",
         "varnel: bad.pdf: not a PDF file (missing %PDF header): bad.pdf\n"},
        {"check enc.pdf", 2, "", "varnel: enc.pdf: pdf parse failed: the /Encrypt dictionary"},
        {"check .", 2, "", "varnel: .: cannot read .: is a directory\n"},
        {"check --json bad.pdf", 2, "{\"input\":\"bad.pdf\",\"ok\":false,\"error\":\"not a PDF",
         ""},
        {"check -q a.pdf", 0, "", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args);
        const outcome o = run(c.args, dir_);
        EXPECT_EQ(o.status, c.status) << o.err;
        EXPECT_NE(o.out.find(c.out_has), std::string::npos) << o.out;
        EXPECT_NE(o.err.find(c.err_has), std::string::npos) << o.err;
    }
    EXPECT_EQ(run("check -q a.pdf", dir_).out, "");
    EXPECT_EQ(run("check small.pdf", dir_).out.find(": worth"), std::string::npos);
}

TEST_F(Cli, SavedMeansWhatWasSavedInEveryLine) {
    const size_t in = read_all(dir_ + "/a.pdf").size();
    const outcome o = run("-v a.pdf o.pdf", dir_);
    ASSERT_EQ(o.status, 0) << o.err;
    const size_t out = read_all(dir_ + "/o.pdf").size();
    const std::string saved = saved_text(in, out);
    EXPECT_NE(o.err.find("a.pdf -> o.pdf: " + std::to_string(in) + " -> " + std::to_string(out) +
                         " bytes, " + saved + "\n"),
              std::string::npos)
        << o.err;
    EXPECT_NE(o.err.find("varnel: 1 file, " + std::to_string(in) + " -> " + std::to_string(out) +
                         " bytes, " + saved + " (" + std::to_string(in - out) + " bytes)"),
              std::string::npos)
        << o.err;
    ASSERT_EQ(run("--report=r.html a.pdf o.pdf", dir_).status, 0);
    EXPECT_NE(read_all(dir_ + "/r.html").find(saved), std::string::npos);
}

TEST_F(Cli, StatusLineOnATerminalOnlyAndWithoutEscapes) {
    if (system("command -v script >/dev/null 2>&1") != 0) GTEST_SKIP() << "no script(1)";
    // script(1) gives the command a terminal; what it draws there comes out of the pty.
    struct Case {
        const char *env;
        bool drawn;
    };
    const Case cases[] = {
        {"TERM=xterm", true}, {"TERM=xterm NO_COLOR=1", true}, {"TERM=dumb", false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.env);
        const std::string cmd = "cd '" + dir_ + "' && " + c.env +
                                " script -qec \"'" VARNEL_CLI
                                "' a.pdf o.pdf >/dev/null\" /dev/null";
        FILE *p = popen(cmd.c_str(), "r");
        ASSERT_NE(p, nullptr);
        std::string screen;
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, p)) > 0) screen.append(buf, n);
        EXPECT_EQ(pclose(p), 0);
        EXPECT_EQ(screen.find('\033'), std::string::npos);
        if (!c.drawn) {
            EXPECT_EQ(screen, "");
            continue;
        }
        for (const char *stage : {"a.pdf: reading", "a.pdf: analysing", "images 0/1", "writing"})
            EXPECT_NE(screen.find(stage), std::string::npos) << stage << "\n" << screen;
        // The line is erased at the end: the last thing drawn is blanks and a carriage return.
        EXPECT_EQ(screen.back(), '\r');
        EXPECT_EQ(screen[screen.size() - 2], ' ');
    }
    // Not a terminal: nothing but the results (the fixture's pipes).
    const outcome o = run("a.pdf o.pdf", dir_);
    EXPECT_EQ(o.err, "");
}
