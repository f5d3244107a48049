// The output file through varnel_file and varnel_compress: what is at the output path decides
// how it is written (replaced, followed, written into), replaced files keep their mode, and an
// interrupted or size-limited command leaves no temporary file behind.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/pdf_builder.h"
#include "varnel/varnel.h"
#include "varnel/write/cleanup.h"
#include "varnel/write/write.h"

namespace {

std::string read_all(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// A scratch directory removed with its files (one level of subdirectories) at the end.
struct temp_dir {
    std::string path;
    temp_dir() {
        char t[] = "/tmp/varnel_output_XXXXXX";
        path = mkdtemp(t);
    }
    ~temp_dir() { remove_tree(path); }
    static void remove_tree(const std::string &p) {
        DIR *d = opendir(p.c_str());
        if (!d) return;
        while (dirent *e = readdir(d)) {
            if (!strcmp(e->d_name, ".") || !strcmp(e->d_name, "..")) continue;
            const std::string f = p + "/" + e->d_name;
            struct stat st;
            if (lstat(f.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
                remove_tree(f);
            else
                unlink(f.c_str());
        }
        closedir(d);
        rmdir(p.c_str());
    }
    std::vector<std::string> files(const std::string &sub = "") const {
        std::vector<std::string> out;
        DIR *d = opendir((path + sub).c_str());
        while (dirent *e = readdir(d)) {
            if (strcmp(e->d_name, ".") && strcmp(e->d_name, "..")) out.push_back(e->d_name);
        }
        closedir(d);
        std::sort(out.begin(), out.end());
        return out;
    }
};

std::string small_pdf() {
    pdftest::pdf_builder b;
    b.obj(1, "<</Type/Catalog/Pages 2 0 R>>");
    b.obj(2, "<</Type/Pages/Kids[3 0 R]/Count 1>>");
    b.obj(3, "<</Type/Page/Parent 2 0 R/MediaBox[0 0 612 792]/Contents 4 0 R>>");
    std::string text;
    while (text.size() < 20000) text += "BT /F1 12 Tf 72 712 Td (Hello, world) Tj ET\n";
    b.stream(4, "", text);
    return b.finish("/Root 1 0 R");
}

mode_t mode_of(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? st.st_mode : 0;
}

mode_t lmode_of(const std::string &path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0 ? st.st_mode : 0;
}

// Both entry points write the output the same way.
using entry = std::function<int(const char *, const char *)>;
const std::vector<std::pair<const char *, entry>> &entries() {
    static const std::vector<std::pair<const char *, entry>> e = {
        {"varnel_file", [](const char *in, const char *out) { return varnel_file(in, out, 0); }},
        {"varnel_compress",
         [](const char *in, const char *out) { return varnel_compress(in, out, nullptr); }},
    };
    return e;
}

// Runs `body` in a child process with its standard error captured; the wait status and the
// text it wrote.
std::pair<int, std::string> in_child(const std::function<void()> &body) {
    int fds[2];
    if (pipe(fds) != 0) return {-1, ""};
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        dup2(fds[1], STDERR_FILENO);
        body();
        _exit(0);
    }
    close(fds[1]);
    std::string err;
    char buf[256];
    for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;)
        err.append(buf, static_cast<size_t>(n));
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    return {status, err};
}

}  // namespace

TEST(OutputFile, NonRegularOutputsAreWrittenIntoNotReplaced) {
    pdftest::temp_file in(small_pdf());
    for (const auto &[name, run] : entries()) {
        SCOPED_TRACE(name);
        temp_dir dir;

        // A FIFO: a reader gets the whole file, and the FIFO stays a FIFO.
        const std::string fifo = dir.path + "/out.fifo";
        ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
        const std::string got = dir.path + "/got";
        pid_t reader = fork();
        ASSERT_GE(reader, 0);
        if (reader == 0) {
            const std::string bytes = read_all(fifo);
            std::ofstream(got, std::ios::binary) << bytes;
            _exit(0);
        }
        ASSERT_EQ(run(in.c_str(), fifo.c_str()), 0) << varnel_last_error();
        int status = 0;
        waitpid(reader, &status, 0);
        EXPECT_TRUE(S_ISFIFO(lmode_of(fifo)));
        const std::string written = read_all(got);
        EXPECT_EQ(written.rfind("%PDF-1.", 0), 0u);
        EXPECT_NE(written.find("%%EOF"), std::string::npos);

        // A socket cannot be opened for writing: an error, and the socket is left.
        const std::string sock = dir.path + "/out.sock";
        int s = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        snprintf(addr.sun_path, sizeof addr.sun_path, "%s", sock.c_str());
        ASSERT_EQ(bind(s, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
        EXPECT_EQ(run(in.c_str(), sock.c_str()), -1);
        EXPECT_EQ(std::string(varnel_last_error()), "cannot write " + sock);
        EXPECT_TRUE(S_ISSOCK(lmode_of(sock)));
        close(s);

        // A directory is named as such.
        const std::string sub = dir.path + "/sub";
        ASSERT_EQ(mkdir(sub.c_str(), 0700), 0);
        EXPECT_EQ(run(in.c_str(), sub.c_str()), -1);
        EXPECT_EQ(std::string(varnel_last_error()), "cannot write " + sub + ": is a directory");

        // Character devices (made here, so that a fault cannot replace the system's own).
        const std::string null_dev = dir.path + "/null";
        const std::string full_dev = dir.path + "/full";
        if (mknod(null_dev.c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0 &&
            mknod(full_dev.c_str(), S_IFCHR | 0666, makedev(1, 7)) == 0) {
            EXPECT_EQ(run(in.c_str(), null_dev.c_str()), 0) << varnel_last_error();
            EXPECT_TRUE(S_ISCHR(lmode_of(null_dev)));
            // A device that takes nothing: a short write, nothing renamed over it.
            EXPECT_EQ(run(in.c_str(), full_dev.c_str()), -1);
            EXPECT_EQ(std::string(varnel_last_error()), "write error on " + full_dev);
            EXPECT_TRUE(S_ISCHR(lmode_of(full_dev)));
        }
        // /dev/stdout on a pipe: a link that names no path, written into.
        auto [status2, err] = in_child([&] {
            int fds[2];
            if (pipe(fds) != 0) _exit(2);
            dup2(fds[1], STDOUT_FILENO);
            close(fds[1]);
            const int rc = run(in.c_str(), "/dev/stdout");
            close(STDOUT_FILENO);
            std::string piped;
            char buf[4096];
            for (ssize_t k; (k = read(fds[0], buf, sizeof buf)) > 0;)
                piped.append(buf, static_cast<size_t>(k));
            fprintf(stderr, "%d %s %d", rc, varnel_last_error(), piped.rfind("%PDF-1.", 0) == 0);
        });
        EXPECT_TRUE(WIFEXITED(status2));
        EXPECT_EQ(err, "0  1");

        std::vector<std::string> left = dir.files();
        for (const std::string &f : left) EXPECT_EQ(f.find(".varnel-"), std::string::npos) << f;
    }
}

TEST(OutputFile, SymbolicLinksStayLinksAndTheirTargetIsReplaced) {
    pdftest::temp_file in(small_pdf());
    for (const auto &[name, run] : entries()) {
        SCOPED_TRACE(name);
        temp_dir dir;
        ASSERT_EQ(mkdir((dir.path + "/real").c_str(), 0700), 0);
        const std::string target = dir.path + "/real/target.pdf";
        std::ofstream(target) << "old";
        ASSERT_EQ(chmod(target.c_str(), 0640), 0);
        // link1 -> link2 (relative, in real/) -> target.pdf (relative to real/)
        ASSERT_EQ(symlink("target.pdf", (dir.path + "/real/link2").c_str()), 0);
        ASSERT_EQ(symlink("real/link2", (dir.path + "/link1").c_str()), 0);
        const std::string link = dir.path + "/link1";
        ASSERT_EQ(run(in.c_str(), link.c_str()), 0) << varnel_last_error();
        EXPECT_TRUE(S_ISLNK(lmode_of(link)));
        EXPECT_TRUE(S_ISLNK(lmode_of(dir.path + "/real/link2")));
        EXPECT_EQ(read_all(target).rfind("%PDF-1.", 0), 0u);
        EXPECT_EQ(mode_of(target) & 07777, 0640u);
        EXPECT_EQ(dir.files("/real"), (std::vector<std::string>{"link2", "target.pdf"}));

        // A dangling link: its target is created, the link kept.
        const std::string dangling = dir.path + "/dangling";
        ASSERT_EQ(symlink("real/new.pdf", dangling.c_str()), 0);
        ASSERT_EQ(run(in.c_str(), dangling.c_str()), 0) << varnel_last_error();
        EXPECT_TRUE(S_ISLNK(lmode_of(dangling)));
        EXPECT_EQ(read_all(dir.path + "/real/new.pdf").rfind("%PDF-1.", 0), 0u);

        // A loop of links is an error that changes nothing.
        const std::string loop = dir.path + "/loop";
        ASSERT_EQ(symlink("loop", loop.c_str()), 0);
        EXPECT_EQ(run(in.c_str(), loop.c_str()), -1);
        EXPECT_EQ(std::string(varnel_last_error()).rfind("cannot write " + loop, 0), 0u);
        EXPECT_TRUE(S_ISLNK(lmode_of(loop)));
    }
}

TEST(OutputFile, PermissionsAreKeptNeverWidened) {
    const std::string pdf = small_pdf();
    const mode_t old_mask = umask(027);
    for (const auto &[name, run] : entries()) {
        SCOPED_TRACE(name);
        temp_dir dir;
        // Compressed in place: a private file stays private.
        const std::string own = dir.path + "/own.pdf";
        std::ofstream(own, std::ios::binary) << pdf;
        ASSERT_EQ(chmod(own.c_str(), 0600), 0);
        ASSERT_EQ(run(own.c_str(), own.c_str()), 0) << varnel_last_error();
        EXPECT_EQ(mode_of(own) & 07777, 0600u);
        EXPECT_LT(read_all(own).size(), pdf.size());

        // An existing output keeps bits the umask would clear, and (where the process may set
        // them) its owner and group.
        const std::string shared = dir.path + "/shared.pdf";
        std::ofstream(shared) << "old";
        ASSERT_EQ(chmod(shared.c_str(), 0664), 0);
        const bool may_chown = chown(shared.c_str(), 4321, 4322) == 0;
        ASSERT_EQ(run(own.c_str(), shared.c_str()), 0) << varnel_last_error();
        struct stat st;
        ASSERT_EQ(stat(shared.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0664u);
        if (may_chown) {
            EXPECT_EQ(st.st_uid, 4321u);
            EXPECT_EQ(st.st_gid, 4322u);
        }

        // A new output: 0666 less the umask.
        const std::string fresh = dir.path + "/fresh.pdf";
        ASSERT_EQ(run(own.c_str(), fresh.c_str()), 0) << varnel_last_error();
        EXPECT_EQ(mode_of(fresh) & 07777, 0640u);
    }
    umask(old_mask);
}

TEST(OutputFile, ConcurrentWritesEachGetTheirOwnTemporaryFile) {
    // Several threads replacing files in one directory at once: every file ends whole, and the
    // registry of temporary files is left empty (a later signal would remove nothing).
    temp_dir dir;
    constexpr int THREADS = 8;
    constexpr int ROUNDS = 25;
    std::vector<std::thread> pool;
    std::vector<int> failures(THREADS, 0);
    for (int t = 0; t < THREADS; ++t) {
        pool.emplace_back([&, t] {
            const std::string out = dir.path + "/out" + std::to_string(t);
            for (int r = 0; r < ROUNDS; ++r) {
                const std::string body(1000 + static_cast<size_t>(r), static_cast<char>('a' + t));
                if (varnel::write_file(out.c_str(), reinterpret_cast<const uint8_t *>(body.data()),
                                       static_cast<int64_t>(body.size())) != 0 ||
                    read_all(out) != body) {
                    ++failures[static_cast<size_t>(t)];
                }
            }
        });
    }
    for (std::thread &th : pool) th.join();
    for (int t = 0; t < THREADS; ++t) EXPECT_EQ(failures[static_cast<size_t>(t)], 0) << t;
    EXPECT_EQ(dir.files().size(), static_cast<size_t>(THREADS));
    // Every slot is free again: all of them can be taken.
    std::vector<int> slots;
    for (int k = 0; k < 64; ++k) slots.push_back(varnel::register_temp_file("/nonexistent/x"));
    for (int slot : slots) EXPECT_GE(slot, 0);
    for (int slot : slots) varnel::release_temp_file(slot);
}

TEST(ExitCleanup, SignalsRemoveTemporaryFilesAndEndWithTheSignal) {
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(sig);
        temp_dir dir;
        const std::string tmp = dir.path + "/.varnel-1-0.tmp";
        const std::string other = dir.path + "/.varnel-1-1.tmp";
        auto [status, err] = in_child([&] {
            signal(sig, SIG_DFL);
            varnel::install_exit_cleanup();
            // One file still listed, one already released (renamed away, say).
            std::ofstream(tmp) << "partial";
            std::ofstream(other) << "done";
            varnel::register_temp_file(tmp.c_str());
            varnel::release_temp_file(varnel::register_temp_file(other.c_str()));
            raise(sig);
            _exit(3);  // not reached: the signal ends the process
        });
        EXPECT_TRUE(WIFSIGNALED(status)) << status;
        if (WIFSIGNALED(status)) {
            EXPECT_EQ(WTERMSIG(status), sig);
        }
        EXPECT_EQ(err, "varnel: interrupted\n");
        EXPECT_EQ(dir.files(), std::vector<std::string>{".varnel-1-1.tmp"});
    }
}

TEST(ExitCleanup, FileSizeLimitIsAWriteErrorWithoutLeftovers) {
    pdftest::temp_file in(small_pdf());
    for (const auto &[name, run] : entries()) {
        SCOPED_TRACE(name);
        temp_dir dir;
        const std::string out = dir.path + "/out.pdf";
        auto [status, err] = in_child([&] {
            varnel::install_exit_cleanup();
            struct rlimit small = {200, 200};
            setrlimit(RLIMIT_FSIZE, &small);
            const int rc = run(in.c_str(), out.c_str());
            fprintf(stderr, "%d %s", rc, varnel_last_error());
        });
        ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
        EXPECT_EQ(err, "-1 write error on " + out);
        EXPECT_TRUE(dir.files().empty());
    }
}
