// The varnel command: a host over the library's C interface that compresses one PDF file or
// many (several at once), from and to files, directories or the standard streams.
//
//   varnel [OPTIONS] INPUT OUTPUT          compress INPUT into OUTPUT (either may be "-")
//   varnel [OPTIONS] -o DIR INPUT...       compress each INPUT into DIR under its own name
//   varnel [OPTIONS] INPUT... DIR          the same, DIR an existing directory
//   varnel [OPTIONS] --in-place INPUT...   replace each INPUT by its compressed form
//   varnel check FILE                      "worth compressing" (0), "nothing to gain" (1)
//   varnel info FILE                       one line of JSON describing the loaded document
//
// Exit status: 0 when every file was written, 1 when any failed (the others are still
// written), 2 for a usage error or, for check, a file that cannot be examined.
//
// The stages are files of their own (tools/cli_impl.h lists them); this one reads the command
// line and calls them.
#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tools/cli_impl.h"
#include "varnel/cleanup.h"
#include "varnel/varnel.h"

namespace {

constexpr const char *kUsage =
    "usage: varnel [OPTIONS] INPUT OUTPUT\n"
    "       varnel [OPTIONS] -o DIR INPUT...\n"
    "       varnel [OPTIONS] INPUT... DIR\n"
    "       varnel [OPTIONS] --in-place INPUT...\n"
    "       varnel check FILE\n"
    "       varnel info FILE\n"
    "       varnel --help | --version\n";

constexpr const char *kHelp =
    "\n"
    "Makes PDF files smaller: streams are re-encoded with DEFLATE and suitable images as JPEG.\n"
    "INPUT or OUTPUT \"-\" is standard input or standard output, so varnel works in a pipe.\n"
    "The output is written to a temporary file and renamed over OUTPUT only when complete.\n"
    "\n"
    "Where the results go:\n"
    "  -o DIR, --output-dir=DIR  write each INPUT into DIR under its own file name; use it to\n"
    "                            compress many files in one run. A directory given as the last\n"
    "                            argument does the same.\n"
    "  --in-place                replace each INPUT by its compressed form (atomically)\n"
    "\n"
    "How hard to compress:\n"
    "  -l N, -lN, --level=N      0: images as JPEG quality 85 (default, close to the original);\n"
    "                            1: quality 70 and images drawn above 450 ppi brought to 300\n"
    "                            (what a printer needs); 2: quality 55 and images drawn above\n"
    "                            225 ppi brought to 150, for reading on screen\n"
    "  --ppi=N                   bring images drawn above 1.5 x N pixels per inch down to N\n"
    "                            (0: never), instead of the level's resolution\n"
    "  --lossless                re-encode no image lossily: JPEGs keep their pixels (their\n"
    "                            coding is rewritten), other images are packed losslessly\n"
    "  --report=FILE             also write FILE, an HTML page showing what was done to every\n"
    "                            image, with pictures before and after, to choose a level by eye\n"
    "  --classic                 the library's first output form (PDF 1.4, every object kept,\n"
    "                            classic cross-reference table), for readers that need it\n"
    "  --no-object-streams       write no object streams (PDF 1.4 readers need this)\n"
    "  --keep-unused             keep objects that nothing refers to (to keep data a later\n"
    "                            edit may need)\n"
    "  --keep-duplicates         keep identical objects separate (to keep the file's object\n"
    "                            structure as it was)\n"
    "  --keep-fonts              keep embedded fonts whole instead of keeping only the glyphs\n"
    "                            the pages show (to keep text a later edit may add)\n"
    "\n"
    "How fast:\n"
    "  -j N, --jobs=N            compress N files at once and use N threads within each file\n"
    "                            (1..256; default 1: one file at a time, one thread)\n"
    "  --threads=N               threads within each file (0: one per core), overriding -j's\n"
    "\n"
    "What it prints:\n"
    "  (default)                 for INPUT OUTPUT, the statistics JSON on standard output; for\n"
    "                            several files, a summary on standard error; a progress line\n"
    "                            on standard error when it is a terminal\n"
    "  --json                    one JSON object per file on standard output, for scripts\n"
    "  -v, --verbose             a line per file and the summary on standard error\n"
    "  -q, --quiet               nothing but error messages\n"
    "\n"
    "Other commands:\n"
    "  check FILE                tells whether FILE holds streams worth compressing (exit 0)\n"
    "                            or not (exit 1); exit 2 when FILE cannot be examined\n"
    "  info FILE                 prints what the document core found in FILE\n"
    "  --version                 prints the version\n";

__attribute__((format(printf, 1, 2))) int usage_error(const char *fmt, ...) {
    fputs("varnel: ", stderr);
    va_list args;
    va_start(args, fmt);
    vfprintf(stderr, fmt, args);
    va_end(args);
    fprintf(stderr, "\n%s(varnel --help tells more)\n", kUsage);
    return 2;
}

// Parses a whole decimal number in [lo, hi]; false on anything else.
bool parse_int(const char *s, long lo, long hi, int *out) {
    if (s == nullptr || *s == '\0') return false;
    char *end = nullptr;
    errno = 0;
    const long v = strtol(s, &end, 10);
    if (errno != 0 || *end != '\0' || v < lo || v > hi) return false;
    *out = static_cast<int>(v);
    return true;
}

bool is_directory(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string base_name(const std::string &path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

int main(int argc, char **argv) {
    varnel::install_exit_cleanup();
    if (argc < 2) return usage_error("missing arguments");
    const char *first = argv[1];
    if (strcmp(first, "--help") == 0 || strcmp(first, "-h") == 0) {
        fputs(kUsage, stdout);
        fputs(kHelp, stdout);
        return 0;
    }
    if (strcmp(first, "--version") == 0) {
        printf("varnel %s\n", varnel_version());
        return 0;
    }
    if (strcmp(first, "info") == 0 || strcmp(first, "check") == 0) {
        if (argc != 3) return usage_error("%s expects exactly one FILE", first);
        return first[0] == 'i' ? cli::cmd_info(argv[2]) : cli::cmd_check(argv[2]);
    }

    varnel_options opts;
    varnel_options_init(&opts, sizeof opts);
    cli::reporting r;
    int jobs_at_once = 0;  // 0: not given
    int threads = -1;      // -1: not given
    bool in_place = false;
    const char *out_dir = nullptr;
    const char *report = nullptr;
    std::vector<std::string> paths;
    bool options_done = false;
    for (int i = 1; i < argc; ++i) {
        const char *a = argv[i];
        if (options_done || a[0] != '-' || a[1] == '\0') {
            paths.emplace_back(a);
            continue;
        }
        if (strcmp(a, "--") == 0) {
            options_done = true;
            continue;
        }
        // An option's value: "-xV", "--name=V" or the next argument.
        const char *value = nullptr;
        auto takes = [&](const char *shrt, const char *lng) {
            const size_t sl = shrt ? strlen(shrt) : 0, ll = strlen(lng);
            if ((shrt && strcmp(a, shrt) == 0) || strcmp(a, lng) == 0) {
                value = i + 1 < argc ? argv[++i] : "";
                return true;
            }
            if (shrt && strncmp(a, shrt, sl) == 0 && a[1] != '-') {
                value = a + sl;
                return true;
            }
            if (strncmp(a, lng, ll) == 0 && a[ll] == '=') {
                value = a + ll + 1;
                return true;
            }
            return false;
        };
        if (takes("-l", "--level")) {
            if (!parse_int(value, 0, 2, &opts.level))
                return usage_error("--level must be 0, 1 or 2 (got \"%s\")", value);
        } else if (takes("-j", "--jobs")) {
            if (!parse_int(value, 1, 256, &jobs_at_once))
                return usage_error("--jobs must be a whole number from 1 to 256 (got \"%s\")",
                                   value);
        } else if (takes(nullptr, "--threads")) {
            if (!parse_int(value, 0, 256, &threads))
                return usage_error("--threads must be a whole number from 0 to 256 (got \"%s\")",
                                   value);
        } else if (takes("-o", "--output-dir")) {
            if (*value == '\0') return usage_error("--output-dir needs a directory");
            out_dir = value;
        } else if (strcmp(a, "--in-place") == 0) {
            in_place = true;
        } else if (strcmp(a, "--json") == 0) {
            r.json = true;
        } else if (strcmp(a, "-q") == 0 || strcmp(a, "--quiet") == 0) {
            r.level = cli::QUIET;
        } else if (strcmp(a, "-v") == 0 || strcmp(a, "--verbose") == 0) {
            r.level = cli::VERBOSE;
        } else if (takes(nullptr, "--ppi")) {
            if (!parse_int(value, 0, 100000, &opts.target_ppi))
                return usage_error("--ppi must be a whole number from 0 to 100000 (got \"%s\")",
                                   value);
        } else if (takes(nullptr, "--report")) {
            if (*value == '\0') return usage_error("--report needs a file name");
            report = value;
        } else if (strcmp(a, "--lossless") == 0) {
            opts.lossless = 1;
        } else if (strcmp(a, "--classic") == 0) {
            opts.classic = 1;
        } else if (strcmp(a, "--no-object-streams") == 0) {
            opts.object_streams = 0;
        } else if (strcmp(a, "--keep-unused") == 0) {
            opts.drop_unused = 0;
        } else if (strcmp(a, "--keep-duplicates") == 0) {
            opts.merge_duplicates = 0;
        } else if (strcmp(a, "--keep-fonts") == 0) {
            opts.subset_fonts = 0;
        } else {
            return usage_error("unknown option %s", a);
        }
    }
    opts.threads = threads >= 0 ? threads : jobs_at_once > 0 ? jobs_at_once : 1;

    // Pair every input with its output.
    std::vector<cli::job> jobs;
    bool single = false;
    if (in_place || out_dir != nullptr) {
        if (in_place && out_dir != nullptr)
            return usage_error("--in-place and -o exclude each other");
        if (paths.empty()) return usage_error("no INPUT given");
        if (out_dir != nullptr && !is_directory(out_dir))
            return usage_error("%s is not a directory", out_dir);
        for (const std::string &p : paths) {
            if (p == "-") return usage_error("standard input (-) needs the INPUT OUTPUT form");
            cli::job j;
            j.input = p;
            j.output = in_place ? p : std::string(out_dir) + "/" + base_name(p);
            jobs.push_back(j);
        }
    } else if (paths.size() == 2 && !(paths[1] != "-" && is_directory(paths[1]))) {
        single = true;
        cli::job j;
        j.input = paths[0];
        j.output = paths[1];
        jobs.push_back(j);
    } else if (paths.size() >= 2 && paths.back() != "-" && is_directory(paths.back())) {
        for (size_t k = 0; k + 1 < paths.size(); ++k) {
            if (paths[k] == "-")
                return usage_error("standard input (-) needs the INPUT OUTPUT form");
            cli::job j;
            j.input = paths[k];
            j.output = paths.back() + "/" + base_name(paths[k]);
            jobs.push_back(j);
        }
    } else if (paths.size() > 2) {
        return usage_error(
            "%s is not a directory (several inputs need -o DIR, --in-place or a "
            "directory last)",
            paths.back().c_str());
    } else {
        return usage_error("expected INPUT and OUTPUT");
    }
    for (size_t a = 0; a < jobs.size(); ++a) {
        for (size_t b = a + 1; b < jobs.size(); ++b) {
            if (jobs[a].output == jobs[b].output && jobs[a].output != "-")
                return usage_error("two inputs would both be written to %s",
                                   jobs[a].output.c_str());
        }
    }
    // One report describes one file's run.
    if (report != nullptr && !single) return usage_error("--report needs one INPUT and one OUTPUT");
    if (report != nullptr && opts.classic)
        return usage_error("--report and --classic exclude each other");
    opts.report = report;
    const bool to_stdout = single && jobs[0].output == "-";
    if (r.json && to_stdout)
        return usage_error("--json cannot share standard output with the PDF written to -");

    r.print_stats = single && !to_stdout && r.level != cli::QUIET;
    r.summary = r.level == cli::VERBOSE || (!single && r.level == cli::NORMAL);
    r.progress = !single && r.level != cli::QUIET && isatty(STDERR_FILENO) != 0;
    cli::run_all(&jobs, jobs_at_once > 0 ? jobs_at_once : 1, &opts, r);
    if (r.summary) cli::print_summary(jobs);
    return cli::exit_status(jobs);
}
