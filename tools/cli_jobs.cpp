// The varnel command's compression jobs: each reads its input, has the library compress it and
// writes the result, several at once on worker threads.
#include "tools/cli_impl.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "varnel/write/write.h"

namespace cli {
namespace {

// The whole of standard input (read to its end: a pipe cannot seek). False on a read error.
bool read_stdin(std::string *data) {
    char chunk[1 << 16];
    size_t n;
    while ((n = fread(chunk, 1, sizeof chunk, stdin)) > 0) data->append(chunk, n);
    return ferror(stdin) == 0;
}

// Runs one job; `stdout_lock` serialises writes of PDF bytes to standard output.
void run_job(job *j, const varnel_options *opts, std::mutex *stdout_lock) {
    const bool mem_in = j->input == "-";
    const bool mem_out = j->output == "-";
    if (!mem_in && !mem_out) {
        j->ok = varnel_compress(j->input.c_str(), j->output.c_str(), opts) == 0;
        if (!j->ok) {
            j->error = varnel_last_error();
            j->status = varnel_last_status();
            return;
        }
        j->stats = varnel_stats();
    } else {
        // The standard streams go through memory: input read to its end, output written whole.
        std::string data;
        if (mem_in) {
            if (!read_stdin(&data)) {
                j->error = "read error on standard input";
                return;
            }
        } else {
            FILE *f = fopen(j->input.c_str(), "rb");
            if (!f) {
                j->error = "cannot open " + j->input;
                return;
            }
            char chunk[1 << 16];
            size_t n;
            while ((n = fread(chunk, 1, sizeof chunk, f)) > 0) data.append(chunk, n);
            const bool failed = ferror(f) != 0;
            fclose(f);
            if (failed) {
                j->error = "read error on " + j->input;
                return;
            }
        }
        void *out = nullptr;
        size_t out_len = 0;
        if (data.empty()) {
            j->error = std::string("not a PDF file (missing %PDF header): ") +
                       (mem_in ? "standard input" : j->input.c_str());
            return;
        }
        if (varnel_compress_mem(data.data(), data.size(), &out, &out_len, opts) != 0) {
            j->error = varnel_last_error();
            j->status = varnel_last_status();
            return;
        }
        j->stats = varnel_stats();
        if (mem_out) {
            std::lock_guard<std::mutex> hold(*stdout_lock);
            const bool written = fwrite(out, 1, out_len, stdout) == out_len && fflush(stdout) == 0;
            if (!written) j->error = "write error on standard output";
        } else {
            // The library's one output writer: atomic replacement of a regular file (its mode
            // and owner kept), a device or FIFO written into, never replaced.
            if (varnel::write_file(j->output.c_str(), static_cast<const uint8_t *>(out),
                                   static_cast<int64_t>(out_len)) != 0)
                j->error = varnel::error_text();
        }
        varnel_free(out);
        if (!j->error.empty()) return;
        j->ok = true;
    }
    j->in_size = stats_field(j->stats, "input_size");
    j->out_size = stats_field(j->stats, "output_size");
}

// Threads for a file about to start: its share of the free workers by its part of the input
// bytes not yet started (the cost a file's size predicts), at least one. While many files wait,
// each gets one thread, which wastes nothing on coordination; the last files, and one file far
// larger than the rest, get the workers that would otherwise stand idle.
int32_t threads_for(int64_t size, int64_t unstarted_bytes, size_t unstarted_files, int32_t free) {
    if (free <= 1) return 1;
    if (unstarted_files <= 1) return free;
    if (unstarted_bytes <= 0) return 1;
    const double share = static_cast<double>(size) / static_cast<double>(unstarted_bytes);
    const auto t = static_cast<int32_t>(share * free);
    return t < 1 ? 1 : t > free ? free : t;
}

}  // namespace

void run_all(std::vector<job> *jobs, const settings &s, const reporting &r) {
    const int32_t workers = s.jobs > 0 ? s.jobs : 1;
    // -j N runs N threads in all: files one thread each, and the idle workers given to the last
    // files. A --threads given with it is kept as asked, every file at that count.
    const bool shared = workers > 1 && s.threads < 0;
    std::mutex lock;  // guards next, free, done, printed and the report streams
    std::condition_variable freed;
    std::mutex stdout_lock;
    size_t next = 0, done = 0, printed = 0;
    int32_t free_workers = workers;
    std::vector<char> finished(jobs->size(), 0);
    // The largest inputs start first, so that one big file begun last does not hold up the end
    // of a parallel run; ties keep the input order.
    std::vector<size_t> order(jobs->size());
    std::vector<int64_t> sizes(jobs->size());
    int64_t unstarted_bytes = 0;
    for (size_t k = 0; k < jobs->size(); ++k) {
        order[k] = k;
        struct stat st;
        const std::string &in = (*jobs)[k].input;
        sizes[k] = in != "-" && stat(in.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_size) : 0;
        unstarted_bytes += sizes[k];
    }
    if (workers > 1) {
        std::stable_sort(order.begin(), order.end(),
                         [&](size_t a, size_t b) { return sizes[a] > sizes[b]; });
    }
    auto worker = [&] {
        for (;;) {
            size_t i;
            int32_t taken = 1;
            varnel_options opts = s.opts;
            {
                std::unique_lock<std::mutex> hold(lock);
                freed.wait(hold, [&] { return next == jobs->size() || free_workers > 0; });
                if (next == jobs->size()) return;
                i = order[next++];
                if (shared) {
                    taken = threads_for(sizes[i], unstarted_bytes, jobs->size() - next + 1,
                                        free_workers);
                    opts.threads = taken;
                }
                unstarted_bytes -= sizes[i];
                free_workers -= taken;
            }
            progress_file((*jobs)[i].input.c_str());
            run_job(&(*jobs)[i], &opts, &stdout_lock);
            {
                std::lock_guard<std::mutex> hold(lock);
                free_workers += taken;
                finished[i] = 1;
                ++done;
                erase_progress(r);
                while (printed < jobs->size() && finished[printed])
                    print_job((*jobs)[printed++], r);
                print_progress(r, done, jobs->size(), (*jobs)[i]);
            }
            freed.notify_all();
        }
    };
    const size_t n =
        static_cast<size_t>(workers) < jobs->size() ? static_cast<size_t>(workers) : jobs->size();
    std::vector<std::thread> threads;
    for (size_t t = 1; t < n; ++t) threads.emplace_back(worker);
    worker();
    for (std::thread &t : threads) t.join();
}

int exit_status(const std::vector<job> &jobs) {
    // 3 when every failure is an encrypted INPUT that the password given (or none) does not
    // open, so that a script can ask for one; 1 for any other failure.
    int status = 0;
    for (const job &j : jobs) {
        if (j.ok) continue;
        const bool password =
            j.status == VARNEL_E_PASSWORD_NEEDED || j.status == VARNEL_E_WRONG_PASSWORD;
        if (!password) return 1;
        status = 3;
    }
    return status;
}

}  // namespace cli
