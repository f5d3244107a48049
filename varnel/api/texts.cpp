// The library's texts: the statistics text of the last successful run, the exported readers of
// both texts, their reset, and the version.
//
// The texts are per thread, so concurrent calls never see each other's messages or counts.
#include "varnel/api/api.h"

#include <inttypes.h>
#include <stdio.h>
#include <string.h>

#include <string_view>

#include "codecs/crypt.h"

namespace {

// Zero-filled when a thread starts and always NUL-terminated. Room for every count and the
// signed fields' names (run_stats::signed_fields).
constinit thread_local char g_stats[1536] = {};

#ifndef VARNEL_VERSION_TEXT
#error "VARNEL_VERSION_TEXT is set by the build from the project version"
#endif
constexpr const char VERSION[] = VARNEL_VERSION_TEXT;
// The build takes the project's version from the header's numbers; the header's text must say
// the same.
static_assert(std::string_view(VERSION) == VARNEL_VERSION_STRING,
              "VARNEL_VERSION_STRING disagrees with VARNEL_VERSION_MAJOR/MINOR/PATCH");

// The kinds of failure by the messages that report them (the library's texts are fixed): the
// first entry whose text the message starts with, or holds for the entries marked anywhere.
struct status_row {
    const char *text;
    bool anywhere;
    int status;
};
constexpr status_row STATUS_ROWS[] = {
    {"out of memory", true, VARNEL_E_NO_MEMORY},
    {"NULL ", false, VARNEL_E_ARGUMENT},
    {"option", false, VARNEL_E_ARGUMENT},
    {"not a PDF file", false, VARNEL_E_NOT_PDF},
    {"empty input file", false, VARNEL_E_NOT_PDF},
    {"pdf parse failed: no PDF objects found", false, VARNEL_E_NOT_PDF},
    {"no PDF objects found", false, VARNEL_E_NOT_PDF},
    {"pdf parse failed: empty input file", false, VARNEL_E_NOT_PDF},
    {"encrypted PDFs are not supported", true, VARNEL_E_ENCRYPTED},
    {"a password is needed", true, VARNEL_E_PASSWORD_NEEDED},
    {"wrong password", true, VARNEL_E_WRONG_PASSWORD},
    {"the owner password is needed", true, VARNEL_E_PASSWORD_NEEDED},
    {"the /Encrypt", true, VARNEL_E_ENCRYPTED},
    {"the security handler", true, VARNEL_E_ENCRYPTED},
    {"the crypt filter", true, VARNEL_E_ENCRYPTED},
    {"pdf parse failed: cannot open", false, VARNEL_E_READ},
    {"pdf parse failed: read error", false, VARNEL_E_READ},
    {"cannot open", false, VARNEL_E_READ},
    {"cannot read", false, VARNEL_E_READ},
    {"read error", false, VARNEL_E_READ},
    {"cannot write", false, VARNEL_E_WRITE},
    {"write error", false, VARNEL_E_WRITE},
};

int status_of(const char *msg) {
    if (msg == nullptr || msg[0] == '\0') return VARNEL_OK;
    for (const status_row &row : STATUS_ROWS) {
        const bool hit = row.anywhere ? strstr(msg, row.text) != nullptr
                                      : strncmp(msg, row.text, strlen(row.text)) == 0;
        if (hit) return row.status;
    }
    // Every other message names a document the library could not read or rewrite.
    return VARNEL_E_DAMAGED;
}

}  // namespace

namespace varnel {

namespace {

// The PDF/A claim the output kept, as one more key: "1B", "2U", "4" or "unreadable" (an XMP
// packet that names the identification namespace but could not be read, written as part 1);
// no key for a document that claims none.
void format_pdfa(int64_t pdfa) {
    const size_t n = strlen(g_stats);
    if (pdfa == 0 || n == 0 || g_stats[n - 1] != '}') return;
    char claim[16] = "unreadable";
    if (pdfa > 0) {
        const int part = static_cast<int>(pdfa >> 8);
        const char letter = static_cast<char>(pdfa & 0xff);
        if (letter != 0)
            snprintf(claim, sizeof claim, "%d%c", part, letter);
        else
            snprintf(claim, sizeof claim, "%d", part);
    }
    snprintf(g_stats + n - 1, sizeof g_stats - (n - 1), ",\"pdfa\":\"%s\"}", claim);
}

}  // namespace

void format_stats(int64_t input_size, int64_t output_size, int64_t streams_recompressed,
                  int64_t images_reencoded) {
    char ratio[32];
    // An empty input cannot reach here (the driver refuses it); the guard keeps the text a
    // JSON number all the same.
    double r = input_size > 0
                   ? static_cast<double>(output_size) * 100.0 / static_cast<double>(input_size)
                   : 0.0;
    snprintf(ratio, sizeof ratio, "%.2f", r);
    snprintf(g_stats, sizeof g_stats,
             "{\"input_size\":%" PRId64 ",\"output_size\":%" PRId64
             ",\"ratio\":%s,"
             "\"saved_bytes\":%" PRId64 ",\"streams_recompressed\":%" PRId64
             ",\"images_reencoded\":%" PRId64 "}",
             input_size, output_size, ratio, input_size - output_size, streams_recompressed,
             images_reencoded);
}

namespace {

// How an encrypted input was opened, as further keys: "encryption":"R4 AES-128" and
// "opened_with":"user" or "owner", with the strings and streams that did not decrypt; no keys
// for an unencrypted input. Never a key or a password.
void format_crypt(const run_stats &st) {
    const size_t n = strlen(g_stats);
    if (st.crypt_revision == 0 || n == 0 || g_stats[n - 1] != '}') return;
    const char *method = "RC4";
    if (st.crypt_method == codecs::CRYPT_METHOD_AESV2 ||
        st.crypt_method == codecs::CRYPT_METHOD_AESV3)
        method = "AES";
    else if (st.crypt_method == codecs::CRYPT_METHOD_NONE)
        method = "Identity";
    snprintf(g_stats + n - 1, sizeof g_stats - (n - 1),
             ",\"encryption\":\"R%" PRId64 " %s-%" PRId64
             "\",\"opened_with\":\"%s\""
             ",\"crypt_damaged\":%" PRId64 "}",
             st.crypt_revision, method, st.crypt_key_bits,
             st.crypt_opened_with == codecs::CRYPT_AS_OWNER ? "owner" : "user", st.crypt_damaged);
}

}  // namespace

void format_stats(const run_stats &st, bool extended) {
    format_stats(st.input_size, st.output_size, st.streams_recompressed, st.images_reencoded);
    if (!extended) return;
    // The counts only varnel_compress reports join as further keys of the same object.
    const size_t n = strlen(g_stats);
    if (n == 0 || g_stats[n - 1] != '}') return;
    snprintf(g_stats + n - 1, sizeof g_stats - (n - 1),
             ",\"images_repacked\":%" PRId64 ",\"images_resampled\":%" PRId64
             ",\"images_jbig2\":%" PRId64 ",\"objects_dropped\":%" PRId64
             ",\"objects_merged\":%" PRId64 ",\"objects_packed\":%" PRId64
             ",\"fonts_subset\":%" PRId64 ",\"font_bytes_saved\":%" PRId64
             ",\"fonts_merged\":%" PRId64 ",\"inline_images_moved\":%" PRId64 "}",
             st.images_repacked, st.images_resampled, st.images_jbig2, st.objects_dropped,
             st.objects_merged, st.objects_packed, st.fonts_subset, st.font_bytes_saved,
             st.fonts_merged, st.inline_images_moved);
    // Whether the output is the input's bytes, and what the document's signatures made of the
    // run: always present, so that a reader need not tell an old library from a plain run.
    const size_t m = strlen(g_stats);
    if (m > 0 && g_stats[m - 1] == '}')
        snprintf(
            g_stats + m - 1, sizeof g_stats - (m - 1),
            ",\"kept_original\":%" PRId64 ",\"rewrite_size\":%" PRId64 ",\"signed_kept\":%" PRId64
            ",\"signatures\":%" PRId64 ",\"signed_fields\":[%s],\"signed_perms\":%" PRId64
            ",\"signatures_removed\":%" PRId64 ",\"sig_values_without_byterange\":%" PRId64 "}",
            st.kept_original, st.rewrite_size, st.signed_kept, st.signatures, st.signed_fields,
            st.signed_perms, st.signatures_removed, st.sig_no_byterange);
    format_pdfa(st.pdfa);
    format_crypt(st);
}

int finish_call(int rc, const run_stats &st, const settings &cfg) {
    if (rc == 0) {
        format_stats(st, !cfg.classic);
        clear_error();
        return 0;
    }
    if (error_text()[0] == '\0') set_error("compression failed");
    return -1;
}

}  // namespace varnel

extern "C" {

const char *varnel_version(void) {
    return VERSION;
}

int varnel_init(void) {
    varnel::clear_error();
    g_stats[0] = '\0';
    return 1;
}

void varnel_cleanup(void) {
    varnel::clear_error();
    g_stats[0] = '\0';
}

int varnel_last_status(void) {
    return status_of(varnel::error_text());
}

const char *varnel_stats(void) {
    return g_stats;
}

const char *varnel_last_error(void) {
    return varnel::error_text();
}

}  // extern "C"
