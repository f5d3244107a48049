// The varnel command: its argument forms, batches with a failing file, the standard streams,
// in-place replacement and the usage errors.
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

#include "support/cli_fixture.h"
#include "varnel/varnel.h"

using pdftest::Cli;
using pdftest::fixture;
using pdftest::outcome;
using pdftest::read_all;
using pdftest::run;
using pdftest::write_all;

// Runs the varnel command on small sample PDFs in the fixture's directory and checks the exit
// status, both output streams and the files written. Status 0 means success, 1 that an input
// failed and 2 a usage error. Most tests first take the output of a plain single-file run as
// reference and then require other argument forms to give the same bytes, so they rely on the
// command's output being repeatable.
TEST_F(Cli, SingleFileFormPrintsTheStatistics) {
    const outcome o = run("a.pdf o.pdf", dir_);
    EXPECT_EQ(o.status, 0) << o.err;
    // rfind with position 0 can match only at the very start, so comparing its result with 0 is a
    // prefix test. The same idiom is used throughout these tests.
    EXPECT_EQ(o.out.rfind("{\"input_size\":", 0), 0u) << o.out;
    EXPECT_EQ(o.err, "");
    EXPECT_EQ(run("-q a.pdf o.pdf", dir_).out, "");
    const outcome v = run("--version", dir_);
    EXPECT_EQ(v.out, std::string("varnel ") + varnel_version() + "\n");
}

TEST_F(Cli, LevelFormsAgreeAndClassicIsTheFileEntry) {
    const std::string l1 = single("a.pdf", "-l 1");
    // Without this difference the comparisons below would prove nothing: a level option that was
    // ignored would pass them too.
    EXPECT_NE(l1, single("a.pdf", "-l 0"));
    for (const char *form : {"-l1", "--level=1", "--level 1"})
        EXPECT_EQ(single("a.pdf", form), l1) << form;
    // The reference comes from calling the library in this process, so the command's --classic
    // output is held to the bytes of varnel_file at the same level.
    ASSERT_EQ(varnel_file((dir_ + "/a.pdf").c_str(), (dir_ + "/ref.pdf").c_str(), 1), 0);
    EXPECT_EQ(single("a.pdf", "--classic -l1"), read_all(dir_ + "/ref.pdf"));
}

TEST_F(Cli, ImageOptions) {
    // --lossless re-encodes nothing lossily; --ppi=0 and --ppi=N are the resolution target.
    const outcome lossless = run("--lossless -l 2 a.pdf o.pdf", dir_);
    EXPECT_EQ(lossless.status, 0) << lossless.err;
    EXPECT_NE(lossless.out.find("\"images_reencoded\":0"), std::string::npos) << lossless.out;
    EXPECT_NE(single("a.pdf", "-l 2 --ppi=0"), single("a.pdf", "-l 2"));
    const outcome report = run("--report=r.html a.pdf o.pdf", dir_);
    EXPECT_EQ(report.status, 0) << report.err;
    EXPECT_NE(read_all(dir_ + "/r.html").find("varnel report"), std::string::npos);
    // A report goes with a single input; with two inputs and a directory the command line is
    // refused.
    EXPECT_EQ(run("--report=r.html a.pdf b.pdf out", dir_).status, 2);
    EXPECT_EQ(run("--ppi=-3 a.pdf o.pdf", dir_).status, 2);
    // --jpeg-quality: the Annex K tables scaled for the quality given (ITU-T T.81 K.1, the
    // luminance table's first entry 16 at quality 50), coarser and smaller as it falls.
    const std::string q90 = single("a.pdf", "--jpeg-quality=90");
    const std::string q50 = single("a.pdf", "--jpeg-quality=50");
    const std::string q20 = single("a.pdf", "--jpeg-quality=20");
    EXPECT_LT(q20.size(), q50.size());
    EXPECT_LT(q50.size(), q90.size());
    // The length 6 is given because the pattern contains a zero byte, at which a plain C string
    // would end. Its last byte, 0x10, is the 16 named above.
    EXPECT_NE(q50.find(std::string("\xFF\xDB\x00\x84\x00\x10", 6)), std::string::npos);
    // Presets set what their options would, and options after them change it.
    EXPECT_TRUE(single("a.pdf", "--preset=screen") ==
                single("a.pdf", "-l 2 --ppi=72 --jpeg-quality=40"));
    EXPECT_TRUE(single("a.pdf", "--preset=lossless") == single("a.pdf", "--lossless"));
    EXPECT_TRUE(single("a.pdf", "--preset=printer") == single("a.pdf", "-l 1"));
    // All three settings of the screen preset (level 2, 72 ppi, quality 40) are replaced here, so
    // nothing of the preset may remain in the output.
    EXPECT_TRUE(single("a.pdf", "--preset=screen -l 1 --ppi=0 --jpeg-quality=90") ==
                single("a.pdf", "-l 1 --ppi=0 --jpeg-quality=90"));
    EXPECT_EQ(run("--preset=tiny a.pdf o.pdf", dir_).status, 2);
    EXPECT_EQ(run("--jpeg-quality=0 a.pdf o.pdf", dir_).status, 2);
    EXPECT_EQ(run("--jpeg-quality=101 a.pdf o.pdf", dir_).status, 2);
    // --min-ssim: a lower floor codes no larger; a quality given wins over it.
    EXPECT_LE(single("a.pdf", "--min-ssim=0.5").size(), single("a.pdf", "--min-ssim=.99").size());
    EXPECT_TRUE(single("a.pdf", "--min-ssim=0.5 --jpeg-quality=90") == q90);
    // Both bounds are excluded, so 0 and 1 fail like 1.5. The text form counts as well: 1e-1 is
    // refused although 0.1 lies in the range, while .99 without a leading digit is accepted above.
    for (const char *bad : {"0", "1", "1.5", "0.9x", "-0.5", "", "1e-1"})
        EXPECT_EQ(run(std::string("--min-ssim=") + bad + " a.pdf o.pdf", dir_).status, 2) << bad;
}

TEST_F(Cli, BatchWritesTheGoodFilesAndReportsTheBadOnes) {
    // Compressed one at a time, these are the bytes the batch must reproduce despite the failing
    // files between them.
    const std::string a = single("a.pdf"), b = single("b.pdf");
    for (const char *form :
         {"-o out a.pdf bad.pdf b.pdf enc.pdf", "a.pdf bad.pdf b.pdf enc.pdf out",
          "--output-dir=out a.pdf bad.pdf b.pdf enc.pdf"}) {
        SCOPED_TRACE(form);
        // Empties the directory between forms, so that a file left by the previous form cannot
        // satisfy the checks of this one.
        system(("rm -f '" + dir_ + "'/out/*").c_str());
        const outcome o = run(form, dir_);
        EXPECT_EQ(o.status, 1);
        EXPECT_TRUE(read_all(dir_ + "/out/a.pdf") == a);
        EXPECT_TRUE(read_all(dir_ + "/out/b.pdf") == b);
        EXPECT_NE(access((dir_ + "/out/bad.pdf").c_str(), F_OK), 0);
        EXPECT_NE(o.err.find("varnel: bad.pdf: not a PDF file"), std::string::npos) << o.err;
        // enc.pdf's /Encrypt dictionary has no /ID to derive the key from.
        EXPECT_NE(
            o.err.find("varnel: enc.pdf: pdf parse failed: the /Encrypt dictionary is damaged"),
            std::string::npos)
            << o.err;
        EXPECT_NE(o.err.find("varnel: 4 files, "), std::string::npos) << o.err;
        // Both bad.pdf and enc.pdf count as failed, 2 of the 4 inputs, and neither keeps b.pdf,
        // which comes after bad.pdf, from being written.
        EXPECT_NE(o.err.find(", 2 failed\n"), std::string::npos) << o.err;
        EXPECT_EQ(o.out, "");
    }
    EXPECT_EQ(run("-o out a.pdf b.pdf", dir_).status, 0);
}

TEST_F(Cli, JsonGivesOneObjectPerFileInInputOrder) {
    // The inputs are deliberately not in alphabetical order, so output sorted by name would be
    // noticed. The failing file sits in the middle and must still get its own line.
    const outcome o = run("--json -o out b.pdf bad.pdf a.pdf", dir_);
    EXPECT_EQ(o.status, 1);
    std::vector<std::string> lines;
    std::istringstream s(o.out);
    for (std::string line; std::getline(s, line);) lines.push_back(line);
    ASSERT_EQ(lines.size(), 3u) << o.out;
    EXPECT_EQ(lines[0].rfind(
                  "{\"input\":\"b.pdf\",\"output\":\"out/b.pdf\",\"ok\":true,\"input_size\":", 0),
              0u)
        << lines[0];
    // A failed file's object holds no sizes that could vary, so the whole line is compared; for
    // the successful files only the start is.
    EXPECT_EQ(
        lines[1],
        "{\"input\":\"bad.pdf\",\"output\":\"out/bad.pdf\",\"ok\":false,\"error\":\"not a PDF "
        "file (missing %PDF header): bad.pdf\"}");
    EXPECT_EQ(lines[2].rfind("{\"input\":\"a.pdf\",", 0), 0u) << lines[2];
    // Python's parser is the oracle for the JSON text.
    write_all(dir_ + "/lines.json", o.out);
    EXPECT_EQ(system(("python3 -c 'import json,sys; [json.loads(l) for l in open(sys.argv[1])]' '" +
                      dir_ + "/lines.json'")
                         .c_str()),
              0);
}

TEST_F(Cli, StandardStreamsAndInPlace) {
    const std::string a = single("a.pdf");
    // Equality with the whole of standard output also shows that no statistics are mixed into the
    // PDF.
    EXPECT_TRUE(run("a.pdf -", dir_).out == a);
    // One input and -o naming no directory: -o is the output file.
    const outcome named = run("-o named.pdf a.pdf", dir_);
    EXPECT_EQ(named.status, 0) << named.err;
    EXPECT_TRUE(read_all(dir_ + "/named.pdf") == a);
    // Through pipes at both ends: nothing can seek.
    const std::string pipe =
        "cd '" + dir_ + "' && cat a.pdf | '" VARNEL_CLI "' - - | cat >piped.pdf";
    // A pipeline's status is that of its last command, here cat, so the comparison of piped.pdf is
    // what tells whether varnel did its work.
    EXPECT_EQ(system(pipe.c_str()), 0);
    EXPECT_TRUE(read_all(dir_ + "/piped.pdf") == a);
    const outcome in = run("- fromstdin.pdf <a.pdf", dir_);
    EXPECT_EQ(in.status, 0) << in.err;
    EXPECT_TRUE(read_all(dir_ + "/fromstdin.pdf") == a);
    // Standard input into a FIFO: the FIFO is written into, never replaced by a file.
    ASSERT_EQ(mkfifo((dir_ + "/fifo").c_str(), 0600), 0);
    // The reader starts in the background first, since opening a FIFO for writing blocks until
    // someone has it open for reading.
    const std::string through_fifo =
        "cd '" + dir_ + "' && (cat fifo >fromfifo.pdf &) && '" + VARNEL_CLI + "' - fifo <a.pdf";
    EXPECT_EQ(system(through_fifo.c_str()), 0);
    struct stat st;
    ASSERT_EQ(stat((dir_ + "/fifo").c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    // The background cat may still be writing when varnel has exited, so this waits for the full
    // size, at most 100 rounds of 20 ms or about 2 seconds, before comparing.
    for (int i = 0; i < 100 && read_all(dir_ + "/fromfifo.pdf").size() < a.size(); i++)
        usleep(20000);
    EXPECT_TRUE(read_all(dir_ + "/fromfifo.pdf") == a);
    // Empty input is a failed file (status 1), not a usage error (status 2), and the message says
    // "standard input" in place of a file name.
    const outcome empty = run("- x.pdf </dev/null", dir_);
    EXPECT_EQ(empty.status, 1);
    EXPECT_NE(empty.err.find("standard input: not a PDF file"), std::string::npos) << empty.err;

    // Must be taken before the in-place run, which overwrites b.pdf with its compressed form.
    const std::string b = single("b.pdf");
    const outcome o = run("--in-place a.pdf b.pdf", dir_);
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_TRUE(read_all(dir_ + "/a.pdf") == a);
    EXPECT_TRUE(read_all(dir_ + "/b.pdf") == b);
}

TEST_F(Cli, UsageErrorsNameTheProblem) {
    struct Case {
        const char *args;
        const char *message;
    };
    // Messages are matched as prefixes, so a row without a closing newline leaves the rest of the
    // line open. In the sub/a.pdf row the two inputs differ in directory but share a file name, so
    // both would map to out/a.pdf.
    const Case cases[] = {
        {"--bogus a.pdf o.pdf", "varnel: unknown option --bogus\n"},
        {"-x a.pdf o.pdf", "varnel: unknown option -x\n"},
        {"--level=3 a.pdf o.pdf", "varnel: --level must be 0, 1 or 2 (got \"3\")\n"},
        {"-l a.pdf o.pdf", "varnel: --level must be 0, 1 or 2 (got \"a.pdf\")\n"},
        {"-j 0 -o out a.pdf", "varnel: --jobs must be a whole number from 1 to 256 (got \"0\")\n"},
        {"--threads=-1 a.pdf o.pdf", "varnel: --threads must be a whole number from 0 to 256"},
        {"a.pdf b.pdf c.pdf", "varnel: c.pdf is not a directory"},
        {"-o nowhere/ a.pdf", "varnel: nowhere/ is not a directory\n"},
        {"-o nowhere a.pdf b.pdf", "varnel: nowhere is not a directory\n"},
        {"--json a.pdf -", "varnel: --json cannot share standard output"},
        {"--report=- a.pdf o.pdf", "varnel: --report needs a file name (standard output cannot"},
        {"-o out a.pdf ./a.pdf", ""},
        {"-o out a.pdf sub/a.pdf", "varnel: two inputs would both be written to out/a.pdf\n"},
        {"a.pdf", "varnel: expected INPUT and OUTPUT\n"},
        {"check", "varnel: check expects at least one FILE\n"},
        {"check -o out a.pdf", "varnel: check takes no --output-dir\n"},
        {"check --report=r.html a.pdf", "varnel: check takes no --report\n"},
        {"check - <a.pdf", "varnel: check needs FILEs"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args);
        const outcome o = run(c.args, dir_);
        if (*c.message == '\0') continue;
        EXPECT_EQ(o.status, 2);
        EXPECT_EQ(o.err.rfind(c.message, 0), 0u) << o.err;
        EXPECT_NE(o.err.find("usage: varnel"), std::string::npos);
    }
    const outcome help = run("--help", dir_);
    // Help that was asked for goes to standard output with status 0, whereas the usage text after
    // an error goes to standard error.
    EXPECT_EQ(help.status, 0);
    for (const char *flag :
         {"-o DIR", "--in-place", "-j N", "--json", "-q", "-v", "--classic", "--no-object-streams",
          "--keep-unused", "--keep-duplicates", "--keep-fonts", "--level"})
        EXPECT_NE(help.out.find(flag), std::string::npos) << flag;
}

TEST_F(Cli, ArgumentFormsAreToldApart) {
    // Where an option ends and its value or an operand begins: "--" ends the options, a value
    // is the next argument whatever it looks like, a missing one is empty, a flag takes none,
    // and the first-argument commands are options nowhere else.
    write_all(dir_ + "/--odd.pdf", fixture(4));
    struct Case {
        const char *args;
        int status;
        const char *message;  // the start of standard error
    };
    // The two rows with both --bogus and -l 9 show that the leftmost problem is the one reported.
    // --levels=1 shows that a long option must match in full, not just begin with --level. After
    // "--", info is an ordinary operand, so the output is missing.
    const Case cases[] = {
        {"-- --odd.pdf o.pdf", 0, ""},
        {"-oout a.pdf", 0, ""},
        {"-o --json a.pdf", 2, "varnel: --json is not a directory\n"},
        {"a.pdf o.pdf -l", 2, "varnel: --level must be 0, 1 or 2 (got \"\")\n"},
        {"a.pdf o.pdf --report", 2, "varnel: --report needs a file name\n"},
        {"--json=1 a.pdf o.pdf", 2, "varnel: unknown option --json=1\n"},
        {"--levels=1 a.pdf o.pdf", 2, "varnel: unknown option --levels=1\n"},
        {"a.pdf o.pdf --help", 2, "varnel: unknown option --help\n"},
        {"-q --version", 2, "varnel: unknown option --version\n"},
        {"--bogus -l 9 a.pdf o.pdf", 2, "varnel: unknown option --bogus\n"},
        {"-l 9 --bogus a.pdf o.pdf", 2, "varnel: --level must be 0, 1 or 2 (got \"9\")\n"},
        {"info a.pdf b.pdf", 2, "varnel: info expects exactly one FILE\n"},
        {"-- info", 2, "varnel: expected INPUT and OUTPUT\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args);
        const outcome o = run(c.args, dir_);
        EXPECT_EQ(o.status, c.status) << o.err;
        // An empty message matches whatever is on standard error, so the successful rows are
        // judged by their status alone.
        EXPECT_EQ(o.err.rfind(c.message, 0), 0u) << o.err;
    }
    // Written by the -oout row: proof that the text joined to -o was taken as the directory "out".
    EXPECT_EQ(access((dir_ + "/out/a.pdf").c_str(), F_OK), 0);
}
