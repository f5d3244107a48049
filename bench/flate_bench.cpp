// The DEFLATE encoder against system zlib on the decoded streams of the shared corpus:
// throughput (bytes/s of input) and ratio (compressed / decoded, in percent).
//
// Run: build/bench/flate_bench [--benchmark_filter=...]   (needs ../shared/corpus)
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <stdlib.h>
#include <zlib.h>

#include <string>
#include <vector>

#include "codecs/flate.h"
#include "folium/folium.h"

namespace {

// The two fields are filled together: total is the sum of the stream sizes and serves as the input
// size of one benchmark pass.
struct corpus_streams {
    std::vector<std::vector<uint8_t>> streams;
    uint64_t total = 0;
};

// Every stream of every corpus file that the document core can decode, as the pipeline sees it.
const corpus_streams &load_streams() {
    static corpus_streams c;
    // The corpus is read on the first call and shared by the later ones. The flag is set before
    // the scan, so a corpus that is not found gives an empty set from then on, without another
    // try.
    static bool done = false;
    if (done) return c;
    done = true;
    std::string dir = std::string(VARNEL_SHARED_DIR) + "/corpus";
    DIR *d = opendir(dir.c_str());
    if (!d) return c;
    while (dirent *e = readdir(d)) {
        std::string name = e->d_name;
        if (name.size() < 4 ||
            (name.substr(name.size() - 4) != ".pdf" && name.substr(name.size() - 4) != ".PDF"))
            continue;
        // Zeroed because it is freed below even when loading fails.
        folium_doc doc = {};
        if (folium_load((dir + "/" + name).c_str(), &doc) == 1) {
            for (int32_t i = 0; i < doc.objs.count; ++i) {
                const folium_obj &o = doc.objs.items[i];
                if (!o.has_stream || o.dict_pos < 0) continue;
                uint64_t n = 0;
                int32_t pred = 0;
                int64_t row = 0;
                uint8_t *b = folium::decode_stream(&o, doc.data, doc.len, &n, &pred, &row);
                if (!b) continue;
                if (n > 0) {
                    c.streams.emplace_back(b, b + n);
                    c.total += n;
                }
                free(b);
            }
        }
        folium_doc_free(&doc);
    }
    closedir(d);
    return c;
}

// Both sizes are for a single pass over the corpus. The input is multiplied by the iteration count
// to give throughput, while the ratio needs no scaling: 25 bytes out of 100 is 25 percent.
void report(benchmark::State &state, uint64_t in, uint64_t out) {
    state.SetBytesProcessed(static_cast<int64_t>(in) * state.iterations());
    state.counters["ratio_pct"] = in ? 100.0 * static_cast<double>(out) / in : 0.0;
    state.counters["streams"] = static_cast<double>(load_streams().streams.size());
}

void BM_nu_deflate(benchmark::State &state) {
    const corpus_streams &c = load_streams();
    if (c.streams.empty()) {
        state.SkipWithError("corpus not found");
        return;
    }
    uint64_t out_total = 0;
    for (auto _ : state) {
        // Restarted on each iteration, so the reported size is that of the last pass and not a sum
        // over all of them.
        out_total = 0;
        for (const auto &s : c.streams) {
            uint8_t *out = nullptr;
            uint64_t out_len = 0;
            if (nu_deflate(s.data(), s.size(), &out, &out_len) == 0) out_total += out_len;
            free(out);
        }
    }
    report(state, c.total, out_total);
}
BENCHMARK(BM_nu_deflate)->Unit(benchmark::kMillisecond);

void BM_zlib(benchmark::State &state) {
    const corpus_streams &c = load_streams();
    if (c.streams.empty()) {
        state.SkipWithError("corpus not found");
        return;
    }
    int level = static_cast<int>(state.range(0));
    uint64_t out_total = 0;
    // Kept outside the loop so that its storage is reused and, after the largest stream, resizing
    // no longer allocates.
    std::vector<uint8_t> out;
    for (auto _ : state) {
        out_total = 0;
        for (const auto &s : c.streams) {
            uLongf n = compressBound(static_cast<uLong>(s.size()));
            out.resize(n);
            if (compress2(out.data(), &n, s.data(), static_cast<uLong>(s.size()), level) == Z_OK)
                out_total += n;
        }
    }
    report(state, c.total, out_total);
}
// The arguments are zlib levels: 1 is the fastest, 6 the usual default and 9 the strongest.
BENCHMARK(BM_zlib)->Arg(1)->Arg(6)->Arg(9)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
