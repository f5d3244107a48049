// What the varnel command's own files share: the jobs and the entry of each stage. Nothing
// outside tools/ includes it.
//
// The stages, each a file: cli_inspect.cpp is the check and info sub-commands; cli_jobs.cpp
// compresses; cli_report.cpp prints what the jobs did; varnel_main.cpp reads the command line
// and calls them.
#ifndef VARNEL_TOOLS_CLI_IMPL_H
#define VARNEL_TOOLS_CLI_IMPL_H

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "varnel/varnel.h"

namespace cli {

enum verbosity_level : int32_t { QUIET, NORMAL, VERBOSE };

// ---- The check and info sub-commands (cli_inspect.cpp) ----

// "worth compressing" (0) or "nothing to gain" (1) on standard output; 2 when FILE cannot
// be examined, said on standard error.
int cmd_check(const char *path);
// One line of JSON describing the loaded document on standard output (0), or the load's
// error on standard error (1).
int cmd_info(const char *path);

// ---- Jobs (cli_jobs.cpp) ----

struct job {
    std::string input;   // "-": standard input
    std::string output;  // "-": standard output
    bool ok = false;
    std::string error;
    std::string stats;  // the library's statistics JSON
    int64_t in_size = 0, out_size = 0;
};

// What the run prints, decided from the command line.
struct reporting {
    int32_t level = NORMAL;
    bool json = false;
    bool print_stats = false;  // the single-file form's statistics JSON on standard output
    bool summary = false;
    bool progress = false;  // standard error is a terminal
};

// Runs the jobs on `workers` threads; results are reported in the order of the inputs.
void run_all(std::vector<job> *jobs, int workers, const varnel_options *opts, const reporting &r);

// 0 when every job wrote its file, else 1.
int exit_status(const std::vector<job> &jobs);

// ---- Reporting (cli_report.cpp) ----

// What a finished job has to say: its error, its JSON line, its verbose line.
void print_job(const job &j, const reporting &r);
// The progress line on a terminal: erased before results are printed, then redrawn with the
// count done and the job just finished, until the last.
void erase_progress(const reporting &r);
void print_progress(const reporting &r, size_t done, size_t total, const job &finished);
// The totals of a run on standard error.
void print_summary(const std::vector<job> &jobs);

}  // namespace cli

#endif  // VARNEL_TOOLS_CLI_IMPL_H
