// LZW decoder for LZWDecode data (ISO 32000-1 §7.4.4), EarlyChange 1, into a fixed buffer.
//
// Codes are 9 to 12 bits, most significant bit first; 256 clears the table and 257 ends the data.
// Each table entry is a prefix code plus one suffix byte. The string of an entry is, by LZW's
// construction, the previous code's output followed by one more byte, so it already stands in the
// output: besides prefix and suffix, each entry keeps where that string begins in the output and
// its length, and a code's string is copied from there like an LZ77 match, without walking the
// chain. That holds while a table generation starts with a literal code; a generation whose first
// code is above 255 (corrupt: no encoder writes it) makes entries whose strings come from stale
// chains, and its codes are rebuilt as before, by walking the prefix chain onto a stack (last byte
// first). All tables live in the frame; nothing is allocated.
//
// Tolerance: input that ends without an end-of-data code, even inside a code, ends decoding
// successfully. A code beyond the next free code, which no encoder writes, is decoded as the next
// free code. Whatever the input, each chain walk is bounded by the stack size.
#include "codecs/lzw.h"

#include <stdint.h>
#include <string.h>

#include "codecs/inflate_fast.h"

namespace {

constexpr int TABLE_SIZE = 4096;  // 12-bit codes
constexpr int STACK_SIZE = 4096;
constexpr int CLEAR = 256;
constexpr int END_OF_DATA = 257;
constexpr int FIRST_FREE = 258;
constexpr int MIN_WIDTH = 9;
constexpr int MAX_WIDTH = 12;
constexpr int NONE = -1;

// The input as a stream of codes, most significant bit first.
struct code_reader {
    const uint8_t *src;
    uint64_t len;
    uint64_t pos;  // next byte to load
    uint64_t acc;  // the low cnt bits are unread input
    uint32_t cnt;

    // The next `width` bits; false when the input ends before all of them.
    bool read(int width, int *code) {
        const auto w = static_cast<uint32_t>(width);
        if (cnt < w) {
            while (cnt <= 56 && pos < len) {
                acc = acc << 8 | src[pos++];
                cnt += 8;
            }
            if (cnt < w) return false;
        }
        cnt -= w;
        *code = static_cast<int>((acc >> cnt) & ((uint64_t{1} << w) - 1));
        return true;
    }
};

// The decode loop proper; 0 success with *out_pos bytes, -1 on overflow or a corrupt chain.
int lzw_run(const uint8_t *src, uint64_t src_len, uint8_t *dst, uint64_t dst_capacity,
            uint64_t *out_pos) {
    uint16_t prefix[TABLE_SIZE];
    uint8_t suffix[TABLE_SIZE];
    uint64_t where[TABLE_SIZE];  // output offset of the entry's string (clean generations)
    uint16_t length[TABLE_SIZE];
    uint8_t stack[STACK_SIZE];
    memset(prefix, 0, sizeof prefix);
    for (int i = 0; i < TABLE_SIZE; i++) suffix[i] = static_cast<uint8_t>(i < 256 ? i : 0);

    int next_free = FIRST_FREE;
    int width = MIN_WIDTH;
    int limit = 1 << MIN_WIDTH;
    int prev = NONE;
    int first_byte = NONE;
    bool clean = true;      // this generation began with a literal code
    uint64_t prev_at = 0;   // where the previous code's string begins in the output
    uint64_t prev_len = 0;  // and its length (clean generations)
    code_reader in{src, src_len, 0, 0, 0};
    uint64_t out = 0;

    for (;;) {
        int code = 0;
        if (!in.read(width, &code)) break;
        if (code == CLEAR) {
            next_free = FIRST_FREE;
            width = MIN_WIDTH;
            limit = 1 << MIN_WIDTH;
            prev = NONE;
            first_byte = NONE;
            continue;
        }
        if (code == END_OF_DATA) break;

        if (prev == NONE) {
            if (out == dst_capacity) return -1;
            clean = code < 256;
            prev_at = out;
            prev_len = 1;
            dst[out++] = static_cast<uint8_t>(code);
            prev = code;
            first_byte = code & 0xff;
            continue;
        }

        if (clean) {
            // The string of `code` stands in the output already, or (code not yet defined) is
            // the previous string and its own first byte, which the new entry describes.
            if (code >= next_free) code = next_free;
            uint64_t at = 0;
            uint64_t n = 1;
            if (code < 256) {
                if (out == dst_capacity) return -1;
                dst[out] = static_cast<uint8_t>(code);
            } else if (code < next_free) {
                at = where[code];
                n = length[code];
            } else {
                at = prev_at;
                n = prev_len + 1;
            }
            if (code >= 256) {
                if (n > dst_capacity - out) return -1;
                codecs::fast_copy(dst + out, out - at, static_cast<uint32_t>(n));
            }
            first_byte = dst[out];
            if (next_free < TABLE_SIZE) {
                prefix[next_free] = static_cast<uint16_t>(prev);
                suffix[next_free] = static_cast<uint8_t>(first_byte);
                where[next_free] = prev_at;
                length[next_free] = static_cast<uint16_t>(prev_len + 1);
                next_free++;
                if (width < MAX_WIDTH && next_free + 1 >= limit) {
                    width++;
                    limit <<= 1;
                }
            }
            prev = code;
            prev_at = out;
            prev_len = n;
            out += n;
            continue;
        }

        int sp = 0;
        int cur = code;
        if (code >= next_free) {
            // The KwKwK case: the previous string followed by its own first byte. A code past
            // the next free one is corrupt and read as that one, which the entry added below
            // then defines.
            code = next_free;
            stack[sp++] = static_cast<uint8_t>(first_byte);
            cur = prev;
        }
        while (cur > 255) {
            if (sp == STACK_SIZE || prefix[cur] == cur) return -1;
            stack[sp++] = suffix[cur];
            cur = prefix[cur];
        }
        if (sp == STACK_SIZE) return -1;
        stack[sp++] = static_cast<uint8_t>(cur);
        first_byte = cur;

        if (next_free < TABLE_SIZE) {
            prefix[next_free] = static_cast<uint16_t>(prev);
            suffix[next_free] = static_cast<uint8_t>(first_byte);
            next_free++;
            // EarlyChange 1: widen one code before the table strictly needs it.
            if (width < MAX_WIDTH && next_free + 1 >= limit) {
                width++;
                limit <<= 1;
            }
        }
        prev = code;

        while (sp > 0) {
            if (out == dst_capacity) return -1;
            dst[out++] = stack[--sp];
        }
    }
    *out_pos = out;
    return 0;
}

}  // namespace

extern "C" {

int lzw_decompress(const uint8_t *src, uint64_t src_len, uint8_t *dst, uint64_t dst_capacity,
                   uint64_t *out_len) {
    uint64_t written = 0;
    if (lzw_run(src, src_len, dst, dst_capacity, &written) != 0) return -1;
    if (out_len != nullptr) *out_len = written;
    return 0;
}

}  // extern "C"
