// Fuzz harness for the PDF document core and the whole compression pipeline (ISO 32000-1).
//
// The bytes go to a temporary file, which the core loads (with every page's content and
// resources asked for), the compressibility check reads, and varnel_file compresses at level 2.
// A successful run must leave a PDF 1.4 file that loads again with the same page count: every
// object is written as the loader delimited it (an object whose "endobj" was lost ends at the
// next header), so the output holds each number once and the same page tree.
// Inputs holding a JPEG frame header of more than a few megapixels are skipped: the image path
// would decode it, spending the fuzzer's time on pixels.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "folium/folium.h"
#include "fuzz/fuzz_temp.h"
#include "varnel/varnel.h"

namespace {

constexpr uint64_t MAX_JPEG_PIXELS = uint64_t{1} << 22;
// Pages past this many are loaded but not asked for their content.
constexpr int32_t MAX_PAGES_READ = 64;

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

// Loads path and reads every page; the page count, or -1 when the load fails.
int32_t load_and_read(const char *path) {
    folium_doc doc;
    memset(&doc, 0, sizeof doc);
    int32_t pages = -1;
    if (folium_load(path, &doc) == 1) {
        pages = doc.pages.count;
        for (int32_t i = 0; i < pages && i < MAX_PAGES_READ; ++i) {
            uint8_t *content = nullptr;
            int64_t content_len = 0;
            if (folium_page_content(&doc, i, &content, &content_len) == 1) {
                if (content == nullptr || content_len < 0 || content[content_len] != 0) abort();
                free(content);
            }
            free(folium_page_resources(&doc, i));
        }
    }
    folium_doc_free(&doc);
    return pages;
}

bool starts_with(const char *path, const char *prefix) {
    char head[16] = {};
    const size_t n = strlen(prefix);
    FILE *f = fopen(path, "rb");
    if (f == nullptr) return false;
    const bool ok = n <= sizeof head && fread(head, 1, n, f) == n && memcmp(head, prefix, n) == 0;
    fclose(f);
    return ok;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (jpeg_frame_too_large(data, size)) return 0;
    char in[512], out[512];
    if (!fuzz::write_temp(in, sizeof in, ".pdf", data, size)) return 0;
    if (!fuzz::temp_name(out, sizeof out, ".pdf")) {
        remove(in);
        return 0;
    }
    const int32_t pages = load_and_read(in);
    int checked = varnel_check(in);
    if (checked != 0 && checked != 1) abort();
    if (varnel_file(in, out, 2) == 0) {
        // A successful run loads its input, which therefore has pages.
        if (pages < 1 || !starts_with(out, "%PDF-1.4")) abort();
        if (load_and_read(out) != pages) abort();
    } else if (varnel_last_error()[0] == '\0') {
        abort();
    }
    remove(in);
    remove(out);
    return 0;
}
