// Documents with inline images (ISO 32000-1 §8.9.7) for tests: one content stream per page,
// with the image data coded as asked, and the samples it stands for.
//
// Tests only: uses the standard containers and system zlib.
#ifndef VARNEL_TESTS_SUPPORT_INLINE_FIXTURES_H
#define VARNEL_TESTS_SUPPORT_INLINE_FIXTURES_H

#include <stdint.h>

#include <string>
#include <vector>

#include "support/pdf_builder.h"

namespace pdftest {

// Samples with some structure and some noise: neither trivial to compress nor incompressible.
inline std::string inline_samples(size_t n, uint32_t seed = 5) {
    std::string s(n, '\0');
    uint32_t x = seed;
    for (size_t i = 0; i < n; ++i) {
        x = x * 1103515245u + 12345u;
        s[i] = static_cast<char>((i * 7 / 13) % 200 + ((x >> 16) & 15));
    }
    return s;
}

inline std::string hex_encode(const std::string &in) {
    static const char d[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : in) {
        out += d[c >> 4];
        out += d[c & 15];
    }
    return out + ">";
}

// "BI <entries> ID <data> EI" as writers put it, one space after ID and a line end before EI.
inline std::string inline_image(const std::string &entries, const std::string &data) {
    return "BI " + entries + " ID " + data + "\nEI";
}

// A document whose pages draw the given contents, each page with `resources` (the entries of
// its own /Resources, none when empty); `extra` objects are added as numbered from 20.
inline std::string inline_document(const std::vector<std::string> &contents,
                                   const std::string &resources = "",
                                   const std::vector<std::string> &extra = {}) {
    pdf_builder b;
    b.obj(1, "<</Type/Catalog/Pages 2 0 R>>");
    std::string kids;
    for (size_t i = 0; i < contents.size(); ++i) kids += std::to_string(3 + 2 * i) + " 0 R ";
    b.obj(2, "<</Type/Pages/Kids[" + kids + "]/Count " + std::to_string(contents.size()) + ">>");
    for (size_t i = 0; i < contents.size(); ++i) {
        const int page = static_cast<int>(3 + 2 * i);
        b.obj(page, "<</Type/Page/Parent 2 0 R/MediaBox[0 0 200 200]" +
                        (resources.empty() ? std::string() : "/Resources<<" + resources + ">>") +
                        "/Contents " + std::to_string(page + 1) + " 0 R>>");
        b.stream(page + 1, "", contents[i]);
    }
    for (size_t i = 0; i < extra.size(); ++i) b.obj(static_cast<int>(20 + i), extra[i]);
    return b.finish("/Root 1 0 R");
}

}  // namespace pdftest

#endif  // VARNEL_TESTS_SUPPORT_INLINE_FIXTURES_H
