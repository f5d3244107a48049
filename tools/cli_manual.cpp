// The varnel command's manual page, varnel.1, printed from the table of arguments in the man
// macros of roff (groff_man(7)): the usage lines, the about text, a section per group of
// options with the help rows of --help, then the exit status and the environment.
//
// The help rows are wrapped for the terminal; here their lines are joined into one paragraph
// and the formatter fills them anew.
#include <stdio.h>

#include <string>

#include "tools/cli_impl.h"

namespace cli {
namespace {

// Text for roff: a backslash is written \e, a hyphen \- (so that options copy and search as
// typed), and a line that would begin with a control character ('.' or '\'') is guarded by
// the zero-width \&.
std::string roff(const char *text) {
    std::string out;
    bool line_start = true;
    for (const char *p = text; *p != '\0'; ++p) {
        if (line_start && (*p == '.' || *p == '\'')) out += "\\&";
        line_start = *p == '\n';
        if (*p == '\\')
            out += "\\e";
        else if (*p == '-')
            out += "\\-";
        else
            out += *p;
    }
    return out;
}

// The help text's lines joined with spaces, for the formatter to fill.
std::string joined(const char *help) {
    std::string t = help;
    for (char &c : t)
        if (c == '\n') c = ' ';
    return t;
}

}  // namespace

int show_manual(const char *) {
    printf(".TH VARNEL 1 \"\" \"varnel %s\" \"User Commands\"\n", varnel_version());
    printf(".SH NAME\nvarnel \\- make PDF files smaller\n");
    // The usage lines without their "usage:" and indentation, one per line as typed.
    printf(".SH SYNOPSIS\n.nf\n");
    const std::string usage = usage_text();
    size_t start = 0;
    while (start < usage.size()) {
        size_t end = usage.find('\n', start);
        if (end == std::string::npos) end = usage.size();
        std::string line = usage.substr(start, end - start);
        const size_t at = line.find("varnel");
        if (at != std::string::npos) line = line.substr(at);
        printf("%s\n", roff(line.c_str()).c_str());
        start = end + 1;
    }
    printf(".fi\n.SH DESCRIPTION\n%s", roff(joined(about_text()).c_str()).c_str());
    printf("\n.PP\nPresets:");
    for (const preset_spec &p : preset_table()) printf(" %s", p.name);
    printf(" (see \\fB\\-\\-preset\\fR).\n.SH OPTIONS\n");
    for (int s = 0; s < SECTION_COUNT; ++s) {
        const help_section section = static_cast<help_section>(s);
        printf(".SS %s\n", roff(section_title(section)).c_str());
        for (const option_spec &o : option_table()) {
            if (o.section != section || o.help == nullptr) continue;
            printf(".TP\n.B %s\n%s\n", roff(o.synopsis).c_str(),
                   roff(joined(o.help).c_str()).c_str());
        }
    }
    printf(
        ".SH EXIT STATUS\n"
        "0 when every file was written; 1 when any failed (the others are still written); 2 for "
        "a usage error; 3 when every failure is an encrypted file that the password given, or "
        "none, does not open.\n"
        "For \\fBcheck\\fR: 0 when a FILE would shrink by 1%% or more, 1 when none would, 2 when "
        "a FILE cannot be read.\n"
        ".SH ENVIRONMENT\n"
        ".TP\n.B VARNEL_PASSWORD\n"
        "the password of encrypted inputs when neither \\fB\\-\\-password\\fR nor "
        "\\fB\\-\\-password\\-file\\fR is given.\n"
        ".TP\n.B TERM\n"
        "when it is \\fBdumb\\fR, no progress line is drawn on standard error (none is drawn "
        "when standard error is no terminal either). The line is redrawn with a carriage "
        "return alone, never an escape sequence.\n");
    return 0;
}

}  // namespace cli
