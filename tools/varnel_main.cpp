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
#include <errno.h>
#include <fcntl.h>
#include <inttypes.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "folium/folium.h"
#include "varnel/varnel.h"
#include "varnel/write/cleanup.h"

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

// The "images" member of the info JSON: per image XObject its pixel size and the resolution at
// its largest drawing, the lower of the two axes ("ppi", null when no drawing was measured);
// "placed" is true when every drawing of it was measured.
void print_images(const folium_doc *doc) {
    folium::placement_table t{};
    if (folium::placements_build(doc, &t) != 0) {
        folium::placements_free(&t);
        printf(",\"images\":null");
        return;
    }
    printf(",\"images\":[");
    for (int32_t i = 0; i < t.count; ++i) {
        const folium::image_placement &e = t.items[i];
        bool drawn = (e.flags & folium::PLACED_DRAWN) != 0;
        printf("%s{\"obj\":%" PRId64 ",\"width\":%" PRId64 ",\"height\":%" PRId64 ",\"ppi\":",
               i ? "," : "", e.num, e.width, e.height);
        if (drawn)
            printf("%.1f", e.ppi_x < e.ppi_y ? e.ppi_x : e.ppi_y);
        else
            printf("null");
        printf(",\"placed\":%s}",
               drawn && (e.flags & folium::PLACED_UNCERTAIN) == 0 ? "true" : "false");
    }
    printf("]");
    folium::placements_free(&t);
}

int cmd_info(const char *path) {
    folium_doc doc;
    memset(&doc, 0, sizeof doc);
    if (folium_load(path, &doc) != 1) {
        fprintf(stderr, "varnel: %s\n", folium_last_error());
        folium_doc_free(&doc);
        return 1;
    }
    // The version text holds only digits and '.', so it needs no JSON escaping; guard anyway.
    char version[sizeof doc.xref.version];
    size_t k = 0;
    for (size_t i = 0; i < sizeof doc.xref.version && doc.xref.version[i] != '\0'; ++i) {
        char c = doc.xref.version[i];
        if ((c >= '0' && c <= '9') || c == '.') version[k++] = c;
    }
    version[k] = '\0';
    printf("{\"version\":\"%s\",\"objects\":%d,\"max_object\":%" PRId64 ",\"root\":%" PRId64
           ",\"info\":%" PRId64 ",\"pages\":%d,\"page_boxes\":[",
           version, doc.objs.count, doc.max_num, doc.root, doc.info, doc.pages.count);
    for (int32_t i = 0; i < doc.pages.count; ++i) {
        const folium_page &p = doc.pages.items[i];
        printf("%s[%.10g,%.10g,%.10g,%.10g,%" PRId64 "]", i ? "," : "", p.box_x0, p.box_y0,
               p.box_x1, p.box_y1, p.rotate);
    }
    printf("]");
    print_images(&doc);
    printf("}\n");
    folium_doc_free(&doc);
    return 0;
}

// ---- check ----

// Says on standard error why FILE cannot be examined and returns 2, or returns -1 when it can.
int check_readable(const char *path) {
    FILE *f = fopen(path, "rb");
    if (!f) {
        fprintf(stderr, "varnel: cannot open %s: %s\n", path, strerror(errno));
        return 2;
    }
    char head[5] = {};
    const size_t n = fread(head, 1, sizeof head, f);
    const bool failed = ferror(f) != 0;
    fclose(f);
    if (failed) {
        fprintf(stderr, "varnel: read error on %s\n", path);
        return 2;
    }
    if (n < sizeof head || memcmp(head, "%PDF-", sizeof head) != 0) {
        fprintf(stderr, "varnel: not a PDF file (missing %%PDF header): %s\n", path);
        return 2;
    }
    folium_doc doc;
    memset(&doc, 0, sizeof doc);
    const int loaded = folium_load(path, &doc);
    if (loaded != 1) fprintf(stderr, "varnel: %s\n", folium_last_error());
    folium_doc_free(&doc);
    return loaded == 1 ? -1 : 2;
}

int cmd_check(const char *path) {
    const int bad = check_readable(path);
    if (bad >= 0) return bad;
    if (varnel_check(path) == 1) {
        printf("worth compressing\n");
        return 0;
    }
    printf("nothing to gain\n");
    return 1;
}

// ---- compression jobs ----

struct job {
    std::string input;   // "-": standard input
    std::string output;  // "-": standard output
    bool ok = false;
    std::string error;
    std::string stats;  // the library's statistics JSON
    int64_t in_size = 0, out_size = 0;
};

// The whole of standard input (read to its end: a pipe cannot seek). False on a read error.
bool read_stdin(std::string *data) {
    char chunk[1 << 16];
    size_t n;
    while ((n = fread(chunk, 1, sizeof chunk, stdin)) > 0) data->append(chunk, n);
    return ferror(stdin) == 0;
}

// Writes the bytes to a new file beside `path` and renames it over `path`, so that a failure
// leaves what was there. Empty on success, else the message.
std::string write_whole_file(const std::string &path, const void *bytes, size_t n) {
    const size_t slash = path.rfind('/');
    std::string tmp = (slash == std::string::npos ? std::string() : path.substr(0, slash + 1)) +
                      ".varnel-out-XXXXXX";
    const int fd = mkstemp(tmp.data());
    if (fd < 0) return "cannot write " + path;
    const char *p = static_cast<const char *>(bytes);
    size_t done = 0;
    while (done < n) {
        const ssize_t w = write(fd, p + done, n - done);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) break;
        done += static_cast<size_t>(w);
    }
    // mkstemp makes the file private; give it the permissions a new file normally gets.
    const mode_t mask = umask(0);
    umask(mask);
    const bool ok = done == n && fchmod(fd, 0666 & ~mask) == 0;
    if (close(fd) != 0 || !ok) {
        unlink(tmp.c_str());
        return "write error on " + path;
    }
    if (rename(tmp.c_str(), path.c_str()) != 0) {
        unlink(tmp.c_str());
        return "cannot write " + path;
    }
    return std::string();
}

// Reads "key":<integer> from the statistics JSON; 0 when absent.
int64_t stats_field(const std::string &stats, const char *key) {
    const std::string k = std::string("\"") + key + "\":";
    const size_t p = stats.find(k);
    return p == std::string::npos ? 0 : strtoll(stats.c_str() + p + k.size(), nullptr, 10);
}

// Runs one job; `stdout_lock` serialises writes of PDF bytes to standard output.
void run_job(job *j, const varnel_options *opts, std::mutex *stdout_lock) {
    const bool mem_in = j->input == "-";
    const bool mem_out = j->output == "-";
    if (!mem_in && !mem_out) {
        j->ok = varnel_compress(j->input.c_str(), j->output.c_str(), opts) == 0;
        if (!j->ok) {
            j->error = varnel_last_error();
            return;
        }
        j->stats = varnel_stats();
    } else {
        // The standard streams go through memory: input read to its end, output written whole.
        std::string data;
        if (mem_in) {
            if (!read_stdin(&data)) {
                j->error = "read error on standard input";
                return;
            }
        } else {
            FILE *f = fopen(j->input.c_str(), "rb");
            if (!f) {
                j->error = "cannot open " + j->input;
                return;
            }
            char chunk[1 << 16];
            size_t n;
            while ((n = fread(chunk, 1, sizeof chunk, f)) > 0) data.append(chunk, n);
            const bool failed = ferror(f) != 0;
            fclose(f);
            if (failed) {
                j->error = "read error on " + j->input;
                return;
            }
        }
        void *out = nullptr;
        size_t out_len = 0;
        if (data.empty()) {
            j->error = std::string("not a PDF file (missing %PDF header): ") +
                       (mem_in ? "standard input" : j->input.c_str());
            return;
        }
        if (varnel_compress_mem(data.data(), data.size(), &out, &out_len, opts) != 0) {
            j->error = varnel_last_error();
            return;
        }
        j->stats = varnel_stats();
        if (mem_out) {
            std::lock_guard<std::mutex> hold(*stdout_lock);
            const bool written = fwrite(out, 1, out_len, stdout) == out_len && fflush(stdout) == 0;
            if (!written) j->error = "write error on standard output";
        } else {
            j->error = write_whole_file(j->output, out, out_len);
        }
        varnel_free(out);
        if (!j->error.empty()) return;
        j->ok = true;
    }
    j->in_size = stats_field(j->stats, "input_size");
    j->out_size = stats_field(j->stats, "output_size");
}

// ---- reporting ----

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

enum class verbosity { quiet, normal, verbose };

struct report {
    verbosity level = verbosity::normal;
    bool json = false;
    bool print_stats = false;  // the single-file form's statistics JSON on standard output
    bool summary = false;
    bool progress = false;  // standard error is a terminal
};

// Prints what a finished job has to say: its error, its JSON line, its verbose line.
void print_job(const job &j, const report &r) {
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
    if (r.level == verbosity::verbose && j.ok) {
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

// Runs the jobs on `workers` threads; results are reported in the order of the inputs.
void run_all(std::vector<job> *jobs, int workers, const varnel_options *opts, const report &r) {
    std::mutex lock;  // guards next, done, printed and the report streams
    std::mutex stdout_lock;
    size_t next = 0, done = 0, printed = 0;
    std::vector<char> finished(jobs->size(), 0);
    // The largest inputs start first, so that one big file begun last does not hold up the end
    // of a parallel run; ties keep the input order.
    std::vector<size_t> order(jobs->size());
    std::vector<int64_t> sizes(jobs->size());
    for (size_t k = 0; k < jobs->size(); ++k) {
        order[k] = k;
        struct stat st;
        const std::string &in = (*jobs)[k].input;
        sizes[k] = in != "-" && stat(in.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_size) : 0;
    }
    if (workers > 1) {
        std::stable_sort(order.begin(), order.end(),
                         [&](size_t a, size_t b) { return sizes[a] > sizes[b]; });
    }
    auto worker = [&] {
        for (;;) {
            size_t i;
            {
                std::lock_guard<std::mutex> hold(lock);
                if (next == jobs->size()) return;
                i = order[next++];
            }
            run_job(&(*jobs)[i], opts, &stdout_lock);
            std::lock_guard<std::mutex> hold(lock);
            finished[i] = 1;
            ++done;
            if (r.progress) fputs("\r\033[K", stderr);
            while (printed < jobs->size() && finished[printed]) print_job((*jobs)[printed++], r);
            if (r.progress && done < jobs->size()) {
                fprintf(stderr, "[%zu/%zu] %s", done, jobs->size(),
                        display_name((*jobs)[i].input, true));
                fflush(stderr);
            }
        }
    };
    const size_t n =
        static_cast<size_t>(workers) < jobs->size() ? static_cast<size_t>(workers) : jobs->size();
    std::vector<std::thread> threads;
    for (size_t t = 1; t < n; ++t) threads.emplace_back(worker);
    worker();
    for (std::thread &t : threads) t.join();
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
        return first[0] == 'i' ? cmd_info(argv[2]) : cmd_check(argv[2]);
    }

    varnel_options opts;
    varnel_options_init(&opts, sizeof opts);
    report r;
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
            r.level = verbosity::quiet;
        } else if (strcmp(a, "-v") == 0 || strcmp(a, "--verbose") == 0) {
            r.level = verbosity::verbose;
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
    std::vector<job> jobs;
    bool single = false;
    if (in_place || out_dir != nullptr) {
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
            jobs.push_back(j);
        }
    } else if (paths.size() == 2 && !(paths[1] != "-" && is_directory(paths[1]))) {
        single = true;
        job j;
        j.input = paths[0];
        j.output = paths[1];
        jobs.push_back(j);
    } else if (paths.size() >= 2 && paths.back() != "-" && is_directory(paths.back())) {
        for (size_t k = 0; k + 1 < paths.size(); ++k) {
            if (paths[k] == "-")
                return usage_error("standard input (-) needs the INPUT OUTPUT form");
            job j;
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

    r.print_stats = single && !to_stdout && r.level != verbosity::quiet;
    r.summary = r.level == verbosity::verbose || (!single && r.level == verbosity::normal);
    r.progress = !single && r.level != verbosity::quiet && isatty(STDERR_FILENO) != 0;
    run_all(&jobs, jobs_at_once > 0 ? jobs_at_once : 1, &opts, r);
    if (r.summary) print_summary(jobs);
    for (const job &j : jobs) {
        if (!j.ok) return 1;
    }
    return 0;
}
