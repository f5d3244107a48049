// JPEG encode and decode throughput (megapixels per second) of the library's baseline codec
// against libjpeg-turbo on the same synthetic photos, and the output size per pixel by quality.
//
// libjpeg-turbo is set up like our encoder for a fair comparison: 4:4:4 (no chroma subsampling),
// the Annex K Huffman tables without optimisation, RGBA input and output. The tools of
// jpeg::encode (optimal Huffman tables, 4:2:0), the progressive decoder and the lossless rewrite
// are measured against libjpeg-turbo doing the same work (optimize_coding, 4:2:0 sampling,
// jpeg_simple_progression streams, and a jpeg_read_coefficients / jpeg_write_coefficients
// transcode with optimize_coding). The encoder's strips are also timed on one thread and on one
// per processor, baseline and progressive, and the rewrite in each of its codings.
#include <benchmark/benchmark.h>
#include <stdio.h>
// clang-format off
#include <jpeglib.h>
// clang-format on

#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <thread>
#include <vector>

#include "images/jpeg.h"

namespace {

// Smooth gradients and waves with a little deterministic noise, like a photograph.
std::vector<uint8_t> photo(int w, int h) {
    std::vector<uint8_t> px(static_cast<size_t>(w) * static_cast<size_t>(h) * 4);
    // The fixed seed makes the picture the same in each run, so sizes can be compared between
    // runs. The multiplication relies on unsigned wrap-around.
    uint32_t r = 1;
    for (int y = 0; y < h; y++) {
        for (int x = 0; x < w; x++) {
            uint8_t *p = &px[(static_cast<size_t>(y) * static_cast<size_t>(w) + x) * 4];
            // Both run from 0 to 1 across the picture, so w and h must be at least 2 to keep the
            // divisors from being zero.
            double fx = static_cast<double>(x) / (w - 1), fy = static_cast<double>(y) / (h - 1);
            double base[3] = {40 + 160 * fx + 20 * std::sin(y * 0.05),
                              60 + 120 * fy + 25 * std::cos(x * 0.07),
                              200 - 120 * fx * fy + 15 * std::sin((x + y) * 0.03)};
            for (int c = 0; c < 3; c++) {
                r = r * 1103515245u + 12345u;
                // The noise lies between -6 and 6. For the first red value r >> 16 is 16838, whose
                // remainder by 13 is 3, so the base of 40 becomes 37.
                double v = base[c] + static_cast<double>((r >> 16) % 13) - 6.0;
                // With the present constants the values stay inside 0 to 255; red, for one, lies
                // between 14 and 226. The clamp matters if the constants change, since converting
                // an out-of-range double to a byte is undefined.
                p[c] = static_cast<uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : v));
            }
            p[3] = 255;
        }
    }
    return px;
}

// The first call builds both pictures. The choice looks at w alone, and any width other than 1024
// gets the 2048 x 1536 picture, so a new benchmark size needs its own entry here.
const std::vector<uint8_t> &photo_cached(int w, int h) {
    static std::vector<uint8_t> small = photo(1024, 768), large = photo(2048, 1536);
    return w == 1024 ? small : large;
}

// Copies the encoder's buffer into a vector and frees it; a failed encode gives an empty vector.
std::vector<uint8_t> ours_encode(int w, int h, const std::vector<uint8_t> &px, int q) {
    uint64_t len = 0;
    uint8_t *p = nu_jpeg_write_mem(w, h, px.data(), q, &len);
    if (p == nullptr) return {};
    std::vector<uint8_t> v(p, p + len);
    free(p);
    return v;
}

std::vector<uint8_t> turbo_encode(int w, int h, const std::vector<uint8_t> &px, int q,
                                  bool float_dct = false) {
    jpeg_compress_struct c;
    jpeg_error_mgr err;
    // The standard error manager prints a message and exits the process on a fatal error, which is
    // why the libjpeg calls here have no result checks.
    c.err = jpeg_std_error(&err);
    jpeg_create_compress(&c);
    unsigned char *buf = nullptr;
    unsigned long len = 0;
    // With a null buf the library allocates the output itself and stores its address and length in
    // buf and len. Both are final only after jpeg_finish_compress, and the buffer is left to the
    // caller to free.
    jpeg_mem_dest(&c, &buf, &len);
    c.image_width = static_cast<JDIMENSION>(w);
    c.image_height = static_cast<JDIMENSION>(h);
    c.input_components = 4;
    c.in_color_space = JCS_EXT_RGBA;
    // The defaults depend on in_color_space, so that must be set first. They also reset quality,
    // sampling and DCT method, so the changes to these have to follow.
    jpeg_set_defaults(&c);
    jpeg_set_quality(&c, q, TRUE);
    // The defaults for colour input halve the chroma in both directions; equal factors for the
    // three components turn that off.
    for (int i = 0; i < 3; i++) c.comp_info[i].h_samp_factor = c.comp_info[i].v_samp_factor = 1;
    if (float_dct) c.dct_method = JDCT_FLOAT;
    jpeg_start_compress(&c, TRUE);
    while (c.next_scanline < c.image_height) {
        // next_scanline is advanced by jpeg_write_scanlines, which ends the loop. The cast is
        // needed because the row type is not const, although the encoder only reads the pixels.
        JSAMPROW row = const_cast<JSAMPROW>(&px[static_cast<size_t>(c.next_scanline) * w * 4]);
        jpeg_write_scanlines(&c, &row, 1);
    }
    jpeg_finish_compress(&c);
    jpeg_destroy_compress(&c);
    std::vector<uint8_t> v(buf, buf + len);
    free(buf);
    return v;
}

// Decodes to RGBA into the caller's vector, so repeated calls with the same vector reuse its
// memory. The result is true whenever the function returns.
bool turbo_decode(const std::vector<uint8_t> &jpg, std::vector<uint8_t> *out) {
    jpeg_decompress_struct d;
    jpeg_error_mgr err;
    d.err = jpeg_std_error(&err);
    jpeg_create_decompress(&d);
    jpeg_mem_src(&d, jpg.data(), static_cast<unsigned long>(jpg.size()));
    jpeg_read_header(&d, TRUE);
    // The output format must be chosen after the header is read, which sets a default, and before
    // decoding starts. output_width and output_height are filled in by jpeg_start_decompress, so
    // the vector is sized after it.
    d.out_color_space = JCS_EXT_RGBA;
    jpeg_start_decompress(&d);
    out->resize(static_cast<size_t>(d.output_width) * d.output_height * 4);
    while (d.output_scanline < d.output_height) {
        JSAMPROW row = &(*out)[static_cast<size_t>(d.output_scanline) * d.output_width * 4];
        jpeg_read_scanlines(&d, &row, 1);
    }
    jpeg_finish_decompress(&d);
    jpeg_destroy_decompress(&d);
    return true;
}

// Call this after the timing loop, when the iteration count is final. kIsRate divides the value by
// the measured time: 100 iterations at 1024 x 768 are 78.6 megapixels, and in 0.5 s that gives
// about 157 MP/s.
void set_rate(benchmark::State &state, int w, int h) {
    state.counters["MP/s"] = benchmark::Counter(
        static_cast<double>(w) * h * static_cast<double>(state.iterations()) / 1e6,
        benchmark::Counter::kIsRate);
}

void BM_EncodeOurs(benchmark::State &state) {
    int w = static_cast<int>(state.range(0)), h = static_cast<int>(state.range(1));
    const auto &px = photo_cached(w, h);
    for (auto _ : state) {
        uint64_t len = 0;
        // Calls the encoder directly, so the vector copy of ours_encode stays out of the time.
        // DoNotOptimize keeps the compiler from treating the result as unused.
        uint8_t *p = nu_jpeg_write_mem(w, h, px.data(), 85, &len);
        benchmark::DoNotOptimize(p);
        free(p);
    }
    set_rate(state, w, h);
}

void BM_EncodeTurbo(benchmark::State &state) {
    int w = static_cast<int>(state.range(0)), h = static_cast<int>(state.range(1));
    const auto &px = photo_cached(w, h);
    for (auto _ : state) benchmark::DoNotOptimize(turbo_encode(w, h, px, 85));
    set_rate(state, w, h);
}

// libjpeg-turbo with its floating-point forward DCT, the anchor of our double-precision one.
void BM_EncodeTurboFloat(benchmark::State &state) {
    int w = static_cast<int>(state.range(0)), h = static_cast<int>(state.range(1));
    const auto &px = photo_cached(w, h);
    for (auto _ : state) benchmark::DoNotOptimize(turbo_encode(w, h, px, 85, true));
    set_rate(state, w, h);
}

// Both decoders read the same stream, the one our encoder writes at quality 85.
void BM_DecodeOurs(benchmark::State &state) {
    int w = static_cast<int>(state.range(0)), h = static_cast<int>(state.range(1));
    auto jpg = ours_encode(w, h, photo_cached(w, h), 85);
    for (auto _ : state) {
        int32_t dw = 0, dh = 0;
        const char *error = nullptr;
        uint8_t *p = nu_jpeg_decode_impl(jpg.data(), jpg.size(), &dw, &dh, &error);
        if (p == nullptr) {
            // SkipWithError marks the run as failed but does not leave the loop, so the break is
            // needed.
            state.SkipWithError("decode failed");
            break;
        }
        benchmark::DoNotOptimize(p);
        free(p);
    }
    set_rate(state, w, h);
}

void BM_DecodeTurbo(benchmark::State &state) {
    int w = static_cast<int>(state.range(0)), h = static_cast<int>(state.range(1));
    auto jpg = ours_encode(w, h, photo_cached(w, h), 85);
    // Declared outside the loop so that only the first pass has to allocate the output.
    std::vector<uint8_t> out;
    for (auto _ : state) {
        turbo_decode(jpg, &out);
        benchmark::DoNotOptimize(out.data());
    }
    set_rate(state, w, h);
}

// Output bytes per pixel at one quality; ours maps the quality to its band's preset, libjpeg
// scales its tables for the exact quality.
void BM_SizeOurs(benchmark::State &state) {
    int q = static_cast<int>(state.range(0));
    const auto &px = photo_cached(1024, 768);
    size_t len = 0;
    // Only the length is kept; the encoders work on a fixed picture, so one iteration is enough
    // for the size.
    for (auto _ : state) len = ours_encode(1024, 768, px, q).size();
    state.counters["bytes/px"] = static_cast<double>(len) / (1024.0 * 768.0);
}

void BM_SizeTurbo(benchmark::State &state) {
    int q = static_cast<int>(state.range(0));
    const auto &px = photo_cached(1024, 768);
    size_t len = 0;
    for (auto _ : state) len = turbo_encode(1024, 768, px, q).size();
    state.counters["bytes/px"] = static_cast<double>(len) / (1024.0 * 768.0);
}

// Shared by the encode and decode benchmarks above. The pairs must be the sizes photo_cached
// holds, as the encoders read w * h pixels from its picture.
void sizes(benchmark::internal::Benchmark *b) {
    b->Args({1024, 768})->Args({2048, 1536})->Unit(benchmark::kMillisecond);
}

BENCHMARK(BM_EncodeOurs)->Apply(sizes);
BENCHMARK(BM_EncodeTurbo)->Apply(sizes);
BENCHMARK(BM_EncodeTurboFloat)->Apply(sizes);
BENCHMARK(BM_DecodeOurs)->Apply(sizes);
BENCHMARK(BM_DecodeTurbo)->Apply(sizes);
BENCHMARK(BM_SizeOurs)->Arg(55)->Arg(70)->Arg(85)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SizeTurbo)->Arg(55)->Arg(70)->Arg(85)->Iterations(1)->Unit(benchmark::kMillisecond);

// --- The encoder's tools, the progressive decoder and the lossless rewrite ------------------

// The tools run at 1024 x 768 and 2048 x 1536, given by width (the height is 3/4 of it).
int tool_height(int w) {
    return w * 3 / 4;
}

// Modes: 0 4:4:4 standard tables, 1 4:4:4 optimal tables, 2 4:2:0 optimal tables.
const char *const s_mode_names[3] = {"444 std", "444 optimal", "420 optimal"};

// Fills each of the two pictures on its first use and returns a reference to the stored vector. As
// in photo_cached, any width other than 1024 selects the large one.
const std::vector<uint8_t> &rgb_cached(int w) {
    static std::vector<uint8_t> small, large;
    std::vector<uint8_t> &rgb = w == 1024 ? small : large;
    if (rgb.empty()) {
        const auto &px = photo_cached(w, tool_height(w));
        rgb.resize(px.size() / 4 * 3);
        // Drops the alpha byte, so jpeg::encode gets the same colours as libjpeg-turbo but in 3
        // bytes per pixel: RGBA bytes 4 to 6 become RGB bytes 3 to 5.
        for (size_t i = 0; i < rgb.size() / 3; i++) {
            for (size_t c = 0; c < 3; c++) rgb[3 * i + c] = px[4 * i + c];
        }
    }
    return rgb;
}

// The encoder's strips on `workers` std::threads taking indices from one counter.
void bench_threads(void *, int32_t workers, int64_t count, void (*body)(void *, int32_t, int64_t),
                   void *ctx) {
    std::atomic<int64_t> next{0};
    std::vector<std::thread> pool;
    for (int32_t t = 0; t < workers; t++) {
        pool.emplace_back([&, t] {
            for (int64_t i; (i = next.fetch_add(1)) < count;) body(ctx, t, i);
        });
    }
    for (auto &t : pool) t.join();
}

// workers 0: one per processor. progressive: encode_params.progressive.
std::vector<uint8_t> tool_encode(int mode, int q, int w = 1024, int workers = 1,
                                 int progressive = 0) {
    jpeg::encode_params p = {};
    p.quality = q;
    p.components = 3;
    p.optimize_huffman = mode >= 1;
    p.subsample_420 = mode == 2;
    p.progressive = progressive;
    p.workers = workers > 0 ? workers : static_cast<int32_t>(std::thread::hardware_concurrency());
    p.parallel = p.workers > 1 ? bench_threads : nullptr;
    uint8_t *out = nullptr;
    uint64_t len = 0;
    if (!jpeg::encode(rgb_cached(w).data(), w, tool_height(w), &p, &out, &len)) return {};
    std::vector<uint8_t> v(out, out + len);
    free(out);
    return v;
}

// optimize: libjpeg's optimize_coding, by default on with the optimal modes.
std::vector<uint8_t> turbo_tool_encode(int mode, int q, bool progressive, int optimize = -1,
                                       int w = 1024) {
    const int h = tool_height(w);
    const auto &px = photo_cached(w, h);
    jpeg_compress_struct c;
    jpeg_error_mgr err;
    c.err = jpeg_std_error(&err);
    jpeg_create_compress(&c);
    unsigned char *buf = nullptr;
    unsigned long len = 0;
    jpeg_mem_dest(&c, &buf, &len);
    c.image_width = static_cast<JDIMENSION>(w);
    c.image_height = static_cast<JDIMENSION>(h);
    c.input_components = 4;
    c.in_color_space = JCS_EXT_RGBA;
    jpeg_set_defaults(&c);
    jpeg_set_quality(&c, q, TRUE);
    // Sampling factors are relative to the largest one. Luma at 2 x 2 with chroma at 1 x 1 stores
    // one chroma sample for four pixels, which is 4:2:0; with f = 1 all components have full size.
    int f = mode == 2 ? 2 : 1;
    c.comp_info[0].h_samp_factor = c.comp_info[0].v_samp_factor = f;
    for (int i = 1; i < 3; i++) c.comp_info[i].h_samp_factor = c.comp_info[i].v_samp_factor = 1;
    // A negative optimize follows the mode, while 0 or 1 overrides it. Mode 2 with optimize 0
    // therefore gives 4:2:0 with the standard tables, the baseline input of the lossless rewrite.
    c.optimize_coding = (optimize < 0 ? mode >= 1 : optimize != 0) ? TRUE : FALSE;
    // Installs the scan script, which needs the components set up by jpeg_set_defaults and must be
    // in place before compression starts.
    if (progressive) jpeg_simple_progression(&c);
    jpeg_start_compress(&c, TRUE);
    while (c.next_scanline < c.image_height) {
        JSAMPROW row = const_cast<JSAMPROW>(&px[static_cast<size_t>(c.next_scanline) * w * 4]);
        jpeg_write_scanlines(&c, &row, 1);
    }
    jpeg_finish_compress(&c);
    jpeg_destroy_compress(&c);
    std::vector<uint8_t> v(buf, buf + len);
    free(buf);
    return v;
}

// libjpeg-turbo's lossless transcode: coefficients in, optimised baseline out.
std::vector<uint8_t> turbo_transcode(const std::vector<uint8_t> &jpg) {
    jpeg_decompress_struct d;
    jpeg_error_mgr derr, cerr;
    d.err = jpeg_std_error(&derr);
    jpeg_create_decompress(&d);
    jpeg_mem_src(&d, jpg.data(), static_cast<unsigned long>(jpg.size()));
    jpeg_read_header(&d, TRUE);
    // The coefficient arrays belong to d, so d must stay alive until the compressor has finished
    // reading them.
    jvirt_barray_ptr *coefs = jpeg_read_coefficients(&d);
    jpeg_compress_struct c;
    c.err = jpeg_std_error(&cerr);
    jpeg_create_compress(&c);
    unsigned char *buf = nullptr;
    unsigned long len = 0;
    jpeg_mem_dest(&c, &buf, &len);
    // Takes over size, sampling and quantisation tables, without which the copied coefficients
    // would mean something else. It also resets the coding options, so the settings below must
    // come after it.
    jpeg_copy_critical_parameters(&d, &c);
    c.optimize_coding = TRUE;
    // Asks for one sequential scan without a script, so a progressive input comes out as baseline
    // as well.
    c.progressive_mode = FALSE;
    c.num_scans = 0;
    c.scan_info = nullptr;
    jpeg_write_coefficients(&c, coefs);
    // jpeg_write_coefficients only prepares the output; the coefficients are coded here. This is
    // why the decompressor is finished and destroyed afterwards and not before.
    jpeg_finish_compress(&c);
    jpeg_destroy_compress(&c);
    jpeg_finish_decompress(&d);
    jpeg_destroy_decompress(&d);
    std::vector<uint8_t> v(buf, buf + len);
    free(buf);
    return v;
}

void BM_ToolEncodeOurs(benchmark::State &state) {
    int mode = static_cast<int>(state.range(0)), w = static_cast<int>(state.range(1));
    // Builds the RGB picture before the loop, so its conversion is not timed in the first
    // iteration.
    rgb_cached(w);
    for (auto _ : state) benchmark::DoNotOptimize(tool_encode(mode, 85, w));
    state.SetLabel(s_mode_names[mode]);
    set_rate(state, w, tool_height(w));
}

// The tools at 2048 x 1536 by mode, threads (0: one per processor) and progressive (0 baseline,
// 1 progressive, 2 the shorter of both).
void BM_ToolEncodeThreads(benchmark::State &state) {
    const int mode = static_cast<int>(state.range(0)), threads = static_cast<int>(state.range(1));
    const int prog = static_cast<int>(state.range(2));
    rgb_cached(2048);
    size_t len = 0;
    for (auto _ : state) {
        auto v = tool_encode(mode, 85, 2048, threads, prog);
        len = v.size();
        benchmark::DoNotOptimize(v);
    }
    state.SetLabel(s_mode_names[mode]);
    state.counters["bytes"] = static_cast<double>(len);
    set_rate(state, 2048, tool_height(2048));
}

void BM_ToolEncodeTurbo(benchmark::State &state) {
    int mode = static_cast<int>(state.range(0)), w = static_cast<int>(state.range(1));
    for (auto _ : state) benchmark::DoNotOptimize(turbo_tool_encode(mode, 85, false, -1, w));
    state.SetLabel(s_mode_names[mode]);
    set_rate(state, w, tool_height(w));
}

// Both decoders read libjpeg-turbo's progressive 4:2:0 stream at quality 85; ours through the
// recommended entry, since nu_jpeg_decode_impl refuses progressive frames.
void BM_DecodeProgressiveOurs(benchmark::State &state) {
    int w = static_cast<int>(state.range(0));
    auto jpg = turbo_tool_encode(2, 85, true, -1, w);
    jpeg::decode_options opts{};
    opts.progressive = true;
    for (auto _ : state) {
        int32_t dw = 0, dh = 0;
        const char *error = nullptr;
        uint8_t *p = jpeg::decode_mem(jpg.data(), jpg.size(), &opts, &dw, &dh, &error);
        if (p == nullptr) {
            state.SkipWithError("decode failed");
            break;
        }
        benchmark::DoNotOptimize(p);
        free(p);
    }
    set_rate(state, w, tool_height(w));
}

void BM_DecodeProgressiveTurbo(benchmark::State &state) {
    int w = static_cast<int>(state.range(0));
    auto jpg = turbo_tool_encode(2, 85, true, -1, w);
    std::vector<uint8_t> out;
    for (auto _ : state) {
        turbo_decode(jpg, &out);
        benchmark::DoNotOptimize(out.data());
    }
    set_rate(state, w, tool_height(w));
}

// Lossless rewrite of a libjpeg-turbo stream at quality 85: arg 0 baseline 4:2:0 with the
// standard tables, arg 1 progressive 4:2:0 (optimised tables, as libjpeg always writes them).
// The counter gives output over input size.
void BM_OptimizeLosslessOurs(benchmark::State &state) {
    int w = static_cast<int>(state.range(1));
    auto jpg = turbo_tool_encode(2, 85, state.range(0) != 0, 0, w);
    uint64_t len = 0;
    for (auto _ : state) {
        uint8_t *out = nullptr;
        if (!jpeg::optimize_lossless_mode(jpg.data(), jpg.size(),
                                          static_cast<int32_t>(state.range(2)), &out, &len)) {
            state.SkipWithError("rewrite failed");
            break;
        }
        benchmark::DoNotOptimize(out);
        free(out);
    }
    state.SetLabel(state.range(0) != 0 ? "progressive" : "baseline");
    state.counters["out/in"] = static_cast<double>(len) / static_cast<double>(jpg.size());
    set_rate(state, w, tool_height(w));
}

void BM_OptimizeLosslessTurbo(benchmark::State &state) {
    int w = static_cast<int>(state.range(1));
    auto jpg = turbo_tool_encode(2, 85, state.range(0) != 0, 0, w);
    size_t len = 0;
    for (auto _ : state) len = turbo_transcode(jpg).size();
    state.SetLabel(state.range(0) != 0 ? "progressive" : "baseline");
    state.counters["out/in"] = static_cast<double>(len) / static_cast<double>(jpg.size());
    set_rate(state, w, tool_height(w));
}

// Bytes per pixel of jpeg::encode by mode and quality.
void BM_SizeTools(benchmark::State &state) {
    int mode = static_cast<int>(state.range(0)), q = static_cast<int>(state.range(1));
    size_t len = 0;
    for (auto _ : state) len = tool_encode(mode, q).size();
    state.SetLabel(s_mode_names[mode]);
    // tool_encode runs at its default width of 1024 here, so the divisor is fixed to that picture;
    // 196,608 bytes would give 0.25.
    state.counters["bytes/px"] = static_cast<double>(len) / (1024 * 768.0);
}

BENCHMARK(BM_ToolEncodeOurs)->ArgsProduct({{0, 1, 2}, {1024, 2048}})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ToolEncodeTurbo)
    ->ArgsProduct({{0, 1, 2}, {1024, 2048}})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodeProgressiveOurs)->Arg(1024)->Arg(2048)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodeProgressiveTurbo)->Arg(1024)->Arg(2048)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ToolEncodeThreads)
    ->ArgsProduct({{1, 2}, {1, 0}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
// The third argument: the rewrite's coding (jpeg::PROGRESSIVE_OFF, _ON, _SHORTER).
BENCHMARK(BM_OptimizeLosslessOurs)
    ->ArgsProduct({{0, 1}, {1024, 2048}, {0, 1, 2}})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OptimizeLosslessTurbo)
    ->ArgsProduct({{0, 1}, {1024, 2048}})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SizeTools)
    ->ArgsProduct({{0, 1, 2}, {55, 70, 85}})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
