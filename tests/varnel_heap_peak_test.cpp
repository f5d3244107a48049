// The most heap a compression holds at once against the size of its input: many small streams,
// each recompressed and kept until the file is written, must not each keep their encoder's
// growth room (64 KiB or 1 MiB), on one thread or several, in every form of output.
//
// The live heap is read on every allocation through the sanitizer's hooks, so the case runs in
// the sanitizer build only; without it the case is skipped.
#include <gtest/gtest.h>
#include <stddef.h>
#include <stdint.h>

#include <atomic>
#include <string>

#include "support/pdf_builder.h"
#include "varnel/varnel.h"

#if defined(__SANITIZE_ADDRESS__)
#define HAVE_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define HAVE_ASAN 1
#endif
#endif

#ifdef HAVE_ASAN
extern "C" {
size_t __sanitizer_get_current_allocated_bytes();
int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void *, size_t),
                                              void (*free_hook)(const volatile void *));
}
#endif

namespace {

std::atomic<size_t> g_peak{0};

#ifdef HAVE_ASAN
void on_malloc(const volatile void *, size_t) {
    const size_t now = __sanitizer_get_current_allocated_bytes();
    size_t seen = g_peak.load(std::memory_order_relaxed);
    while (now > seen && !g_peak.compare_exchange_weak(seen, now, std::memory_order_relaxed)) {
    }
}
void on_free(const volatile void *) {}
#endif

// One page drawn by `count` short content streams, stored unfiltered, so that each is
// recompressed and replaced.
[[maybe_unused]] std::string many_small_streams(int count) {
    pdftest::pdf_builder b;
    b.obj(1, "<</Type/Catalog/Pages 2 0 R>>");
    b.obj(2, "<</Type/Pages/Kids[3 0 R]/Count 1>>");
    std::string contents;
    for (int i = 0; i < count; ++i) contents += std::to_string(10 + i) + " 0 R ";
    b.obj(3, "<</Type/Page/Parent 2 0 R/MediaBox[0 0 612 792]/Contents[" + contents + "]>>");
    for (int i = 0; i < count; ++i) {
        std::string s;
        while (s.size() < 300) s += "BT 72 " + std::to_string(700 - i % 600) + " Td (line) Tj ET\n";
        b.stream(10 + i, "", s);
    }
    return b.finish("/Root 1 0 R");
}

TEST(HeapPeak, ManySmallStreamsStayNearTheInput) {
#ifndef HAVE_ASAN
    GTEST_SKIP() << "needs the sanitizer's allocation hooks";
#else
    const std::string pdf = many_small_streams(3000);
    ASSERT_EQ(__sanitizer_install_malloc_and_free_hooks(on_malloc, on_free), 1);
    struct form {
        const char *name;
        int32_t classic;
        int32_t threads;
    };
    constexpr form forms[] = {
        {"recommended, one thread", 0, 1}, {"recommended, four threads", 0, 4}, {"classic", 1, 1}};
    for (const form &f : forms) {
        SCOPED_TRACE(f.name);
        varnel_options o;
        varnel_options_init(&o, sizeof o);
        o.classic = f.classic;
        o.threads = f.threads;
        const size_t before = __sanitizer_get_current_allocated_bytes();
        g_peak.store(before);
        void *out = nullptr;
        size_t out_len = 0;
        ASSERT_EQ(varnel_compress_mem(pdf.data(), pdf.size(), &out, &out_len, &o), 0);
        const size_t peak = g_peak.load() - before;
        varnel_free(out);
        // Every stream is replaced: 3,000 encoder buffers kept whole would hold 192 MiB or more.
        EXPECT_LT(out_len, pdf.size());
        EXPECT_LE(peak, 8 * pdf.size() + (size_t{32} << 20)) << "input " << pdf.size();
    }
#endif
}

}  // namespace
