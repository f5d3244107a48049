// The CCITT fax decoder on a 2500 x 3300 page (a letter page at 300 ppi: text lines and rules)
// coded by libtiff's tiffcp as T.6, T.4 one-dimensional and T.4 two-dimensional. Prints the
// decoding speed in megapixels and in megabytes of output (packed rows) per second.
//
// Run: build/bench/ccitt_bench [repeats]   (needs python3 with PIL, and tiffcp)
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

#include <string>
#include <vector>

#include "codecs/ccitt.h"

namespace {

double now() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

std::vector<uint8_t> read_all(const std::string &path) {
    std::vector<uint8_t> out;
    FILE *f = fopen(path.c_str(), "rb");
    if (f == nullptr) return out;
    uint8_t buf[65536];
    size_t n = 0;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.insert(out.end(), buf, buf + n);
    fclose(f);
    return out;
}

}  // namespace

int main(int argc, char **argv) {
    const int repeats = argc > 1 ? atoi(argv[1]) : 20;
    char dir[] = "/tmp/ccitt_bench_XXXXXX";
    if (mkdtemp(dir) == nullptr) return 1;
    const std::string make = std::string("/usr/bin/python3 ") + VARNEL_SOURCE_DIR +
                             "/tests/support/ccitt_oracle.py page " + dir;
    if (system(make.c_str()) != 0) {
        fprintf(stderr, "cannot make the page (python3 with PIL, tiffcp)\n");
        return 1;
    }
    constexpr int32_t W = 2500;
    constexpr int32_t H = 3300;
    const struct {
        const char *file;
        int32_t k;
    } codings[] = {{"page_g4.fax", -1}, {"page_g3.fax", 0}, {"page_g3-2d.fax", 1}};
    printf("%-16s %10s %10s %10s\n", "coding", "coded KB", "Mpx/s", "MB/s out");
    for (const auto &c : codings) {
        const std::vector<uint8_t> fax = read_all(std::string(dir) + "/" + c.file);
        ccitt_params p;
        ccitt_params_default(&p);
        p.k = c.k;
        p.columns = W;
        p.rows = H;
        double best = 1e9;
        uint64_t out_len = 0;
        for (int r = 0; r < repeats; ++r) {
            uint8_t *out = nullptr;
            int64_t rows = 0;
            const double t0 = now();
            const int st =
                ccitt_decode(fax.data(), fax.size(), &p, uint64_t{1} << 30, &out, &out_len, &rows);
            const double t = now() - t0;
            free(out);
            if (st != CCITT_OK || rows != H) {
                fprintf(stderr, "%s: status %d, %lld rows\n", c.file, st,
                        static_cast<long long>(rows));
                return 1;
            }
            if (t < best) best = t;
        }
        printf("%-16s %10.1f %10.1f %10.1f\n", c.file, static_cast<double>(fax.size()) / 1024.0,
               static_cast<double>(W) * H / best / 1e6, static_cast<double>(out_len) / best / 1e6);
    }
    const std::string clean = std::string("rm -rf '") + dir + "'";
    return system(clean.c_str()) == 0 ? 0 : 1;
}
