// The varnel command's argument parser, made from the table of arguments (cli_options.cpp).
//
// The first argument may be an action (--help, --version, info), which ends the command, or
// the sub-command check, which reads the options it takes and its FILEs as the compression
// reads its own. Otherwise every argument is an option or an operand, read left to right: the first
// bad one is the usage error reported. "--" ends the options and "-" alone is an operand (a
// standard stream). A later option overrides an earlier one.
#include "tools/cli_impl.h"

#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace cli {
namespace {

// Parses a whole decimal number in [lo, hi]; false on anything else.
bool parse_int(const char *s, long lo, long hi, int32_t *out) {
    if (s == nullptr || *s == '\0') return false;
    char *end = nullptr;
    errno = 0;
    const long v = strtol(s, &end, 10);
    if (errno != 0 || *end != '\0' || v < lo || v > hi) return false;
    *out = static_cast<int32_t>(v);
    return true;
}

// Parses a decimal fraction strictly between 0 and 1: digits, a point and digits (one side
// may be empty), read digit by digit so no locale's decimal point applies; false on anything
// else.
bool parse_fraction(const char *s, double *out) {
    if (s == nullptr) return false;
    double v = 0, scale = 1;
    bool digits = false, point = false;
    for (const char *p = s; *p != '\0'; ++p) {
        if (*p == '.' && !point) {
            point = true;
        } else if (*p >= '0' && *p <= '9') {
            digits = true;
            if (point) {
                scale /= 10;
                v += (*p - '0') * scale;
            } else {
                v = v * 10 + (*p - '0');
            }
        } else {
            return false;
        }
    }
    if (!digits || !(v > 0 && v < 1)) return false;
    *out = v;
    return true;
}

bool starts_with(const char *s, const char *prefix) {
    return strncmp(s, prefix, strlen(prefix)) == 0;
}

// The record argv[*i] names, or null. For an option with a value, *value is set from "-xV",
// "--name=V" or the next argument (then *i moves past it; "" when there is none). No argument
// fits two records (a value joins a long name only after '=', a short name is one letter), so
// the table's order is --help's alone.
const option_spec *match_option(int argc, char **argv, int *i, const char **value) {
    const char *a = argv[*i];
    for (const option_spec &o : option_table()) {
        if (o.kind == ARG_ACTION || o.kind == ARG_COMMAND || o.kind == ARG_NOTE) continue;
        const bool whole =
            strcmp(a, o.name) == 0 || (o.short_name != nullptr && strcmp(a, o.short_name) == 0);
        if (o.kind == ARG_FLAG) {
            if (whole) return &o;
            continue;
        }
        if (whole) {
            *value = *i + 1 < argc ? argv[++*i] : "";
            return &o;
        }
        if (o.short_name != nullptr && starts_with(a, o.short_name)) {
            *value = a + strlen(o.short_name);
            return &o;
        }
        const size_t n = strlen(o.name);
        if (strncmp(a, o.name, n) == 0 && a[n] == '=') {
            *value = a + n + 1;
            return &o;
        }
    }
    return nullptr;
}

int32_t *int_target(const option_spec &o, settings *s) {
    return o.option != nullptr ? &(s->opts.*o.option) : &(s->*o.setting);
}

// Checks the value and stores what the option sets. -1, or 2 after the usage error.
int apply_option(const option_spec &o, const char *value, settings *s) {
    switch (o.kind) {
        case ARG_FLAG:
            *int_target(o, s) = o.flag;
            return -1;
        case ARG_NUMBER:
            if (!parse_int(value, o.lo, o.hi, int_target(o, s)))
                return usage_error("%s (got \"%s\")", o.bad_value, value);
            if (o.option == &varnel_options::level) s->level_given = 1;
            return -1;
        case ARG_REAL:
            if (!parse_fraction(value, &(s->opts.*o.real)))
                return usage_error("%s (got \"%s\")", o.bad_value, value);
            return -1;
        case ARG_TEXT:
            if (*value == '\0') return usage_error("%s", o.bad_value);
            s->*o.text = value;
            return -1;
        case ARG_PRESET: {
            const preset_spec *p = find_preset(value);
            if (p == nullptr) return usage_error("%s (got \"%s\")", o.bad_value, value);
            s->opts.level = p->level;
            s->opts.lossless = p->lossless;
            s->opts.target_ppi = p->target_ppi;
            s->opts.jpeg_quality = p->jpeg_quality;
            s->level_given = 1;
            return -1;
        }
        case ARG_ACTION:
        case ARG_COMMAND:
        case ARG_NOTE:
            break;
    }
    return -1;
}

// The action or sub-command (kind) the first argument names, or null.
const option_spec *match_first(const char *a, arg_kind kind) {
    for (const option_spec &o : option_table()) {
        if (o.kind != kind) continue;
        if (strcmp(a, o.name) == 0 || (o.short_name != nullptr && strcmp(a, o.short_name) == 0))
            return &o;
    }
    return nullptr;
}

}  // namespace

__attribute__((format(printf, 1, 2))) int usage_error(const char *fmt, ...) {
    fputs("varnel: ", stderr);
    va_list args;
    va_start(args, fmt);
    vfprintf(stderr, fmt, args);
    va_end(args);
    fprintf(stderr, "\n%s(varnel --help tells more)\n", usage_text());
    return 2;
}

int parse_args(int argc, char **argv, settings *s) {
    if (argc < 2) return usage_error("missing arguments");
    if (const option_spec *action = match_first(argv[1], ARG_ACTION)) {
        if (action->value_name == nullptr) return action->action(nullptr);
        if (argc != 3) return usage_error("%s", action->bad_value);
        return action->action(argv[2]);
    }
    const option_spec *command = match_first(argv[1], ARG_COMMAND);

    varnel_options_init(&s->opts, sizeof s->opts);
    s->verbosity = NORMAL;
    s->json = 0;
    s->jobs = 0;
    s->threads = -1;
    s->in_place = 0;
    s->out_dir = nullptr;
    s->report = nullptr;
    s->password = nullptr;
    s->password_file = nullptr;
    s->level_given = 0;
    s->compare = 0;
    s->password_text.clear();
    s->paths.clear();
    bool options_done = false;
    for (int i = command != nullptr ? 2 : 1; i < argc; ++i) {
        const char *a = argv[i];
        if (options_done || a[0] != '-' || a[1] == '\0') {
            s->paths.emplace_back(a);
            continue;
        }
        if (strcmp(a, "--") == 0) {
            options_done = true;
            continue;
        }
        const char *value = nullptr;
        const option_spec *o = match_option(argc, argv, &i, &value);
        if (o == nullptr) return usage_error("unknown option %s", a);
        if (command != nullptr && !check_takes(*o))
            return usage_error("%s takes no %s", command->name, o->name);
        const int bad = apply_option(*o, value, s);
        if (bad >= 0) return bad;
    }
    // -j's number is also the threads within each file unless --threads says otherwise.
    s->opts.threads = s->threads >= 0 ? s->threads : s->jobs > 0 ? s->jobs : 1;
    if (command != nullptr) {
        if (s->paths.empty()) return usage_error("%s", command->bad_value);
        return command->command(s);
    }
    return -1;
}

}  // namespace cli
