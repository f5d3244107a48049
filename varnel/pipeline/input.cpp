// The input and load phases: the input read whole from a path (read_input), the PDF header
// checked, the document loaded by the core with the settings' reading of the page tree, and the
// replacements' records made.
#include "varnel/pipeline/pipeline_impl.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include "codecs/mem.h"

namespace varnel {

namespace {

// How far into the file the header may be found under the recommended settings.
constexpr int64_t HEADER_WINDOW = 1024;

// ISO 32000-1 §7.5.2: the header "%PDF-1.n" opens the file. The classic settings take it at
// the first byte only; the recommended ones, as other readers do, anywhere in the first 1024
// bytes and also without its dash ("%PDF1.4"). Offsets in the file count from its first byte
// whatever precedes the header, so nothing is shifted. A file without the header where it is
// looked for is still read (phase_load), as readers read one whose header comes later or is
// missing: the header only names the refusal of input that is no document.
bool has_header(const uint8_t *h, int64_t len, bool classic) {
    if (len <= 7) return false;
    if (classic) return memcmp(h, "%PDF-", 5) == 0;
    const int64_t window = len < HEADER_WINDOW ? len : HEADER_WINDOW;
    for (int64_t i = 0; i + 5 <= window; ++i) {
        if (memcmp(h + i, "%PDF", 4) != 0) continue;
        const uint8_t c = h[i + 4];
        if (c == '-' || (c >= '0' && c <= '9')) return true;
    }
    return false;
}

// ISO 32000-1 §7.6.3.2 Table 22: the permission bits a reader checks (printing, changes,
// copying, annotations, forms, accessibility, assembly, high-quality printing); revision 2
// has only the first four.
constexpr uint32_t PERMS_R2 = 0x3C;
constexpr uint32_t PERMS_R3 = 0xF3C;

// An encrypted document is written protected as it was, or unencrypted on the caller's
// explicit choice, and then only when the owner password opened it or its /P restricts
// nothing: removing the protection is what the owner password allows. How it opened joins the
// statistics.
int check_decrypt(run *r, const folium::crypt_report &c) {
    run_stats *st = &r->stats;
    st->crypt_revision = c.revision;
    st->crypt_method = c.method;
    st->crypt_key_bits = c.key_bits;
    st->crypt_opened_with = c.opened_with;
    st->crypt_damaged = c.damaged;
    if (!r->cfg->decrypt) return 0;
    const uint32_t mask = c.revision <= 2 ? PERMS_R2 : PERMS_R3;
    const bool restricted = (static_cast<uint32_t>(c.p) & mask) != mask;
    if (c.opened_with != 2 && restricted) {
        set_error(
            "the owner password is needed to write %s unencrypted: it restricts what readers "
            "may do (its permissions are %d)",
            r->name, static_cast<int>(c.p));
        return -1;
    }
    return 0;
}

}  // namespace

uint8_t *read_input(const char *path, int64_t *len) {
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        set_error("cannot open %s", path);
        return nullptr;
    }
    mem::scope_exit close_file([&] { close(fd); });
    struct stat st;
    if (fstat(fd, &st) != 0) {
        set_error("read error on %s", path);
        return nullptr;
    }
    if (S_ISDIR(st.st_mode)) {
        set_error("cannot read %s: is a directory", path);
        return nullptr;
    }
    // A regular file's size is the first guess, with room for the terminating NUL and for the
    // one-byte read that finds the end of the file (without it the buffer doubled just before
    // that read); the buffer grows should the file grow.
    int64_t cap = S_ISREG(st.st_mode) && st.st_size > 0 ? static_cast<int64_t>(st.st_size) + 2
                                                        : int64_t{1} << 16;
    mem::owner<uint8_t> bytes(mem::alloc_array<uint8_t>(static_cast<uint64_t>(cap)));
    if (!bytes) {
        set_error("out of memory");
        return nullptr;
    }
    int64_t n = 0;
    for (;;) {
        if (n + 1 >= cap) {
            int64_t grown = 0;
            if (!mem::mul_ok(cap, int64_t{2}, &grown)) {
                set_error("out of memory");
                return nullptr;
            }
            void *p = realloc(bytes.get(), static_cast<size_t>(grown));
            if (!p) {
                set_error("out of memory");
                return nullptr;
            }
            bytes.release();
            bytes.reset(static_cast<uint8_t *>(p));
            cap = grown;
        }
        const ssize_t r = read(fd, bytes.get() + n, static_cast<size_t>(cap - 1 - n));
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) {
            set_error("read error on %s", path);
            return nullptr;
        }
        if (r == 0) break;
        n += r;
    }
    if (n == 0) {
        set_error("not a PDF file (missing %%PDF header): %s", path);
        return nullptr;
    }
    bytes[static_cast<size_t>(n)] = 0;
    *len = n;
    return bytes.release();
}

int phase_load(run *r, uint8_t *input_bytes, int64_t input_size) {
    mem::owner<uint8_t> input(input_bytes);
    r->stats.input_size = input_size;
    r->doc = mem::calloc_array<folium_doc>(1);
    if (!r->doc) {
        set_error("out of memory");
        return -1;
    }
    const bool header = has_header(input.get(), input_size, r->cfg->classic);
    folium::load_options lo{};
    lo.lenient_pages = !r->cfg->classic;
    // The recommended settings open an encrypted document; its own bytes are kept for the keep
    // phase, should the rewrite not be smaller (or the document be signed).
    lo.open_encrypted = !r->cfg->classic;
    lo.password = r->cfg->password;
    lo.crypt = &r->crypt;
    if (lo.open_encrypted && memmem(input.get(), static_cast<size_t>(input_size), "/Encrypt", 8)) {
        r->encrypted_input = mem::alloc_array<uint8_t>(static_cast<uint64_t>(input_size));
        if (!r->encrypted_input) {
            set_error("out of memory");
            return -1;
        }
        memcpy(r->encrypted_input, input.get(), static_cast<size_t>(input_size));
        r->encrypted_len = input_size;
    }
    // Without a header, input that does not load as a document with pages is refused as no
    // PDF at all, the message naming what is missing.
    if (folium::load_owned(input.release(), input_size, r->name, r->doc, &lo) != 0) {
        // What the security handler said stands alone: no header question arises.
        const char *m = folium_last_error();
        if (strncmp(m, "a password is needed", 20) == 0 || strncmp(m, "wrong password", 14) == 0) {
            set_error("%s", m);
            return -1;
        }
        if (!header)
            set_error("not a PDF file (missing %%PDF header): %s", r->name);
        else
            set_error("pdf parse failed: %s", folium_last_error());
        return -1;
    }
    if (r->doc->pages.count <= 0) {
        if (!header)
            set_error("not a PDF file (missing %%PDF header): %s", r->name);
        else
            set_error("PDF has no pages: %s", r->name);
        return -1;
    }
    if (!r->crypt.encrypted) {
        free(r->encrypted_input);
        r->encrypted_input = nullptr;
    } else if (check_decrypt(r, r->crypt) != 0) {
        return -1;
    }
    r->count = r->doc->objs.count > 0 ? r->doc->objs.count : 0;
    r->reps = mem::calloc_array<replacement>(static_cast<uint64_t>(r->count));
    if (!r->reps) {
        set_error("out of memory");
        return -1;
    }
    return 0;
}

}  // namespace varnel
