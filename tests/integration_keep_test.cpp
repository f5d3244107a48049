// The varnel command on inputs it keeps: a signed document from the corpus (written unchanged
// with a warning naming its field, or unsigned with --unsign) and a tiny file whose rewrite
// would be larger, in the single-file, batch, in-place and standard-stream forms.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <string>

#include "support/cli_fixture.h"

using pdftest::Cli;
using pdftest::outcome;
using pdftest::read_all;
using pdftest::run;
using pdftest::write_all;

namespace {

const std::string kSigned = std::string(VARNEL_SHARED_DIR) + "/corpus/pdf.js--signed_verified.pdf";

// Three objects and no content stream, so a rewrite finds nothing to compress and only adds its
// own overhead. The tests below need this: content added here could make the rewrite smaller, and
// the file would no longer be kept.
std::string tiny_pdf() {
    pdftest::pdf_builder b;
    b.obj(1, "<</Type/Catalog/Pages 2 0 R>>");
    b.obj(2, "<</Type/Pages/Kids[3 0 R]/Count 1>>");
    b.obj(3, "<</Type/Page/Parent 2 0 R/MediaBox[0 0 9 9]>>");
    return b.finish("/Root 1 0 R");
}

// Puts signed.pdf and tiny.pdf into dir_ for each test and holds the signed bytes in signed_ as
// the reference that every kept copy must equal.
class Keep : public Cli {
  protected:
    void SetUp() override {
        Cli::SetUp();
        signed_ = read_all(kSigned);
        // A fatal failure in SetUp stops the test body from running, so no test compares its
        // outputs with an empty reference.
        ASSERT_FALSE(signed_.empty()) << kSigned;
        write_all(dir_ + "/signed.pdf", signed_);
        write_all(dir_ + "/tiny.pdf", tiny_pdf());
    }
    std::string signed_;
};

// Returns 0 if stat fails. Replacing a file by renaming another over it changes the number even
// when the bytes are the same, which a comparison of contents cannot show.
ino_t inode(const std::string &path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

}  // namespace

TEST_F(Keep, SignedInputIsKeptWithAWarningOrUnsignedOnRequest) {
    const outcome o = run("signed.pdf o.pdf", dir_);
    EXPECT_EQ(o.status, 0) << o.err;
    // EXPECT_TRUE on == rather than EXPECT_EQ, which would print both PDFs on a failure.
    EXPECT_TRUE(read_all(dir_ + "/o.pdf") == signed_);
    EXPECT_NE(o.out.find("\"signed_kept\":1"), std::string::npos) << o.out;
    EXPECT_NE(o.out.find("\"signed_fields\":[\"Signature1\"]"), std::string::npos) << o.out;
    // One line, naming the field and the way to compress anyway.
    EXPECT_EQ(o.err.find('\n'), o.err.size() - 1) << o.err;
    // The check above wants the first newline to be the last character. An empty err meets it too,
    // since npos equals size_t 0 - 1, so these searches are what prove that a warning was written.
    EXPECT_NE(o.err.find("signed.pdf: signed (field \"Signature1\")"), std::string::npos) << o.err;
    EXPECT_NE(o.err.find("--unsign"), std::string::npos) << o.err;
    EXPECT_EQ(run("-q signed.pdf o.pdf", dir_).err, "");
    // Through the standard streams as well.
    const outcome piped = run("- - <signed.pdf >piped.pdf", dir_);
    EXPECT_EQ(piped.status, 0) << piped.err;
    // Standard output carries the PDF here, so a report or warning mixed into it would break the
    // equality; the warning must arrive on standard error.
    EXPECT_TRUE(read_all(dir_ + "/piped.pdf") == signed_);
    EXPECT_NE(piped.err.find("\"Signature1\""), std::string::npos) << piped.err;

    const outcome u = run("--unsign signed.pdf u.pdf", dir_);
    EXPECT_EQ(u.status, 0) << u.err;
    EXPECT_NE(u.err.find("signatures removed (field \"Signature1\")"), std::string::npos) << u.err;
    EXPECT_NE(u.out.find("\"signatures_removed\":1"), std::string::npos) << u.out;
    const std::string out = read_all(dir_ + "/u.pdf");
    // A kept copy would have equal length, so strictly smaller shows that the file was compressed
    // once the signature was gone.
    EXPECT_LT(out.size(), signed_.size());
    // qpdf exits with 3 for mere warnings, so requiring 0 rules those out as well.
    EXPECT_EQ(system(("qpdf --check '" + dir_ + "/u.pdf' >/dev/null 2>&1").c_str()), 0);
    // The field is still there, typed /Sig, with no value; nothing holds a /ByteRange.
    FILE *p = popen(("qpdf --qdf --object-streams=disable '" + dir_ + "/u.pdf' -").c_str(), "r");
    ASSERT_NE(p, nullptr);
    // The QDF form leaves objects outside object streams and spaces their keys uniformly, so plain
    // text searches find what the compressed file would hide.
    std::string text;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) text.append(buf, n);
    pclose(p);
    EXPECT_NE(text.find("/FT /Sig"), std::string::npos);
    EXPECT_NE(text.find("/T (Signature1)"), std::string::npos);
    EXPECT_EQ(text.find("/ByteRange"), std::string::npos);
    // /Perms is the catalog entry that points at signatures granting or limiting permissions, so
    // it has to go along with them.
    EXPECT_EQ(text.find("/Perms"), std::string::npos);
}

TEST_F(Keep, BatchAndInPlaceKeepWhatWouldNotShrink) {
    const std::string tiny = tiny_pdf();
    const outcome b = run("--json -o out a.pdf signed.pdf tiny.pdf", dir_);
    EXPECT_EQ(b.status, 0) << b.err;
    EXPECT_TRUE(read_all(dir_ + "/out/signed.pdf") == signed_);
    EXPECT_TRUE(read_all(dir_ + "/out/tiny.pdf") == tiny);
    const std::string a = read_all(dir_ + "/a.pdf");
    // Keeping is decided file by file: a.pdf still shrinks in the same batch.
    EXPECT_LT(read_all(dir_ + "/out/a.pdf").size(), a.size());
    EXPECT_NE(b.out.find("\"input\":\"tiny.pdf\",\"output\":\"out/tiny.pdf\",\"ok\":true"),
              std::string::npos)
        << b.out;
    EXPECT_NE(b.err.find("signed.pdf: signed"), std::string::npos) << b.err;
    // Without -v a file kept for its size is no cause for a warning; the run with -v below does
    // give the reason.
    EXPECT_EQ(b.err.find("tiny.pdf"), std::string::npos) << b.err;

    // --always-rewrite writes the larger rewrite.
    const outcome r = run("--always-rewrite tiny.pdf r.pdf", dir_);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_GE(read_all(dir_ + "/r.pdf").size(), tiny.size());
    // The size check alone would pass for a kept copy, whose size is equal; differing bytes prove
    // that a rewrite happened.
    EXPECT_TRUE(read_all(dir_ + "/r.pdf") != tiny);

    // Taken before the in-place run, so that the numbers afterwards show whether the kept files
    // were left alone or replaced by identical copies.
    const ino_t signed_ino = inode(dir_ + "/signed.pdf");
    const ino_t tiny_ino = inode(dir_ + "/tiny.pdf");
    const outcome v = run("-v --in-place a.pdf signed.pdf tiny.pdf", dir_);
    EXPECT_EQ(v.status, 0) << v.err;
    EXPECT_TRUE(read_all(dir_ + "/signed.pdf") == signed_);
    EXPECT_TRUE(read_all(dir_ + "/tiny.pdf") == tiny);
    EXPECT_EQ(inode(dir_ + "/signed.pdf"), signed_ino);
    EXPECT_EQ(inode(dir_ + "/tiny.pdf"), tiny_ino);
    // The string a was read before this run, so it still holds the original bytes although the
    // file on disk has changed.
    EXPECT_LT(read_all(dir_ + "/a.pdf").size(), a.size());
    EXPECT_NE(v.err.find("kept: the rewrite was not smaller"), std::string::npos) << v.err;
    EXPECT_NE(v.err.find("kept: signed"), std::string::npos) << v.err;
}
