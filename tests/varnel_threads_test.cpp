// Calls from several threads at once, and threads within one call: every result must be the
// bytes, statistics and messages of the same call made alone. ./test.sh runs this under
// ThreadSanitizer as well as on the release build.
#include <dirent.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/pdf_builder.h"
#include "varnel/varnel.h"

namespace {

constexpr int THREADS = 8;

std::string read_all(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

struct input {
    std::string name;
    std::string bytes;
};

// One page, a compressible content stream, an LZW-free ASCIIHex stream and a raw RGB image of
// the given size: each fixture goes through the DEFLATE and the JPEG paths.
std::string fixture(int w, int h, int seed) {
    pdftest::pdf_builder b;
    b.obj(1, "<</Type/Catalog/Pages 2 0 R>>");
    b.obj(2, "<</Type/Pages/Kids[3 0 R]/Count 1>>");
    b.obj(3,
          "<</Type/Page/Parent 2 0 R/MediaBox[0 0 612 792]/Contents 4 0 R"
          "/Resources<</XObject<</Im1 5 0 R>>>>>>");
    std::string content;
    for (int i = 0; content.size() < 6000; ++i)
        content += "BT /F1 12 Tf 72 " + std::to_string(700 - i % 50 + seed) + " Td (line) Tj ET\n";
    b.stream(4, "", content);
    std::string pixels;
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            pixels += static_cast<char>(x * 3 + seed);
            pixels += static_cast<char>(y * 2);
            pixels += static_cast<char>((x ^ y) + seed);
        }
    }
    b.stream(5,
             "/Type/XObject/Subtype/Image/Width " + std::to_string(w) + "/Height " +
                 std::to_string(h) + "/ColorSpace/DeviceRGB/BitsPerComponent 8",
             pixels);
    std::string hex;
    for (int i = 0; i < 600; ++i) hex += "48656c6c6f20";
    b.stream(6, "/Filter/ASCIIHexDecode", hex + ">");
    return b.finish("/Root 1 0 R");
}

// The fixtures, a file that fails, and the shared corpus when it is there.
std::vector<input> inputs() {
    std::vector<input> v;
    v.push_back({"fixture-small", fixture(16, 16, 1)});
    v.push_back({"fixture-wide", fixture(300, 40, 7)});
    v.push_back({"fixture-tall", fixture(24, 400, 3)});
    v.push_back({"not-a-pdf", "this is no PDF file at all"});
    const std::string dir = std::string(VARNEL_SHARED_DIR) + "/corpus";
    if (DIR *d = opendir(dir.c_str())) {
        std::vector<std::string> names;
        while (const dirent *e = readdir(d)) {
            const std::string n = e->d_name;
            if (n.size() > 4 &&
                (n.substr(n.size() - 4) == ".pdf" || n.substr(n.size() - 4) == ".PDF"))
                names.push_back(n);
        }
        closedir(d);
        std::sort(names.begin(), names.end());
        for (const std::string &n : names) v.push_back({n, read_all(dir + "/" + n)});
    }
    return v;
}

struct result {
    int rc = 0;
    std::string bytes, stats, error;
    bool operator==(const result &o) const {
        return rc == o.rc && bytes == o.bytes && stats == o.stats && error == o.error;
    }
};

result compress(const input &in, int threads) {
    varnel_options o;
    varnel_options_init(&o, sizeof o);
    o.threads = threads;
    result r;
    void *out = nullptr;
    size_t n = 0;
    r.rc = varnel_compress_mem(in.bytes.data(), in.bytes.size(), &out, &n, &o);
    if (r.rc == 0) {
        r.bytes.assign(static_cast<const char *>(out), n);
        varnel_free(out);
        r.stats = varnel_stats();
    }
    r.error = varnel_last_error();
    return r;
}

class Threads : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        s_inputs = new std::vector<input>(inputs());
        s_alone = new std::vector<result>();
        for (const input &in : *s_inputs) s_alone->push_back(compress(in, 1));
    }
    static void TearDownTestSuite() {
        delete s_inputs;
        delete s_alone;
    }
    static std::vector<input> *s_inputs;
    static std::vector<result> *s_alone;
};
std::vector<input> *Threads::s_inputs = nullptr;
std::vector<result> *Threads::s_alone = nullptr;

}  // namespace

TEST_F(Threads, ConcurrentCallsOnDifferentFilesMatchSequentialOnes) {
    const std::vector<input> &v = *s_inputs;
    ASSERT_GE(v.size(), 4u);
    EXPECT_EQ((*s_alone)[0].rc, 0) << (*s_alone)[0].error;
    EXPECT_EQ((*s_alone)[3].rc, -1);
    // Thread t takes every other file from file t on: each file is compressed by four threads,
    // at different times, beside different files on the others.
    std::vector<std::vector<std::string>> faults(THREADS);
    std::vector<std::thread> pool;
    for (int t = 0; t < THREADS; ++t) {
        pool.emplace_back([&, t] {
            for (size_t k = 0; k < (v.size() + 1) / 2; ++k) {
                const size_t i = (static_cast<size_t>(t) + 2 * k) % v.size();
                if (!(compress(v[i], 1) == (*s_alone)[i]))
                    faults[static_cast<size_t>(t)].push_back(v[i].name);
            }
        });
    }
    for (std::thread &th : pool) th.join();
    for (int t = 0; t < THREADS; ++t) {
        for (const std::string &name : faults[static_cast<size_t>(t)])
            ADD_FAILURE() << "thread " << t << " got another result for " << name;
    }
}

TEST_F(Threads, ConcurrentCallsOnTheSameFileMatchASequentialOne) {
    const std::vector<input> &v = *s_inputs;
    // The three fixtures and the largest corpus file, each by every thread at once, and the
    // failing input among them so that error texts are checked per thread too.
    std::vector<size_t> picks = {0, 1, 2, 3};
    size_t largest = 0;
    for (size_t i = 4; i < v.size(); ++i)
        if ((*s_alone)[i].rc == 0 && (largest == 0 || v[i].bytes.size() > v[largest].bytes.size()))
            largest = i;
    if (largest != 0) picks.push_back(largest);
    for (size_t i : picks) {
        SCOPED_TRACE(v[i].name);
        std::vector<result> got(THREADS);
        std::vector<std::thread> pool;
        for (int t = 0; t < THREADS; ++t)
            pool.emplace_back([&, t] { got[static_cast<size_t>(t)] = compress(v[i], 1); });
        for (std::thread &th : pool) th.join();
        for (int t = 0; t < THREADS; ++t)
            EXPECT_TRUE(got[static_cast<size_t>(t)] == (*s_alone)[i]) << t;
    }
}

TEST_F(Threads, FileEntriesKeepEachThreadsTexts) {
    // varnel_file on one thread and a failing call on another: each reads its own texts.
    const std::vector<input> &v = *s_inputs;
    pdftest::temp_file in(v[1].bytes);
    std::vector<std::string> stats(THREADS), errors(THREADS);
    std::vector<std::thread> pool;
    for (int t = 0; t < THREADS; ++t) {
        pool.emplace_back([&, t] {
            const std::string out = in.path() + "." + std::to_string(t) + ".pdf";
            for (int round = 0; round < 4; ++round) {
                if (t % 2 == 0) {
                    if (varnel_file(in.c_str(), out.c_str(), 0) != 0) return;
                } else {
                    varnel_file("/nonexistent/input.pdf", out.c_str(), 0);
                }
                stats[static_cast<size_t>(t)] = varnel_stats();
                errors[static_cast<size_t>(t)] = varnel_last_error();
            }
            unlink(out.c_str());
        });
    }
    for (std::thread &th : pool) th.join();
    varnel_options classic;
    varnel_options_init(&classic, sizeof classic);
    classic.classic = 1;
    void *out = nullptr;
    size_t n = 0;
    ASSERT_EQ(varnel_compress_mem(v[1].bytes.data(), v[1].bytes.size(), &out, &n, &classic), 0);
    varnel_free(out);
    const std::string expected = varnel_stats();
    for (int t = 0; t < THREADS; ++t) {
        SCOPED_TRACE(t);
        if (t % 2 == 0) {
            EXPECT_EQ(stats[static_cast<size_t>(t)], expected);
            EXPECT_EQ(errors[static_cast<size_t>(t)], "");
        } else {
            EXPECT_EQ(stats[static_cast<size_t>(t)], "");
            EXPECT_EQ(errors[static_cast<size_t>(t)], "cannot open /nonexistent/input.pdf");
        }
    }
}

TEST_F(Threads, ThreadsWithinOneCallGiveTheSameOutput) {
    const std::vector<input> &v = *s_inputs;
    for (int threads : {2, 0}) {
        for (size_t i = 0; i < v.size(); ++i) {
            SCOPED_TRACE(v[i].name + " threads " + std::to_string(threads));
            EXPECT_TRUE(compress(v[i], threads) == (*s_alone)[i]);
        }
    }
}
