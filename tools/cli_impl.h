// What the varnel command's own files share: the table of its arguments, the settings they
// fill, the jobs they make and the entry of each stage. Nothing outside tools/ includes it.
//
// The stages, each a file: cli_options.cpp holds the table; cli_parse.cpp reads the command
// line by it and cli_help.cpp prints --help from it, cli_manual.cpp the manual page and
// cli_completion.cpp the shell completion; cli_plan.cpp pairs the inputs with their outputs;
// cli_commands.cpp is the check and info sub-commands; cli_jobs.cpp compresses;
// cli_report.cpp prints what the jobs did, cli_progress.cpp the stages of the file being
// compressed, cli_compare.cpp the report of every preset side by side; varnel_main.cpp calls
// them in that order.
#ifndef VARNEL_TOOLS_CLI_IMPL_H
#define VARNEL_TOOLS_CLI_IMPL_H

#include <stddef.h>
#include <stdint.h>

#include <span>
#include <string>
#include <vector>

#include "varnel/varnel.h"

namespace cli {

// ---- What the command line asks for ----

enum verbosity_level : int32_t { QUIET, NORMAL, VERBOSE };

// Filled by parse_args; the texts are borrowed from argv.
struct settings {
    varnel_options opts;             // the library's options, from varnel_options_init
    int32_t verbosity;               // QUIET, NORMAL or VERBOSE
    int32_t json;                    // 1: one JSON line per file on standard output
    int32_t jobs;                    // files at once; 0: not given
    int32_t threads;                 // threads within a file; -1: not given
    int32_t in_place;                // 1: each INPUT is replaced by its compressed form
    const char *out_dir;             // null: not given
    const char *report;              // null: not given
    const char *password;            // --password, null: not given
    const char *password_file;       // --password-file, null: not given
    int32_t level_given;             // 1: --level or --preset was given
    int32_t compare;                 // 1: --compare, the report shows every preset
    std::string password_text;       // the password the library is given (opts.password)
    std::vector<std::string> paths;  // the operands, in order ("-": a standard stream)
};

// ---- Presets ----

// A named set of the options people choose together (the README's table says what each does).
struct preset_spec {
    const char *name;
    int32_t level;
    int32_t lossless;
    int32_t target_ppi;    // -1: the level's
    int32_t jpeg_quality;  // 0: the level's
};
// The preset of that name, or null.
const preset_spec *find_preset(const char *name);
// Every preset, in the order --help names them.
std::span<const preset_spec> preset_table();

// ---- The table of arguments ----

// How an argument is written and what its value must be.
enum arg_kind : uint8_t {
    ARG_FLAG,     // takes no value: stores `flag` in its field
    ARG_NUMBER,   // a whole decimal number in [lo, hi], stored in its field
    ARG_REAL,     // a decimal fraction strictly between 0 and 1 ("0.95"), stored in `real`
    ARG_TEXT,     // a non-empty text, stored in its text field
    ARG_PRESET,   // the name of a preset, which sets several library options at once
    ARG_ACTION,   // only as the first argument: runs `action` and ends the command
    ARG_COMMAND,  // only as the first argument: a sub-command that reads the options after it
                  // as the compression does (those check_takes allows) and FILE operands,
                  // then runs `command`
    ARG_NOTE,     // no argument: a help row saying what happens when its section's options are
                  // not given
};

// The groups --help shows, in its order (their titles are in cli_options.cpp).
enum help_section : uint8_t {
    SECTION_RESULTS,
    SECTION_EFFORT,
    SECTION_SPEED,
    SECTION_OUTPUT,
    SECTION_OTHER,
    SECTION_COUNT
};

// One argument the command knows. An option with a value takes it as "-xV", "--name=V" or
// the next argument ("" when there is none); a flag is matched whole. Records are written
// with designated initializers: a field not named keeps the default below.
struct option_spec {
    const char *name = nullptr;        // "--level", a sub-command's word ("check"); null: a note
    const char *short_name = nullptr;  // "-l", or null
    arg_kind kind = ARG_FLAG;
    const char *value_name = nullptr;  // "N", "DIR", "FILE"; null when it takes no value
    int32_t lo = 0, hi = 0;            // ARG_NUMBER: the accepted range
    int32_t flag = 0;                  // ARG_FLAG: the value stored
    // What it sets: a library option (within settings::opts), or the command's own setting,
    // or for ARG_TEXT where the value goes.
    int32_t varnel_options::*option = nullptr;
    int32_t settings::*setting = nullptr;
    double varnel_options::*real = nullptr;  // ARG_REAL: the library option it sets
    const char *settings::*text = nullptr;
    // ARG_ACTION: what it does, given the FILE when value_name is set (exactly one must
    // follow), else null (whatever follows is ignored); returns the exit status.
    int (*action)(const char *file) = nullptr;
    // ARG_COMMAND: what it does with the settings read; returns the exit status.
    int (*command)(settings *s) = nullptr;
    // The usage error for a bad value; for ARG_NUMBER the parser adds ` (got "VALUE")`.
    const char *bad_value = nullptr;
    help_section section = SECTION_OTHER;
    const char *synopsis = nullptr;  // the --help row's left column: "-l N, -lN, --level=N"
    // The row's right column as printed, lines split by '\n'; null: not listed (the usage
    // lines name it).
    const char *help = nullptr;
};

// Every argument, in the order --help lists them. The parser, --help, the manual page and the
// shell completion are made from it.
std::span<const option_spec> option_table();
// The usage lines every usage error and --help begin with.
const char *usage_text();
// The paragraph --help prints before the sections.
const char *about_text();
// The title --help prints above a section's rows.
const char *section_title(help_section section);

// ---- Parsing (cli_parse.cpp) ----

// Prints "varnel: MESSAGE", the usage lines and the pointer to --help on standard error;
// returns 2, the status of a usage error.
__attribute__((format(printf, 1, 2))) int usage_error(const char *fmt, ...);

// Reads the command line into *s by the table. Returns -1 when there are files to compress,
// else the exit status of what is already done: a first-argument action or sub-command (help,
// version, check, info) or a usage error (2, printed).
[[nodiscard]] int parse_args(int argc, char **argv, settings *s);

// ---- Help (cli_help.cpp) ----

// Prints the usage lines and the help made from the table, or the version; returns 0.
int show_help(const char *unused);
int show_version(const char *unused);

// ---- The manual page and the shell completion (cli_manual.cpp, cli_completion.cpp) ----

// The manual page varnel.1 (roff, man macros) on standard output; returns 0.
int show_manual(const char *unused);
// The completion script for bash on standard output; returns 0.
int show_bash_completion(const char *unused);

// ---- The check and info sub-commands (cli_commands.cpp) ----

// Whether the sub-command check takes the option: those that change the output (but for
// --report: check writes nothing), how fast, and what is printed.
bool check_takes(const option_spec &o);
// For each FILE (s->paths) the size the compression with s->opts would give, in memory,
// nothing written; with --json per level (0, 1 and 2, or the one asked for). 0 when some FILE
// would shrink by at least 1 %, 1 when none would, 2 when a FILE cannot be examined (said on
// standard error, the others still examined).
int cmd_check(settings *s);
// One line of JSON describing the loaded document on standard output (0), or the load's
// error on standard error (1).
int cmd_info(const char *path);

// ---- Jobs (cli_plan.cpp, cli_jobs.cpp) ----

struct job {
    std::string input;   // "-": standard input
    std::string output;  // "-": standard output
    bool ok = false;
    int status = 0;  // varnel_last_status() of a failure
    std::string error;
    std::string stats;  // the library's statistics JSON
    int64_t in_size = 0, out_size = 0;
};

// What the run prints, decided by plan_jobs.
struct reporting {
    int32_t level = NORMAL;
    bool json = false;
    bool print_stats = false;  // the single-file form's statistics JSON on standard output
    bool summary = false;
    bool progress = false;  // standard error is a terminal
};

// The password the library is given: --password, else the first line of --password-file, else
// VARNEL_PASSWORD; sets s->opts.password. -1, or 2 after the usage error.
[[nodiscard]] int resolve_password(settings *s);

// Pairs every input with its output by the positional forms and checks what the options ask
// for together; sets s->opts.report. Returns -1 with *jobs and *r filled, or 2 after printing
// the usage error.
[[nodiscard]] int plan_jobs(settings *s, std::vector<job> *jobs, reporting *r);

// Runs the jobs with s.opts, s.jobs of them at once (one when not given); results are
// reported in the order of the inputs.
void run_all(std::vector<job> *jobs, const settings &s, const reporting &r);

// 0 when every job wrote its file, else 1.
int exit_status(const std::vector<job> &jobs);

// ---- Reporting (cli_report.cpp) ----

// s as a JSON string, quoted and escaped.
std::string json_string(const std::string &s);
// Reads "key":<integer> from the statistics JSON; 0 when absent.
int64_t stats_field(const std::string &stats, const char *key);

// What a finished job has to say: its error, its JSON line, its verbose line, and (unless
// quiet) on standard error what became of a signed document.
void print_job(const job &j, const reporting &r);
// The progress line on a terminal: erased before results are printed, then redrawn with the
// count done and the job just finished, until the last.
void erase_progress(const reporting &r);
void print_progress(const reporting &r, size_t done, size_t total, const job &finished);
// The totals of a run on standard error.
void print_summary(const std::vector<job> &jobs);
// The part of `in` that `out` saves, in percent (negative when out is larger; 0 for an empty in).
double saved_percent(int64_t in, int64_t out);

// ---- The side-by-side report (cli_compare.cpp) ----

// A size for people: bytes below 1 KB, else KB or MB (of 1024) with one decimal.
std::string size_text(int64_t bytes);
// Writes to path the page comparing the presets on the input of the job just done (its output
// written with the options given): 0, or 1 after saying on standard error what failed.
int write_comparison(const settings &s, const job &chosen, const char *path);

// ---- The stages of the file being compressed (cli_progress.cpp) ----

// Whether a status line may be drawn on standard error: it is a terminal that is not dumb. The
// line is redrawn with a carriage return and spaces, never an escape sequence, so NO_COLOR
// asks for nothing it would change.
bool status_line_wanted();
// Draws text as the status line, over what was drawn before.
void status_draw(const std::string &text);
// Gives opts a progress function that draws the stages of the file being compressed, its
// name set by progress_file, on standard error (one file at a time: with several files at
// once the run's own line shows instead).
void progress_attach(varnel_options *opts);
// Names the file whose stages are drawn next, and starts its clock.
void progress_file(const char *name);
// Erases the status line, if one is drawn.
void progress_clear();

}  // namespace cli

#endif  // VARNEL_TOOLS_CLI_IMPL_H
