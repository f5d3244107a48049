// The document core's state per thread: loads on several threads at once, each with its own
// error text and its own decoded-stream buffer.
#include <gtest/gtest.h>
#include <string.h>

#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "folium/folium_impl.h"
#include "support/pdf_builder.h"

namespace {

using pdftest::pdf_builder;

// A one-page document whose content stream (object 4) holds `content` under FlateDecode.
std::string doc_with(const std::string &content) {
    pdf_builder b;
    b.obj(1, "<</Type/Catalog/Pages 2 0 R>>");
    b.obj(2, "<</Type/Pages/Kids[3 0 R]/Count 1>>");
    b.obj(3, "<</Type/Page/Parent 2 0 R/Contents 4 0 R>>");
    b.stream(4, "/Filter/FlateDecode", pdftest::zlib_compress(content));
    return b.finish("/Root 1 0 R");
}

TEST(FoliumThreads, ErrorTextAndDecodedBufferBelongToTheThread) {
    // Every thread fails one load with its own message and decodes its own stream, then waits
    // until all have done so before reading both back: shared state would show another
    // thread's message or bytes.
    constexpr int N = 4;
    std::latch all_done(N);
    std::vector<std::string> errors(N), decoded(N);
    std::vector<std::thread> threads;
    for (int t = 0; t < N; t++) {
        threads.emplace_back([&, t] {
            std::string name = "missing-" + std::to_string(t) + ".pdf";
            folium_doc bad;
            EXPECT_EQ(folium_load(name.c_str(), &bad), 0);
            folium_doc_free(&bad);

            std::string want(2000 + static_cast<size_t>(t), static_cast<char>('a' + t));
            std::string pdf = doc_with(want);
            folium_doc doc;
            ASSERT_EQ(folium_load_mem(pdf.data(), pdf.size(), "mem", &doc), 1);
            const folium_obj *s = folium::obj_find(&doc.objs, 4);
            ASSERT_NE(s, nullptr);
            int64_t n = 0;
            const uint8_t *p = folium_decoded_stream(s, doc.data, doc.len, &n);
            folium_set_error("thread %d", t);
            all_done.arrive_and_wait();
            errors[static_cast<size_t>(t)] = folium_last_error();
            if (p != nullptr)
                decoded[static_cast<size_t>(t)].assign(reinterpret_cast<const char *>(p),
                                                       static_cast<size_t>(n));
            EXPECT_EQ(decoded[static_cast<size_t>(t)], want);
            folium_doc_free(&doc);
        });
    }
    for (std::thread &th : threads) th.join();
    for (int t = 0; t < N; t++)
        EXPECT_EQ(errors[static_cast<size_t>(t)], "thread " + std::to_string(t));
}

}  // namespace
