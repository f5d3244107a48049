// The output writer over hand-built document records: the exact bytes of a small document, the
// cross-reference offsets, ordering with duplicate numbers, and failures that must leave an
// existing output file as it was.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/pdf_builder.h"
#include "varnel/varnel.h"
#include "varnel/write/write.h"

using namespace varnel;

namespace {

// A path that cannot be opened reads as an empty string, not as an error, so comparisons with
// non-empty expected text fail on a missing output.
std::string read_all(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// Opening the stream truncates an existing file, and its destructor flushes the text on return, so
// a following read sees the whole string.
void write_all(const std::string &path, const std::string &s) {
    std::ofstream f(path, std::ios::binary);
    f << s;
}

// A scratch directory removed with its files at the end of the test.
struct temp_dir {
    std::string path;
    temp_dir() {
        // mkdtemp fills in the six X characters in place, so the template has to be a writable
        // array and not a string literal.
        char t[] = "/tmp/varnel_writer_XXXXXX";
        path = mkdtemp(t);
    }
    // rmdir refuses a directory that still has entries, hence the unlink loop first. files()
    // returns a copy of the names with the directory already closed, so nothing is being iterated
    // while entries disappear. Subdirectories are not handled; tests must create plain files here.
    ~temp_dir() {
        for (const std::string &f : files()) unlink((path + "/" + f).c_str());
        rmdir(path.c_str());
    }
    // Names come in readdir order, unsorted, so an exact comparison is meaningful for at most one
    // file. Everything but the two dot entries is listed, which lets tests notice a temporary file
    // left beside the output.
    std::vector<std::string> files() const {
        std::vector<std::string> out;
        DIR *d = opendir(path.c_str());
        while (dirent *e = readdir(d)) {
            if (strcmp(e->d_name, ".") && strcmp(e->d_name, "..")) out.push_back(e->d_name);
        }
        closedir(d);
        return out;
    }
};

// Document records over a file text built piece by piece.
struct doc_fixture {
    // Records store offsets into this text, not pointers, so it may grow and reallocate while
    // objects are added. The header takes 9 bytes, so the first object starts at offset 9.
    std::string file = "%PDF-1.7\n";
    std::vector<folium_obj> objs;
    std::vector<std::string> member_texts;
    folium_doc doc{};

    // Positions start at -1 because 0 is a valid offset; a field that the builders below do not
    // set therefore reads as absent.
    folium_obj blank(int64_t num, int64_t gen) {
        folium_obj r{};
        r.num = num;
        r.gen = gen;
        r.head_pos = r.dict_pos = r.stream_kw_pos = r.data_start = r.data_end = -1;
        r.endobj_pos = r.obj_end = r.data_len = -1;
        return r;
    }
    // An object "num gen obj<body>endobj"; a body starting with "<<" has a dictionary.
    void plain(int64_t num, int64_t gen, const std::string &body) {
        folium_obj r = blank(num, gen);
        r.head_pos = static_cast<int64_t>(file.size());
        file += std::to_string(num) + " " + std::to_string(gen) + " obj";
        size_t b = file.size();
        file += body;
        // The body needs at least one character other than a space or newline: with none, the
        // search may return npos and compare would throw. For " 42 " it stops at the 4 and
        // dict_pos stays -1; for "\n<<" it stops one byte after the start of the body.
        size_t d = file.find_first_not_of(" \n", b);
        if (file.compare(d, 2, "<<") == 0) r.dict_pos = static_cast<int64_t>(d);
        r.endobj_pos = static_cast<int64_t>(file.size());
        file += "endobj\n";
        // 6 is the length of "endobj", so obj_end is just past the keyword and before the newline.
        r.obj_end = r.endobj_pos + 6;
        objs.push_back(r);
    }
    // The dictionary is copied as given, so its /Length may contradict the data; data_len is
    // measured from the bytes appended. That difference is what the stream length test relies on.
    void stream(int64_t num, int64_t gen, const std::string &dict, const std::string &data) {
        folium_obj r = blank(num, gen);
        r.head_pos = static_cast<int64_t>(file.size());
        file += std::to_string(num) + " " + std::to_string(gen) + " obj\n";
        r.dict_pos = static_cast<int64_t>(file.size());
        file += dict + "\n";
        r.stream_kw_pos = static_cast<int64_t>(file.size());
        file += "stream\n";
        r.data_start = static_cast<int64_t>(file.size());
        file += data;
        // Taken before the newline that precedes endstream, so this newline does not count as
        // data: "abc" gives a data_len of 3.
        r.data_end = static_cast<int64_t>(file.size());
        r.data_len = r.data_end - r.data_start;
        file += "\nendstream\n";
        r.endobj_pos = static_cast<int64_t>(file.size());
        file += "endobj\n";
        r.obj_end = r.endobj_pos + 6;
        r.has_stream = 1;
        objs.push_back(r);
    }
    // Only the length is recorded now. Later calls can reallocate member_texts and move short
    // strings with it, so a pointer taken here could dangle; finish() sets it.
    void member(int64_t num, const std::string &text) {
        member_texts.push_back(text);
        folium_obj r = blank(num, 0);
        r.in_objstm = 1;
        r.text_len = static_cast<int64_t>(text.size());
        objs.push_back(r);
    }
    // Points the document at the records; member texts are bound here, once they stop moving.
    folium_doc *finish(int64_t root, int64_t info) {
        // member() appends to objs and member_texts together, so counting the members met so far
        // gives the index of the matching text.
        size_t m = 0;
        for (folium_obj &r : objs) {
            if (r.in_objstm) r.text = reinterpret_cast<const uint8_t *>(member_texts[m++].data());
        }
        doc = folium_doc{};
        // The document borrows the memory of file, objs and member_texts. The fixture must outlive
        // it, and adding an object after finish() may leave these pointers dangling; tests
        // therefore build first and finish last.
        doc.data = reinterpret_cast<uint8_t *>(file.data());
        doc.len = static_cast<int64_t>(file.size());
        doc.objs.items = objs.data();
        doc.objs.count = static_cast<int32_t>(objs.size());
        doc.objs.cap = doc.objs.count;
        doc.root = root;
        doc.info = info;
        for (const folium_obj &r : objs) doc.max_num = r.num > doc.max_num ? r.num : doc.max_num;
        return &doc;
    }
};

}  // namespace

// Five records cover a plain value, a stream, an object stream member, a dictionary with text
// around it and a stream of generation 2. Numbers 3 and 6 are left out on purpose to get free
// entries in the table.
TEST(WriteOutput, ExactBytesOfASmallDocument) {
    doc_fixture f;
    // Vector order is not number order.
    f.plain(7, 0, " 42 ");
    f.stream(2, 0, "<</Length 3>>", "abc");
    f.member(5, "<</A 1>>");
    f.plain(1, 0, "\n<</Type/Catalog/Pages 3 0 R>> junk after the dictionary\n");
    f.stream(4, 2, "<</Length 5/Filter/AHx>>", "6162>");
    folium_doc *doc = f.finish(1, 4);

    // Replacements are matched to records by vector position, not by object number. Position 4 is
    // object 4 here because it was added fifth, while position 1 is object 2.
    std::vector<replacement> reps(f.objs.size());
    char new_dict[] = "<< /Length 2  /Filter /FlateDecode >>";
    uint8_t new_data[] = {'z', 'z'};
    reps[4] = {new_dict, new_data, 2, false};
    // A replacement without dictionary is ignored.
    reps[1] = {nullptr, new_data, 2, false};

    temp_dir dir;
    const std::string out = dir.path + "/out.pdf";
    // Starts at a value no file can have, so the later comparison proves that the call stored the
    // size.
    int64_t size = -1;
    ASSERT_EQ(write_output(doc, reps.data(), out.c_str(), &size), 0) << varnel_last_error();

    // The header is expected to be the writer's own, 1.4, although the fixture's text says 1.7. It
    // takes 15 bytes, so object 1 is at offset 15; that object takes 45 bytes, which puts object 2
    // at 60.
    std::string expect = "%PDF-1.4\n%\xE2\xE3\xCF\xD3\n";
    // Indexed by object number. 0 stands for "no such object", which cannot clash with a real
    // offset because the header comes first.
    std::vector<size_t> at(8, 0);
    at[1] = expect.size();
    // The newline before the dictionary and the junk after it are gone: for a body with a
    // dictionary just the dictionary is kept. Object 7 has none, so its text stays whole, blanks
    // included.
    expect += "1 0 obj\n<</Type/Catalog/Pages 3 0 R>>\nendobj\n";
    at[2] = expect.size();
    expect += "2 0 obj\n<</Length 3>>\nstream\nabc\nendstream\nendobj\n";
    at[4] = expect.size();
    expect += "4 2 obj\n<< /Length 2  /Filter /FlateDecode >>\nstream\nzz\nendstream\nendobj\n";
    at[5] = expect.size();
    expect += "5 0 obj\n<</A 1>>\nendobj\n";
    at[7] = expect.size();
    expect += "7 0 obj\n 42 \nendobj\n";
    const size_t xref = expect.size();
    // Eight entries for numbers 0 to 7: the highest number plus one, not the number of objects.
    expect += "xref\n0 8\n0000000000 65535 f \n";
    char line[32];
    for (int i = 1; i <= 7; ++i) {
        if (at[static_cast<size_t>(i)] == 0) {
            expect += "0000000000 65535 f \n";
        } else {
            // Each entry must be exactly 20 bytes, since readers find entry n by multiplication:
            // 10 digits, a space, 5 digits, a space, the letter, a space and the newline.
            snprintf(line, sizeof line, "%010zu %05d n \n", at[static_cast<size_t>(i)],
                     i == 4 ? 2 : 0);
            expect += line;
        }
    }
    // The document gives just the number 4 for the information dictionary; the generation 2 has to
    // come from that object's record.
    expect += "trailer\n<</Size 8/Root 1 0 R/Info 4 2 R>>\nstartxref " + std::to_string(xref) +
              "\n%%EOF\n";
    const std::string got = read_all(out);
    EXPECT_EQ(got, expect);
    EXPECT_EQ(size, static_cast<int64_t>(got.size()));
    EXPECT_EQ(got.compare(xref, 4, "xref"), 0);
    EXPECT_EQ(dir.files(), std::vector<std::string>{"out.pdf"});

    // Without an information dictionary and without replacements.
    doc->info = -1;
    ASSERT_EQ(write_output(doc, nullptr, out.c_str(), &size), 0);
    const std::string plain = read_all(out);
    EXPECT_NE(plain.find("trailer\n<</Size 8/Root 1 0 R>>\nstartxref "), std::string::npos);
    // With no replacements object 4 keeps its own dictionary and its five data bytes, where the
    // first call wrote the new ones.
    EXPECT_NE(plain.find("4 2 obj\n<</Length 5/Filter/AHx>>\nstream\n6162>\nendstream\nendobj\n"),
              std::string::npos);
}

TEST(WriteOutput, DuplicateNumbersFollowTheExchangeOrder) {
    // Vector order 5 (first), 5 (second), 1: the exchange pass for position 0 swaps the first
    // and the third record, so the second record of number 5 is the one written.
    doc_fixture f;
    // Positions 0 and 1 hold equal numbers and stay; positions 0 and 2 are exchanged, giving 1,
    // second 5, first 5. Of the equal numbers the one now in front is written. A stable sort would
    // keep the first record instead and fail this test.
    f.plain(5, 0, "<</Which/First>>");
    f.plain(5, 0, "<</Which/Second>>");
    f.plain(1, 0, "<</Type/Catalog>>");
    folium_doc *doc = f.finish(1, -1);
    temp_dir dir;
    const std::string out = dir.path + "/dup.pdf";
    int64_t size = 0;
    ASSERT_EQ(write_output(doc, nullptr, out.c_str(), &size), 0);
    const std::string got = read_all(out);
    EXPECT_NE(got.find("5 0 obj\n<</Which/Second>>"), std::string::npos);
    EXPECT_EQ(got.find("/First"), std::string::npos);
    // The dropped duplicate adds no entry: the highest number is 5, so the table has six.
    EXPECT_NE(got.find("xref\n0 6\n"), std::string::npos);
}

namespace {

// Standard output of a shell command.
std::string run(const std::string &cmd) {
    // Standard error is merged in because qpdf's warnings must be part of the text the callers
    // search. The exit status is not passed on; callers judge by the text.
    FILE *p = popen((cmd + " 2>&1").c_str(), "r");
    std::string out;
    char buf[256];
    while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    pclose(p);
    return out;
}

}  // namespace

TEST(WriteOutput, StreamLengthsStateTheBytesWritten) {
    // Each stream holds "abc"; its stated /Length is right, wrong or unusable in some way.
    struct row {
        const char *dict;
        const char *written;  // the dictionary as written
    } rows[] = {
        {"<</Length 3>>", "<</Length 3>>"},
        {"<</Length 3 0 R/X 1>>", "<</Length 3 0 R/X 1>>"},  // object 3 holds 3
        {"<</Length 99/Filter/AHx>>", "<</Length 3/Filter/AHx>>"},
        {"<</Length 4 0 R>>", "<</Length 3>>"},            // object 4 holds 7
        {"<</Length 9 0 R /X 1>>", "<</Length 3 /X 1>>"},  // no object 9
        {"<</Length 5 0 R>>", "<</Length 3>>"},            // object 5 is a dictionary
        {"<</Length/Three>>", "<</Length 3>>"},
        {"<</Length (3)>>", "<</Length 3>>"},
        {"<<>>", "<< /Length 3>>"},
        {"<</DecodeParms<</Length 3>>>>", "<</DecodeParms<</Length 3>> /Length 3>>"},
        {"<</Length -3>>", "<</Length 3>>"},
    };
    doc_fixture f;
    f.plain(1, 0, "<</Type/Catalog/Pages 2 0 R>>");
    f.plain(2, 0, "<</Type/Pages/Kids[]/Count 0>>");
    f.plain(3, 0, " 3 ");
    f.plain(4, 0, " 7 ");
    f.plain(5, 0, "<</Length 3>>");
    // Rows become objects 10 to 20, clear of the helper objects 1 to 5 and of number 9, which must
    // stay undefined for the row that refers to it.
    const int first = 10;
    for (size_t i = 0; i < std::size(rows); ++i) {
        f.stream(first + static_cast<int64_t>(i), 0, rows[i].dict, "abc");
    }
    folium_doc *doc = f.finish(1, -1);
    temp_dir dir;
    const std::string out = dir.path + "/out.pdf";
    int64_t size = 0;
    ASSERT_EQ(write_output(doc, nullptr, out.c_str(), &size), 0) << varnel_last_error();
    const std::string got = read_all(out);
    for (size_t i = 0; i < std::size(rows); ++i) {
        SCOPED_TRACE(rows[i].dict);
        // The rows show three outcomes: a correct length, direct or through a reference, is kept
        // as it stands; an unusable or wrong value is replaced in place, leaving its neighbours
        // and spacing alone; a missing key is added before the closing brackets. A /Length inside
        // a nested dictionary does not count as the stream's own.
        const std::string expect = std::to_string(first + static_cast<int>(i)) + " 0 obj\n" +
                                   rows[i].written + "\nstream\nabc\nendstream\n";
        EXPECT_NE(got.find(expect), std::string::npos);
    }
    const std::string report = run("qpdf --check '" + out + "'");
    EXPECT_EQ(report.find("WARNING"), std::string::npos) << report;
}

// Each row goes through the whole call from file to file, not just the writer. In the two-level
// row node 4 lists 3, 6 and 3 again, which counts as 3 pages, and node 5 lists one, so the root's
// stated 7 has to become 4.
TEST(WriteOutput, CatalogTypeAndPageCountsAreThoseTheLoaderFound) {
    const std::string page2 = "<</Type/Page/Parent 2 0 R/MediaBox[0 0 612 792]>>";
    struct row {
        const char *name;
        std::vector<std::pair<int, std::string>> objs;
        bool member_2;  // object 2 lives in object stream 20
        // The expected text is the same kind of plain dictionary as in the other rows, so a node
        // read from an object stream must come out readable and with its count corrected.
        int pages;
        std::vector<std::string> written;  // dictionaries as written
        const char *allowed = nullptr;     // a warning about the input's own tree
    } rows[] = {
        {"catalog without /Type",
         {{1, "<</Pages 2 0 R>>"}, {2, "<</Type/Pages/Kids[3 0 R]/Count 1>>"}, {3, page2}},
         false,
         1,
         {"<</Pages 2 0 R /Type /Catalog>>", "<</Type/Pages/Kids[3 0 R]/Count 1>>"}},
        {"catalog of another type",
         {{1, "<</Type/Katalog/Pages 2 0 R>>"},
          {2, "<</Type/Pages/Kids[3 0 R]/Count 1>>"},
          {3, page2}},
         false,
         1,
         {"<</Type /Catalog/Pages 2 0 R>>"}},
        {"node without /Count",
         {{1, "<</Type/Catalog/Pages 2 0 R>>"}, {2, "<</Type/Pages/Kids[3 0 R]>>"}, {3, page2}},
         false,
         1,
         {"<</Type/Pages/Kids[3 0 R] /Count 1>>"}},
        {"count far too large",
         {{1, "<</Type/Catalog/Pages 2 0 R>>"},
          {2, "<</Type/Pages/Count 9999999999/Kids[3 0 R]>>"},
          {3, page2}},
         false,
         1,
         {"<</Type/Pages/Count 1/Kids[3 0 R]>>"}},
        {"indirect count",
         {{1, "<</Type/Catalog/Pages 2 0 R>>"},
          {2, "<</Type/Pages/Kids[3 0 R]/Count 8 0 R>>"},
          {3, page2},
          {8, "1"}},
         false,
         1,
         {"<</Type/Pages/Kids[3 0 R]/Count 1>>"}},
        {"two levels, a page listed twice",
         {{1, "<</Type/Catalog/Pages 2 0 R>>"},
          {2, "<</Type/Pages/Kids[4 0 R 5 0 R]/Count 7>>"},
          {3, "<</Type/Page/Parent 4 0 R>>"},
          {4, "<</Type/Pages/Parent 2 0 R/Kids[3 0 R 6 0 R 3 0 R]/Count 1>>"},
          {5, "<</Type/Pages/Parent 2 0 R/Kids[7 0 R]>>"},
          {6, "<</Type/Page/Parent 4 0 R>>"},
          {7, "<</Type/Page/Parent 5 0 R>>"}},
         false,
         4,
         {"<</Type/Pages/Kids[4 0 R 5 0 R]/Count 4>>",
          "<</Type/Pages/Parent 2 0 R/Kids[3 0 R 6 0 R 3 0 R]/Count 3>>",
          "<</Type/Pages/Parent 2 0 R/Kids[7 0 R] /Count 1>>"},
         "appears more than once in the pages tree"},
        {"node in an object stream",
         {{1, "<</Type/Catalog/Pages 2 0 R>>"},
          {2, "<</Type/Pages/Kids[3 0 R]/Count 0>>"},
          {3, page2}},
         true,
         1,
         {"<</Type/Pages/Kids[3 0 R]/Count 1>>"}},
    };
    temp_dir dir;
    const std::string out = dir.path + "/out.pdf";
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        pdftest::pdf_builder b;
        for (const auto &[num, body] : r.objs) {
            if (r.member_2 && num == 2)
                b.objstm(20, {{2, body}});
            else
                b.obj(num, body);
        }
        pdftest::temp_file in(b.finish("/Root 1 0 R"));
        ASSERT_EQ(varnel_file(in.c_str(), out.c_str(), 0), 0) << varnel_last_error();
        const std::string got = read_all(out);
        for (const std::string &d : r.written) EXPECT_NE(got.find(d), std::string::npos) << d;
        // Compares the whole output, standard error included, so any extra message fails the row
        // as well as a wrong number.
        EXPECT_EQ(run("qpdf --show-npages '" + out + "'"), std::to_string(r.pages) + "\n");
        std::string report = run("qpdf --check '" + out + "'");
        if (r.allowed) {
            const size_t at = report.find(r.allowed);
            EXPECT_NE(at, std::string::npos) << report;
            if (at != std::string::npos) {
                // Cuts from the last "WARNING" before the allowed text to the end of that line.
                // One such warning is removed, so a second one, or one of another kind, still
                // fails the check below.
                const size_t line = report.rfind("WARNING", at);
                report.erase(line, report.find('\n', at) - line);
            }
        }
        EXPECT_EQ(report.find("WARNING"), std::string::npos) << report;
    }
}

TEST(WriteOutput, FailuresLeaveTheOutputAlone) {
    temp_dir dir;
    const std::string out = dir.path + "/keep.pdf";
    write_all(out, "previous contents");
    int64_t size = 0;
    struct row {
        const char *name;
        // A plain function pointer is enough because the lambdas capture nothing; each one fills a
        // fresh fixture before finish() binds it.
        void (*build)(doc_fixture *);
        const char *message;
    } rows[] = {
        {"unclosed stream dictionary",
         [](doc_fixture *f) {
             // The string opened in /X is never closed, so the dictionary has no findable end.
             f->plain(1, 0, "<</Type/Catalog>>");
             f->stream(3, 0, "<</Length 3 /X (open", "abc");
         },
         "dict text failed for obj 3"},
        {"object without endobj",
         [](doc_fixture *f) {
             f->plain(1, 0, "<</Type/Catalog>>");
             f->plain(2, 0, " 17 ");
             // Changes the finished record, not the text: the keyword is still in the file, but
             // the record says it was not found.
             f->objs.back().endobj_pos = -1;
         },
         "bad object 2"},
        {"number above the file length",
         [](doc_fixture *f) { f->plain(900, 0, "<</Type/Catalog>>"); },
         "object number 900 out of range for a "},
        {"number above the table limit",
         [](doc_fixture *f) {
             // The number is 2 to the 23rd plus 1. The object and header take 33 bytes, and the
             // padding makes 9000033, so the number is below the file length and the table limit
             // alone can refuse it.
             f->plain(8388609, 0, "<<>>");
             f->file += std::string(9000000, ' ');
         },
         "object number 8388609 out of range for a 9000033-byte file"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        doc_fixture f;
        r.build(&f);
        folium_doc *doc = f.finish(1, -1);
        EXPECT_EQ(write_output(doc, nullptr, out.c_str(), &size), -1);
        // rfind from position 0 tests for a prefix, so a row may leave out the end of a message,
        // such as the file length after "number above the file length".
        EXPECT_EQ(std::string(varnel_last_error()).rfind(r.message, 0), 0u) << varnel_last_error();
        EXPECT_EQ(read_all(out), "previous contents");
        EXPECT_EQ(dir.files(), std::vector<std::string>{"keep.pdf"});
    }

    doc_fixture f;
    f.plain(1, 0, "<</Type/Catalog>>");
    folium_doc *doc = f.finish(1, -1);
    // The document itself is valid, so the path is the one thing that can fail, and the message
    // must name the path the caller gave.
    const std::string missing = dir.path + "/no/such/dir/x.pdf";
    EXPECT_EQ(write_output(doc, nullptr, missing.c_str(), &size), -1);
    EXPECT_EQ(std::string(varnel_last_error()), "cannot write " + missing);

    // A short write (the file size limit) reports the write error and keeps the old file.
    struct rlimit old_limit;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old_limit), 0);
    struct rlimit small = old_limit;
    // The complete output for this document is 147 bytes, so a limit of 100 stops it partway. Only
    // the soft limit is lowered, which can be raised again without privileges.
    small.rlim_cur = 100;
    // Exceeding the limit raises SIGXFSZ, which ends the process by default. Ignoring it turns the
    // event into a failed write that the writer can report, so this must come before the limit is
    // set.
    void (*old_handler)(int) = signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    int rc = write_output(doc, nullptr, out.c_str(), &size);
    // The limit holds for every file this process writes, so it is lifted before the expectations,
    // whose own output could otherwise be cut short; the signal handler comes back only after
    // that.
    setrlimit(RLIMIT_FSIZE, &old_limit);
    signal(SIGXFSZ, old_handler);
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(std::string(varnel_last_error()), "write error on " + out);
    EXPECT_EQ(read_all(out), "previous contents");
    EXPECT_EQ(dir.files(), std::vector<std::string>{"keep.pdf"});

    // Success replaces the file whole.
    ASSERT_EQ(write_output(doc, nullptr, out.c_str(), &size), 0);
    EXPECT_EQ(read_all(out).rfind("%PDF-1.4\n", 0), 0u);
    EXPECT_EQ(dir.files(), std::vector<std::string>{"keep.pdf"});
}

#if defined(__SANITIZE_ADDRESS__)
// Lets an impossible allocation fail with null instead of ending the process.
extern "C" __attribute__((visibility("default"), used)) const char *__asan_default_options() {
    // The sanitizer runtime looks this function up by its exact name at startup, hence the C
    // linkage and the visible, retained symbol.
    return "allocator_may_return_null=1";
}
#endif

TEST(WriteOutput, FailedAppendIsOutOfMemory) {
#if !defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "needs the sanitizer allocator to refuse a 2 TiB buffer reliably";
#else
    doc_fixture f;
    f.plain(1, 0, "<</Type/Catalog>>");
    f.stream(2, 0, "<</Length 3>>", "abc");
    folium_doc *doc = f.finish(1, -1);
    std::vector<replacement> reps(f.objs.size());
    char dict[] = "<< /Length 1 >>";
    // One real byte stands behind a stated length of 1 TiB. The allocation must be refused before
    // any copying, since a copy would read far past this variable.
    uint8_t byte = 'x';
    // The buffer cannot grow to hold this: the writer must not go on with a fresh buffer.
    reps[1] = {dict, &byte, int64_t{1} << 40, false};
    temp_dir dir;
    const std::string out = dir.path + "/oom.pdf";
    int64_t size = 0;
    EXPECT_EQ(write_output(doc, reps.data(), out.c_str(), &size), -1);
    EXPECT_STREQ(varnel_last_error(), "out of memory");
    // The failure must leave neither the output nor a partly written temporary file.
    EXPECT_TRUE(dir.files().empty());
#endif
}
