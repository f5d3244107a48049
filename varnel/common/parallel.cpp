// Parallel work within one call: a fixed set of POSIX threads, the caller's among them, takes
// the indices of a loop one at a time from a shared counter.
//
// Each index goes to exactly one worker, so whatever a worker writes for its index is written
// by no other thread; what the loop's body computes must depend on the index alone for the
// result to be the same whatever the number of threads. The library is built without
// exceptions, so std::thread (which reports a failed start by throwing) is not used: a thread
// that cannot be started is simply missing, and the others, the caller's thread always among
// them, do its share.
#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>

#include "codecs/mem.h"
#include "varnel/common/common.h"

namespace varnel {

namespace {

struct shared_loop {
    std::atomic<int64_t> next{0};
    int64_t count = 0;
    void (*body)(void *ctx, int worker, int64_t index) = nullptr;
    void *ctx = nullptr;
};

struct worker_arg {
    shared_loop *loop;
    int worker;
};

void run_worker(shared_loop *loop, int worker) {
    for (;;) {
        const int64_t i = loop->next.fetch_add(1, std::memory_order_relaxed);
        if (i >= loop->count) return;
        loop->body(loop->ctx, worker, i);
    }
}

void *thread_main(void *p) {
    const worker_arg *a = static_cast<const worker_arg *>(p);
    run_worker(a->loop, a->worker);
    return nullptr;
}

}  // namespace

int cpu_count() {
    // The threads this process may run on, which a container or taskset can hold below the
    // machine's count.
    long n = 0;
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) n = CPU_COUNT(&set);
    if (n <= 0) n = sysconf(_SC_NPROCESSORS_ONLN);
    if (n > MAX_THREADS) n = MAX_THREADS;
    return n > 0 ? static_cast<int>(n) : 1;
}

int worker_count(int threads, int64_t count) {
    int64_t n = threads <= 0 ? cpu_count() : threads;
    if (n > MAX_THREADS) n = MAX_THREADS;
    if (n > count) n = count;
    return n < 1 ? 1 : static_cast<int>(n);
}

void parallel_for(int workers, int64_t count, void (*body)(void *ctx, int worker, int64_t index),
                  void *ctx) {
    shared_loop loop;
    loop.count = count;
    loop.body = body;
    loop.ctx = ctx;
    const int extra = workers > 1 ? workers - 1 : 0;
    // Without room for the thread records the caller's thread does all the work.
    mem::owner<pthread_t> ids(extra > 0 ? mem::alloc_array<pthread_t>(static_cast<uint64_t>(extra))
                                        : nullptr);
    mem::owner<worker_arg> args(
        extra > 0 ? mem::alloc_array<worker_arg>(static_cast<uint64_t>(extra)) : nullptr);
    mem::owner<bool> started(extra > 0 ? mem::calloc_array<bool>(static_cast<uint64_t>(extra))
                                       : nullptr);
    const int spawn = ids && args && started ? extra : 0;
    for (int t = 0; t < spawn; ++t) {
        const size_t k = static_cast<size_t>(t);
        args[k] = worker_arg{&loop, t + 1};
        started[k] = pthread_create(&ids[k], nullptr, thread_main, &args[k]) == 0;
    }
    run_worker(&loop, 0);
    for (int t = 0; t < spawn; ++t) {
        const size_t k = static_cast<size_t>(t);
        if (started[k]) pthread_join(ids[k], nullptr);
    }
}

void memory_share_init(memory_share *m, uint64_t cap) {
    pthread_mutex_init(&m->lock, nullptr);
    pthread_cond_init(&m->freed, nullptr);
    m->cap = cap;
    m->held = 0;
    m->holders = 0;
}

void memory_share_free(memory_share *m) {
    pthread_cond_destroy(&m->freed);
    pthread_mutex_destroy(&m->lock);
}

void memory_share_take(memory_share *m, uint64_t bytes) {
    pthread_mutex_lock(&m->lock);
    while (m->holders > 0 && (bytes > m->cap || m->held > m->cap - bytes))
        pthread_cond_wait(&m->freed, &m->lock);
    m->held += bytes;
    ++m->holders;
    pthread_mutex_unlock(&m->lock);
}

void memory_share_give(memory_share *m, uint64_t bytes) {
    pthread_mutex_lock(&m->lock);
    m->held -= bytes;
    --m->holders;
    pthread_cond_broadcast(&m->freed);
    pthread_mutex_unlock(&m->lock);
}

}  // namespace varnel
