// What the varnel command prints about its jobs: errors, JSON lines, verbose lines, the
// progress line (drawn by cli_progress.cpp) and the summary.
#include "tools/cli_impl.h"

#include <inttypes.h>
#include <stdio.h>
#include <stdlib.h>

namespace cli {

std::string json_string(const std::string &s) {
    std::string o = "\"";
    for (const char ch : s) {
        // Where char is signed, a byte of 0x80 or more would be negative and pass the test below
        // 0x20, so the comparisons use the unsigned value.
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

namespace {

// The pointer may point into path, so it is valid only while that string lives unchanged.
const char *display_name(const std::string &path, bool input) {
    if (path != "-") return path.c_str();
    return input ? "standard input" : "standard output";
}

// The signed fields the statistics name, as their JSON strings joined by ", " (the names stay
// quoted and escaped, so that any name reads unambiguously), and how many more were counted.
std::string signed_names(const std::string &stats) {
    const std::string key = "\"signed_fields\":[";
    const size_t p = stats.find(key);
    if (p == std::string::npos) return std::string();
    std::string out;
    bool in_string = false;
    int64_t listed = 0;
    // Walks the array's raw text: a ']' or ',' counts as structure only outside a string, so a
    // field name may contain either.
    for (size_t i = p + key.size(); i < stats.size(); ++i) {
        const char c = stats[i];
        if (!in_string && c == ']') break;
        if (!in_string && c == ',') {
            out += ", ";
            continue;
        }
        out += c;
        // The character after a backslash is copied along with it, so an escaped quote does not
        // end the string.
        if (in_string && c == '\\' && i + 1 < stats.size()) {
            out += stats[++i];
        } else if (c == '"') {
            in_string = !in_string;
            if (!in_string) ++listed;
        }
    }
    // With 5 signatures counted and 3 names listed, the text ends in ", 2 more"; with no names
    // listed it is just "5 more".
    const int64_t more = stats_field(stats, "signatures") - listed;
    if (more > 0) out += (listed > 0 ? ", " : "") + std::to_string(more) + " more";
    return out;
}

// What the signatures are: "field "A", "B" and the catalog's /Perms".
std::string signature_text(const std::string &stats) {
    const std::string names = signed_names(stats);
    const int64_t count = stats_field(stats, "signatures");
    std::string t;
    if (count > 0) t = (count == 1 ? "field " : "fields ") + names;
    if (stats_field(stats, "signed_perms") != 0)
        t += std::string(t.empty() ? "" : " and ") + "the catalog's /Perms";
    return t;
}

// The warnings about signatures: a signed INPUT written unchanged (and how to compress it
// anyway), signatures removed, and signature values that are none.
void print_signatures(const job &j) {
    const char *in = display_name(j.input, true);
    const bool is_signed =
        stats_field(j.stats, "signatures") > 0 || stats_field(j.stats, "signed_perms") != 0;
    // Tested before kept_original, so a file kept for its signatures gets this message even if
    // both fields are set.
    if (stats_field(j.stats, "signed_kept") != 0) {
        fprintf(stderr,
                "varnel: %s: signed (%s): written unchanged so that the signatures stay valid; "
                "--unsign compresses it and removes them\n",
                in, signature_text(j.stats).c_str());
    } else if (is_signed && stats_field(j.stats, "kept_original") != 0) {
        fprintf(stderr,
                "varnel: %s: signed (%s): the rewrite without the signatures was not smaller, "
                "so it is written unchanged, signatures and all\n",
                in, signature_text(j.stats).c_str());
    } else if (is_signed) {
        fprintf(stderr, "varnel: %s: signatures removed (%s); the fields stay, unsigned\n", in,
                signature_text(j.stats).c_str());
    }
    const int64_t bare = stats_field(j.stats, "sig_values_without_byterange");
    if (bare > 0) {
        fprintf(stderr,
                "varnel: %s: %lld signature value%s without /ByteRange: no signature (%s no "
                "bytes), compressed as any other object\n",
                in, static_cast<long long>(bare), bare == 1 ? "" : "s",
                bare == 1 ? "it covers" : "they cover");
    }
}

}  // namespace

// Reads a number by text search, without parsing the JSON: the first place where the quoted key is
// directly followed by a colon counts. A missing key gives 0, the same as a stored zero, and so
// does a value that is no number, such as true.
int64_t stats_field(const std::string &stats, const char *key) {
    const std::string k = std::string("\"") + key + "\":";
    const size_t p = stats.find(k);
    return p == std::string::npos ? 0 : strtoll(stats.c_str() + p + k.size(), nullptr, 10);
}

// Errors, warnings and the verbose line go to standard error; the JSON line or the statistics go
// to standard output. With r.json a failed job gets its line too.
void print_job(const job &j, const reporting &r) {
    if (!j.ok) fprintf(stderr, "varnel: %s: %s\n", display_name(j.input, true), j.error.c_str());
    if (j.ok && r.level != QUIET) print_signatures(j);
    if (r.json) {
        std::string line = "{\"input\":" + json_string(j.input) +
                           ",\"output\":" + json_string(j.output) +
                           ",\"ok\":" + (j.ok ? "true" : "false");
        // Splices the statistics' members into this object by dropping their outer braces: {"a":1}
        // adds "a":1. An empty {} has size 2 and is skipped, which avoids a stray comma.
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
        const bool kept = stats_field(j.stats, "kept_original") != 0;
        const bool kept_signed = stats_field(j.stats, "signed_kept") != 0;
        fprintf(
            stderr, "%s -> %s: %" PRId64 " -> %" PRId64 " bytes, saved %.1f%%%s\n",
            display_name(j.input, true), display_name(j.output, false), j.in_size, j.out_size,
            saved_percent(j.in_size, j.out_size),
            kept_signed ? ", kept: signed" : (kept ? ", kept: the rewrite was not smaller" : ""));
    }
    // Standard output is usually block buffered when piped; flushing here lets a reader see each
    // job's line as it is printed.
    fflush(stdout);
}

// Failed jobs count as files but add no bytes. Jobs of 1000 -> 600 and 500 -> 500 plus a failed
// one give 3 files, 1500 -> 1100 bytes, saved 26.7%, 1 failed.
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
            "varnel: %zu file%s, %" PRId64 " -> %" PRId64 " bytes, saved %.1f%% (%" PRId64
            " bytes), %zu failed\n",
            jobs.size(), jobs.size() == 1 ? "" : "s", in, out, saved_percent(in, out), in - out,
            failed);
}

// Negative when the output grew: 200 -> 250 gives -25.0. An input size of 0 gives 0 instead of a
// division by zero.
double saved_percent(int64_t in, int64_t out) {
    return in > 0 ? static_cast<double>(in - out) * 100.0 / static_cast<double>(in) : 0.0;
}

// Needs no look at the reporting flags, since clearing does nothing when no status line is drawn.
void erase_progress(const reporting &) {
    progress_clear();
}

// Nothing is drawn for the last file, so no count is left on the line where the summary may
// follow.
void print_progress(const reporting &r, size_t done, size_t total, const job &finished) {
    if (!r.progress || done == total) return;
    char count[64];
    snprintf(count, sizeof count, "[%zu/%zu] ", done, total);
    status_draw(count + std::string(display_name(finished.input, true)));
}

}  // namespace cli
