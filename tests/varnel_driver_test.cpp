// varnel_file and varnel_check over tiny PDF files: the entry checks and their messages, the
// per-stream decisions, the statistics, and outputs that qpdf accepts.
#include <gtest/gtest.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <fstream>
#include <sstream>
#include <string>

#include "support/pdf_builder.h"
#include "varnel/varnel.h"

namespace {

// A file that cannot be opened reads as an empty string, the same as an empty file, so comparing
// with known bytes also proves that the file is there.
std::string read_all(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// Any stat failure counts as absent. Tests use this to show that a failed run left no output
// behind.
bool exists(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// An output path in the temp directory, removed at the end of the scope.
struct out_path {
    // The unique name plus ".pdf". Nothing exists under it until a run writes there, so its
    // presence is evidence of an output.
    std::string path;
    out_path() {
        // Must be a writable array, because mkstemp replaces the X characters in place.
        char t[] = "/tmp/varnel_out_XXXXXX";
        int fd = mkstemp(t);
        close(fd);
        // The placeholder lacks the ".pdf" suffix, so the destructor would not remove it. The
        // array still holds the unique name after the unlink.
        unlink(t);
        path = std::string(t) + ".pdf";
    }
    // Harmless when the run failed and wrote nothing: unlink then just returns an error, which is
    // ignored.
    ~out_path() { unlink(path.c_str()); }
    const char *c_str() const { return path.c_str(); }
};

// qpdf's verdict: 0 clean, 3 warnings only, 2 errors.
int qpdf_check(const std::string &path) {
    // Both output streams are dropped because only the exit status is used. The quotes keep a path
    // with spaces as one argument.
    std::string cmd = "qpdf --check '" + path + "' >/dev/null 2>&1";
    int rc = system(cmd.c_str());
    // system returns a wait status, not the exit code itself. Without qpdf the shell exits with
    // 127, so a test expecting 0 fails rather than skips.
    return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

// Appends whole 44-byte lines until there are at least n bytes, so the result can run over: 4000
// asks for 91 lines, 4004 bytes. The repetition makes it compress very well.
std::string text_content(size_t n) {
    std::string s;
    while (s.size() < n) s += "BT /F1 12 Tf 72 712 Td (Hello, world) Tj ET\n";
    return s;
}

// Bytes that deflate cannot shrink, yet the same in every run because the seed is fixed.
std::string noise(size_t n) {
    std::string s;
    uint32_t x = 99;
    for (size_t i = 0; i < n; ++i) {
        x = x * 1664525u + 1013904223u;
        // Takes the top byte of the state. The low bits of a generator modulo 2^32 repeat quickly
        // (the lowest just alternates here), which would give a compressor a pattern to use.
        s += static_cast<char>(x >> 24);
    }
    return s;
}

// Catalog 1, page tree 2, page 3 whose /Contents is object 4.
pdftest::pdf_builder one_page(const std::string &contents_ref = "4 0 R") {
    pdftest::pdf_builder b;
    b.obj(1, "<</Type/Catalog/Pages 2 0 R>>");
    b.obj(2, "<</Type/Pages/Kids[3 0 R]/Count 1>>");
    // The reference is pasted in as text, so a caller may also pass an array such as "[4 0 R 5 0
    // R]", or "[]" for a page without content. Objects 4 and up are left for the caller to add.
    b.obj(3, "<</Type/Page/Parent 2 0 R/MediaBox[0 0 612 792]/Contents " + contents_ref + ">>");
    return b;
}

// Returns the value as raw text, so numbers are compared as strings: from "input_size":1234, it
// gives 1234. A missing key gives an empty string, which no expected number equals.
std::string stats_field(const char *key) {
    std::string s = varnel_stats();
    // The quotes and colon are part of the search, so a key cannot match the tail of a longer one,
    // as "size" would inside "input_size".
    std::string k = std::string("\"") + key + "\":";
    size_t p = s.find(k);
    if (p == std::string::npos) return "";
    p += k.size();
    return s.substr(p, s.find_first_of(",}", p) - p);
}

}  // namespace

TEST(VarnelFile, EntryChecks) {
    varnel_init();
    EXPECT_EQ(varnel_file(nullptr, "/tmp/x.pdf", 0), -1);
    EXPECT_STREQ(varnel_last_error(), "NULL path argument");
    // Nothing here creates /tmp/x.pdf, so the NULL message rather than an open failure shows that
    // the output pointer is checked before the input is opened.
    EXPECT_EQ(varnel_file("/tmp/x.pdf", nullptr, 0), -1);
    EXPECT_STREQ(varnel_last_error(), "NULL path argument");

    out_path out;
    EXPECT_EQ(varnel_file("/nonexistent/in.pdf", out.c_str(), 0), -1);
    EXPECT_STREQ(varnel_last_error(), "cannot open /nonexistent/in.pdf");

    // The path has 5 + 1095 = 1100 characters, and "cannot open " adds 12. The full message of
    // 1112 must be cut to 1023 characters, with its beginning intact.
    const std::string long_path = "/tmp/" + std::string(1095, 'a');
    EXPECT_EQ(varnel_file(long_path.c_str(), out.c_str(), 0), -1);
    EXPECT_EQ(strlen(varnel_last_error()), 1023u);
    EXPECT_EQ(std::string(varnel_last_error()).rfind("cannot open /tmp/aaa", 0), 0u);

    // The rows pin the header rule: the file must begin with "%PDF-" at offset 0 and have at least
    // eight bytes. The eight-byte row passes that check and fails only in the parser, hence its
    // different message.
    struct row {
        const char *name;
        std::string bytes;
        std::string message_start;
    } rows[] = {
        {"empty", "", "not a PDF file (missing %PDF header): "},
        {"seven bytes", "%PDF-1.", "not a PDF file (missing %PDF header): "},
        {"leading space", " %PDF-1.4\n1 0 obj<<>>endobj\n",
         "not a PDF file (missing %PDF header): "},
        {"no dash", "%PDF 1.4\n1 0 obj<<>>endobj\n", "not a PDF file (missing %PDF header): "},
        {"eight bytes", "%PDF-1.4", "pdf parse failed: "},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        pdftest::temp_file in(r.bytes);
        EXPECT_EQ(varnel_file(in.c_str(), out.c_str(), 0), -1);
        std::string msg = varnel_last_error();
        EXPECT_EQ(msg.rfind(r.message_start, 0), 0u) << msg;
        // Only the header messages start with 'n'. Their full text is the prefix plus the path,
        // while the text after "pdf parse failed: " is left open.
        if (r.message_start[0] == 'n') {
            EXPECT_EQ(msg, r.message_start + in.path());
        }
        EXPECT_FALSE(exists(out.path));
    }

    pdftest::pdf_builder b;
    b.obj(1, "<</Type/Catalog/Pages 2 0 R>>");
    b.obj(2, "<</Type/Pages/Kids[]/Count 0>>");
    pdftest::temp_file nopages(b.finish("/Root 1 0 R"));
    EXPECT_EQ(varnel_file(nopages.c_str(), out.c_str(), 0), -1);
    // An empty page tree may be refused by the loader or by the driver's own page count. Either
    // message is accepted, but the run must fail.
    EXPECT_EQ(std::string(varnel_last_error()).rfind("pdf parse failed: ", 0) == 0 ||
                  std::string(varnel_last_error()) == "PDF has no pages: " + nopages.path(),
              true)
        << varnel_last_error();
    EXPECT_FALSE(exists(out.path));
}

TEST(VarnelFile, DecisionsAndStatistics) {
    const std::string text = text_content(4000);
    const std::string random = noise(3000);
    // Only 4 and 5 are page content; the others are unreferenced streams of other kinds.
    pdftest::pdf_builder b = one_page("[4 0 R 5 0 R]");
    b.stream(4, "", text);                                                // plain: replaced
    b.stream(5, "/Filter/FlateDecode", pdftest::zlib_compress(text, 0));  // flate: replaced
    b.stream(6, "", random);                                              // incompressible: kept
    b.stream(7, "/Filter 10 0 R", pdftest::zlib_compress(text));          // unreadable chain: kept
    b.stream(8, "/Filter/LZWDecode/DecodeParms<</EarlyChange 0>>", "\x80\x0b\x60\x50\x22\x0c");
    b.stream(9, "/Filter[/FlateDecode/DCTDecode]", pdftest::zlib_compress(text));  // kept
    // The target of stream 7's indirect filter. The name is there to be found, yet the stream is
    // still expected to be copied with its reference intact.
    b.obj(10, "/FlateDecode");
    // "/Filter" inside a string: hex-decoding these bytes would corrupt them.
    b.stream(11, "/Title (/Filter /AHx)", std::string(600, '4'));
    const std::string pdf = b.finish("/Root 1 0 R");
    pdftest::temp_file in(pdf);
    out_path out;
    ASSERT_EQ(varnel_file(in.c_str(), out.c_str(), 1), 0) << varnel_last_error();
    // A successful run leaves the error text empty.
    EXPECT_STREQ(varnel_last_error(), "");
    EXPECT_EQ(stats_field("input_size"), std::to_string(pdf.size()));
    EXPECT_EQ(stats_field("streams_recompressed"), "2");
    EXPECT_EQ(stats_field("images_reencoded"), "0");
    const std::string got = read_all(out.path);
    EXPECT_EQ(stats_field("output_size"), std::to_string(got.size()));
    // Input size minus output size, computed as signed numbers so that an output larger than its
    // input would give a negative value instead of wrapping.
    EXPECT_EQ(stats_field("saved_bytes"),
              std::to_string(static_cast<long>(pdf.size()) - static_cast<long>(got.size())));
    EXPECT_EQ(got.rfind("%PDF-1.4\n", 0), 0u);
    // Kept streams carry their stored dictionaries and bytes.
    EXPECT_NE(got.find("<</Filter 10 0 R/Length"), std::string::npos);
    EXPECT_NE(got.find("/EarlyChange 0"), std::string::npos);
    EXPECT_NE(got.find("/Filter[/FlateDecode/DCTDecode]"), std::string::npos);
    EXPECT_NE(got.find(random), std::string::npos);
    // Read as hex digits, the 600 fours would shrink to 300 bytes of 0x44. Finding all 600 behind
    // the original title shows that the filter name in the string was ignored.
    EXPECT_NE(got.find("<</Title (/Filter /AHx)/Length 600>>\nstream\n" + std::string(600, '4')),
              std::string::npos);
    EXPECT_EQ(qpdf_check(out.path), 0);

    // A later failure keeps the statistics and sets the error text.
    const std::string stats = varnel_stats();
    EXPECT_EQ(varnel_file("/nonexistent.pdf", out.c_str(), 0), -1);
    EXPECT_EQ(varnel_stats(), stats);
    EXPECT_STREQ(varnel_last_error(), "cannot open /nonexistent.pdf");
    // The failed call was given the same output path, so the earlier result must survive it byte
    // for byte.
    EXPECT_EQ(read_all(out.path), got);
}

TEST(VarnelFile, ReplacedStreamsDecodeToTheirContent) {
    // A PNG-predicted stream (Predictor 12, 4 columns) becomes plain FlateDecode of the rows.
    std::string rows, raw;
    // Each row starts with a PNG filter type byte, 0 for None, so its samples are stored
    // unchanged. rows holds 300 * 5 = 1500 bytes and raw, without the type bytes, 1200.
    for (int r = 0; r < 300; ++r) {
        rows += '\0';
        for (int i = 0; i < 4; ++i) {
            rows += static_cast<char>('a' + i);
            raw += static_cast<char>('a' + i);
        }
    }
    pdftest::pdf_builder b = one_page();
    b.stream(4, "/Filter/FlateDecode/DecodeParms<</Predictor 12/Columns 4>>",
             pdftest::zlib_compress(rows, 0));
    pdftest::temp_file in(b.finish("/Root 1 0 R"));
    out_path out;
    ASSERT_EQ(varnel_file(in.c_str(), out.c_str(), 0), 0) << varnel_last_error();
    const std::string got = read_all(out.path);
    size_t d = got.find("4 0 obj\n");
    ASSERT_NE(d, std::string::npos);
    size_t s = got.find("\nstream\n", d);
    size_t e = got.find("\nendstream", s);
    // Both "4 0 obj\n" and "\nstream\n" are 8 bytes long, which is where the 8s here and in the
    // data slice come from.
    const std::string dict = got.substr(d + 8, s - d - 8);
    // The new data is no longer predicted. A leftover DecodeParms would make readers undo a
    // predictor that was never applied.
    EXPECT_EQ(dict.find("DecodeParms"), std::string::npos) << dict;
    const std::string data = got.substr(s + 8, e - s - 8);
    // The trailing space makes the whole number match, so a length of 85 is not found inside 850.
    EXPECT_NE(dict.find("/Length " + std::to_string(data.size()) + " "), std::string::npos) << dict;
    // The 16 spare bytes let slightly too long content still decompress, so it shows up as a
    // difference in the comparison below and not as a zlib buffer error.
    std::string back(raw.size() + 16, '\0');
    // On entry the capacity of back, on return the number of bytes written.
    uLongf n = back.size();
    ASSERT_EQ(uncompress(reinterpret_cast<Bytef *>(back.data()), &n,
                         reinterpret_cast<const Bytef *>(data.data()), data.size()),
              Z_OK);
    back.resize(n);
    EXPECT_EQ(back, raw);
    EXPECT_EQ(qpdf_check(out.path), 0);
}

TEST(VarnelFile, GenerationsAndMissingLengthsStayConsistent) {
    // The page tree lives in an object of generation 2, the catalog in one of generation 1, and
    // the content stream has no /Length at all.
    pdftest::pdf_builder b;
    b.obj(1, "<</Type/Catalog/Pages 2 2 R>>", 1);
    b.obj(2, "<</Type/Pages/Kids[3 0 R]/Count 1>>", 2);
    b.obj(3, "<</Type/Page/Parent 2 2 R/MediaBox[0 0 612 792]/Contents 4 0 R>>");
    // Written through obj() as plain text so that the dictionary stays without a /Length.
    b.obj(4, "<<>>\nstream\n" + text_content(2000) + "\nendstream");
    b.obj(5, "<</Producer(test)>>", 3);
    pdftest::temp_file in(b.finish("/Root 1 1 R/Info 5 3 R"));
    out_path out;
    ASSERT_EQ(varnel_file(in.c_str(), out.c_str(), 0), 0) << varnel_last_error();
    EXPECT_EQ(stats_field("streams_recompressed"), "1");
    const std::string got = read_all(out.path);
    EXPECT_NE(got.find("1 1 obj\n"), std::string::npos);
    EXPECT_NE(got.find("2 2 obj\n"), std::string::npos);
    // A cross-reference entry ends with the five-digit generation. Object 2 must keep its 2 there,
    // or references of the form "2 2 R" would not find it.
    EXPECT_NE(got.find(" 00002 n \n"), std::string::npos);
    EXPECT_NE(got.find("/Root 1 1 R/Info 5 3 R>>"), std::string::npos);
    EXPECT_NE(got.find("<< /Filter /FlateDecode /Length "), std::string::npos);
    EXPECT_EQ(qpdf_check(out.path), 0);
}

TEST(VarnelFile, ReplacementsAreNeverLongerThanTheStoredStream) {
    // Samples whose rows differ from the row above by 0 or 1 at random: stored with the PNG
    // "Up" predictor they pack well, while the decoded samples, re-encoded without a
    // predictor, come out shorter than themselves but longer than the stored stream. Such a
    // stream must stay as stored.
    std::string rows;
    uint32_t x = 7;
    for (int r = 0; r < 200; ++r) {
        // Filter type 2 is PNG "Up": each byte that follows is the difference from the byte above
        // it.
        rows += '\2';
        // The shift and mask pick bit 30 of the state, so each stored difference is 0 or 1. The
        // 12800 differences carry about one bit each, near 1600 bytes in all, while the decoded
        // samples climb from row to row and hide that pattern.
        for (int i = 0; i < 64; ++i)
            rows += static_cast<char>(((x = x * 1664525u + 1013904223u) >> 30) & 1);
    }
    const std::string packed = pdftest::zlib_compress(rows, 9);
    pdftest::pdf_builder b = one_page();
    const std::string dict = "/Filter/FlateDecode/DecodeParms<</Predictor 12/Columns 64>>";
    b.stream(4, dict, packed);
    const std::string pdf = b.finish("/Root 1 0 R");
    pdftest::temp_file in(pdf);
    out_path out;
    for (int level : {0, 1, 2}) {
        SCOPED_TRACE(level);
        ASSERT_EQ(varnel_file(in.c_str(), out.c_str(), level), 0) << varnel_last_error();
        EXPECT_EQ(stats_field("streams_recompressed"), "0");
        const std::string got = read_all(out.path);
        // Dictionary, length and data are searched as one run of bytes, so a stream that was
        // repacked or had its parameters dropped cannot match.
        EXPECT_NE(got.find("<<" + dict + "/Length " + std::to_string(packed.size()) +
                           ">>\nstream\n" + packed),
                  std::string::npos);
    }
}

TEST(VarnelFile, CopiedStreamsStateTheirTrueLength) {
    // Incompressible data, so the stream is copied; the loader finds its end at "endstream"
    // whatever its dictionary says, and the output must say the same.
    const std::string random = noise(3000);
    // In turn: too long, too short, a reference to object 5 with the wrong value 12, a reference
    // to an object that is not defined, and no length at all.
    for (const char *dict : {"/Length 9999", "/Length 100", "/Length 5 0 R", "/Length 7 0 R", ""}) {
        SCOPED_TRACE(dict);
        // The empty contents array keeps stream 4 from being page content.
        pdftest::pdf_builder b = one_page("[]");
        b.obj(4, std::string("<<") + dict + ">>\nstream\n" + random + "\nendstream");
        b.obj(5, "12");
        pdftest::temp_file in(b.finish("/Root 1 0 R"));
        out_path out;
        ASSERT_EQ(varnel_file(in.c_str(), out.c_str(), 0), 0) << varnel_last_error();
        const std::string got = read_all(out.path);
        const std::string body = " /Length 3000>>\nstream\n" + random;
        // The new length may follow "<<" with or without a space; substr(1) drops the space. As
        // nothing else may stand between them, the old /Length must be gone.
        EXPECT_TRUE(got.find("4 0 obj\n<<" + body) != std::string::npos ||
                    got.find("4 0 obj\n<<" + body.substr(1)) != std::string::npos);
        EXPECT_EQ(qpdf_check(out.path), 0);
    }
}

TEST(VarnelFile, ImageWhoseDictionaryCannotBeRewrittenIsNotCounted) {
    // A NUL byte inside a string of the image dictionary: no rewritten dictionary can carry
    // it, so the image is written as stored and counts as neither re-encoded nor recompressed.
    std::string pixels;
    // A smooth gradient of 64 * 64 * 3 = 12288 bytes, matching the width, height and three 8-bit
    // components declared below.
    for (int y = 0; y < 64; ++y)
        for (int xx = 0; xx < 64; ++xx)
            for (int c = 0; c < 3; ++c) pixels += static_cast<char>((xx * 4 + y * c) & 0xff);
    pdftest::pdf_builder b = one_page();
    // The NUL is appended as a character of its own, because a string built from a literal would
    // end at it.
    const std::string dict = std::string(
                                 "/Type/XObject/Subtype/Image/Width 64/Height 64/ColorSpace"
                                 "/DeviceRGB/BitsPerComponent 8/Name (a") +
                             '\0' + "b)";
    b.stream(5, dict, pixels);
    pdftest::temp_file in(b.finish("/Root 1 0 R"));
    out_path out;
    ASSERT_EQ(varnel_file(in.c_str(), out.c_str(), 0), 0) << varnel_last_error();
    EXPECT_EQ(stats_field("images_reencoded"), "0");
    EXPECT_EQ(stats_field("streams_recompressed"), "0");
    EXPECT_NE(read_all(out.path).find(pixels), std::string::npos);
}

TEST(VarnelFile, InputsThatAreNotRegularFiles) {
    out_path out;
    char t[] = "/tmp/varnel_in_XXXXXX";
    const std::string dir = mkdtemp(t);
    EXPECT_EQ(varnel_file(dir.c_str(), out.c_str(), 0), -1);
    EXPECT_EQ(std::string(varnel_last_error()), "cannot read " + dir + ": is a directory");
    EXPECT_FALSE(exists(out.path));

    // A FIFO is read to its end, not by seeking.
    const std::string fifo = dir + "/in.fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::string pdf = one_page().obj(4, "<<>>").finish("/Root 1 0 R");
    // Opening a FIFO blocks until the other end is opened too, so the writer needs its own process
    // while this one runs the driver.
    pid_t writer = fork();
    ASSERT_GE(writer, 0);
    if (writer == 0) {
        // The temporary stream is destroyed at the end of this statement, which flushes and closes
        // the FIFO. The reader then sees the end of the file.
        std::ofstream(fifo, std::ios::binary) << pdf;
        // _exit ends the child without exit handlers or a second flush of inherited stdio buffers,
        // and keeps it from running on into the remaining tests.
        _exit(0);
    }
    EXPECT_EQ(varnel_file(fifo.c_str(), out.c_str(), 0), 0) << varnel_last_error();
    int status = 0;
    waitpid(writer, &status, 0);
    // A FIFO has no size to ask for in advance, so this number has to come from the bytes actually
    // read.
    EXPECT_EQ(stats_field("input_size"), std::to_string(pdf.size()));
    // The FIFO goes first, since rmdir removes only an empty directory.
    unlink(fifo.c_str());
    rmdir(dir.c_str());
}

TEST(VarnelFile, FailureKeepsAnExistingOutputAndSelfCompressionWorks) {
    pdftest::pdf_builder b = one_page();
    b.stream(4, "", text_content(3000));
    const std::string pdf = b.finish("/Root 1 0 R");
    pdftest::temp_file in(pdf);
    out_path out;
    {
        // The enclosing block closes the stream, so the text is on disk before the driver runs.
        std::ofstream f(out.path, std::ios::binary);
        f << "keep me";
    }
    // Passes the header check but holds no objects, so the run fails later than a wrong header
    // would, and the existing output must still be untouched.
    pdftest::temp_file bad("%PDF-1.4\nnothing here\n");
    EXPECT_EQ(varnel_file(bad.c_str(), out.c_str(), 0), -1);
    EXPECT_EQ(read_all(out.path), "keep me");

    // Input and output are the same path, so the driver must not destroy the input before it has
    // read all it needs.
    ASSERT_EQ(varnel_file(in.c_str(), in.c_str(), 0), 0) << varnel_last_error();
    const std::string once = read_all(in.path());
    EXPECT_LT(once.size(), pdf.size());
    EXPECT_EQ(qpdf_check(in.path()), 0);
}

// The answer is 1 when the first filter is absent, indirect, LZW or ASCII, and 0 for Flate, DCT
// and run length. Later filters do not count: A85 then Flate gives 1, the reverse 0.
TEST(VarnelCheck, FirstFilterDecides) {
    struct row {
        const char *name;
        std::string dict;
        int expect;
    } rows[] = {
        {"flate", "/Filter/FlateDecode", 0},
        {"dct", "/Filter/DCTDecode", 0},
        {"run length", "/Filter/RunLengthDecode", 0},
        {"plain", "", 1},
        {"lzw", "/Filter/LZWDecode", 1},
        {"ahx", "/Filter/AHx", 1},
        {"a85 then flate", "/Filter[/A85/FlateDecode]", 1},
        {"flate then a85", "/Filter[/FlateDecode/A85]", 0},
        {"indirect", "/Filter 5 0 R", 1},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        pdftest::pdf_builder b = one_page();
        // Every row stores the same three bytes, so only the dictionary can change the answer.
        b.stream(4, r.dict, "xyz");
        // The indirect row points here and still expects 1, although the name it would reach is
        // one that gives 0 when written directly.
        b.obj(5, "/FlateDecode");
        pdftest::temp_file in(b.finish("/Root 1 0 R"));
        EXPECT_EQ(varnel_check(in.c_str()), r.expect);
    }
    pdftest::pdf_builder b;
    b.obj(1, "<</Type/Catalog/Pages 2 0 R>>");
    b.obj(2, "<</Type/Pages/Kids[3 0 R]/Count 1>>");
    b.obj(3, "<</Type/Page/Parent 2 0 R/MediaBox[0 0 612 792]>>");
    pdftest::temp_file nostreams(b.finish("/Root 1 0 R"));
    EXPECT_EQ(varnel_check(nostreams.c_str()), 0);

    // A file that cannot be examined answers 0 too, and the error text says why.
    EXPECT_EQ(varnel_check("/nonexistent.pdf"), 0);
    EXPECT_STREQ(varnel_last_error(), "cannot open /nonexistent.pdf");
    pdftest::temp_file notpdf(std::string("not a PDF at all"));
    EXPECT_EQ(varnel_check(notpdf.c_str()), 0);
    EXPECT_NE(std::string(varnel_last_error()), "");
    varnel_init();
    EXPECT_EQ(varnel_check(nullptr), 0);
    EXPECT_STREQ(varnel_last_error(), "NULL path argument");
}

TEST(VarnelFile, CutInputsNeverCrash) {
    // A document with every kind of stream decision, cut at every length: each call either
    // fails or writes an output that is a complete file.
    pdftest::pdf_builder b = one_page("[4 0 R 5 0 R]");
    // 360 zero bytes make 40 rows of 9: a filter type byte of 0 and 8 samples.
    b.stream(4, "/Filter/FlateDecode/DecodeParms<</Predictor 12/Columns 8>>",
             pdftest::zlib_compress(std::string(8 * 40 + 40, '\0')));
    b.stream(5, "/Filter[/AHx/A85]", "3c 7e 3e>");
    // The strings hold ">>", "/Filter" and "]", which must be read as text and not as the end of a
    // dictionary or array.
    b.obj(6, "<</Title (a>>b /Filter) /Kids [1 2 (x]) <</Q 1>>]>>");
    b.obj(7, "[1 2 3]");
    b.stream(8, "/Filter/LZWDecode", "\x80\x0b\x60\x50\x22\x0c\x0c\x85\x01");
    const std::string pdf = b.finish("/Root 1 0 R");
    out_path out;
    int ok = 0;
    // Starts at 8, the shortest length that passes the header check, and ends with the uncut
    // document.
    for (size_t n = 8; n <= pdf.size(); ++n) {
        pdftest::temp_file in(pdf.substr(0, n));
        // Clears the output of the previous cut; otherwise a failing cut after a successful one
        // would find that file and break the absence check.
        unlink(out.c_str());
        if (varnel_file(in.c_str(), out.c_str(), 0) == 0) {
            ++ok;
            const std::string got = read_all(out.path);
            EXPECT_EQ(got.substr(got.size() - 6), "%%EOF\n");
        } else {
            EXPECT_FALSE(exists(out.path));
        }
    }
    // Shows that the success branch was really exercised, and not that every cut simply failed.
    EXPECT_GT(ok, 0);
}

TEST(VarnelCompress, OptionsRecordAndClassicOutput) {
    // A record from an older, shorter caller: init fills only what its size covers.
    unsigned char raw[sizeof(varnel_options) + 8];
    // A recognisable fill, so any byte that init writes beyond the given size shows up. The 8
    // extra bytes extend the watch past the end of the record.
    memset(raw, 0xab, sizeof raw);
    // The offset of classic is the size of a record that ends just before that field.
    const size_t short_size = offsetof(varnel_options, classic);
    varnel_options_init(reinterpret_cast<varnel_options *>(raw), short_size);
    EXPECT_EQ(reinterpret_cast<varnel_options *>(raw)->size, short_size);
    EXPECT_EQ(reinterpret_cast<varnel_options *>(raw)->level, 0);
    for (size_t i = short_size; i < sizeof raw; ++i) ASSERT_EQ(raw[i], 0xab) << i;

    pdftest::pdf_builder b = one_page();
    b.stream(4, "", text_content(3000));
    pdftest::temp_file in(b.finish("/Root 1 0 R"));
    for (int level : {0, 2}) {
        SCOPED_TRACE(level);
        out_path a, c;
        ASSERT_EQ(varnel_file(in.c_str(), a.c_str(), level), 0) << varnel_last_error();
        // Saved before the second run replaces the statistics.
        const std::string stats = varnel_stats();
        varnel_options o;
        // Init must come first: it sets the level to 0 and would undo the assignments below.
        varnel_options_init(&o, sizeof o);
        o.level = level;
        o.classic = 1;
        ASSERT_EQ(varnel_compress(in.c_str(), c.c_str(), &o), 0) << varnel_last_error();
        // With classic set, varnel_compress must give the same bytes and statistics as varnel_file
        // at that level.
        EXPECT_EQ(read_all(a.path), read_all(c.path));
        EXPECT_EQ(stats, varnel_stats());
    }
    // The shorter record reads as level 0 with the recommended rest; null is the same.
    out_path d;
    // The bytes of raw past its stated size are still 0xab, so classic has to come from the
    // defaults and not from the record.
    EXPECT_EQ(varnel_compress(in.c_str(), d.c_str(), reinterpret_cast<varnel_options *>(raw)), 0);
    EXPECT_EQ(varnel_compress(in.c_str(), d.c_str(), nullptr), 0);
    varnel_options tiny;
    // Only size is set. A size of 2 must be refused, with a message, before the uninitialised
    // fields are used.
    tiny.size = 2;
    EXPECT_EQ(varnel_compress(in.c_str(), d.c_str(), &tiny), -1);
    EXPECT_STRNE(varnel_last_error(), "");
}
