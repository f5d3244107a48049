// The output file: the finished bytes reach the disk through a temporary file in the output's
// directory that is renamed over the output path only once it is complete, so a failure never
// destroys what was at the output path (and compressing a file onto itself works: the input is
// fully in memory by then).
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "codecs/mem.h"
#include "varnel/varnel_impl.h"

namespace varnel {

// Writes all n bytes to a new file beside `path` and renames it over `path`. 0, or -1 with the
// error text set; on failure the temporary file is gone and `path` is untouched.
int write_file(const char *path, const uint8_t *bytes, int64_t n) {
    // The temporary name lives in the output's directory so that rename() stays on one file
    // system and is atomic.
    const char *slash = strrchr(path, '/');
    const size_t dir_len = slash ? static_cast<size_t>(slash - path) + 1 : 0;
    const size_t cap = dir_len + 64;
    mem::owner<char> tmp(mem::alloc_array<char>(cap));
    if (!tmp) {
        set_error("out of memory");
        return -1;
    }
    int fd = -1;
    for (unsigned attempt = 0; attempt < 100 && fd < 0; ++attempt) {
        memcpy(tmp.get(), path, dir_len);
        snprintf(tmp.get() + dir_len, cap - dir_len, ".varnel-%ld-%u.tmp",
                 static_cast<long>(getpid()), attempt);
        // O_EXCL: never through an existing file or link.
        fd = open(tmp.get(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0 && errno != EEXIST) break;
    }
    if (fd < 0) {
        set_error("cannot write %s", path);
        return -1;
    }
    int64_t done = 0;
    while (done < n) {
        const size_t chunk =
            static_cast<size_t>(n - done > (int64_t{1} << 30) ? int64_t{1} << 30 : n - done);
        ssize_t w = write(fd, bytes + done, chunk);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) break;
        done += w;
    }
    // A failed close can mean lost data (deferred write errors): treat it as a short write.
    const bool closed = close(fd) == 0;
    if (done < n || !closed) {
        unlink(tmp.get());
        set_error("write error on %s", path);
        return -1;
    }
    if (rename(tmp.get(), path) != 0) {
        unlink(tmp.get());
        set_error("cannot write %s", path);
        return -1;
    }
    return 0;
}

}  // namespace varnel
