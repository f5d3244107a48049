// `varnel info` over the shared corpus: the page count of every file that must load, and the
// refusals of encrypted files and of files without pages.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

const std::string kCorpus = VARNEL_SHARED_DIR "/corpus";

// One line of expect.csv: the file name, the expected outcome, and the page count, which the test
// compares only for "compress" rows.
struct row {
    std::string file, expect;
    int pages;
};

// Splits on plain commas with no quoting, so a field cannot contain one; columns after the third
// are ignored. A missing file gives an empty list.
std::vector<row> read_expect() {
    std::vector<row> rows;
    std::ifstream in(kCorpus + "/expect.csv");
    std::string line;
    std::getline(in, line);  // header
    while (std::getline(in, line)) {
        std::stringstream ss(line);
        row r;
        std::string pages;
        std::getline(ss, r.file, ',');
        std::getline(ss, r.expect, ',');
        std::getline(ss, pages, ',');
        // An empty or non-numeric column becomes 0, which suits refusal rows without a page count.
        r.pages = atoi(pages.c_str());
        if (!r.file.empty()) rows.push_back(r);
    }
    return rows;
}

// A status of -1 means the command could not be started or did not exit normally.
struct run_result {
    int status;
    std::string out, err;
};

std::string slurp(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// popen captures standard output only, so the shell sends standard error to a temporary file that
// is read back afterwards.
run_result run_info(const std::string &path) {
    char err_path[] = "/tmp/varnel_info_err_XXXXXX";
    int fd = mkstemp(err_path);
    // Only the unique name is needed, since the shell opens the file again for the redirection.
    if (fd >= 0) close(fd);
    std::string cmd = std::string("'") + VARNEL_CLI + "' info '" + path + "' 2>'" + err_path + "'";
    run_result r{-1, "", ""};
    FILE *p = popen(cmd.c_str(), "r");
    if (p == nullptr) return r;
    char chunk[4096];
    size_t n;
    while ((n = fread(chunk, 1, sizeof chunk, p)) > 0) r.out.append(chunk, n);
    int st = pclose(p);
    // pclose returns a wait status, not the exit code: an exit with 1 has to be unpacked by
    // WEXITSTATUS.
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    // Read after pclose has waited for the command, so the messages are complete.
    r.err = slurp(err_path);
    unlink(err_path);
    return r;
}

// Reads the number after the first "pages": key, which is 8 characters long; -1 can't match a real
// page count.
int json_pages(const std::string &json) {
    size_t at = json.find("\"pages\":");
    return at == std::string::npos ? -1 : atoi(json.c_str() + at + 8);
}

// Matches only the start of the message, since object numbers and details follow.
bool is_page_tree_message(const std::string &msg) {
    const char *starts[] = {
        "catalog (obj ",
        "page tree uses inline page dictionaries in /Kids",
        "could not resolve the page tree (obj ",
        "document has no pages",
    };
    for (const char *s : starts)
        if (msg.rfind(s, 0) == 0) return true;
    return false;
}

TEST(IntegrationInfo, CorpusPagesAndRefusals) {
    if (access((kCorpus + "/expect.csv").c_str(), R_OK) != 0)
        GTEST_SKIP() << "no corpus at " << kCorpus << "/expect.csv";
    std::vector<row> rows = read_expect();
    ASSERT_FALSE(rows.empty());
    int checked = 0;
    for (const row &r : rows) {
        SCOPED_TRACE(r.file + " (" + r.expect + ")");
        std::string path = kCorpus + "/" + r.file;
        run_result res = run_info(path);
        if (r.expect == "compress") {
            EXPECT_EQ(res.status, 0) << res.err;
            EXPECT_EQ(json_pages(res.out), r.pages) << res.out.substr(0, 200);
            checked++;
        } else if (r.expect == "refuse: encrypted") {
            EXPECT_EQ(res.status, 1);
            EXPECT_EQ(res.err, "varnel: encrypted PDFs are not supported: " + path + "\n");
            checked++;
        } else if (r.expect == "refuse: no pages") {
            EXPECT_EQ(res.status, 1);
            // This has to stop the test on failure, because substr(8) below throws on a string
            // shorter than the prefix.
            ASSERT_EQ(res.err.rfind("varnel: ", 0), 0u) << res.err;
            EXPECT_TRUE(is_page_tree_message(res.err.substr(8))) << res.err;
            checked++;
        }
    }
    // Rows with another expectation are passed over, so this fails if none was recognised.
    EXPECT_GT(checked, 0);
}

}  // namespace
