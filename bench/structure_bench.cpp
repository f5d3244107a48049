// Structural compression against the classic writer and qpdf's lossless rewrite on the shared
// corpus: for every PDF all three handle, the total and the geometric mean of output/input and
// the total time. Not a timed test; run it by hand:
//
//   build/bench/structure_bench [corpus dir] [level]
#include <dirent.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "varnel/varnel.h"

namespace {

// Wall-clock seconds from the monotonic clock, so changes to the system time cannot distort a
// difference. Wall time also covers the qpdf child process, which this process's CPU time would
// not.
double now() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Gives -1 when stat fails, so the caller's test for a size above zero rejects a missing output as
// well as an empty one.
long long size_of(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : -1;
}

// Running sums for one compressor. log_sum adds the natural logarithms of output/input, from which
// the geometric mean is taken at the end.
struct column {
    const char *name;
    long long out = 0;
    double log_sum = 0;
    double seconds = 0;
};

}  // namespace

int main(int argc, char **argv) {
    const std::string corpus = argc > 1 ? argv[1] : VARNEL_SHARED_DIR "/corpus";
    const int level = argc > 2 ? atoi(argv[2]) : 0;
    std::vector<std::string> files;
    if (DIR *d = opendir(corpus.c_str())) {
        while (dirent *e = readdir(d)) {
            const std::string n = e->d_name;
            if (n.size() > 4 && n.compare(n.size() - 4, 4, ".pdf") == 0) files.push_back(n);
        }
        closedir(d);
    }
    // readdir promises no order; sorting keeps runs comparable.
    std::sort(files.begin(), files.end());
    char tmpl[] = "/tmp/structure_bench_XXXXXX";
    const std::string dir = mkdtemp(tmpl);
    const std::string out = dir + "/out.pdf";
    column cols[3] = {{"recommended"}, {"classic"}, {"qpdf lossless"}};
    long long in_total = 0;
    int n = 0;
    for (const std::string &f : files) {
        const std::string in = corpus + "/" + f;
        long long sizes[3];
        double secs[3];
        bool ok = true;
        // Stops at the first failure, leaving later sizes and times unset; they are read only when
        // all three succeeded.
        for (int c = 0; c < 3 && ok; ++c) {
            // Removes the previous result, so that a compressor that writes nothing is not
            // credited with an older file's size.
            unlink(out.c_str());
            const double t0 = now();
            if (c == 0) {
                varnel_options o;
                varnel_options_init(&o, sizeof o);
                o.level = level;
                ok = varnel_compress(in.c_str(), out.c_str(), &o) == 0;
            } else if (c == 1) {
                ok = varnel_file(in.c_str(), out.c_str(), level) == 0;
            } else {
                const std::string cmd =
                    "qpdf --recompress-flate --compression-level=9 "
                    "--object-streams=generate '" +
                    in + "' '" + out + "' >/dev/null 2>&1";
                const int rc = system(cmd.c_str());
                // qpdf exits with 3 when it succeeded with warnings, so that counts as handled.
                ok = WIFEXITED(rc) && (WEXITSTATUS(rc) == 0 || WEXITSTATUS(rc) == 3);
            }
            secs[c] = now() - t0;
            sizes[c] = size_of(out);
            ok = ok && sizes[c] > 0;
        }
        if (!ok) {
            printf("skipped (not handled by all three): %s\n", f.c_str());
            // Nothing has been added to the sums yet, so all three columns cover the same files.
            continue;
        }
        const long long in_size = size_of(in);
        in_total += in_size;
        ++n;
        for (int c = 0; c < 3; ++c) {
            cols[c].out += sizes[c];
            // Ratios of 0.5 and 0.8 average to exp((ln 0.5 + ln 0.8) / 2), about 0.632. Each file
            // weighs the same here, while the total ratio is dominated by large files.
            cols[c].log_sum += log(static_cast<double>(sizes[c]) / static_cast<double>(in_size));
            cols[c].seconds += secs[c];
        }
    }
    rmdir(dir.c_str());
    printf("\n%d files, %lld input bytes, level %d\n\n", n, in_total, level);
    printf("| settings | output bytes | total out/in | geo-mean out/in | time (s) |\n");
    printf("|---|---:|---:|---:|---:|\n");
    for (const column &c : cols) {
        // With no file handled, both ratios print as 0 instead of dividing by zero.
        printf("| %s | %lld | %.3f | %.3f | %.2f |\n", c.name, c.out,
               n ? static_cast<double>(c.out) / static_cast<double>(in_total) : 0.0,
               n ? exp(c.log_sum / n) : 0.0, c.seconds);
    }
    return 0;
}
