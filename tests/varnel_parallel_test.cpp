// The loop that spreads one call's work over threads: every index exactly once, worker slots
// in range, the worker count's bounds, and the caller's thread doing everything when no thread
// can be started.
#include <dlfcn.h>
#include <errno.h>
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <vector>

#include "varnel/common/common.h"

namespace {

std::atomic<bool> g_refuse_threads{false};
std::atomic<int> g_refused{0};

struct visits {
    std::vector<std::atomic<int>> count;
    std::vector<int> worker;
    int workers;
    std::atomic<bool> bad_slot{false};
    explicit visits(size_t n, int w) : count(n), worker(n, -1), workers(w) {}
};

void visit(void *ctx, int worker, int64_t i) {
    visits *v = static_cast<visits *>(ctx);
    if (worker < 0 || worker >= v->workers) v->bad_slot = true;
    v->count[static_cast<size_t>(i)].fetch_add(1);
    v->worker[static_cast<size_t>(i)] = worker;
}

}  // namespace

// Stands in for the C library's (or the sanitizer's) pthread_create, so that a test can make
// every start fail as it would when the process is out of threads.
extern "C" int pthread_create(pthread_t *t, const pthread_attr_t *a, void *(*f)(void *), void *p) {
    if (g_refuse_threads) {
        ++g_refused;
        return EAGAIN;
    }
    using real_fn = int (*)(pthread_t *, const pthread_attr_t *, void *(*)(void *), void *);
    static const real_fn real = reinterpret_cast<real_fn>(dlsym(RTLD_NEXT, "pthread_create"));
    return real(t, a, f, p);
}

TEST(Parallel, WorkerCountBounds) {
    struct Case {
        int threads;
        int64_t count;
        int expected;
    };
    const Case cases[] = {
        {1, 100, 1},
        {4, 100, 4},
        {4, 2, 2},
        {3, 0, 1},
        {1000, 1000, varnel::MAX_THREADS},
        {0, 100000, varnel::cpu_count()},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.threads) + " " + std::to_string(c.count));
        EXPECT_EQ(varnel::worker_count(c.threads, c.count), c.expected);
    }
    EXPECT_GE(varnel::cpu_count(), 1);
}

TEST(Parallel, EveryIndexOnceWhateverTheWorkersAndWhetherThreadsStart) {
    for (bool refuse : {false, true}) {
        for (int workers : {1, 3, 8}) {
            SCOPED_TRACE(std::to_string(workers) + (refuse ? " refused" : ""));
            g_refuse_threads = refuse;
            g_refused = 0;
            visits v(1000, workers);
            varnel::parallel_for(workers, 1000, visit, &v);
            g_refuse_threads = false;
            EXPECT_EQ(g_refused.load(), refuse ? workers - 1 : 0);
            EXPECT_FALSE(v.bad_slot);
            for (size_t i = 0; i < 1000; ++i) {
                ASSERT_EQ(v.count[i].load(), 1) << i;
                // Without threads, the caller's thread (worker 0) does all the work.
                if (refuse || workers == 1) {
                    ASSERT_EQ(v.worker[i], 0) << i;
                }
            }
        }
    }
    visits none(1, 4);
    varnel::parallel_for(4, 0, visit, &none);
    EXPECT_EQ(none.count[0].load(), 0);
}
