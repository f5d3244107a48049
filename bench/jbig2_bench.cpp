// JBIG2 generic-region encoding time per megapixel (ms/MP, the counter "ms_per_MP") and the
// output size in bits per pixel, beside the DEFLATE stream the image route makes of the same
// 1-bit rows (nu_deflate), on a letter page at 300 dpi like a scan of text, a page of noise (the
// worst case: every pixel coded, none typical) and a blank page (every row typical).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <string>

#include "codecs/flate.h"
#include "codecs/jbig2.h"
#include "support/bilevel_fixtures.h"

namespace {

constexpr int W = 2550, H = 3300;  // US letter at 300 dpi

std::string noise_page() {
    std::string s(static_cast<size_t>((W + 7) / 8) * H, '\0');
    uint32_t r = 7;
    for (char &c : s) {
        r = r * 1103515245u + 12345u;
        c = static_cast<char>(r >> 23);
    }
    return s;
}

const std::string &page(int kind) {
    static const std::string text = pdftest::text_page(W, H, false), noise = noise_page(),
                             blank(static_cast<size_t>((W + 7) / 8) * H, '\xff');
    return kind == 0 ? text : (kind == 1 ? noise : blank);
}

void BM_Jbig2Encode(benchmark::State &state) {
    const std::string &p = page(static_cast<int>(state.range(0)));
    const uint8_t *rows = reinterpret_cast<const uint8_t *>(p.data());
    uint64_t len = 0;
    using clock = std::chrono::steady_clock;
    const clock::time_point start = clock::now();
    for (auto _ : state) {
        uint8_t *out = nullptr;
        if (jbig2_encode_generic(rows, (W + 7) / 8, W, H, JBIG2_INVERT, &out, &len) != 0) {
            state.SkipWithError("encode failed");
            return;
        }
        benchmark::DoNotOptimize(out);
        free(out);
    }
    const double mp = static_cast<double>(W) * H / 1e6;
    const double ms = std::chrono::duration<double, std::milli>(clock::now() - start).count();
    state.counters["ms_per_MP"] = ms / (mp * static_cast<double>(state.iterations()));
    state.counters["bits_per_px"] = static_cast<double>(len) * 8 / (mp * 1e6);
    uint8_t *z = nullptr;
    uint64_t z_len = 0;
    if (nu_deflate(rows, p.size(), &z, &z_len) == 0) {
        state.counters["deflate_bits_per_px"] = static_cast<double>(z_len) * 8 / (mp * 1e6);
        free(z);
    }
}
BENCHMARK(BM_Jbig2Encode)
    ->ArgName("text0_noise1_blank2")
    ->DenseRange(0, 2)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
