// Document loading time against object and page counts: the time per object must stay flat.
//
// Generates PDFs of 1,000 / 10,000 / 100,000 objects (one page, the rest small dictionaries,
// arrays and streams, a third of them inside object streams) and of 100 / 1,000 / 10,000 pages
// (a two-level page tree with a content stream per page) into $VARNEL_BENCH_DIR, or
// /tmp/varnel_load_bench, and loads each with folium_load. The files are left in place so that
// other tools can be timed on the same bytes.
#include <benchmark/benchmark.h>
#include <sys/stat.h>

#include <string>
#include <utility>
#include <vector>

#include "folium/folium.h"
#include "support/pdf_builder.h"

namespace {

// An unset or empty variable selects the default directory. The mkdir result is ignored because
// the directory may exist from an earlier run; mkdir makes only the last path component, so the
// parent must be there already.
std::string bench_dir() {
    const char *d = getenv("VARNEL_BENCH_DIR");
    std::string dir = d && *d ? d : "/tmp/varnel_load_bench";
    mkdir(dir.c_str(), 0755);
    return dir;
}

void save(const std::string &path, const std::string &bytes) {
    FILE *f = fopen(path.c_str(), "wb");
    if (f == nullptr) return;
    fwrite(bytes.data(), 1, bytes.size(), f);
    fclose(f);
}

// One page and `n` objects in all.
std::string objects_file(int n) {
    std::string path = bench_dir() + "/objects_" + std::to_string(n) + ".pdf";
    pdftest::pdf_builder b;
    b.obj(1, "<</Type/Catalog/Pages 2 0 R>>");
    b.obj(2, "<</Type/Pages/Kids[3 0 R]/Count 1>>");
    b.obj(3, "<</Type/Page/Parent 2 0 R/MediaBox[0 0 612 792]/Contents 4 0 R>>");
    b.stream(4, "", "BT /F1 12 Tf 72 720 Td (objects) Tj ET");
    int num = 5;
    // Object numbers and bodies waiting for an object stream; they are written in batches of 100,
    // each under one container.
    std::vector<std::pair<int, std::string>> members;
    while (num <= n) {
        switch (num % 3) {
            case 0:
                b.obj(num, "<</Type/Annot/Rect[0 0 10 10]/N " + std::to_string(num) + ">>");
                break;
            case 1:
                b.stream(num, "", "q 1 0 0 1 " + std::to_string(num) + " 0 cm Q");
                break;
            default:
                // The container needs a number of its own, so a member is queued only while num +
                // 1 still fits within n. When num is n itself, the object is written directly as a
                // plain array.
                if (num + 1 <= n) {
                    members.push_back({num, "[1 2 3 (member " + std::to_string(num) + ")]"});
                    if (members.size() == 100) {
                        // The container takes the number after its last member and the extra
                        // increment steps over it. The first batch holds 5, 8, ... 302, its
                        // container is 303, and the loop goes on at 304.
                        b.objstm(num + 1, members);
                        members.clear();
                        num++;
                    }
                } else {
                    b.obj(num, "[" + std::to_string(num) + "]");
                }
        }
        num++;
    }
    // The last, partly filled batch goes under the next free number: with n = 1000, the 32 members
    // from 905 to 998 go into object 1001.
    if (!members.empty()) b.objstm(num++, members);
    save(path, b.finish("/Root 1 0 R"));
    return path;
}

// `pages` pages under nodes of at most 100 kids each.
std::string pages_file(int pages) {
    std::string path = bench_dir() + "/pages_" + std::to_string(pages) + ".pdf";
    pdftest::pdf_builder b;
    // Rounded up, so a remainder gets a node of its own: 101 pages need 2 nodes.
    int nodes = (pages + 99) / 100;
    // Numbers are laid out ahead so that objects can refer to later ones: nodes from 3, then two
    // numbers per page, the page and its content stream. With 1,000 pages the nodes are 3 to 12,
    // page 0 is object 13, and page 105 is object 223 under node 4.
    int first_node = 3, first_page = first_node + nodes;
    b.obj(1, "<</Type/Catalog/Pages 2 0 R>>");
    std::string kids;
    for (int i = 0; i < nodes; i++) kids += std::to_string(first_node + i) + " 0 R ";
    b.obj(2, "<</Type/Pages/Kids[" + kids + "]/Count " + std::to_string(pages) + ">>");
    for (int i = 0; i < nodes; i++) {
        std::string k;
        int count = 0;
        for (int p = i * 100; p < pages && p < (i + 1) * 100; p++, count++)
            k += std::to_string(first_page + 2 * p) + " 0 R ";
        b.obj(first_node + i,
              "<</Type/Pages/Parent 2 0 R/Kids[" + k + "]/Count " + std::to_string(count) + ">>");
    }
    for (int p = 0; p < pages; p++) {
        int num = first_page + 2 * p;
        int parent = first_node + p / 100;
        b.obj(num, "<</Type/Page/Parent " + std::to_string(parent) +
                       " 0 R/MediaBox[0 0 612 792]/Rotate 90/Contents " + std::to_string(num + 1) +
                       " 0 R>>");
        b.stream(num + 1, "", "BT /F1 12 Tf 72 720 Td (page " + std::to_string(p) + ") Tj ET");
    }
    save(path, b.finish("/Root 1 0 R"));
    return path;
}

void load_file(benchmark::State &state, const std::string &path) {
    int64_t objects = 0, pages = 0;
    for (auto _ : state) {
        folium_doc doc;
        if (folium_load(path.c_str(), &doc) != 1) {
            state.SkipWithError(folium_last_error());
            folium_doc_free(&doc);
            // The benchmark loop must be left once an error is reported, and the document is freed
            // on this path too.
            return;
        }
        // The counts are read before the document is freed; freeing is part of the timed work.
        objects = doc.objs.count;
        pages = doc.pages.count;
        folium_doc_free(&doc);
    }
    state.counters["objects"] = static_cast<double>(objects);
    state.counters["pages"] = static_cast<double>(pages);
    // The rate is objects times iterations over elapsed time, and inverting it gives seconds per
    // object: 100,000 objects at 20 ms a load give 2e-7, which is 200 ns.
    state.counters["ns_per_object"] = benchmark::Counter(
        static_cast<double>(objects),
        benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_LoadObjects(benchmark::State &state) {
    // The library may call this function several times per size while it settles the iteration
    // count; the static paths keep the file from being built again each time.
    static std::string paths[3];
    int n = static_cast<int>(state.range(0));
    // Sizes other than 1000 and 10000 share the last slot, so a further Arg needs a slot of its
    // own or it would load another size's file.
    std::string &p = paths[n == 1000 ? 0 : n == 10000 ? 1 : 2];
    if (p.empty()) p = objects_file(n);
    load_file(state, p);
}
BENCHMARK(BM_LoadObjects)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

void BM_LoadPages(benchmark::State &state) {
    static std::string paths[3];
    int n = static_cast<int>(state.range(0));
    std::string &p = paths[n == 100 ? 0 : n == 1000 ? 1 : 2];
    // Generation happens before the timed loop in load_file, so it does not count towards the
    // result.
    if (p.empty()) p = pages_file(n);
    load_file(state, p);
}
BENCHMARK(BM_LoadPages)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
