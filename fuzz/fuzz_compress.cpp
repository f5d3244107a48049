// Fuzz harness for varnel_compress_mem under the settings a caller may choose (ISO 32000-1).
//
// The first byte picks the settings, the rest is the PDF file image:
//   bits 0-1  level (0, 1, 2; 3 reads as 2)   bit 5  object_streams
//   bit 2     lossless                        bit 6  drop_unused
//   bit 3     threads: 2, else 1              bit 7  merge_duplicates
//   bit 4     subset_fonts
// A successful run must leave a file that loads again, with the input's page count when the
// input loads on its own: the rewrite keeps every page whatever the settings. A failed run must
// say why. Inputs are capped in size, and those holding a JPEG frame header of more than a few
// megapixels are skipped, so that one execution stays short.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "folium/folium.h"
#include "varnel/varnel.h"

namespace {

constexpr size_t MAX_INPUT = size_t{256} << 10;
constexpr uint64_t MAX_JPEG_PIXELS = uint64_t{1} << 22;

// As in the JPEG harness: any FF Cn SOFn pair whose frame claims more than the limit.
bool jpeg_frame_too_large(const uint8_t *data, size_t size) {
    for (size_t i = 0; i + 9 <= size; ++i) {
        if (data[i] != 0xFF) continue;
        uint8_t m = data[i + 1];
        if (m < 0xC0 || m > 0xCF || m == 0xC4 || m == 0xC8 || m == 0xCC) continue;
        uint64_t h = uint64_t{data[i + 5]} << 8 | data[i + 6];
        uint64_t w = uint64_t{data[i + 7]} << 8 | data[i + 8];
        if (w * h > MAX_JPEG_PIXELS) return true;
    }
    return false;
}

// The page count of the file image, or -1 when it does not load.
int32_t page_count(const void *data, size_t size, const char *name) {
    folium_doc doc;
    memset(&doc, 0, sizeof doc);
    int32_t pages = folium_load_mem(data, size, name, &doc) == 1 ? doc.pages.count : -1;
    folium_doc_free(&doc);
    return pages;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 2 || size > MAX_INPUT) return 0;
    const uint8_t flags = data[0];
    const uint8_t *pdf = data + 1;
    const size_t pdf_len = size - 1;
    if (jpeg_frame_too_large(pdf, pdf_len)) return 0;

    varnel_options opts;
    varnel_options_init(&opts, sizeof opts);
    opts.level = (flags & 3) == 3 ? 2 : flags & 3;
    opts.lossless = (flags >> 2) & 1;
    opts.threads = (flags >> 3) & 1 ? 2 : 1;
    opts.subset_fonts = (flags >> 4) & 1;
    opts.object_streams = (flags >> 5) & 1;
    opts.drop_unused = (flags >> 6) & 1;
    opts.merge_duplicates = (flags >> 7) & 1;
    opts.report = nullptr;

    const int32_t pages = page_count(pdf, pdf_len, "input");
    void *out = nullptr;
    size_t out_len = 0;
    if (varnel_compress_mem(pdf, pdf_len, &out, &out_len, &opts) == 0) {
        if (out == nullptr || out_len == 0) abort();
        // The input kept as it was (its rewrite not smaller, or it is signed): nothing was
        // written that could fail to load where the input loads.
        if (out_len == pdf_len && memcmp(out, pdf, pdf_len) == 0) {
            varnel_free(out);
            return 0;
        }
        const int32_t written = page_count(out, out_len, "output");
        if (written < 0) abort();
        if (pages >= 0 && written != pages) abort();
        varnel_free(out);
    } else {
        if (out != nullptr || varnel_last_error()[0] == '\0') abort();
    }
    return 0;
}
