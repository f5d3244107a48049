// What tests that drive other programs share: a command's standard output, a file's bytes,
// whether a tool is installed, and a scratch directory that removes itself.
//
// Tests only: uses the standard library and POSIX.
#ifndef VARNEL_TESTS_SUPPORT_SHELL_H
#define VARNEL_TESTS_SUPPORT_SHELL_H

#include <stdio.h>
#include <stdlib.h>

#include <string>

namespace pdftest {

// Everything `cmd` (run by the shell) writes to standard output.
inline std::string shell(const std::string &cmd) {
    std::string out;
    FILE *p = popen(cmd.c_str(), "r");
    if (p == nullptr) return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
    return out;
}

// The file's bytes, empty when it cannot be read.
inline std::string slurp(const std::string &path) {
    std::string s;
    FILE *f = fopen(path.c_str(), "rb");
    if (f == nullptr) return s;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
    fclose(f);
    return s;
}

// Writes the bytes as the whole file.
inline void spit(const std::string &path, const std::string &s) {
    FILE *f = fopen(path.c_str(), "wb");
    if (f == nullptr) return;
    fwrite(s.data(), 1, s.size(), f);
    fclose(f);
}

// Whether the command `tool` is installed.
inline bool have(const char *tool) {
    return system((std::string("command -v ") + tool + " >/dev/null 2>&1").c_str()) == 0;
}

// A new directory under /tmp, removed with everything in it at the end of the scope.
struct scratch_dir {
    std::string dir;
    scratch_dir() {
        char t[] = "/tmp/varnel_test_XXXXXX";
        const char *d = mkdtemp(t);
        dir = d != nullptr ? d : "/tmp";
    }
    ~scratch_dir() {
        if (dir != "/tmp") {
            const int rc = system(("rm -rf '" + dir + "'").c_str());
            (void)rc;  // a directory left behind fails no test
        }
    }
    scratch_dir(const scratch_dir &) = delete;
    scratch_dir &operator=(const scratch_dir &) = delete;
};

}  // namespace pdftest

#endif  // VARNEL_TESTS_SUPPORT_SHELL_H
