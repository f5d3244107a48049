// The progress of one call: the caller's function called as the stages begin and their items
// are done.
//
// With several workers, each count and its call happen under the sink's lock, so the caller's
// function is never entered by two threads at once and sees each stage's count grow by one.
#include "varnel/common/common.h"

namespace varnel {

void progress_begin(progress_sink *p, int stage, int64_t total) {
    if (p == nullptr || p->fn == nullptr || stage <= 0 || stage >= PROGRESS_STAGES) return;
    pthread_mutex_lock(&p->lock);
    p->done[stage] = 0;
    p->total[stage] = total;
    p->fn(p->ctx, stage, 0, total);
    pthread_mutex_unlock(&p->lock);
}

void progress_step(progress_sink *p, int stage) {
    if (p == nullptr || p->fn == nullptr || stage <= 0 || stage >= PROGRESS_STAGES) return;
    pthread_mutex_lock(&p->lock);
    const int64_t done = ++p->done[stage];
    p->fn(p->ctx, stage, done, p->total[stage]);
    pthread_mutex_unlock(&p->lock);
}

}  // namespace varnel
