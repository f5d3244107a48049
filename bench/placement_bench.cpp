// The cost of the image-placement analysis per page over the shared corpus, beside the cost of
// loading the same document, so the analysis can be seen as a share of the work on a file.
//
// One pair of benchmarks per corpus file: "load/<file>" (folium_load_mem) and
// "placements/<file>" (placements_build on the loaded document); the per_page counter is the
// time per page, the label the number of images. Files that do not load are skipped.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "folium/folium.h"

namespace {

std::string read_file(const std::string &path) {
    std::string out;
    FILE *f = fopen(path.c_str(), "rb");
    if (f == nullptr) return out;
    char buf[65536];
    size_t n = 0;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    fclose(f);
    return out;
}

struct corpus_file {
    std::string name;
    std::string bytes;
    int pages;
};

std::vector<corpus_file> &corpus() {
    static std::vector<corpus_file> files;
    return files;
}

void bm_load(benchmark::State &state, const corpus_file *f) {
    for (auto _ : state) {
        folium_doc doc{};
        benchmark::DoNotOptimize(folium_load_mem(f->bytes.data(), f->bytes.size(), "bench", &doc));
        folium_doc_free(&doc);
    }
    state.counters["per_page"] = benchmark::Counter(
        f->pages, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void bm_placements(benchmark::State &state, const corpus_file *f) {
    folium_doc doc{};
    if (folium_load_mem(f->bytes.data(), f->bytes.size(), "bench", &doc) != 1) {
        folium_doc_free(&doc);
        state.SkipWithError("does not load");
        return;
    }
    int images = 0;
    for (auto _ : state) {
        folium::placement_table t{};
        if (folium::placements_build(&doc, &t) != 0) state.SkipWithError("no memory");
        images = t.count;
        folium::placements_free(&t);
    }
    folium_doc_free(&doc);
    // A label, not a counter: the CSV reporter needs the same counters on every row.
    state.SetLabel(std::to_string(images) + " images");
    state.counters["per_page"] = benchmark::Counter(
        f->pages, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

}  // namespace

int main(int argc, char **argv) {
    std::string dir = std::string(VARNEL_SHARED_DIR) + "/corpus";
    std::vector<std::string> names;
    if (DIR *d = opendir(dir.c_str())) {
        while (dirent *e = readdir(d)) {
            std::string n = e->d_name;
            std::string low = n;
            std::transform(low.begin(), low.end(), low.begin(), [](unsigned char c) {
                return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
            });
            if (low.size() > 4 && low.compare(low.size() - 4, 4, ".pdf") == 0) names.push_back(n);
        }
        closedir(d);
    }
    std::sort(names.begin(), names.end());
    auto &files = corpus();
    files.reserve(names.size());
    for (const auto &n : names) {
        corpus_file f{n, read_file(dir + "/" + n), 0};
        folium_doc doc{};
        int ok = folium_load_mem(f.bytes.data(), f.bytes.size(), n.c_str(), &doc);
        f.pages = doc.pages.count;
        folium_doc_free(&doc);
        if (ok == 1 && f.pages > 0) files.push_back(std::move(f));
    }
    for (const auto &f : files) {
        benchmark::RegisterBenchmark(("load/" + f.name).c_str(), bm_load, &f);
        benchmark::RegisterBenchmark(("placements/" + f.name).c_str(), bm_placements, &f);
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
