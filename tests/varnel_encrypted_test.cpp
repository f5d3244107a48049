// Encrypted documents through varnel_compress: files qpdf encrypts at every revision come out
// protected as they went in (same handler values, passwords and permissions, as qpdf reports
// them), the same bytes whatever the thread count; --decrypt's option removes the protection
// only with the owner password or when nothing is restricted; a missing or wrong password and
// damaged /Encrypt values fail with their own status, nothing written, and one string that
// does not decrypt is copied and counted.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "folium/folium.h"
#include "support/pdf_builder.h"
#include "support/shell.h"
#include "varnel/varnel.h"

namespace {

const char *const k_content = "BT /F1 12 Tf 20 100 Td (Hello encrypted world) Tj ET";

// One page with a content stream, an /Info title and an XMP stream.
std::string plain_pdf() {
    pdftest::pdf_builder b("1.7");
    b.obj(1, "<< /Type /Catalog /Pages 2 0 R /Metadata 6 0 R >>");
    b.obj(2, "<< /Type /Pages /Kids [3 0 R] /Count 1 >>");
    b.obj(3, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] /Contents 4 0 R >>");
    b.stream(4, "", k_content);
    b.obj(5, "<< /Title (Secret title) /Producer (test) >>");
    b.stream(6, "/Type /Metadata /Subtype /XML", "<?xpacket begin='' id='x'?><x/><?xpacket?>");
    return b.finish(
        "/Root 1 0 R /Info 5 0 R /ID [<0123456789abcdef0123456789abcdef> "
        "<0123456789abcdef0123456789abcdef>]");
}

// qpdf's encryption of the plain fixture, uncompressed and without object streams so that a
// test can edit its strings.
constexpr auto &read_all = pdftest::slurp;
constexpr auto &run = pdftest::shell;
bool have_qpdf() {
    return pdftest::have("qpdf");
}

std::string qpdf_encrypt(const std::string &args, const std::string &plain = plain_pdf()) {
    pdftest::temp_file in(plain);
    const std::string out = in.path() + ".enc.pdf";
    run("qpdf --allow-weak-crypto --object-streams=disable --compress-streams=n --encrypt " + args +
        " -- " + in.path() + " " + out + " 2>&1");
    std::string s = read_all(out);
    unlink(out.c_str());
    return s;
}

struct result {
    int rc = -1;
    int status = 0;
    std::string out, error, stats;
};

result compress(const std::string &in, const char *password, bool decrypt, int threads = 1,
                bool always_rewrite = true) {
    varnel_options o;
    varnel_options_init(&o, sizeof o);
    o.always_rewrite = always_rewrite ? 1 : 0;
    o.password = password;
    o.decrypt = decrypt ? 1 : 0;
    o.threads = threads;
    void *out = nullptr;
    size_t out_len = 0;
    result r;
    r.rc = varnel_compress_mem(in.data(), in.size(), &out, &out_len, &o);
    r.status = varnel_last_status();
    r.error = varnel_last_error();
    if (r.rc == 0) {
        r.out.assign(static_cast<const char *>(out), out_len);
        r.stats = varnel_stats();
    }
    varnel_free(out);
    return r;
}

// qpdf's account of a file's encryption with the owner password: handler values and
// permissions, without the lines that name the password supplied.
std::string show_encryption(const std::string &pdf) {
    pdftest::temp_file f(pdf);
    std::string all = run("qpdf --password=own --show-encryption " + f.path() + " 2>&1");
    std::string kept;
    size_t at = 0;
    while (at < all.size()) {
        size_t end = all.find('\n', at);
        if (end == std::string::npos) end = all.size();
        std::string line = all.substr(at, end - at);
        if (line.rfind("Supplied password", 0) != 0 && line.rfind("User password", 0) != 0)
            kept += line + "\n";
        at = end + 1;
    }
    return kept;
}

// The plain text of a file qpdf decrypts with the owner password (uncompressed).
std::string qpdf_plain(const std::string &pdf) {
    pdftest::temp_file f(pdf);
    const std::string out = f.path() + ".plain.pdf";
    run("qpdf --password=own --decrypt --qdf --object-streams=disable " + f.path() + " " + out +
        " 2>&1");
    std::string s = read_all(out);
    unlink(out.c_str());
    return s;
}

struct revision_case {
    const char *name;
    const char *args;  // qpdf --encrypt arguments after the passwords
    const char *user;  // the user password, "" for none
};

const revision_case k_revisions[] = {
    {"R2 RC4-40", "40 --print=n", ""},
    {"R3 RC4-128", "128 --use-aes=n --print=none", "u"},
    {"R4 AES-128", "128 --use-aes=y --print=none", ""},
    {"R4 AES-128, metadata in the clear", "128 --use-aes=y --cleartext-metadata", "u"},
    {"R5 AES-256", "256 --force-R5 --print=none", "u"},
    {"R6 AES-256", "256 --print=none", ""},
    {"R6 AES-256 with a user password", "256 --modify=none", "u"},
};

TEST(Encrypted, OutputIsProtectedAsTheInputWasAtEveryRevision) {
    if (!have_qpdf()) GTEST_SKIP() << "qpdf not installed";
    for (const revision_case &c : k_revisions) {
        SCOPED_TRACE(c.name);
        const std::string in = qpdf_encrypt(std::string("'") + c.user + "' own " + c.args);
        ASSERT_NE(in.find("/Encrypt"), std::string::npos);
        const char *pw = c.user[0] != '\0' ? c.user : nullptr;
        const result r = compress(in, pw, false);
        ASSERT_EQ(r.rc, 0) << r.error;
        EXPECT_NE(r.stats.find("\"opened_with\":\"user\""), std::string::npos) << r.stats;
        EXPECT_EQ(show_encryption(r.out), show_encryption(in));
        // The user password (or none) opens it as before, and the content reads as it was.
        pdftest::temp_file out(r.out);
        const std::string user = std::string("--password='") + c.user + "' ";
        EXPECT_NE(run("qpdf " + user + "--check " + out.path() + " 2>&1")
                      .find("No syntax or stream encoding errors"),
                  std::string::npos);
        EXPECT_EQ(run("qpdf --requires-password " + out.path() + "; echo $?"),
                  c.user[0] != '\0' ? "0\n" : "3\n");
        const std::string plain = qpdf_plain(r.out);
        EXPECT_NE(plain.find("Hello encrypted world"), std::string::npos);
        EXPECT_NE(plain.find("Secret title"), std::string::npos);
        // No string or stream is left in the clear.
        EXPECT_EQ(r.out.find("Hello encrypted world"), std::string::npos);
        EXPECT_EQ(r.out.find("Secret title"), std::string::npos);
        // The same bytes with threads, and again.
        EXPECT_EQ(compress(in, pw, false, 4).out, r.out);
    }
}

TEST(Encrypted, DecryptNeedsTheOwnerPasswordWhenTheDocumentRestricts) {
    if (!have_qpdf()) GTEST_SKIP() << "qpdf not installed";
    const std::string restricted = qpdf_encrypt("'' own 128 --use-aes=y --print=none");
    const result refused = compress(restricted, nullptr, true);
    EXPECT_NE(refused.rc, 0);
    EXPECT_EQ(refused.status, VARNEL_E_PASSWORD_NEEDED);
    EXPECT_NE(refused.error.find("the owner password is needed"), std::string::npos)
        << refused.error;
    for (const auto &[in, pw] :
         {std::pair{restricted, "own"},
          std::pair{qpdf_encrypt("'' own 256"), static_cast<const char *>(nullptr)}}) {
        const result r = compress(in, pw, true);
        ASSERT_EQ(r.rc, 0) << r.error;
        EXPECT_EQ(r.out.find("/Encrypt"), std::string::npos);
        EXPECT_NE(r.out.find("/Root"), std::string::npos);
        folium_doc doc{};
        EXPECT_EQ(folium_load_mem(r.out.data(), r.out.size(), "out", &doc), 1)
            << folium_last_error();
        EXPECT_EQ(doc.pages.count, 1);
        folium_doc_free(&doc);
    }
}

TEST(Encrypted, PasswordsAndTheClassicPathFailWithTheirOwnStatus) {
    if (!have_qpdf()) GTEST_SKIP() << "qpdf not installed";
    const std::string in = qpdf_encrypt("'user-pw' own 256");
    struct password_case {
        const char *password;
        int status;
        const char *message;
    };
    const password_case cases[] = {
        {nullptr, VARNEL_E_PASSWORD_NEEDED, "a password is needed to open"},
        {"not-it-xyz", VARNEL_E_WRONG_PASSWORD, "wrong password for"},
        {"user-pw", VARNEL_OK, nullptr},
        {"own", VARNEL_OK, nullptr},
    };
    for (const password_case &c : cases) {
        SCOPED_TRACE(c.password ? c.password : "(none)");
        const result r = compress(in, c.password, false);
        EXPECT_EQ(r.status, c.status) << r.error;
        if (c.message != nullptr) {
            EXPECT_NE(r.error.find(c.message), std::string::npos) << r.error;
            EXPECT_EQ(r.error.find(c.password ? c.password : "user-pw"), std::string::npos);
        } else {
            const char *who = strcmp(c.password, "own") == 0 ? "owner" : "user";
            EXPECT_NE(r.stats.find(std::string("\"opened_with\":\"") + who), std::string::npos)
                << r.stats;
        }
    }
    pdftest::temp_file f(qpdf_encrypt("'' own 128"));
    const std::string out = f.path() + ".out.pdf";
    EXPECT_NE(varnel_file(f.c_str(), out.c_str(), 0), 0);
    EXPECT_NE(std::string(varnel_last_error()).find("encrypted PDFs are not supported"),
              std::string::npos);
    EXPECT_NE(access(out.c_str(), F_OK), 0);
}

// A rewrite that is not smaller leaves the input's own bytes, still encrypted, not the
// decrypted image the run read; with --decrypt's option the output is unencrypted whatever.
TEST(Encrypted, AnInputKeptAsItWasKeepsItsEncryption) {
    if (!have_qpdf()) GTEST_SKIP() << "qpdf not installed";
    pdftest::pdf_builder b;
    b.obj(1, "<</Type/Catalog/Pages 2 0 R>>");
    b.obj(2, "<</Type/Pages/Kids[3 0 R]/Count 1>>");
    b.obj(3, "<</Type/Page/Parent 2 0 R/MediaBox[0 0 9 9]>>");
    const std::string in = qpdf_encrypt("'' own 256", b.finish("/Root 1 0 R"));
    ASSERT_NE(in.find("/Encrypt"), std::string::npos);
    const result kept = compress(in, nullptr, false, 1, false);
    ASSERT_EQ(kept.rc, 0) << kept.error;
    ASSERT_NE(kept.stats.find("\"kept_original\":1"), std::string::npos) << kept.stats;
    EXPECT_TRUE(kept.out == in);
    EXPECT_NE(kept.stats.find("\"encryption\":\"R6 AES-256\""), std::string::npos) << kept.stats;
    const result plain = compress(in, nullptr, true, 1, false);
    ASSERT_EQ(plain.rc, 0) << plain.error;
    EXPECT_EQ(plain.out.find("/Encrypt"), std::string::npos);
}

// Damaged /Encrypt values: refused with a message that names the fault, status
// VARNEL_E_ENCRYPTED, nothing written.
TEST(Encrypted, DamagedEncryptDictionariesAreRefused) {
    const std::string o32(64, 'a');  // 32 bytes in hex
    struct damaged_case {
        const char *name;
        std::string encrypt;  // object 4
        std::string trailer;
        const char *message;
    };
    const std::string id = "/ID [<00112233445566778899aabbccddeeff> <00>]";
    const damaged_case cases[] = {
        {"public-key handler", "<< /Filter /Adobe.PubSec /V 1 /R 2 >>", id,
         "the security handler /Adobe.PubSec is not supported"},
        {"/O too short", "<< /Filter /Standard /V 1 /R 2 /O <00> /U <" + o32 + "> /P -4 >>", id,
         "the /Encrypt dictionary is damaged"},
        {"no /ID",
         "<< /Filter /Standard /V 2 /R 3 /Length 128 /O <" + o32 + "> /U <" + o32 + "> /P -4 >>",
         "", "/ID"},
        {"key length out of range",
         "<< /Filter /Standard /V 2 /R 3 /Length 4096 /O <" + o32 + "> /U <" + o32 + "> /P -4 >>",
         id, "key length"},
        {"unknown crypt filter method",
         "<< /Filter /Standard /V 4 /R 4 /CF << /StdCF << /CFM /Rot13 >> >> /StmF /StdCF /StrF "
         "/StdCF /O <" +
             o32 + "> /U <" + o32 + "> /P -4 >>",
         id, "the crypt filter method /Rot13 is not supported"},
        {"not a dictionary", "42", id, "the /Encrypt entry is not a dictionary"},
    };
    for (const damaged_case &c : cases) {
        SCOPED_TRACE(c.name);
        pdftest::pdf_builder b;
        b.obj(1, "<</Type/Catalog/Pages 2 0 R>>");
        b.obj(2, "<</Type/Pages/Kids[3 0 R]/Count 1>>");
        b.obj(3, "<</Type/Page/Parent 2 0 R>>");
        b.obj(4, c.encrypt);
        const result r =
            compress(b.finish("/Root 1 0 R /Encrypt 4 0 R " + c.trailer), nullptr, false);
        EXPECT_NE(r.rc, 0);
        EXPECT_EQ(r.status, VARNEL_E_ENCRYPTED) << r.error;
        EXPECT_NE(r.error.find(c.message), std::string::npos) << r.error;
    }
    pdftest::pdf_builder b;
    b.obj(1, "<</Type/Catalog/Pages 2 0 R>>");
    b.obj(2, "<</Type/Pages/Kids[3 0 R]/Count 1>>");
    b.obj(3, "<</Type/Page/Parent 2 0 R>>");
    const result missing = compress(b.finish("/Root 1 0 R /Encrypt 9 0 R " + id), nullptr, false);
    EXPECT_NE(missing.error.find("the /Encrypt dictionary (obj 9) is missing"), std::string::npos)
        << missing.error;
}

// An AES string whose length no encryption gives is copied as it was and counted; the rest of
// the document opens and is written protected.
TEST(Encrypted, AStringThatDoesNotDecryptIsCopiedAndCounted) {
    if (!have_qpdf()) GTEST_SKIP() << "qpdf not installed";
    std::string in = qpdf_encrypt("'' own 128 --use-aes=y");
    const size_t title = in.find("/Title <");
    ASSERT_NE(title, std::string::npos);
    const size_t close = in.find('>', title + 8);
    in.replace(title + 8, close - (title + 8), "0011223344");  // 5 bytes: no AES output
    const result r = compress(in, nullptr, false);
    ASSERT_EQ(r.rc, 0) << r.error;
    EXPECT_NE(r.stats.find("\"crypt_damaged\":1"), std::string::npos) << r.stats;
    EXPECT_NE(qpdf_plain(r.out).find("Hello encrypted world"), std::string::npos);
}

}  // namespace
