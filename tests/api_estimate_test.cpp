// varnel_estimate, the size varnel_compress would write, and the progress function of the
// options record: its stages, its counts and the one thread at a time it is called from.
#include <gtest/gtest.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <vector>

#include "support/image_fixtures.h"
#include "support/pdf_builder.h"
#include "varnel/varnel.h"

namespace {

constexpr int IMAGES = 6;

// One page drawing IMAGES textured RGB images, each in a content stream of its own.
std::string images_pdf() {
    pdftest::pdf_builder b;
    b.obj(1, "<</Type/Catalog/Pages 2 0 R>>");
    b.obj(2, "<</Type/Pages/Kids[3 0 R]/Count 1>>");
    std::string xobjects, contents;
    for (int i = 0; i < IMAGES; ++i) {
        const int im = 10 + 2 * i, content = 11 + 2 * i;
        xobjects += "/Im" + std::to_string(i) + " " + std::to_string(im) + " 0 R";
        contents += std::to_string(content) + " 0 R ";
        b.stream(im,
                 "/Type/XObject/Subtype/Image/Width 64/Height 64/ColorSpace/DeviceRGB"
                 "/BitsPerComponent 8",
                 pdftest::texture(64, 64, 3, static_cast<uint32_t>(i) + 5));
        std::string draw;
        while (draw.size() < 2000) draw += "BT /F1 12 Tf 72 712 Td (Hello) Tj ET\n";
        b.stream(content, "",
                 draw + "q 64 0 0 64 " + std::to_string(70 * i) + " 0 cm /Im" + std::to_string(i) +
                     " Do Q\n");
    }
    b.obj(3, "<</Type/Page/Parent 2 0 R/MediaBox[0 0 612 792]/Contents[" + contents +
                 "]/Resources<</XObject<<" + xobjects + ">>>>>>");
    return b.finish("/Root 1 0 R");
}

struct call {
    int stage;
    int64_t done, total;
};

// Records every call; `inside` catches two threads in the function at once.
struct recorder {
    std::vector<call> calls;
    std::atomic<int> inside{0};
    bool overlapped = false;
};

void record(void *ctx, int stage, int64_t done, int64_t total) {
    recorder *r = static_cast<recorder *>(ctx);
    if (r->inside.fetch_add(1) != 0) r->overlapped = true;
    r->calls.push_back({stage, done, total});
    usleep(200);  // long enough for another worker to arrive if it could
    r->inside.fetch_sub(1);
}

std::string compress_mem(const std::string &in, const varnel_options &o) {
    void *out = nullptr;
    size_t n = 0;
    EXPECT_EQ(varnel_compress_mem(in.data(), in.size(), &out, &n, &o), 0) << varnel_last_error();
    std::string bytes(static_cast<const char *>(out), n);
    varnel_free(out);
    return bytes;
}

TEST(Estimate, IsTheSizeCompressWritesAtEveryLevelAndWritesNothing) {
    const std::string pdf = images_pdf();
    pdftest::temp_file in(pdf);
    const std::string report = in.path() + ".html";
    for (int level = 0; level <= 2; ++level) {
        SCOPED_TRACE(level);
        varnel_options o;
        varnel_options_init(&o, sizeof o);
        o.level = level;
        const std::string bytes = compress_mem(pdf, o);
        const std::string stats = varnel_stats();
        o.report = report.c_str();  // ignored: the estimate writes nothing
        int64_t size = -1;
        ASSERT_EQ(varnel_estimate(in.c_str(), &o, &size), 0) << varnel_last_error();
        EXPECT_EQ(size, static_cast<int64_t>(bytes.size()));
        EXPECT_LT(size, static_cast<int64_t>(pdf.size()));
        // The statistics are the run's, but for the name of the input.
        EXPECT_EQ(std::string(varnel_stats()), stats);
        EXPECT_EQ(varnel_last_status(), VARNEL_OK);
        EXPECT_NE(access(report.c_str(), F_OK), 0);
    }
}

TEST(Estimate, FailsAsCompressFails) {
    pdftest::temp_file not_pdf("just text, no header");
    varnel_options bad;
    varnel_options_init(&bad, sizeof bad);
    bad.level = 3;
    struct Case {
        const char *path;
        const varnel_options *opts;
        bool null_size;
        int status;
    };
    const Case cases[] = {
        {nullptr, nullptr, false, VARNEL_E_ARGUMENT},
        {not_pdf.c_str(), nullptr, true, VARNEL_E_ARGUMENT},
        {not_pdf.c_str(), &bad, false, VARNEL_E_ARGUMENT},
        {"/nonexistent/x.pdf", nullptr, false, VARNEL_E_READ},
        {not_pdf.c_str(), nullptr, false, VARNEL_E_NOT_PDF},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path ? c.path : "(null)");
        int64_t size = -7;
        EXPECT_EQ(varnel_estimate(c.path, c.opts, c.null_size ? nullptr : &size), -1);
        EXPECT_EQ(varnel_last_status(), c.status) << varnel_last_error();
        EXPECT_EQ(size, -7);
    }
}

TEST(Estimate, CheckGivesTheStatusOfAFileItCannotRead) {
    // varnel_check keeps its answer (0 for a file it cannot examine) and sets the status the
    // Python package raises by, as varnel_estimate does.
    pdftest::temp_file junk("not a PDF at all");
    pdftest::temp_file no_pages(
        "%PDF-1.4\n1 0 obj\n<</Type/Catalog>>\nendobj\ntrailer\n<</Root 1 0 R>>\n");
    struct Case {
        const char *path;
        int status;
    };
    const Case cases[] = {{"/nonexistent/x.pdf", VARNEL_E_READ},
                          {junk.c_str(), VARNEL_E_NOT_PDF},
                          {no_pages.c_str(), VARNEL_E_DAMAGED}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(varnel_check(c.path), 0);
        EXPECT_EQ(varnel_last_status(), c.status) << varnel_last_error();
    }
}

TEST(Progress, StagesComeInOrderWithCountsUpToTheirTotals) {
    const std::string pdf = images_pdf();
    varnel_options plain;
    varnel_options_init(&plain, sizeof plain);
    const std::string expected = compress_mem(pdf, plain);
    for (int threads : {1, 4}) {
        SCOPED_TRACE(threads);
        recorder rec;
        varnel_options o = plain;
        o.threads = threads;
        o.progress = record;
        o.progress_ctx = &rec;
        // The progress changes nothing in the output.
        EXPECT_TRUE(compress_mem(pdf, o) == expected);
        EXPECT_FALSE(rec.overlapped);
        ASSERT_FALSE(rec.calls.empty());
        EXPECT_EQ(rec.calls.front().stage, VARNEL_STAGE_READ);
        EXPECT_EQ(rec.calls.front().total, static_cast<int64_t>(pdf.size()));
        EXPECT_EQ(rec.calls.back().stage, VARNEL_STAGE_WRITE);
        int64_t last[8] = {};
        int64_t total[8] = {};
        int first_seen[8] = {};
        for (size_t k = 0; k < rec.calls.size(); ++k) {
            const call &c = rec.calls[k];
            ASSERT_TRUE(c.stage >= VARNEL_STAGE_READ && c.stage <= VARNEL_STAGE_WRITE);
            if (first_seen[c.stage] == 0) first_seen[c.stage] = static_cast<int>(k) + 1;
            if (c.done == 0) total[c.stage] = c.total;
            // Within a stage each call counts one more, up to the total given at its start.
            EXPECT_TRUE(c.done == 0 || c.done == last[c.stage] + 1) << c.stage;
            EXPECT_EQ(c.total, total[c.stage]);
            last[c.stage] = c.done;
        }
        EXPECT_LT(first_seen[VARNEL_STAGE_READ], first_seen[VARNEL_STAGE_ANALYSE]);
        EXPECT_LT(first_seen[VARNEL_STAGE_ANALYSE], first_seen[VARNEL_STAGE_IMAGES]);
        EXPECT_LT(first_seen[VARNEL_STAGE_STREAMS], first_seen[VARNEL_STAGE_WRITE]);
        EXPECT_EQ(total[VARNEL_STAGE_IMAGES], IMAGES);
        EXPECT_EQ(last[VARNEL_STAGE_IMAGES], IMAGES);
        // The content streams (and no font: the fixture embeds none).
        EXPECT_EQ(total[VARNEL_STAGE_STREAMS], IMAGES);
        EXPECT_EQ(last[VARNEL_STAGE_STREAMS], IMAGES);
        EXPECT_EQ(total[VARNEL_STAGE_FONTS], 0);
    }
}

TEST(Progress, AnOlderRecordWithoutTheFieldsGetsNoCalls) {
    // A caller compiled before the fields existed passes a shorter size: whatever lies past it
    // in memory is not read.
    const std::string pdf = images_pdf();
    recorder rec;
    varnel_options o;
    varnel_options_init(&o, offsetof(varnel_options, progress));
    o.progress = record;
    o.progress_ctx = &rec;
    compress_mem(pdf, o);
    EXPECT_TRUE(rec.calls.empty());
}

}  // namespace
