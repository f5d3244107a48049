// The varnel command's manual page and bash completion: both made from the options table that
// makes --help, so every argument --help lists is in both; the page renders, the script parses
// and completes, and the build's copies are what the command prints.
#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>

#include "support/shell.h"

using pdftest::have;
using pdftest::scratch_dir;
using pdftest::shell;
using pdftest::slurp;
using pdftest::spit;

namespace {

// Every argument --help names in its left column: the options ("--level", "-l") and the
// sub-commands ("check", "info").
std::set<std::string> help_arguments() {
    std::set<std::string> names;
    std::istringstream lines(shell("'" VARNEL_CLI "' --help"));
    for (std::string line; std::getline(lines, line);) {
        if (line.size() < 3 || line.compare(0, 2, "  ") != 0 || line[2] == ' ') continue;
        std::istringstream words(line.substr(2, 26));
        bool first = true;
        for (std::string w; words >> w; first = false) {
            w = w.substr(0, w.find_first_of("=,["));
            if (w.size() > 1 && w[0] == '-')
                names.insert(w.size() > 2 && w[1] != '-' ? w.substr(0, 2) : w);
            else if (first && w[0] != '(')
                names.insert(w);
        }
    }
    return names;
}

// The name as the manual page writes it: every hyphen \-.
std::string roff_name(const std::string &name) {
    std::string out;
    for (char c : name) out += c == '-' ? std::string("\\-") : std::string(1, c);
    return out;
}

TEST(Manual, EveryArgumentOfTheTableIsInThePageAndTheCompletion) {
    const std::set<std::string> names = help_arguments();
    // A sample of what the table holds, so that a parse of --help gone wrong cannot pass empty.
    for (const char *known : {"--level", "-l", "--preset", "--json", "check", "info", "--help-man"})
        EXPECT_EQ(names.count(known), 1u) << known;
    const std::string page = shell("'" VARNEL_CLI "' --help-man");
    const std::string completion = shell("'" VARNEL_CLI "' --help-completion");
    for (const std::string &name : names) {
        SCOPED_TRACE(name);
        EXPECT_NE(page.find(roff_name(name)), std::string::npos);
        EXPECT_TRUE(completion.find(" " + name + " ") != std::string::npos ||
                    completion.find(" " + name + "\"") != std::string::npos);
    }
    // The build writes the same files, for cmake --install to put in share/.
    EXPECT_TRUE(slurp(VARNEL_BINARY_DIR "/varnel.1") == page);
    EXPECT_TRUE(slurp(VARNEL_BINARY_DIR "/varnel.bash-completion") == completion);
}

TEST(Manual, ThePageRendersWithoutWarnings) {
    if (!have("groff")) GTEST_SKIP() << "no groff";
    scratch_dir tmp;
    spit(tmp.dir + "/varnel.1", shell("'" VARNEL_CLI "' --help-man"));
    // -ww: every warning; -z: no output, so that only the warnings come out.
    EXPECT_EQ(shell("groff -man -Tutf8 -ww -z '" + tmp.dir + "/varnel.1' 2>&1"), "");
    const std::string text = shell("groff -man -Tascii -P-c -P-b -P-u '" + tmp.dir + "/varnel.1'");
    for (const char *shown :
         {"NAME", "varnel - make PDF files smaller", "SYNOPSIS", "varnel check [OPTIONS] FILE...",
          "--jpeg-quality=N", "EXIT STATUS", "VARNEL_PASSWORD"})
        EXPECT_NE(text.find(shown), std::string::npos) << shown << "\n" << text;
}

TEST(Completion, ParsesAndCompletesTheValuesAnOptionTakes) {
    scratch_dir tmp;
    const std::string script = tmp.dir + "/varnel.bash";
    spit(script, shell("'" VARNEL_CLI "' --help-completion"));
    ASSERT_EQ(system(("bash -n '" + script + "'").c_str()), 0);
    struct Case {
        const char *words;  // COMP_WORDS as bash splits the line (at '=' too)
        const char *expected;
    };
    const Case cases[] = {
        {"varnel --preset = e", "ebook"}, {"varnel a.pdf --preset e", "ebook"},
        {"varnel -l \"\"", "0 1 2"},      {"varnel --lev", "--level"},
        {"varnel ch", "check"},           {"varnel check --js", "--json"},
        {"varnel a.pdf ch", ""},  // the sub-commands stand first only
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.words);
        const std::string cmd = "cd '" + tmp.dir + "' && bash -c 'source \"$0\"; COMP_WORDS=(" +
                                std::string(c.words) +
                                "); COMP_CWORD=$((${#COMP_WORDS[@]} - 1)); _varnel; "
                                "echo \"${COMPREPLY[*]}\"' '" +
                                script + "'";
        EXPECT_EQ(shell(cmd), std::string(c.expected) + "\n");
    }
}

}  // namespace
