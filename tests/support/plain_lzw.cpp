// Reference copy of the LZW decoder before its string table: the plain path that the fast one
// must match on every input.
//
// Codes are 9 to 12 bits, most significant bit first; 256 clears the table and 257 ends the data.
// Each table entry is a prefix code plus one suffix byte; a string is rebuilt by walking the
// prefix chain onto a stack (last byte first) and popping it into the output. The tables live in
// the frame (about 12 KiB); the only allocation is the 4096-byte stack.
//
// Tolerance: input that ends without an end-of-data code, even inside a code, ends decoding
// successfully. A code beyond the next free code, which no encoder writes, is decoded as the next
// free code. Whatever the input, each chain walk is bounded by the stack size.
#include "support/plain_codecs.h"

#include <stdint.h>
#include <string.h>

#include "codecs/mem.h"

namespace {

constexpr int TABLE_SIZE = 4096;  // 12-bit codes
constexpr int STACK_SIZE = 4096;
constexpr int CLEAR = 256;
constexpr int END_OF_DATA = 257;
constexpr int FIRST_FREE = 258;
constexpr int MIN_WIDTH = 9;
constexpr int MAX_WIDTH = 12;
constexpr int NONE = -1;

// Reads `width` bits at bit position *pos, most significant first; false when the input ends
// before all of them.
bool read_code(const uint8_t *src, uint64_t src_len, uint64_t *pos, int width, int *code) {
    const uint64_t total_bits = src_len > UINT64_MAX / 8 ? UINT64_MAX : src_len * 8;
    if (*pos > total_bits || total_bits - *pos < static_cast<uint64_t>(width)) return false;
    int value = 0;
    for (int i = 0; i < width; i++) {
        const uint64_t bit = *pos + static_cast<uint64_t>(i);
        const int b = (src[bit >> 3] >> (7 - (bit & 7))) & 1;
        value = (value << 1) | b;
    }
    *pos += static_cast<uint64_t>(width);
    *code = value;
    return true;
}

// The decode loop proper; 0 success with *out_pos bytes, -1 on overflow or a corrupt chain.
int lzw_run(const uint8_t *src, uint64_t src_len, uint8_t *dst, uint64_t dst_capacity,
            uint64_t *out_pos, uint8_t *stack) {
    uint16_t prefix[TABLE_SIZE];
    uint8_t suffix[TABLE_SIZE];
    memset(prefix, 0, sizeof prefix);
    for (int i = 0; i < TABLE_SIZE; i++) suffix[i] = static_cast<uint8_t>(i < 256 ? i : 0);

    int next_free = FIRST_FREE;
    int width = MIN_WIDTH;
    int limit = 1 << MIN_WIDTH;
    int prev = NONE;
    int first_byte = NONE;
    uint64_t bit_pos = 0;
    uint64_t out = 0;

    for (;;) {
        int code = 0;
        if (!read_code(src, src_len, &bit_pos, width, &code)) break;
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
            dst[out++] = static_cast<uint8_t>(code);
            prev = code;
            first_byte = code & 0xff;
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

namespace plain {

int lzw_decompress(const uint8_t *src, uint64_t src_len, uint8_t *dst, uint64_t dst_capacity,
                   uint64_t *out_len) {
    mem::owner<uint8_t> stack(mem::alloc_array<uint8_t>(STACK_SIZE));
    if (!stack) return -1;
    uint64_t written = 0;
    if (lzw_run(src, src_len, dst, dst_capacity, &written, stack.get()) != 0) return -1;
    if (out_len != nullptr) *out_len = written;
    return 0;
}

}  // namespace plain
