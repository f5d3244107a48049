// The varnel command's plan: pairs every input with its output by the positional forms and
// checks that the options asked for fit together, before anything is written.
#include "tools/cli_impl.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <sys/stat.h>
#include <unistd.h>

namespace cli {
namespace {

bool is_directory(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string base_name(const std::string &path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Whether a file can be written at path: no directory there, and a directory above it that
// takes new files. (The comparison is written last, so it is checked before anything is.)
bool report_writable(const std::string &path) {
    if (is_directory(path)) return false;
    const size_t slash = path.rfind('/');
    const std::string dir = slash == std::string::npos ? "."
                            : slash == 0               ? "/"
                                                       : path.substr(0, slash);
    return access(dir.c_str(), W_OK | X_OK) == 0;
}

}  // namespace

int resolve_password(settings *s) {
    // Given on the command line, else read from a file, else from the environment, so that it
    // need not show in a process listing.
    if (s->password != nullptr && s->password_file != nullptr)
        return usage_error("--password and --password-file exclude each other");
    if (s->password != nullptr) {
        s->password_text = s->password;
    } else if (s->password_file != nullptr) {
        FILE *f = fopen(s->password_file, "rb");
        if (f == nullptr) return usage_error("cannot read the password file %s", s->password_file);
        char line[1024];
        const size_t n = fread(line, 1, sizeof line - 1, f);
        fclose(f);
        line[n] = '\0';
        s->password_text.assign(line, strcspn(line, "\r\n"));
    } else if (const char *env = getenv("VARNEL_PASSWORD"); env != nullptr) {
        s->password_text = env;
    }
    s->opts.password = s->password_text.empty() ? nullptr : s->password_text.c_str();
    return -1;
}

int plan_jobs(settings *s, std::vector<job> *jobs, reporting *r) {
    const bool in_place = s->in_place != 0;
    const char *out_dir = s->out_dir;
    const std::vector<std::string> &paths = s->paths;
    r->level = s->verbosity;
    r->json = s->json != 0;

    // Pair every input with its output.
    bool single = false;
    // -o names the output file when there is one input and no such directory, as most tools
    // read it; a name ending in '/' always means a directory, and one starting with '-' is
    // more likely an option given by mistake than a file to create.
    const bool out_file = out_dir != nullptr && !in_place && paths.size() == 1 &&
                          !is_directory(out_dir) && out_dir[0] != '\0' && out_dir[0] != '-' &&
                          out_dir[strlen(out_dir) - 1] != '/';
    if (out_file) {
        single = true;
        job j;
        j.input = paths[0];
        j.output = out_dir;
        jobs->push_back(j);
    } else if (in_place || out_dir != nullptr) {
        if (in_place && out_dir != nullptr)
            return usage_error("--in-place and -o exclude each other");
        if (paths.empty()) return usage_error("no INPUT given");
        if (out_dir != nullptr && !is_directory(out_dir))
            return usage_error("%s is not a directory", out_dir);
        for (const std::string &p : paths) {
            if (p == "-") return usage_error("standard input (-) needs the INPUT OUTPUT form");
            job j;
            j.input = p;
            j.output = in_place ? p : std::string(out_dir) + "/" + base_name(p);
            jobs->push_back(j);
        }
    } else if (paths.size() == 2 && !(paths[1] != "-" && is_directory(paths[1]))) {
        single = true;
        job j;
        j.input = paths[0];
        j.output = paths[1];
        jobs->push_back(j);
    } else if (paths.size() >= 2 && paths.back() != "-" && is_directory(paths.back())) {
        for (size_t k = 0; k + 1 < paths.size(); ++k) {
            if (paths[k] == "-")
                return usage_error("standard input (-) needs the INPUT OUTPUT form");
            job j;
            j.input = paths[k];
            j.output = paths.back() + "/" + base_name(paths[k]);
            jobs->push_back(j);
        }
    } else if (paths.size() > 2) {
        return usage_error(
            "%s is not a directory (several inputs need -o DIR, --in-place or a "
            "directory last)",
            paths.back().c_str());
    } else {
        return usage_error("expected INPUT and OUTPUT");
    }
    for (size_t a = 0; a < jobs->size(); ++a) {
        for (size_t b = a + 1; b < jobs->size(); ++b) {
            if ((*jobs)[a].output == (*jobs)[b].output && (*jobs)[a].output != "-")
                return usage_error("two inputs would both be written to %s",
                                   (*jobs)[a].output.c_str());
        }
    }
    // One report describes one file's run.
    if (s->report != nullptr && !single)
        return usage_error("--report needs one INPUT and one OUTPUT");
    // "-" names no file here: the report is a file of its own, never standard output, which may
    // carry the PDF.
    if (s->report != nullptr && strcmp(s->report, "-") == 0)
        return usage_error("--report needs a file name (standard output cannot take the report)");
    if (s->report != nullptr && s->opts.classic)
        return usage_error("--report and --classic exclude each other");
    if (s->compare && s->report == nullptr) return usage_error("--compare needs --report=FILE");
    if (s->compare && !report_writable(s->report))
        return usage_error("cannot write the report %s", s->report);
    if (s->compare && (*jobs)[0].input == "-")
        return usage_error("--compare needs INPUT to be a file (it is read once per preset)");
    // With --compare the report is the page of every preset, written after the output.
    s->opts.report = s->compare ? nullptr : s->report;
    if (const int bad = resolve_password(s); bad >= 0) return bad;
    const bool to_stdout = single && (*jobs)[0].output == "-";
    if (r->json && to_stdout)
        return usage_error("--json cannot share standard output with the PDF written to -");

    r->print_stats = single && !to_stdout && r->level != QUIET;
    r->summary = r->level == VERBOSE || (!single && r->level == NORMAL);
    // On a terminal: the count of files done, and with one file at a time (one file, or -j 1)
    // the stages of the one being compressed.
    const bool status = r->level != QUIET && status_line_wanted();
    r->progress = !single && status;
    if (status && (s->jobs <= 1 || jobs->size() == 1)) progress_attach(&s->opts);
    return -1;
}

}  // namespace cli
