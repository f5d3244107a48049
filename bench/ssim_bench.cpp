// The cost of choosing a JPEG quality by SSIM, per megapixel: the SSIM of two luma planes, one
// encode and one decode of the library's codec (a search spends a few of each), and the whole
// compression of a one-image PDF with the search (the level's floor) against the same with one
// fixed quality (no search). Items processed are pixels, so the rates read as pixels a second.
#include <benchmark/benchmark.h>
#include <stdio.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "images/jpeg.h"
#include "images/ssim.h"
#include "varnel/varnel.h"

namespace {

// A photograph-like RGB image: gradients, waves, a few sharp edges and a little noise.
std::vector<uint8_t> photo(int w, int h) {
    std::vector<uint8_t> px(static_cast<size_t>(w) * static_cast<size_t>(h) * 3);
    uint32_t r = 1;
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++) {
            uint8_t *p = &px[(static_cast<size_t>(y) * static_cast<size_t>(w) + x) * 3];
            const double fx = static_cast<double>(x) / (w - 1),
                         fy = static_cast<double>(y) / (h - 1);
            const double edge = ((x / 97 + y / 61) % 3 == 0) ? 40 : 0;
            const double base[3] = {40 + 160 * fx + 20 * std::sin(y * 0.05) + edge,
                                    60 + 120 * fy + 25 * std::cos(x * 0.07),
                                    200 - 120 * fx * fy + 15 * std::sin((x + y) * 0.03) - edge};
            for (int c = 0; c < 3; c++) {
                r = r * 1103515245u + 12345u;
                const double v = base[c] + static_cast<double>((r >> 16) % 9) - 4.0;
                p[c] = static_cast<uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : v));
            }
        }
    return px;
}

constexpr int W = 1600, H = 1250;  // two megapixels

const std::vector<uint8_t> &photo_cached() {
    static const std::vector<uint8_t> px = photo(W, H);
    return px;
}

std::vector<uint8_t> encode(const std::vector<uint8_t> &px, int q, bool optimize = true) {
    jpeg::encode_params p{};
    p.quality = q;
    p.continuous_quality = true;
    p.components = 3;
    p.optimize_huffman = optimize;
    uint8_t *out = nullptr;
    uint64_t len = 0;
    if (!jpeg::encode(px.data(), W, H, &p, &out, &len)) return {};
    std::vector<uint8_t> v(out, out + len);
    free(out);
    return v;
}

void BM_Ssim(benchmark::State &state) {
    const std::vector<uint8_t> &px = photo_cached();
    const std::vector<uint8_t> j = encode(px, 60);
    int32_t w = 0, h = 0;
    const char *msg = nullptr;
    uint8_t *rgba = jpeg::decode_mem(j.data(), j.size(), nullptr, &w, &h, &msg);
    float *a = images::luma_plane(px.data(), W * 3, 3, W, H);
    float *b = images::luma_plane(rgba, W * 4, 4, W, H);
    for (auto _ : state) {
        double v = 0;
        if (images::ssim(a, b, W, H, &v) != images::SSIM_OK) state.SkipWithError("ssim failed");
        benchmark::DoNotOptimize(v);
    }
    state.SetItemsProcessed(state.iterations() * W * H);
    free(a);
    free(b);
    free(rgba);
}
BENCHMARK(BM_Ssim)->Unit(benchmark::kMillisecond);

void BM_EncodeOnce(benchmark::State &state) {
    const std::vector<uint8_t> &px = photo_cached();
    for (auto _ : state) benchmark::DoNotOptimize(encode(px, 85));
    state.SetItemsProcessed(state.iterations() * W * H);
}
BENCHMARK(BM_EncodeOnce)->Unit(benchmark::kMillisecond);

// The same with the example Huffman tables of Annex K.3: the same decoded samples, one pass.
void BM_EncodeExampleTables(benchmark::State &state) {
    const std::vector<uint8_t> &px = photo_cached();
    for (auto _ : state) benchmark::DoNotOptimize(encode(px, 85, false));
    state.SetItemsProcessed(state.iterations() * W * H);
}
BENCHMARK(BM_EncodeExampleTables)->Unit(benchmark::kMillisecond);

void BM_DecodeOnce(benchmark::State &state) {
    const std::vector<uint8_t> j = encode(photo_cached(), 85);
    for (auto _ : state) {
        int32_t w = 0, h = 0;
        const char *msg = nullptr;
        uint8_t *rgba = jpeg::decode_mem(j.data(), j.size(), nullptr, &w, &h, &msg);
        benchmark::DoNotOptimize(rgba);
        free(rgba);
    }
    state.SetItemsProcessed(state.iterations() * W * H);
}
BENCHMARK(BM_DecodeOnce)->Unit(benchmark::kMillisecond);

// A one-page PDF drawing the photo as an uncompressed RGB image, with a correct xref table.
std::string one_image_pdf() {
    const std::vector<uint8_t> &px = photo_cached();
    std::string s = "%PDF-1.4\n";
    std::vector<size_t> off;
    auto obj = [&](const std::string &body) {
        off.push_back(s.size());
        s += std::to_string(off.size()) + " 0 obj\n" + body + "\nendobj\n";
    };
    obj("<</Type/Catalog/Pages 2 0 R>>");
    obj("<</Type/Pages/Kids[3 0 R]/Count 1>>");
    obj("<</Type/Page/Parent 2 0 R/MediaBox[0 0 576 450]/Resources<</XObject<</Im1 5 0 R>>>>"
        "/Contents 4 0 R>>");
    const std::string content = "q 576 0 0 450 0 0 cm /Im1 Do Q";
    obj("<</Length " + std::to_string(content.size()) + ">>\nstream\n" + content + "\nendstream");
    obj("<</Type/XObject/Subtype/Image/Width " + std::to_string(W) + "/Height " +
        std::to_string(H) + "/ColorSpace/DeviceRGB/BitsPerComponent 8/Length " +
        std::to_string(px.size()) + ">>\nstream\n" +
        std::string(reinterpret_cast<const char *>(px.data()), px.size()) + "\nendstream");
    const size_t xref = s.size();
    s += "xref\n0 " + std::to_string(off.size() + 1) + "\n0000000000 65535 f \n";
    for (size_t o : off) {
        char line[32];
        snprintf(line, sizeof line, "%010zu 00000 n \n", o);
        s += line;
    }
    s += "trailer\n<</Size " + std::to_string(off.size() + 1) + "/Root 1 0 R>>\nstartxref\n" +
         std::to_string(xref) + "\n%%EOF\n";
    return s;
}

// state.range(0): the level; state.range(1): 1 to search by the level's floor, 0 to code at the
// level's preset quality given as a fixed one (85, 70, 45: what the presets code).
void BM_Compress(benchmark::State &state) {
    static const std::string pdf = one_image_pdf();
    varnel_options o;
    varnel_options_init(&o, sizeof o);
    o.level = static_cast<int32_t>(state.range(0));
    o.target_ppi = 0;
    static constexpr int32_t preset[3] = {85, 70, 45};
    if (state.range(1) == 0) o.jpeg_quality = preset[o.level];
    size_t out_len = 0;
    for (auto _ : state) {
        void *out = nullptr;
        if (varnel_compress_mem(pdf.data(), pdf.size(), &out, &out_len, &o) != 0)
            state.SkipWithError(varnel_last_error());
        varnel_free(out);
    }
    state.counters["out_bytes"] = static_cast<double>(out_len);
    state.SetItemsProcessed(state.iterations() * W * H);
}
BENCHMARK(BM_Compress)
    ->ArgsProduct({{0, 1, 2}, {0, 1}})
    ->ArgNames({"level", "search"})
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
