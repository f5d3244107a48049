// The varnel command's --help, printed from the table of arguments, and its --version.
//
// A row is two spaces, the synopsis padded to 26 columns, then the help text, its later lines
// indented to the same column 28. Sections come in their order, each row within its section
// in table order.
#include "tools/cli_impl.h"

#include <stdio.h>

namespace cli {
namespace {

constexpr int HELP_COLUMN = 28;

void print_row(const option_spec &o) {
    const int width = printf("  %s", o.synopsis);
    printf("%*s", HELP_COLUMN - width, "");
    for (const char *p = o.help; *p != '\0'; ++p) {
        putchar(*p);
        if (*p == '\n') printf("%*s", HELP_COLUMN, "");
    }
    putchar('\n');
}

}  // namespace

int show_help(const char *) {
    fputs(usage_text(), stdout);
    printf("\n%s", about_text());
    for (int s = 0; s < SECTION_COUNT; ++s) {
        const help_section section = static_cast<help_section>(s);
        printf("\n%s:\n", section_title(section));
        for (const option_spec &o : option_table()) {
            if (o.section == section && o.help != nullptr) print_row(o);
        }
    }
    return 0;
}

int show_version(const char *) {
    printf("varnel %s\n", varnel_version());
    return 0;
}

}  // namespace cli
