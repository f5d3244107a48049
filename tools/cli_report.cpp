// What the varnel command prints about its jobs: errors, JSON lines, verbose lines, the
// progress line and the summary.
#include "tools/cli_impl.h"

#include <inttypes.h>
#include <stdio.h>

namespace cli {
namespace {

std::string json_string(const std::string &s) {
    std::string o = "\"";
    for (const char ch : s) {
        const unsigned char c = static_cast<unsigned char>(ch);
        if (c == '"' || c == '\\') {
            o += '\\';
            o += static_cast<char>(c);
        } else if (c < 0x20) {
            char esc[8];
            snprintf(esc, sizeof esc, "\\u%04x", c);
            o += esc;
        } else {
            o += static_cast<char>(c);
        }
    }
    return o + "\"";
}

const char *display_name(const std::string &path, bool input) {
    if (path != "-") return path.c_str();
    return input ? "standard input" : "standard output";
}

}  // namespace

void print_job(const job &j, const reporting &r) {
    if (!j.ok) fprintf(stderr, "varnel: %s: %s\n", display_name(j.input, true), j.error.c_str());
    if (r.json) {
        std::string line = "{\"input\":" + json_string(j.input) +
                           ",\"output\":" + json_string(j.output) +
                           ",\"ok\":" + (j.ok ? "true" : "false");
        if (j.ok && j.stats.size() > 2) {
            line += ',';
            line.append(j.stats, 1, j.stats.size() - 2);
        } else if (!j.ok) {
            line += ",\"error\":" + json_string(j.error);
        }
        printf("%s}\n", line.c_str());
    } else if (r.print_stats && j.ok) {
        printf("%s\n", j.stats.c_str());
    }
    if (r.level == VERBOSE && j.ok) {
        fprintf(stderr, "%s -> %s: %" PRId64 " -> %" PRId64 " bytes (%.1f%%)\n",
                display_name(j.input, true), display_name(j.output, false), j.in_size, j.out_size,
                j.in_size > 0
                    ? static_cast<double>(j.out_size) * 100.0 / static_cast<double>(j.in_size)
                    : 0.0);
    }
    fflush(stdout);
}

void print_summary(const std::vector<job> &jobs) {
    int64_t in = 0, out = 0;
    size_t failed = 0;
    for (const job &j : jobs) {
        if (!j.ok) {
            ++failed;
            continue;
        }
        in += j.in_size;
        out += j.out_size;
    }
    fprintf(stderr,
            "varnel: %zu file%s, %" PRId64 " -> %" PRId64 " bytes, saved %" PRId64
            " (%.1f%%), %zu failed\n",
            jobs.size(), jobs.size() == 1 ? "" : "s", in, out, in - out,
            in > 0 ? static_cast<double>(in - out) * 100.0 / static_cast<double>(in) : 0.0, failed);
}

void erase_progress(const reporting &r) {
    if (r.progress) fputs("\r\033[K", stderr);
}

void print_progress(const reporting &r, size_t done, size_t total, const job &finished) {
    if (!r.progress || done == total) return;
    fprintf(stderr, "[%zu/%zu] %s", done, total, display_name(finished.input, true));
    fflush(stderr);
}

}  // namespace cli
