// The calling thread's error text: the library's one place for failure messages (the error
// convention is described in common.h). Per thread, so concurrent calls never see each other's
// messages.
#include <stdarg.h>
#include <stdio.h>

#include "varnel/common/common.h"

namespace varnel {

namespace {

// Zero-filled when a thread starts and always NUL-terminated.
constinit thread_local char g_err[1024] = {};

}  // namespace

void set_error(const char *fmt, ...) {
    va_list args;
    va_start(args, fmt);
    // vsnprintf cuts a longer message to 1023 characters and the NUL.
    vsnprintf(g_err, sizeof g_err, fmt, args);
    va_end(args);
}

void clear_error() {
    g_err[0] = '\0';
}

const char *error_text() {
    return g_err;
}

}  // namespace varnel
