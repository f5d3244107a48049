// varnel_compress_mem and varnel_free, the options record's value checks, and varnel_version.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "support/image_fixtures.h"
#include "support/pdf_builder.h"
#include "varnel/varnel.h"

namespace {

// Runs small PDFs, built in memory, through the library's file entry and memory entry. The tests
// check that both entries give the same bytes and statistics, that bad arguments and option values
// are refused with exact messages, and that kinds of failure map to status codes. The library
// keeps the error text, status and statistics of the latest call, so a test must read them before
// it calls again. One helper copies and releases the memory entry's output, while output files are
// unlinked by hand.
std::string read_all(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// A page whose content compresses and a raw RGB image that the JPEG path replaces.
std::string fixture() {
    pdftest::pdf_builder b;
    b.obj(1, "<</Type/Catalog/Pages 2 0 R>>");
    b.obj(2, "<</Type/Pages/Kids[3 0 R]/Count 1>>");
    b.obj(3,
          "<</Type/Page/Parent 2 0 R/MediaBox[0 0 612 792]/Contents 4 0 R"
          "/Resources<</XObject<</Im1 5 0 R>>>>>>");
    // The operator line is 44 bytes, so the loop stops after 91 copies at 4004 bytes, and the
    // repetition is what makes the stream shrink.
    std::string content;
    while (content.size() < 4000) content += "BT /F1 12 Tf 72 712 Td (Hello, world) Tj ET\n";
    b.stream(4, "", content);
    // The dictionary below promises 64 x 48 x 3 = 9216 bytes of samples, so these arguments must
    // change together with Width and Height.
    const std::string pixels = pdftest::texture(64, 48, 3);
    b.stream(5,
             "/Type/XObject/Subtype/Image/Width 64/Height 48/ColorSpace/DeviceRGB"
             "/BitsPerComponent 8",
             pixels);
    return b.finish("/Root 1 0 R");
}

// The output of varnel_compress_mem, or "" on failure.
std::string compress_mem(const std::string &in, const varnel_options *o) {
    void *out = nullptr;
    size_t n = 0;
    if (varnel_compress_mem(in.data(), in.size(), &out, &n, o) != 0) return std::string();
    // The length is passed because PDF data may hold zero bytes, and the copy is made before
    // varnel_free ends the buffer's life.
    std::string s(static_cast<const char *>(out), n);
    varnel_free(out);
    return s;
}

}  // namespace

TEST(VarnelCompressMem, SameBytesAndStatisticsAsTheFileEntry) {
    const std::string pdf = fixture();
    pdftest::temp_file in(pdf);
    const std::string out_path = in.path() + ".out.pdf";
    for (int classic = 0; classic < 2; ++classic) {
        for (int level : {0, 2}) {
            SCOPED_TRACE(std::to_string(classic) + "/" + std::to_string(level));
            varnel_options o;
            varnel_options_init(&o, sizeof o);
            o.classic = classic;
            o.level = level;
            ASSERT_EQ(varnel_compress(in.c_str(), out_path.c_str(), &o), 0) << varnel_last_error();
            // Kept as a string before the memory call, whose own statistics are compared with it
            // below.
            const std::string file_stats = varnel_stats();
            const std::string got = compress_mem(pdf, &o);
            EXPECT_EQ(got, read_all(out_path));
            EXPECT_EQ(varnel_stats(), file_stats);
            EXPECT_STREQ(varnel_last_error(), "");
            // Guards the fixture too: if the image were left alone, the comparisons above would no
            // longer cover the JPEG path.
            EXPECT_NE(file_stats.find("\"images_reencoded\":1"), std::string::npos) << file_stats;
        }
    }
    // One unlink is enough, since the four rounds write to the same path.
    unlink(out_path.c_str());
    // Null options are the recommended settings.
    varnel_options o;
    varnel_options_init(&o, sizeof o);
    EXPECT_EQ(compress_mem(pdf, nullptr), compress_mem(pdf, &o));
}

TEST(VarnelCompressMem, BadArgumentsFailWithAMessageAndAllocateNothing) {
    const std::string pdf = fixture();
    // A marker that is not null, so that a failing call which stores null in the output pointer is
    // noticed as well. It is compared but not dereferenced.
    void *const untouched = reinterpret_cast<void *>(0x1);
    struct Case {
        const char *name;
        const void *input;
        size_t len;
        // False passes a null pointer in place of the address of out or n.
        bool out_ptr, len_ptr;
        const char *message;
    };
    // A null pointer with length 10 and a valid pointer with length 0 get different messages,
    // which keeps the two checks apart. The text case counts 25 characters, leaving out the
    // terminating zero.
    const Case cases[] = {
        {"null input", nullptr, 10, true, true, "NULL argument to varnel_compress_mem"},
        {"empty input", pdf.data(), 0, true, true,
         "not a PDF file (missing %PDF header): empty input"},
        {"null output", pdf.data(), pdf.size(), false, true,
         "NULL argument to varnel_compress_mem"},
        {"null length", pdf.data(), pdf.size(), true, false,
         "NULL argument to varnel_compress_mem"},
        {"not a PDF", "hello world, this is text", 25, true, true,
         "not a PDF file (missing %PDF header): input"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        void *out = untouched;
        size_t n = 77;
        EXPECT_EQ(varnel_compress_mem(c.input, c.len, c.out_ptr ? &out : nullptr,
                                      c.len_ptr ? &n : nullptr, nullptr),
                  -1);
        EXPECT_STREQ(varnel_last_error(), c.message);
        EXPECT_EQ(out, untouched);
        EXPECT_EQ(n, 77u);
    }
    varnel_free(nullptr);
}

TEST(VarnelOptions, OutOfRangeValuesAreRefusedByEveryEntry) {
    const std::string pdf = fixture();
    pdftest::temp_file in(pdf);
    const std::string out_path = in.path() + ".out.pdf";
    struct Case {
        const char *name;
        // Lambdas without captures convert to plain function pointers, so a row can change one
        // field of a freshly initialised record.
        void (*set)(varnel_options *);
        const char *message;
    };
    // Several rows sit one step outside the range, such as 101 for a quality of at most 100, so a
    // limit that is off by one shows up.
    const Case cases[] = {
        {"threads", [](varnel_options *o) { o->threads = -1; },
         "option threads must be 0 (one per core) or more (got -1)"},
        {"classic", [](varnel_options *o) { o->classic = 2; },
         "option classic must be 0 or 1 (got 2)"},
        {"object_streams", [](varnel_options *o) { o->object_streams = -1; },
         "option object_streams must be 0 or 1 (got -1)"},
        {"drop_unused", [](varnel_options *o) { o->drop_unused = 5; },
         "option drop_unused must be 0 or 1 (got 5)"},
        {"merge_duplicates", [](varnel_options *o) { o->merge_duplicates = 9; },
         "option merge_duplicates must be 0 or 1 (got 9)"},
        {"level -3", [](varnel_options *o) { o->level = -3; },
         "option level must be 0, 1 or 2 (got -3)"},
        {"level 7", [](varnel_options *o) { o->level = 7; },
         "option level must be 0, 1 or 2 (got 7)"},
        {"jpeg_quality", [](varnel_options *o) { o->jpeg_quality = 101; },
         "option jpeg_quality must be 0 (by the level) or 1 to 100 (got 101)"},
        {"min_ssim", [](varnel_options *o) { o->min_ssim = 1.5; },
         "option min_ssim must be 0 (by the level) or between 0 and 1 (got 1.5)"},
        {"target_ppi", [](varnel_options *o) { o->target_ppi = 100001; },
         "option target_ppi must be at most 100000 (got 100001)"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        varnel_options o;
        varnel_options_init(&o, sizeof o);
        c.set(&o);
        EXPECT_EQ(varnel_compress(in.c_str(), out_path.c_str(), &o), -1);
        EXPECT_STREQ(varnel_last_error(), c.message);
        // The refusal has to come before the output is created. No row may succeed, or the file it
        // left would fail this check in later rows.
        EXPECT_NE(access(out_path.c_str(), F_OK), 0);
        void *out = nullptr;
        size_t n = 0;
        EXPECT_EQ(varnel_compress_mem(pdf.data(), pdf.size(), &out, &n, &o), -1);
        EXPECT_STREQ(varnel_last_error(), c.message);
        EXPECT_EQ(varnel_last_status(), VARNEL_E_ARGUMENT);
        EXPECT_EQ(out, nullptr);
    }
    // With classic set the record asks for varnel_file's output, which takes any level.
    varnel_options classic;
    varnel_options_init(&classic, sizeof classic);
    classic.classic = 1;
    // The same value is refused in the table above, where classic keeps its initial setting.
    classic.level = 7;
    EXPECT_FALSE(compress_mem(pdf, &classic).empty()) << varnel_last_error();
    // The status was VARNEL_E_ARGUMENT after the last row, so this also shows that a success
    // resets it.
    EXPECT_EQ(varnel_last_status(), VARNEL_OK);
    // A field past a shorter caller's record is not read, so its bytes cannot be refused.
    unsigned char raw[sizeof(varnel_options)];
    // A signed integer of 0xff bytes is -1, which the threads row above shows being refused, so
    // reading past the stated size would make the call fail. The fill must come before the init
    // call, or it would overwrite the fields set there.
    memset(raw, 0xff, sizeof raw);
    varnel_options *shorter = reinterpret_cast<varnel_options *>(raw);
    varnel_options_init(shorter, offsetof(varnel_options, threads));
    EXPECT_EQ(compress_mem(pdf, shorter).empty(), false) << varnel_last_error();
}

TEST(VarnelVersion, IsTheProjectVersion) {
    EXPECT_STREQ(varnel_version(), VARNEL_PROJECT_VERSION);
    EXPECT_STREQ(varnel_version(), VARNEL_VERSION_STRING);
    // Joins the three numbers with dots, so raising one of them without the version string fails
    // here.
    EXPECT_EQ(std::to_string(VARNEL_VERSION_MAJOR) + "." + std::to_string(VARNEL_VERSION_MINOR) +
                  "." + std::to_string(VARNEL_VERSION_PATCH),
              VARNEL_VERSION_STRING);
}

// Each kind of failure gives its status beside its message.
TEST(VarnelStatus, NamesTheKindOfFailure) {
    // These files must outlive the table below, whose rows hold bare pointers to their paths.
    pdftest::temp_file good(fixture());
    pdftest::temp_file not_pdf("hello, this is no PDF");
    pdftest::pdf_builder b;
    b.obj(1, "<</Type/Catalog/Pages 2 0 R>>");
    b.obj(2, "<</Type/Pages/Kids[3 0 R]/Count 1>>");
    b.obj(3, "<</Type/Page/Parent 2 0 R>>");
    // The trailer's Encrypt entry points here. The row expects encryption to be recognised and
    // reported, not the file to be opened.
    b.obj(4, "<</Filter/Standard/V 1/R 2/O<00>/U<00>/P -4>>");
    pdftest::temp_file encrypted(b.finish("/Root 1 0 R/Encrypt 4 0 R"));
    struct Case {
        const char *in;
        std::string out;
        int status;
    };
    // The input paired with this path is good, so the failure can come only from writing.
    const std::string dir_out = "/nonexistent-dir/out.pdf";
    const Case cases[] = {
        {good.c_str(), good.path() + ".ok.pdf", VARNEL_OK},
        {"/nonexistent-dir/in.pdf", "/tmp/x.pdf", VARNEL_E_READ},
        {not_pdf.c_str(), "/tmp/x.pdf", VARNEL_E_NOT_PDF},
        {encrypted.c_str(), "/tmp/x.pdf", VARNEL_E_ENCRYPTED},
        {good.c_str(), dir_out, VARNEL_E_WRITE},
        {nullptr, "/tmp/x.pdf", VARNEL_E_ARGUMENT},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.in ? c.in : "(null)");
        const std::string &out = c.out;
        const int rc = varnel_compress(c.in, out.c_str(), nullptr);
        // Compares two truths: the return code is zero exactly when the row expects VARNEL_OK. The
        // next check tells the kinds of failure apart.
        EXPECT_EQ(rc == 0, c.status == VARNEL_OK) << varnel_last_error();
        EXPECT_EQ(varnel_last_status(), c.status) << varnel_last_error();
        if (rc == 0) unlink(out.c_str());
    }
}
