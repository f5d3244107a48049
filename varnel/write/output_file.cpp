// The output file (POSIX.1-2017 file semantics): how the finished bytes reach what the output
// path names.
//
// A regular file, or nothing, at the path is replaced through a temporary file in the same
// directory that is renamed over it only once complete, so a failure never destroys what was
// there (and compressing a file onto itself works: the input is fully in memory by then). The
// replacement keeps the permission bits of the file it replaces, and its owner and group where
// the process may set them. A symbolic link is followed to its final target, which is replaced
// the same way, so the link stays a link. A device, FIFO or socket is written into, never
// renamed over.
//
// Temporary files being written are listed in a fixed registry that a signal handler can read
// (atomics only, no locks, no allocation), so that an interrupted command removes them.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>

#include "codecs/mem.h"
#include "varnel/write/cleanup.h"
#include "varnel/write/write.h"

namespace varnel {

namespace {

// ---- Registry of temporary files ----

// Slot states. A slot is claimed from FREE, filled while BUSY and readable once LIVE; the
// signal handler takes a LIVE slot to DYING before removing its file, so no thread can reuse a
// slot whose path the handler is reading.
enum slot_state : int { SLOT_FREE = 0, SLOT_BUSY = 1, SLOT_LIVE = 2, SLOT_DYING = 3 };

constexpr int TEMP_SLOTS = 64;
constexpr size_t TEMP_PATH_CAP = 4096;

struct temp_slot {
    std::atomic<int> state;
    char path[TEMP_PATH_CAP];
};
static_assert(std::atomic<int>::is_always_lock_free, "the signal handler needs lock-free slots");

constinit temp_slot g_temps[TEMP_SLOTS] = {};
// Distinguishes the temporary names of one process's concurrent writes.
constinit std::atomic<unsigned> g_temp_serial{0};

// Lists `path`; the slot index, or -1 when every slot is taken or the path does not fit (the
// write then goes ahead unlisted).
int temp_register(const char *path) {
    const size_t n = strlen(path);
    if (n >= TEMP_PATH_CAP) return -1;
    for (int i = 0; i < TEMP_SLOTS; ++i) {
        int expected = SLOT_FREE;
        if (!g_temps[i].state.compare_exchange_strong(expected, SLOT_BUSY,
                                                      std::memory_order_acquire)) {
            continue;
        }
        memcpy(g_temps[i].path, path, n + 1);
        g_temps[i].state.store(SLOT_LIVE, std::memory_order_release);
        return i;
    }
    return -1;
}

// Takes a path off the list (slot -1: nothing). Called once the file is renamed or removed.
void temp_release(int slot) {
    if (slot < 0) return;
    int expected = SLOT_LIVE;
    // A slot the handler holds (DYING) stays held: the process is ending.
    g_temps[slot].state.compare_exchange_strong(expected, SLOT_FREE, std::memory_order_release);
}

// Async-signal-safe: removes every listed temporary file.
void remove_listed_temps() {
    for (int i = 0; i < TEMP_SLOTS; ++i) {
        int expected = SLOT_LIVE;
        if (g_temps[i].state.compare_exchange_strong(expected, SLOT_DYING,
                                                     std::memory_order_acq_rel)) {
            unlink(g_temps[i].path);
        }
    }
}

constexpr int CLEANUP_SIGNALS[] = {SIGINT, SIGTERM, SIGHUP};

void on_fatal_signal(int sig) {
    const int saved = errno;
    remove_listed_temps();
    static constexpr char MESSAGE[] = "varnel: interrupted\n";
    ssize_t ignored = write(STDERR_FILENO, MESSAGE, sizeof MESSAGE - 1);
    (void)ignored;
    // The default action ends the process with the signal, so the parent sees why it ended.
    signal(sig, SIG_DFL);
    errno = saved;
    raise(sig);
}

// ---- Writing ----

// Writes all n bytes to fd; false on a short write (EINTR is retried).
bool write_all(int fd, const uint8_t *bytes, int64_t n) {
    int64_t done = 0;
    while (done < n) {
        const int64_t left = n - done;
        const size_t chunk =
            static_cast<size_t>(left > (int64_t{1} << 30) ? int64_t{1} << 30 : left);
        const ssize_t w = write(fd, bytes + done, chunk);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        done += w;
    }
    return true;
}

// Follows symbolic links from `path` to the name that is finally the output: the first name
// that is not a link (or does not exist). New malloc'd text, caller frees; null with the error
// text set for a loop, an unreadable link or no memory.
char *final_target(const char *path) {
    constexpr int MAX_HOPS = 40;  // as the kernel's own limit for one lookup
    size_t cur_len = strlen(path);
    char *cur = mem::alloc_array<char>(cur_len + 1);
    if (!cur) {
        set_error("out of memory");
        return nullptr;
    }
    memcpy(cur, path, cur_len + 1);
    for (int hop = 0; hop <= MAX_HOPS; ++hop) {
        struct stat st;
        if (lstat(cur, &st) != 0 || !S_ISLNK(st.st_mode)) return cur;
        if (hop == MAX_HOPS) break;
        char link[TEMP_PATH_CAP];
        const ssize_t k = readlink(cur, link, sizeof link);
        if (k <= 0 || static_cast<size_t>(k) >= sizeof link) break;
        const size_t link_len = static_cast<size_t>(k);
        // A relative link text is read from the link's own directory.
        const char *slash = strrchr(cur, '/');
        const size_t dir_len = link[0] == '/' || !slash ? 0 : static_cast<size_t>(slash - cur) + 1;
        char *next = mem::alloc_array<char>(dir_len + link_len + 1);
        if (!next) {
            free(cur);
            set_error("out of memory");
            return nullptr;
        }
        memcpy(next, cur, dir_len);
        memcpy(next + dir_len, link, link_len);
        next[dir_len + link_len] = '\0';
        free(cur);
        cur = next;
    }
    free(cur);
    set_error("cannot write %s: cannot follow the symbolic link", path);
    return nullptr;
}

// Writes straight into the existing file `target` that is not a regular one (a device, FIFO or
// socket); messages name `path`.
int write_into(const char *target, const char *path, const uint8_t *bytes, int64_t n) {
    const int fd = open(target, O_WRONLY | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        set_error("cannot write %s", path);
        return -1;
    }
    const bool ok = write_all(fd, bytes, n);
    const bool closed = close(fd) == 0;
    if (!ok || !closed) {
        set_error("write error on %s", path);
        return -1;
    }
    return 0;
}

// Replaces the regular file `target` (or creates it; `existing` is its status when there was
// one) through a temporary file beside it.
int replace_file(const char *target, const struct stat *existing, const char *path,
                 const uint8_t *bytes, int64_t n) {
    // The temporary name lives in the target's directory so that rename() stays on one file
    // system and is atomic.
    const char *slash = strrchr(target, '/');
    const size_t dir_len = slash ? static_cast<size_t>(slash - target) + 1 : 0;
    const size_t cap = dir_len + 64;
    mem::owner<char> tmp(mem::alloc_array<char>(cap));
    if (!tmp) {
        set_error("out of memory");
        return -1;
    }
    // A replacement starts private and gets the old file's mode once its owner is settled, so
    // it is never readable more widely than the file it replaces; a new file gets what the
    // umask leaves of 0666, as fopen would give it.
    const mode_t create_mode = existing ? 0600 : 0666;
    int fd = -1;
    for (unsigned attempt = 0; attempt < 100 && fd < 0; ++attempt) {
        memcpy(tmp.get(), target, dir_len);
        snprintf(tmp.get() + dir_len, cap - dir_len, ".varnel-%ld-%u.tmp",
                 static_cast<long>(getpid()), g_temp_serial.fetch_add(1));
        // O_EXCL: never through an existing file or link.
        fd = open(tmp.get(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, create_mode);
        if (fd < 0 && errno != EEXIST) break;
    }
    if (fd < 0) {
        set_error("cannot write %s", path);
        return -1;
    }
    const int slot = temp_register(tmp.get());
    mem::scope_exit release([&] { temp_release(slot); });
    if (existing) {
        // The owner first: changing it may clear set-user-ID and set-group-ID bits. Without
        // the right to keep the owner, the group alone may still be kept.
        if (fchown(fd, existing->st_uid, existing->st_gid) != 0) {
            (void)!fchown(fd, static_cast<uid_t>(-1), existing->st_gid);
        }
        if (fchmod(fd, existing->st_mode & 07777) != 0) (void)!fchmod(fd, existing->st_mode & 0777);
    }
    const bool ok = write_all(fd, bytes, n);
    // A failed close can mean lost data (deferred write errors): treat it as a short write.
    const bool closed = close(fd) == 0;
    if (!ok || !closed) {
        unlink(tmp.get());
        set_error("write error on %s", path);
        return -1;
    }
    if (rename(tmp.get(), target) != 0) {
        unlink(tmp.get());
        set_error("cannot write %s", path);
        return -1;
    }
    return 0;
}

}  // namespace

int write_file(const char *path, const uint8_t *bytes, int64_t n) {
    struct stat st;
    // What the path finally names, as the kernel resolves it: that also covers links that
    // name no path, such as /dev/stdout on a pipe.
    if (stat(path, &st) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
        return write_into(path, path, bytes, n);
    }
    mem::owner<char> target(final_target(path));
    if (!target) return -1;
    if (stat(target.get(), &st) != 0) {
        if (errno != ENOENT) {
            set_error("cannot write %s", path);
            return -1;
        }
        return replace_file(target.get(), nullptr, path, bytes, n);
    }
    if (S_ISDIR(st.st_mode)) {
        set_error("cannot write %s: is a directory", path);
        return -1;
    }
    if (!S_ISREG(st.st_mode)) return write_into(target.get(), path, bytes, n);
    return replace_file(target.get(), &st, path, bytes, n);
}

int register_temp_file(const char *path) {
    return temp_register(path);
}

void release_temp_file(int slot) {
    temp_release(slot);
}

void install_exit_cleanup() {
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_fatal_signal;
    sigemptyset(&sa.sa_mask);
    // While one signal's handler runs, the others wait: one cleanup, one message.
    for (int s : CLEANUP_SIGNALS) sigaddset(&sa.sa_mask, s);
    for (int s : CLEANUP_SIGNALS) {
        struct sigaction old;
        // A signal the parent chose to ignore (nohup, for one) stays ignored.
        if (sigaction(s, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
        sigaction(s, &sa, nullptr);
    }
    // Past a file-size limit, write() then fails with EFBIG and the ordinary failure path
    // removes the temporary file, instead of the signal ending the process mid-write.
    signal(SIGXFSZ, SIG_IGN);
}

}  // namespace varnel
