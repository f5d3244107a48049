// CCITTFaxDecode and RunLengthDecode images of the shared corpus through decode_stream: the fax
// images decode to the pixels PIL (libtiff) reads from a TIFF wrapping the same data with the
// same parameters, the RunLength streams to the bytes qpdf (pikepdf) decodes.
#include <dirent.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "folium/folium.h"
#include "support/shell.h"

namespace {

// Takes the PDFs of a corpus directory whose raw bytes name either filter, has a Python script
// write the expected bytes of their images into a scratch directory, and compares them with what
// decode_stream returns. The script's listing drives the loop: a line gives an object number and
// then either "rl" or the columns and rows of a fax image, and find_obj maps that number to the
// loaded object. Without candidates, or without the Python modules, the test skips.
const std::string kCorpus = VARNEL_SHARED_DIR "/corpus";

// Corpus files that name either filter.
std::vector<std::string> candidates() {
    std::vector<std::string> out;
    DIR *d = opendir(kCorpus.c_str());
    if (d == nullptr) return out;
    while (dirent *e = readdir(d)) {
        const std::string name = e->d_name;
        if (name.size() < 4 || name.compare(name.size() - 4, 4, ".pdf") != 0) continue;
        // The search sees the file as stored, so a filter named only inside a compressed object
        // stream does not select the file.
        const std::string bytes = pdftest::slurp(kCorpus + "/" + name);
        if (bytes.find("CCITTFaxDecode") != std::string::npos ||
            bytes.find("RunLengthDecode") != std::string::npos)
            out.push_back(name);
    }
    closedir(d);
    // readdir promises no order; sorting keeps runs comparable.
    std::sort(out.begin(), out.end());
    return out;
}

// The result points into doc->objs, so it must not be used after folium_doc_free. Objects without
// a stream are passed over even when the number matches.
const folium_obj *find_obj(const folium_doc *doc, int64_t num) {
    for (int32_t i = 0; i < doc->objs.count; ++i) {
        if (doc->objs.items[i].num == num && doc->objs.items[i].has_stream)
            return &doc->objs.items[i];
    }
    return nullptr;
}

TEST(CorpusBilevel, FaxAndRunLengthImagesMatchTheOracles) {
    const std::vector<std::string> files = candidates();
    if (files.empty()) GTEST_SKIP() << "no corpus at " << kCorpus;
    if (pdftest::shell("/usr/bin/python3 -c 'import pikepdf, PIL' 2>/dev/null && echo ok") !=
        "ok\n")
        GTEST_SKIP() << "needs pikepdf and PIL";
    int fax = 0;
    int rl = 0;
    for (const std::string &name : files) {
        SCOPED_TRACE(name);
        pdftest::scratch_dir dir;
        const std::string listing = pdftest::shell(
            std::string("/usr/bin/python3 ") + VARNEL_SOURCE_DIR +
            "/tests/support/ccitt_oracle.py pdf '" + kCorpus + "/" + name + "' " + dir.dir);
        folium_doc doc;
        ASSERT_EQ(folium_load((kCorpus + "/" + name).c_str(), &doc), 1);
        std::istringstream lines(listing);
        std::string line;
        while (std::getline(lines, line)) {
            std::istringstream f(line);
            int64_t num = 0;
            std::string what;
            f >> num >> what;
            SCOPED_TRACE(line);
            const folium_obj *obj = find_obj(&doc, num);
            ASSERT_NE(obj, nullptr);
            uint64_t n = 0;
            int32_t pr = 0;
            int64_t rb = 0;
            folium::ccitt_shape shape{};
            const folium::decode_options opts{uint64_t{1} << 28, nullptr,
                                              folium::DECODE_CCITT | folium::DECODE_RUNLENGTH,
                                              &shape};
            uint8_t *out = folium::decode_stream(obj, doc.data, doc.len, &n, &pr, &rb, &opts);
            ASSERT_NE(out, nullptr);
            // The length is passed because decoded pixels may contain zero bytes, and the copy is
            // made before the buffer is freed.
            const std::string got(reinterpret_cast<char *>(out), n);
            free(out);
            if (what == "rl") {
                EXPECT_TRUE(got == pdftest::slurp(dir.dir + "/" + std::to_string(num) + ".bytes"));
                ++rl;
                continue;
            }
            const int64_t columns = atoll(what.c_str());
            int64_t rows = 0;
            f >> rows;
            EXPECT_EQ(shape.columns, columns);
            EXPECT_EQ(shape.rows, rows);
            EXPECT_TRUE(got == pdftest::slurp(dir.dir + "/" + std::to_string(num) + ".bits"));
            ++fax;
        }
        folium_doc_free(&doc);
    }
    // pdffiles--ccitt-g3.pdf and pdf.js--images_1bit_grayscale.pdf (BlackIs1 either way).
    EXPECT_GE(fax, 3);
    // These minimums catch an empty listing: with no lines the loop body never runs and both
    // counts stay 0.
    EXPECT_GE(rl, 1);
}

}  // namespace
