// The JPEG and PNG codecs from many threads at once: every result equals the sequential one, and
// each thread's failure message is its own.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <thread>
#include <vector>

#include "images/jpeg.h"
#include "images/png_impl.h"

namespace {

using bytes = std::vector<uint8_t>;

// Runs a set of codec jobs first in sequence and then in one thread per job, and requires the same
// bytes from both. pattern derives its pixels from the job number alone, so work can be repeated
// exactly, and work joins its encoded, decoded and CRC results into one vector. The second test
// decodes malformed input over and over in each thread and compares the error text. Threads share
// only a result vector sized beforehand, each writing its own element, and the results are read
// after every join, so no lock is needed.
bytes pattern(int w, int h, unsigned seed) {
    bytes px(static_cast<size_t>(w) * h * 4);
    for (size_t i = 0; i < px.size(); ++i) {
        seed = seed * 1103515245u + 12345u;
        // A ramp across the columns plus noise from 0 to 31. The widest job has w = 61, so the
        // largest value is 60 * 3 + 31 = 211, which fits a byte.
        px[i] = static_cast<uint8_t>((i / 4 % static_cast<size_t>(w)) * 3 + (seed >> 20) % 32);
    }
    return px;
}

// Encodes (colour and grey), decodes both and computes a CRC: everything a thread can race on.
bytes work(int job) {
    // Sizes differ by job, from 40x24 for job 0 to 61x31 for job 7, so data mixed up between
    // threads changes the result.
    const int w = 40 + job * 3, h = 24 + job;
    bytes px = pattern(w, h, static_cast<unsigned>(job));
    bytes r;
    for (int grey = 0; grey < 2; ++grey) {
        uint64_t len = 0;
        uint8_t *jpg = grey != 0 ? jpeg::write_mem_grey(w, h, px.data(), 70, &len)
                                 : nu_jpeg_write_mem(w, h, px.data(), 70, &len);
        // An empty vector stands for failure, which the sequential results are checked for.
        if (jpg == nullptr) return {};
        int32_t w2 = 0, h2 = 0;
        const char *err = nullptr;
        uint8_t *back = nu_jpeg_decode_impl(jpg, len, &w2, &h2, &err);
        if (back == nullptr) return {};
        r.insert(r.end(), jpg, jpg + len);
        r.insert(r.end(), back, back + static_cast<size_t>(w2) * h2 * 4);
        free(back);
        free(jpg);
    }
    // The tools: CMYK with optimal tables, then its lossless rewrite.
    jpeg::encode_params p = {};
    p.quality = 70;
    // The RGBA buffer also serves as four-component input, having 4 bytes per pixel.
    p.components = 4;
    p.optimize_huffman = true;
    p.adobe_cmyk = true;
    uint8_t *jpg = nullptr, *opt = nullptr;
    uint64_t len = 0, opt_len = 0;
    if (!jpeg::encode(px.data(), w, h, &p, &jpg, &len)) return {};
    if (!jpeg::optimize_lossless(jpg, len, &opt, &opt_len)) return {};
    r.insert(r.end(), jpg, jpg + len);
    r.insert(r.end(), opt, opt + opt_len);
    free(jpg);
    free(opt);
    uint32_t crc = png::crc32_update(0, px.data(), px.size());
    r.insert(r.end(), reinterpret_cast<uint8_t *>(&crc), reinterpret_cast<uint8_t *>(&crc) + 4);
    return r;
}

TEST(ImagesThreads, ParallelResultsEqualSequential) {
    constexpr int JOBS = 8;
    std::vector<bytes> expected(JOBS), got(JOBS);
    for (int j = 0; j < JOBS; ++j) expected[j] = work(j);
    std::vector<std::thread> threads;
    for (int j = 0; j < JOBS; ++j) {
        threads.emplace_back([j, &got] {
            for (int round = 0; round < 4; ++round) {
                bytes r = work(j);
                if (round == 0 || r != got[j]) got[j] = r;
            }
        });
    }
    for (auto &t : threads) t.join();
    for (int j = 0; j < JOBS; ++j) {
        // Without this, a job that fails both ways would compare equal.
        ASSERT_FALSE(expected[j].empty());
        EXPECT_EQ(got[j], expected[j]) << "job " << j;
    }
}

// Each thread fails with a different message at the same time and must read back its own.
TEST(ImagesThreads, FailureMessagesArePerThread) {
    static const uint8_t no_scan[] = {0xFF, 0xD8, 0xFF, 0xD9, 0, 0};
    static const uint8_t bad_sof[] = {0xFF, 0xD8, 0xFF, 0xC0, 0, 8, 12, 0, 1, 0, 1, 1, 0xFF, 0xD9};
    std::vector<std::string> seen(8);
    std::vector<std::thread> threads;
    for (int j = 0; j < 8; ++j) {
        threads.emplace_back([j, &seen] {
            const uint8_t *d = j % 2 ? bad_sof : no_scan;
            uint64_t n = j % 2 ? sizeof bad_sof : sizeof no_scan;
            std::string first;
            for (int round = 0; round < 200; ++round) {
                int32_t w = 0, h = 0;
                const char *err = nullptr;
                // Leaving early keeps seen[j] empty, which fails the final comparison.
                if (nu_jpeg_decode_impl(d, n, &w, &h, &err) != nullptr) return;
                std::string now = err;
                if (round == 0) first = now;
                // A text that changes between rounds also leaves seen[j] empty.
                if (now != first) return;
            }
            seen[j] = first;
        });
    }
    for (auto &t : threads) t.join();
    for (int j = 0; j < 8; ++j) {
        EXPECT_EQ(seen[j], j % 2 ? "jpeg: bad SOF" : "jpeg: no scan data") << "thread " << j;
    }
}

}  // namespace
