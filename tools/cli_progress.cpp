// The varnel command's status line on a terminal: the stages of the file being compressed
// (reading, analysing, images i/N, fonts, writing) with a rate, and the run's count of files.
//
// The line is redrawn in place with a carriage return and spaces over what it drew before, so
// no escape sequence is ever sent: a terminal that honours NO_COLOR or one without "erase to
// end of line" shows it as well. A terminal that says it is dumb, or standard error that is no
// terminal, gets no line at all, only the results. The library calls the progress function from
// one thread at a time (varnel.h); the lock here also keeps it apart from the run's own lines.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <time.h>
#include <unistd.h>

#include <mutex>
#include <string>

#include "tools/cli_impl.h"

namespace cli {
namespace {

// The least time between two redraws of the same stage: a file of many small streams would
// otherwise redraw the line thousands of times a second.
constexpr double REDRAW_SECONDS = 0.1;
// The stages are numbered from 1 (varnel_stage).
constexpr int STAGES = VARNEL_STAGE_WRITE + 1;

struct status_state {
    std::mutex lock;
    size_t drawn = 0;  // the columns the line on screen takes
    std::string file;  // the file whose stages are drawn
    double started = 0, decide_started = 0, last_draw = 0;
    int last_stage = 0;
    int64_t done[STAGES] = {}, total[STAGES] = {};
    int64_t input_size = 0;
};

status_state &state() {
    static status_state s;
    return s;
}

double now() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

size_t columns() {
    winsize w{};
    if (ioctl(STDERR_FILENO, TIOCGWINSZ, &w) == 0 && w.ws_col > 1) return w.ws_col;
    return 80;
}

// Draws text over the line on screen, cut to the terminal's width less one (a full line would
// wrap, and the carriage return would then go back to the wrong line). Caller holds the lock.
void draw_locked(status_state &s, std::string text) {
    const size_t width = columns() - 1;
    if (text.size() > width) text.resize(width);
    std::string line(1, '\r');
    line += text;
    if (s.drawn > text.size()) {
        line.append(s.drawn - text.size(), ' ');
        line += '\r';
        line += text;
    }
    fputs(line.c_str(), stderr);
    fflush(stderr);
    s.drawn = text.size();
}

void clear_locked(status_state &s) {
    if (s.drawn == 0) return;
    std::string line(s.drawn + 2, ' ');
    line.front() = '\r';
    line.back() = '\r';
    fputs(line.c_str(), stderr);
    fflush(stderr);
    s.drawn = 0;
}

std::string count_text(const char *what, int64_t done, int64_t total) {
    char t[64];
    snprintf(t, sizeof t, "%s %lld/%lld", what, static_cast<long long>(done),
             static_cast<long long>(total));
    return t;
}

// The line for the stage reached: the decision pass shows its three counts and the rate of the
// items done since it began.
std::string stage_text(const status_state &s, int stage, double t) {
    std::string text = "varnel: " + s.file + ": ";
    char buf[64];
    switch (stage) {
        case VARNEL_STAGE_READ:
            text += "reading " + size_text(s.input_size);
            break;
        case VARNEL_STAGE_ANALYSE:
            text += "analysing";
            break;
        case VARNEL_STAGE_IMAGES:
        case VARNEL_STAGE_FONTS:
        case VARNEL_STAGE_STREAMS: {
            std::string parts;
            const struct {
                int stage;
                const char *name;
            } counts[] = {{VARNEL_STAGE_IMAGES, "images"},
                          {VARNEL_STAGE_FONTS, "fonts"},
                          {VARNEL_STAGE_STREAMS, "streams"}};
            int64_t items = 0;
            for (const auto &c : counts) {
                if (s.total[c.stage] <= 0) continue;
                if (!parts.empty()) parts += ", ";
                parts += count_text(c.name, s.done[c.stage], s.total[c.stage]);
                items += s.done[c.stage];
            }
            text += parts.empty() ? "deciding" : parts;
            const double spent = t - s.decide_started;
            if (spent > 0.5) {
                snprintf(buf, sizeof buf, ", %.1f/s", static_cast<double>(items) / spent);
                text += buf;
            }
            break;
        }
        case VARNEL_STAGE_WRITE:
            text += "writing";
            break;
        default:
            return text;
    }
    snprintf(buf, sizeof buf, " (%.0f s)", t - s.started);
    return text + buf;
}

void on_progress(void *, int stage, int64_t done, int64_t total) {
    status_state &s = state();
    std::lock_guard<std::mutex> hold(s.lock);
    if (stage <= 0 || stage >= STAGES || s.file.empty()) return;
    const double t = now();
    s.done[stage] = done;
    s.total[stage] = total;
    if (stage == VARNEL_STAGE_READ) s.input_size = total;
    const bool decide = stage == VARNEL_STAGE_IMAGES || stage == VARNEL_STAGE_FONTS ||
                        stage == VARNEL_STAGE_STREAMS;
    if (decide && done == 0 && s.last_stage < VARNEL_STAGE_IMAGES) s.decide_started = t;
    const bool same_pass =
        decide && s.last_stage >= VARNEL_STAGE_IMAGES && s.last_stage <= VARNEL_STAGE_STREAMS;
    const bool new_stage = stage != s.last_stage && !same_pass;
    s.last_stage = stage;
    if (!new_stage && t - s.last_draw < REDRAW_SECONDS) return;
    s.last_draw = t;
    draw_locked(s, stage_text(s, stage, t));
}

}  // namespace

bool status_line_wanted() {
    if (isatty(STDERR_FILENO) == 0) return false;
    const char *term = getenv("TERM");
    return term == nullptr || strcmp(term, "dumb") != 0;
}

void progress_attach(varnel_options *opts) {
    opts->progress = on_progress;
    opts->progress_ctx = nullptr;
}

void progress_file(const char *name) {
    status_state &s = state();
    std::lock_guard<std::mutex> hold(s.lock);
    s.file = strcmp(name, "-") == 0 ? "standard input" : name;
    s.started = now();
    s.decide_started = s.started;
    s.last_draw = 0;
    s.last_stage = 0;
    for (int i = 0; i < STAGES; ++i) s.done[i] = s.total[i] = 0;
}

void progress_clear() {
    status_state &s = state();
    std::lock_guard<std::mutex> hold(s.lock);
    clear_locked(s);
}

void status_draw(const std::string &text) {
    status_state &s = state();
    std::lock_guard<std::mutex> hold(s.lock);
    draw_locked(s, text);
}

}  // namespace cli
