// The varnel command's arguments, one record each, and the texts around them in --help.
//
// Everything the command line accepts is here: how each argument is written, what its value
// must be, what it sets, the usage error for a bad value and its row in --help. The parser
// (cli_parse.cpp) and --help (cli_help.cpp) read this table alone, so they cannot disagree.
// The help rows are kept as printed, wrapped by hand: the synopsis is the left column and the
// lines of `help` the right, from column 28.
#include "tools/cli_impl.h"

#include <string.h>

#include <string_view>

namespace cli {
namespace {

// Keeps the command line's fixed data in constant tables and hands it out through small accessors,
// which return views of or pointers into static storage without copying. Two constexpr functions
// walk the argument table during compilation, one for what each kind of record needs and one for
// how its synopsis fits the help column, so a bad record stops the build. Records name their
// targets by pointers to members, not by addresses, so the table is tied to no particular settings
// object. The manual page is built through these same accessors, so a text edited here changes
// that page too.
constexpr const char *s_usage =
    "usage: varnel [OPTIONS] INPUT OUTPUT\n"
    "       varnel [OPTIONS] -o DIR INPUT...\n"
    "       varnel [OPTIONS] INPUT... DIR\n"
    "       varnel [OPTIONS] --in-place INPUT...\n"
    "       varnel check [OPTIONS] FILE...\n"
    "       varnel info FILE\n"
    "       varnel --help | --version\n";

// The line breaks matter only where the text is printed as it stands. show_manual turns each into
// a space and lets the formatter fill one paragraph, so a blank line added here would not start a
// new paragraph there.
constexpr const char *s_about =
    "Makes PDF files smaller: streams are re-encoded with DEFLATE and suitable images as JPEG.\n"
    "INPUT or OUTPUT \"-\" is standard input or standard output, so varnel works in a pipe.\n"
    "The output is written to a temporary file and renamed over OUTPUT only when complete.\n";

// Indexed by help_section, so the titles must stand in the order of that enum. A title too many
// does not compile, but one too few leaves a null pointer at the end, which show_manual would hand
// to roff() to read.
constexpr const char *s_section_titles[SECTION_COUNT] = {
    "Where the results go", "How hard to compress", "How fast", "What it prints", "Other commands"};

// The presets: what each sets of the options its users would otherwise give one by one.
constexpr preset_spec s_presets[] = {
    {"lossless", 0, 1, -1, 0},  // every image keeps its pixels; structure and fonts compressed
    {"printer", 1, 0, -1, 0},   // JPEG quality 70, images drawn above 450 ppi brought to 300
    {"ebook", 2, 0, -1, 0},     // JPEG quality 55, images drawn above 225 ppi brought to 150
    {"screen", 2, 0, 72, 40},   // JPEG quality 40, images drawn above 108 ppi brought to 72
};

// Record order is the order of the rows within a section of the manual. `option` points into
// varnel_options and `setting` into settings. --threads goes to settings because run_all must know
// whether it was given: a negative value means it was not, which the lower bound of 0 keeps a user
// from entering. A flag stores its `flag` value, so --keep-unused turns drop_unused off by storing
// 0, and --verbose and --quiet store different values in one field. The preset names are repeated
// by hand in the --preset texts, which the compile-time checks do not compare with s_presets.
constexpr option_spec s_options[] = {
    // ---- Where the results go ----
    {.name = "--output-dir",
     .short_name = "-o",
     .kind = ARG_TEXT,
     .value_name = "DIR",
     .text = &settings::out_dir,
     .bad_value = "--output-dir needs a directory",
     .section = SECTION_RESULTS,
     .synopsis = "-o DIR, --output-dir=DIR",
     .help = "write each INPUT into DIR under its own file name; use it to\n"
             "compress many files in one run. A directory given as the last\n"
             "argument does the same. With one INPUT and no directory of that\n"
             "name (and no trailing /), -o names the output file."},
    {.name = "--in-place",
     .kind = ARG_FLAG,
     .flag = 1,
     .setting = &settings::in_place,
     .section = SECTION_RESULTS,
     .synopsis = "--in-place",
     .help = "replace each INPUT by its compressed form (atomically)"},

    // ---- How hard to compress ----
    {.name = "--level",
     .short_name = "-l",
     .kind = ARG_NUMBER,
     .value_name = "N",
     .lo = 0,
     .hi = 2,
     .option = &varnel_options::level,
     .bad_value = "--level must be 0, 1 or 2",
     .section = SECTION_EFFORT,
     .synopsis = "-l N, -lN, --level=N",
     .help = "0: images as JPEG keeping SSIM 0.98, at most quality 85\n"
             "(default, close to the original); 1: SSIM 0.97, at most\n"
             "quality 70, and images drawn above 450 ppi brought to 300 (what\n"
             "a printer needs); 2: SSIM 0.93, at most quality 45, and images\n"
             "drawn above 225 ppi brought to 150, for reading on screen"},
    {.name = "--preset",
     .kind = ARG_PRESET,
     .value_name = "P",
     .bad_value = "--preset must be lossless, printer, ebook or screen",
     .section = SECTION_EFFORT,
     .synopsis = "--preset=P",
     .help = "options chosen together: lossless (no image coded lossily),\n"
             "printer (-l 1), ebook (-l 2), screen (-l 2, 72 ppi, JPEG\n"
             "quality 40); options after it change what it set"},
    {.name = "--ppi",
     .kind = ARG_NUMBER,
     .value_name = "N",
     .lo = 0,
     .hi = 100000,
     .option = &varnel_options::target_ppi,
     .bad_value = "--ppi must be a whole number from 0 to 100000",
     .section = SECTION_EFFORT,
     .synopsis = "--ppi=N",
     .help = "bring images drawn above 1.5 x N pixels per inch down to N\n"
             "(0: never), instead of the level's resolution"},
    {.name = "--jpeg-quality",
     .kind = ARG_NUMBER,
     .value_name = "N",
     .lo = 1,
     .hi = 100,
     .option = &varnel_options::jpeg_quality,
     .bad_value = "--jpeg-quality must be a whole number from 1 to 100",
     .section = SECTION_EFFORT,
     .synopsis = "--jpeg-quality=N",
     .help = "re-encode images as JPEG at quality N (the quantisation tables\n"
             "of ITU-T T.81 Annex K scaled for N) instead of the level's"},
    {.name = "--min-ssim",
     .kind = ARG_REAL,
     .value_name = "X",
     .real = &varnel_options::min_ssim,
     .bad_value = "--min-ssim must be a decimal fraction between 0 and 1",
     .section = SECTION_EFFORT,
     .synopsis = "--min-ssim=X",
     .help = "code each image as JPEG at the lowest quality whose SSIM against\n"
             "the image stays at least X (0 < X < 1), up to quality 100 (an\n"
             "image that cannot keep it is packed losslessly), instead of the\n"
             "level's floor; --jpeg-quality wins"},
    {.name = "--lossless",
     .kind = ARG_FLAG,
     .flag = 1,
     .option = &varnel_options::lossless,
     .section = SECTION_EFFORT,
     .synopsis = "--lossless",
     .help = "re-encode no image lossily: JPEGs keep their pixels (their\n"
             "coding is rewritten), other images are packed losslessly"},
    {.name = "--report",
     .kind = ARG_TEXT,
     .value_name = "FILE",
     .text = &settings::report,
     .bad_value = "--report needs a file name",
     .section = SECTION_EFFORT,
     .synopsis = "--report=FILE",
     .help = "also write FILE, an HTML page showing what was done to every\n"
             "image, with pictures before and after, to choose a level by eye"},
    {.name = "--compare",
     .kind = ARG_FLAG,
     .flag = 1,
     .setting = &settings::compare,
     .section = SECTION_EFFORT,
     .synopsis = "--compare",
     .help = "with --report: the report shows every preset side by side\n"
             "(size, saved, lowest image PSNR, each image's pictures); the\n"
             "OUTPUT written is that of the options given"},
    {.name = "--classic",
     .kind = ARG_FLAG,
     .flag = 1,
     .option = &varnel_options::classic,
     .section = SECTION_EFFORT,
     .synopsis = "--classic",
     .help = "the library's first output form (PDF 1.4, every object kept,\n"
             "classic cross-reference table), for readers that need it"},
    {.name = "--no-object-streams",
     .kind = ARG_FLAG,
     .flag = 0,
     .option = &varnel_options::object_streams,
     .section = SECTION_EFFORT,
     .synopsis = "--no-object-streams",
     .help = "write no object streams (PDF 1.4 readers need this)"},
    {.name = "--keep-unused",
     .kind = ARG_FLAG,
     .flag = 0,
     .option = &varnel_options::drop_unused,
     .section = SECTION_EFFORT,
     .synopsis = "--keep-unused",
     .help = "keep objects that nothing refers to (to keep data a later\n"
             "edit may need)"},
    {.name = "--keep-duplicates",
     .kind = ARG_FLAG,
     .flag = 0,
     .option = &varnel_options::merge_duplicates,
     .section = SECTION_EFFORT,
     .synopsis = "--keep-duplicates",
     .help = "keep identical objects separate (to keep the file's object\n"
             "structure as it was)"},
    {.name = "--keep-fonts",
     .kind = ARG_FLAG,
     .flag = 0,
     .option = &varnel_options::subset_fonts,
     .section = SECTION_EFFORT,
     .synopsis = "--keep-fonts",
     .help = "keep embedded fonts whole instead of keeping only the glyphs\n"
             "the pages show (to keep text a later edit may add)"},

    {.name = "--unsign",
     .kind = ARG_FLAG,
     .flag = 1,
     .option = &varnel_options::unsign,
     .section = SECTION_EFFORT,
     .synopsis = "--unsign",
     .help = "compress a signed document anyway and remove its signatures\n"
             "(the fields stay, unsigned); without it a signed INPUT is\n"
             "written unchanged, so that its signatures stay valid"},
    {.name = "--always-rewrite",
     .kind = ARG_FLAG,
     .flag = 1,
     .option = &varnel_options::always_rewrite,
     .section = SECTION_EFFORT,
     .synopsis = "--always-rewrite",
     .help = "write the rewrite even when it is not smaller than INPUT (to\n"
             "repair a damaged file); without it such an INPUT is written\n"
             "unchanged"},

    {.name = "--decrypt",
     .kind = ARG_FLAG,
     .flag = 1,
     .option = &varnel_options::decrypt,
     .section = SECTION_EFFORT,
     .synopsis = "--decrypt",
     .help = "open an encrypted INPUT and write it unencrypted; only with\n"
             "the owner password, or when INPUT restricts nothing;\n"
             "without it the output is protected as INPUT was"},
    {.name = "--password",
     .kind = ARG_TEXT,
     .value_name = "PW",
     .text = &settings::password,
     .bad_value = "--password needs a password",
     .section = SECTION_EFFORT,
     .synopsis = "--password=PW",
     .help = "the user or owner password of an encrypted INPUT; also taken\n"
             "from the environment variable VARNEL_PASSWORD"},
    {.name = "--password-file",
     .kind = ARG_TEXT,
     .value_name = "FILE",
     .text = &settings::password_file,
     .bad_value = "--password-file needs a file name",
     .section = SECTION_EFFORT,
     .synopsis = "--password-file=FILE",
     .help = "read the password from the first line of FILE, so that it\n"
             "does not stand on the command line"},

    // ---- How fast ----
    {.name = "--jobs",
     .short_name = "-j",
     .kind = ARG_NUMBER,
     .value_name = "N",
     .lo = 1,
     .hi = 256,
     .setting = &settings::jobs,
     .bad_value = "--jobs must be a whole number from 1 to 256",
     .section = SECTION_SPEED,
     .synopsis = "-j N, --jobs=N",
     .help = "compress N files at once on N threads in all, the last files\n"
             "sharing the threads the others free (1..256; default 1: one file\n"
             "at a time, one thread)"},
    {.name = "--threads",
     .kind = ARG_NUMBER,
     .value_name = "N",
     .lo = 0,
     .hi = 256,
     .setting = &settings::threads,
     .bad_value = "--threads must be a whole number from 0 to 256",
     .section = SECTION_SPEED,
     .synopsis = "--threads=N",
     .help = "threads within each file (0: one per core), every file at that\n"
             "count with -j"},

    // ---- What it prints ----
    {.kind = ARG_NOTE,
     .section = SECTION_OUTPUT,
     .synopsis = "(default)",
     .help = "for INPUT OUTPUT, the statistics JSON on standard output; for\n"
             "several files, a summary on standard error; a status line\n"
             "there (the file's stage, the files done) when it is a terminal"},
    {.name = "--json",
     .kind = ARG_FLAG,
     .flag = 1,
     .setting = &settings::json,
     .section = SECTION_OUTPUT,
     .synopsis = "--json",
     .help = "one JSON object per file on standard output, for scripts"},
    {.name = "--verbose",
     .short_name = "-v",
     .kind = ARG_FLAG,
     .flag = VERBOSE,
     .setting = &settings::verbosity,
     .section = SECTION_OUTPUT,
     .synopsis = "-v, --verbose",
     .help = "a line per file and the summary on standard error"},
    {.name = "--quiet",
     .short_name = "-q",
     .kind = ARG_FLAG,
     .flag = QUIET,
     .setting = &settings::verbosity,
     .section = SECTION_OUTPUT,
     .synopsis = "-q, --quiet",
     .help = "nothing but error messages"},

    // ---- Other commands: these stand first on the command line ----
    {.name = "check",
     .kind = ARG_COMMAND,
     .value_name = "FILE...",
     .command = cmd_check,
     .bad_value = "check expects at least one FILE",
     .section = SECTION_OTHER,
     .synopsis = "check [OPTIONS] FILE...",
     .help = "compresses each FILE in memory, writing nothing, and prints\n"
             "the size it would have and what would be saved; takes the\n"
             "options above that change the output (-l, --preset, ...)\n"
             "and --json (every level); exits 0 when a FILE would shrink\n"
             "by 1% or more, 1 when none would, 2 when one cannot be read"},
    {.name = "info",
     .kind = ARG_ACTION,
     .value_name = "FILE",
     .action = cmd_info,
     .bad_value = "info expects exactly one FILE",
     .section = SECTION_OTHER,
     .synopsis = "info FILE",
     .help = "prints what the document core found in FILE"},
    {.name = "--help",
     .short_name = "-h",
     .kind = ARG_ACTION,
     .action = show_help,
     .section = SECTION_OTHER,
     .synopsis = "-h, --help",
     .help = "prints this help"},
    {.name = "--version",
     .kind = ARG_ACTION,
     .action = show_version,
     .section = SECTION_OTHER,
     .synopsis = "--version",
     .help = "prints the version"},
    {.name = "--help-man",
     .kind = ARG_ACTION,
     .action = show_manual,
     .section = SECTION_OTHER,
     .synopsis = "--help-man",
     .help = "prints the manual page varnel.1 (roff)"},
    {.name = "--help-completion",
     .kind = ARG_ACTION,
     .action = show_bash_completion,
     .section = SECTION_OTHER,
     .synopsis = "--help-completion",
     .help = "prints the completion script for bash (zsh: bashcompinit)"},
};

// Whether every record is whole for its kind: a misfilled one is caught here rather than by
// a null pointer when the option is used.
constexpr bool records_complete() {
    // Each record starts with the rules common to all kinds, and its case then adds its own with
    // `ok = ok && ...`, so a rule that failed earlier cannot be undone by a later one.
    for (const option_spec &o : s_options) {
        // Each comparison adds 0 or 1, so the sum counts the integer destinations: 1 for --level
        // (option) and for --jobs (setting), 0 for --min-ssim, whose destination is the separate
        // `real` pointer.
        const int int_targets = (o.option != nullptr) + (o.setting != nullptr);
        // The section is later used as an index into s_section_titles without a further test, so
        // it has to be in range here. `help` is not required in general: show_manual leaves out a
        // record without it, which makes an accepted but unlisted argument possible.
        bool ok = o.synopsis != nullptr && o.section < SECTION_COUNT;
        switch (o.kind) {
            // A flag takes no value, so a value name would promise something that is not read.
            // Exactly one destination is needed: with none the flag has no effect to record, with
            // two it would be unclear which one it sets. The stored value is not tested, since 0
            // is a proper one, as in --keep-fonts.
            case ARG_FLAG:
                ok = ok && o.name != nullptr && o.value_name == nullptr && int_targets == 1;
                break;
            // The bounds are inclusive and may be equal, but with lo above hi no number could be
            // accepted. --level, for example, has 0 and 2, and its bad_value text states the same
            // range in words, so the two must be changed together.
            case ARG_NUMBER:
                ok = ok && o.name != nullptr && o.value_name != nullptr && int_targets == 1 &&
                     o.lo <= o.hi && o.bad_value != nullptr;
                break;
            // A fraction has its own member pointer, because a pointer to an integer member cannot
            // refer to a floating-point one. Integer destinations must therefore be absent. No
            // bounds are asked for here; the range stands in the bad_value text.
            case ARG_REAL:
                ok = ok && o.name != nullptr && o.value_name != nullptr && o.real != nullptr &&
                     int_targets == 0 && o.bad_value != nullptr;
                break;
            // Text goes to a string member of settings, such as out_dir or password, through
            // `text`. It has no range, so its bad_value speaks of a value that is needed, not of
            // limits.
            case ARG_TEXT:
                ok = ok && o.name != nullptr && o.value_name != nullptr && o.text != nullptr &&
                     o.bad_value != nullptr;
                break;
            // A command works on the arguments after it, so it needs a name for them in the help
            // and an error text for when they are wrong, as check has for an empty list of files.
            case ARG_COMMAND:
                ok = ok && o.name != nullptr && o.value_name != nullptr && o.bad_value != nullptr;
                break;
            // The value is optional for this kind: --help has neither value_name nor bad_value and
            // passes, while info names a FILE and so must also bring the error text for a missing
            // or surplus one.
            case ARG_ACTION:
                // (Not whether `action` is set: under UndefinedBehaviorSanitizer GCC keeps null
                // checks, and a function's address is then no constant to compare.)
                ok = ok && o.name != nullptr && (o.value_name == nullptr || o.bad_value != nullptr);
                break;
            // A note is a help row only, such as "(default)". It must have no name, so that
            // nothing typed can match it, and it must have help, since without that it would serve
            // no purpose.
            case ARG_NOTE:
                ok = ok && o.name == nullptr && o.help != nullptr;
                break;
            // A preset has no single destination to check, because one name stands for several
            // options at once; their values come from s_presets.
            case ARG_PRESET:
                ok = ok && o.name != nullptr && o.value_name != nullptr && o.bad_value != nullptr;
                break;
        }
        // The first incomplete record ends the walk. The build error does not say which record it
        // was, so look first at the one just added or changed.
        if (!ok) return false;
    }
    return true;
}
// Makes the compiler run the walk: constexpr alone permits evaluation during compilation but does
// not demand it. A record added to s_options is covered without any change here.
static_assert(records_complete(), "an argument record lacks what its kind needs");

// --help prints the synopsis in a column of 26 after two spaces: a longer one would push its
// text out of line. Each synopsis names its argument, so a renamed one cannot go unnoticed.
constexpr bool synopses_fit() {
    // Notes are walked too: they have no name to look for, but their synopsis takes up the same
    // column.
    for (const option_spec &o : s_options) {
        // A string_view must not be built from a null pointer; records_complete() already requires
        // a synopsis in every record.
        const std::string_view synopsis = o.synopsis;
        // The limit is 24 and not 26, so that at least two blanks part the synopsis from its help
        // text. "-o DIR, --output-dir=DIR" is exactly 24 long and just fits; one more character
        // would stop the build.
        if (synopsis.size() > 24) return false;
        // The name may stand anywhere in the synopsis, because a short form usually comes first:
        // in "-l N, -lN, --level=N" the name --level begins at offset 11.
        if (o.name != nullptr && synopsis.find(o.name) == std::string_view::npos) return false;
        // The short form is tested separately, so an option given one later must also show it in
        // its synopsis.
        if (o.short_name != nullptr && synopsis.find(o.short_name) == std::string_view::npos)
            return false;
    }
    return true;
}
// Also run by the compiler, so widening the limit means changing the column layout of --help along
// with the 24 above.
static_assert(synopses_fit(), "a synopsis is too wide for --help or does not name its argument");

}  // namespace

// The span takes its length from the array, so callers loop over a new record without a count to
// update. It refers to static data and stays valid for the whole run; notes are included, so a
// caller that matches names must allow for a null one.
std::span<const option_spec> option_table() {
    return s_options;
}

// show_manual cuts this text at its newlines and drops what stands before "varnel" in each line,
// so "usage: varnel info FILE" would become "varnel info FILE". Every form should therefore keep
// to one line and contain the command's name.
const char *usage_text() {
    return s_usage;
}

// The text ends with a newline, so a caller printing it as it is need not add one. The pointer is
// to a literal and must not be freed.
const char *about_text() {
    return s_about;
}

// There is no range check: `section` must be below SECTION_COUNT, which is itself one past the
// last title. show_manual keeps to this by looping from 0 up to but not including it.
const char *section_title(help_section section) {
    return s_section_titles[section];
}

// Callers see the presets in table order, and show_manual prints them so: lossless, printer,
// ebook, screen.
std::span<const preset_spec> preset_table() {
    return s_presets;
}

// Finds a preset by its exact name, in linear time over a very short table. The result points into
// s_presets, so it stays valid and is not the caller's to free.
const preset_spec *find_preset(const char *name) {
    // strcmp must not be given a null pointer, so a null name is tested first and simply matches
    // nothing. The comparison is case-sensitive and takes whole names: "ebook" finds the third
    // entry, "Ebook" and "book" find none.
    for (const preset_spec &p : s_presets)
        if (name != nullptr && strcmp(name, p.name) == 0) return &p;
    // Null is the only sign of an unknown name, so callers must test for it before reading any
    // field.
    return nullptr;
}

}  // namespace cli
