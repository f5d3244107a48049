// Temporary files for the harnesses whose decoders read from a path (PNG reader, PDF loader).
#ifndef VARNEL_FUZZ_FUZZ_TEMP_H
#define VARNEL_FUZZ_FUZZ_TEMP_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

namespace fuzz {

// A fresh file name in $TMPDIR (else /tmp) ending in `suffix`, created empty by mkstemps so
// that parallel fuzzing jobs never share one. False when no file could be made.
inline bool temp_name(char *name, size_t cap, const char *suffix) {
    const char *dir = getenv("TMPDIR");
    if (dir == nullptr || *dir == '\0') dir = "/tmp";
    int n = snprintf(name, cap, "%s/varnel_fuzz_XXXXXX%s", dir, suffix);
    if (n < 0 || static_cast<size_t>(n) >= cap) return false;
    int fd = mkstemps(name, static_cast<int>(strlen(suffix)));
    if (fd < 0) return false;
    close(fd);
    return true;
}

// Writes size bytes to a new temporary file named into `name`; false (and no file) on failure.
inline bool write_temp(char *name, size_t cap, const char *suffix, const uint8_t *data,
                       size_t size) {
    if (!temp_name(name, cap, suffix)) return false;
    FILE *f = fopen(name, "wb");
    bool ok = f != nullptr && (size == 0 || fwrite(data, 1, size, f) == size);
    if (f != nullptr && fclose(f) != 0) ok = false;
    if (!ok) remove(name);
    return ok;
}

}  // namespace fuzz

#endif  // VARNEL_FUZZ_FUZZ_TEMP_H
