// The varnel command with several files at once (-j): the same outputs as one at a time, and
// the reports still in the order of the inputs. Run with the thread tests.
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

// Compresses 18 inputs, six of them bad, with one job and then with several job and thread
// settings, and requires identical results. The one-job run supplies the reference for the status,
// both streams and the outputs of the a files, so it must come first.
TEST_F(Cli, FilesAtOnceGiveTheOutputsAndReportsOfOneAtATime) {
    system(("cd '" + dir_ +
            "' && for i in 1 2 3 4 5 6; do cp a.pdf a$i.pdf; cp b.pdf b$i.pdf; cp bad.pdf "
            "bad$i.pdf; done")
               .c_str());
    std::string inputs;
    for (int i = 1; i <= 6; ++i)
        inputs += " a" + std::to_string(i) + ".pdf bad" + std::to_string(i) + ".pdf b" +
                  std::to_string(i) + ".pdf";
    const outcome one = run("--json -j 1 -o out" + inputs, dir_);
    ASSERT_EQ(one.status, 1);
    std::vector<std::string> expected;
    for (int i = 1; i <= 6; ++i)
        expected.push_back(read_all(dir_ + "/out/a" + std::to_string(i) + ".pdf"));
    // -j 64 asks for more jobs than there are inputs.
    for (const char *jobs : {"-j 4", "-j 3 --threads=2", "-j4 --threads=0", "-j 64"}) {
        SCOPED_TRACE(jobs);
        // Removes the earlier run's outputs, which would otherwise hide a file this run failed to
        // write.
        system(("rm -f '" + dir_ + "'/out/*").c_str());
        const outcome many = run(std::string("--json ") + jobs + " -o out" + inputs, dir_);
        EXPECT_EQ(many.status, 1);
        // Comparing the streams whole catches reordered as well as interleaved lines.
        EXPECT_EQ(many.out, one.out);
        EXPECT_EQ(many.err, one.err);
        for (int i = 1; i <= 6; ++i)
            EXPECT_TRUE(read_all(dir_ + "/out/a" + std::to_string(i) + ".pdf") ==
                        expected[static_cast<size_t>(i - 1)])
                << i;
    }
}
