// The varnel command: a host over the library's C interface that compresses one PDF file or
// many (several at once), from and to files, directories or the standard streams.
//
//   varnel [OPTIONS] INPUT OUTPUT          compress INPUT into OUTPUT (either may be "-")
//   varnel [OPTIONS] -o DIR INPUT...       compress each INPUT into DIR under its own name
//   varnel [OPTIONS] INPUT... DIR          the same, DIR an existing directory
//   varnel [OPTIONS] --in-place INPUT...   replace each INPUT by its compressed form
//   varnel check [OPTIONS] FILE...         the size each FILE would have, nothing written
//   varnel info FILE                       one line of JSON describing the loaded document
//
// Exit status: 0 when every file was written, 1 when any failed (the others are still
// written), 2 for a usage error; for check, 0 when a FILE would save 1 % or more, 1 when none
// would, 2 when a FILE cannot be read.
//
// The stages are files of their own (tools/cli_impl.h lists them); main calls them in order.
#include <vector>

#include "tools/cli_impl.h"
#include "varnel/write/cleanup.h"

int main(int argc, char **argv) {
    varnel::install_exit_cleanup();
    cli::settings s;
    const int done = cli::parse_args(argc, argv, &s);
    if (done >= 0) return done;
    std::vector<cli::job> jobs;
    cli::reporting r;
    const int bad = cli::plan_jobs(&s, &jobs, &r);
    if (bad >= 0) return bad;
    cli::run_all(&jobs, s, r);
    if (r.summary) cli::print_summary(jobs);
    const int status = cli::exit_status(jobs);
    if (s.compare && status == 0) return cli::write_comparison(s, jobs[0], s.report);
    return status;
}
