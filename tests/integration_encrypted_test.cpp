// The command on the corpus's encrypted files, with qpdf as the oracle: the output opens with
// the same passwords and reports the same encryption and permissions, passes qpdf --check, has
// the input's pages, is smaller, and decrypted by qpdf renders as varnel's output of the input
// that qpdf decrypted. And how the command takes a password (option, file, environment) and
// its exit status when none opens the file.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/cli_fixture.h"
#include "support/shell.h"

namespace {

using pdftest::outcome;
using pdftest::run;

const std::string kCorpus = VARNEL_SHARED_DIR "/corpus";

bool have_tools() {
    return system("command -v qpdf >/dev/null 2>&1 && command -v pdftoppm >/dev/null 2>&1") == 0;
}

constexpr auto &sh = pdftest::shell;
using pdftest::slurp;
// The scratch directory, named as this file's tests name it.
struct scratch : pdftest::scratch_dir {
    const std::string &path = dir;
};

// The corpus files whose expect.csv row says encrypted.
std::vector<std::string> encrypted_files() {
    std::vector<std::string> files;
    std::ifstream f(kCorpus + "/expect.csv");
    std::string line;
    std::getline(f, line);
    while (std::getline(f, line)) {
        std::vector<std::string> cols;
        std::stringstream ss(line);
        std::string c;
        while (std::getline(ss, c, ',')) cols.push_back(c);
        if (cols.size() > 4 && cols[4] == "1") files.push_back(cols[0]);
    }
    return files;
}

// qpdf's encryption report without the lines about the password supplied.
std::string encryption(const std::string &pdf, const std::string &pw) {
    std::string all = sh("qpdf --password='" + pw + "' --show-encryption '" + pdf + "' 2>&1");
    std::string kept, line;
    std::stringstream ss(all);
    while (std::getline(ss, line))
        if (line.rfind("Supplied password", 0) != 0) kept += line + "\n";
    return kept;
}

TEST(EncryptedCorpus, OutputsKeepTheProtectionAndRenderAsTheDecryptedInput) {
    if (!have_tools()) GTEST_SKIP() << "qpdf or pdftoppm not installed";
    const std::vector<std::string> files = encrypted_files();
    if (files.empty()) GTEST_SKIP() << "no encrypted corpus files";
    for (const std::string &file : files) {
        SCOPED_TRACE(file);
        scratch d;
        const std::string in = kCorpus + "/" + file;
        // The corpus's password-protected file opens with "user" (MANIFEST.md).
        std::string pw;
        if (sh("qpdf --requires-password '" + in + "'; echo $?") == "0\n") pw = "user";
        const std::string pw_arg = pw.empty() ? "" : "--password=" + pw + " ";
        const outcome o = run(pw_arg + "'" + in + "' out.pdf", d.path);
        ASSERT_EQ(o.status, 0) << o.err;
        const std::string out = d.path + "/out.pdf";
        EXPECT_EQ(encryption(out, pw), encryption(in, pw));
        EXPECT_NE(sh("qpdf --password='" + pw + "' --check " + out + " 2>&1")
                      .find("No syntax or stream encoding errors"),
                  std::string::npos);
        EXPECT_EQ(sh("qpdf --password='" + pw + "' --show-npages " + out),
                  sh("qpdf --password='" + pw + "' --show-npages '" + in + "'"));
        EXPECT_LT(slurp(out).size(), slurp(in).size());
        // Decrypted by qpdf, the output renders as varnel's output of the decrypted input.
        sh("cd " + d.path + " && qpdf --password='" + pw + "' --decrypt '" + in +
           "' plain.pdf && qpdf --password='" + pw + "' --decrypt out.pdf out-plain.pdf");
        ASSERT_EQ(run("plain.pdf ref.pdf", d.path).status, 0);
        sh("cd " + d.path + " && pdftoppm -r 40 ref.pdf a && pdftoppm -r 40 out-plain.pdf b");
        const std::string a = slurp(d.path + "/a-1.ppm");
        EXPECT_FALSE(a.empty());
        EXPECT_TRUE(a == slurp(d.path + "/b-1.ppm"));
    }
}

TEST(EncryptedCorpus, PasswordsComeFromTheOptionAFileOrTheEnvironment) {
    const std::string in = kCorpus + "/synth--gdocs--enc-aes256.pdf";
    if (access(in.c_str(), R_OK) != 0) GTEST_SKIP() << "no corpus";
    scratch d;
    std::ofstream(d.path + "/pw.txt") << "user\n";
    struct password_case {
        const char *args;
        int status;
        const char *message;
    };
    const password_case cases[] = {
        {"", 3, "a password is needed to open"},
        {"--password=nope", 3, "wrong password for"},
        {"--password=user", 0, nullptr},
        {"--password-file=pw.txt", 0, nullptr},
        {"--password=user --password-file=pw.txt", 2, "exclude each other"},
        {"--password-file=missing.txt", 2, "cannot read the password file"},
    };
    for (const password_case &c : cases) {
        SCOPED_TRACE(c.args);
        const outcome o = run(std::string(c.args) + " '" + in + "' out.pdf", d.path);
        EXPECT_EQ(o.status, c.status) << o.err;
        if (c.message != nullptr) {
            EXPECT_NE(o.err.find(c.message), std::string::npos) << o.err;
        }
        EXPECT_EQ(o.err.find("nope"), std::string::npos);
    }
    setenv("VARNEL_PASSWORD", "user", 1);
    const outcome from_env = run("'" + in + "' env.pdf", d.path);
    unsetenv("VARNEL_PASSWORD");
    EXPECT_EQ(from_env.status, 0) << from_env.err;
    EXPECT_NE(from_env.out.find("\"encryption\":\"R6 AES-256\",\"opened_with\":\"user\""),
              std::string::npos)
        << from_env.out;
    // --decrypt: this file restricts nothing, so the user password is enough.
    const outcome plain = run("--decrypt --password=user '" + in + "' plain.pdf", d.path);
    EXPECT_EQ(plain.status, 0) << plain.err;
    EXPECT_EQ(slurp(d.path + "/plain.pdf").find("/Encrypt"), std::string::npos);
    // One that restricts printing needs the owner password, which the corpus does not give.
    const outcome restricted =
        run("--decrypt '" + kCorpus + "/format-corpus--encryption_noprinting.pdf' r.pdf", d.path);
    EXPECT_EQ(restricted.status, 3) << restricted.err;
    EXPECT_NE(restricted.err.find("the owner password is needed"), std::string::npos);
    EXPECT_NE(access((d.path + "/r.pdf").c_str(), F_OK), 0);
}

// A signature's /Contents is stored unencrypted; reading it as encrypted would count it as
// damaged. Signed, the file is kept as it was; unsigned, it is written protected.
TEST(EncryptedCorpus, SignatureContentsAreNotDecrypted) {
    const std::string signed_pdf = kCorpus + "/pdf.js--signed_verified.pdf";
    if (!have_tools() || access(signed_pdf.c_str(), R_OK) != 0) GTEST_SKIP() << "no qpdf or corpus";
    scratch d;
    sh("qpdf --encrypt '' own 256 -- '" + signed_pdf + "' " + d.path + "/in.pdf");
    const outcome kept = run("in.pdf kept.pdf", d.path);
    EXPECT_EQ(kept.status, 0) << kept.err;
    EXPECT_TRUE(slurp(d.path + "/kept.pdf") == slurp(d.path + "/in.pdf"));
    const outcome unsigned_out = run("--unsign in.pdf out.pdf", d.path);
    EXPECT_EQ(unsigned_out.status, 0) << unsigned_out.err;
    EXPECT_NE(unsigned_out.out.find("\"crypt_damaged\":0"), std::string::npos) << unsigned_out.out;
    EXPECT_EQ(encryption(d.path + "/out.pdf", ""), encryption(d.path + "/in.pdf", ""));
}

}  // namespace
