// The document core's records: vector growth and lookup, document release, the byte buffer's
// growth rules and the core's error text.
#include <gtest/gtest.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "folium/folium.h"

using namespace folium;

namespace {

// Declared first: nothing in this process has failed yet.
TEST(FoliumError, EmptyBeforeAnyFailure) {
    EXPECT_STREQ(folium_last_error(), "");
}

// The attribute names argument 1 as the format and argument 2 as the first value, so the compiler
// checks calls as it does for printf. It sits on a separate declaration because GCC doesn't accept
// it in that place on a definition.
int call_vserror(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
int call_vserror(const char *fmt, ...) {
    va_list args;
    va_start(args, fmt);
    int n = folium_vserror(fmt, args);
    va_end(args);
    return n;
}

TEST(FoliumError, FormatsReplacesAndCuts) {
    // The C function and the C++ set_error below write the same text, which folium_last_error
    // returns.
    folium_set_error("cannot open %s (%d)", "a.pdf", 2);
    EXPECT_STREQ(folium_last_error(), "cannot open a.pdf (2)");
    set_error("no pages");
    EXPECT_STREQ(folium_last_error(), "no pages");

    std::string longer(2000, 'x');
    // The return value is the full length before cutting, as with vsnprintf: 2000 letters and the
    // '!'.
    EXPECT_EQ(call_vserror("%s!", longer.c_str()), 2001);
    EXPECT_EQ(strlen(folium_last_error()), 1023u);
    // The kept part is the start of the message; the '!' is lost with the rest.
    EXPECT_EQ(std::string(folium_last_error()), longer.substr(0, 1023));

    // The old text may be an argument of the new one.
    folium_set_error("short");
    folium_set_error("%s, again", folium_last_error());
    EXPECT_STREQ(folium_last_error(), "short, again");
    set_error("<%s>", folium_last_error());
    EXPECT_STREQ(folium_last_error(), "<short, again>");
}

TEST(FoliumVectors, ObjvecGrowsFrom128ByDoubling) {
    objvec v{};
    // One record is reused for all pushes, so the check after the loop also proves that the vector
    // stores copies.
    folium_obj rec{};
    for (int i = 1; i <= 300; i++) {
        rec.num = i;
        rec.gen = i * 7;
        ASSERT_EQ(objvec_push(&v, &rec), 1);
        // The capacity changes only when a push finds the vector full: push 129 takes it to 256
        // and push 257 to 512.
        int want = i <= 128 ? 128 : (i <= 256 ? 256 : 512);
        ASSERT_EQ(v.cap, want) << i;
        ASSERT_EQ(v.count, i);
    }
    // Checked after two growths, so records lost or damaged in a move would show.
    for (int i = 0; i < 300; i++) {
        ASSERT_EQ(v.items[i].num, i + 1);
        ASSERT_EQ(v.items[i].gen, (i + 1) * 7);
    }
    free(v.items);
}

TEST(FoliumVectors, PagevecGrowsFrom64ByDoubling) {
    pagevec v{};
    folium_page pg{};
    for (int i = 0; i < 65; i++) {
        pg.num = i;
        pg.box_x1 = i + 0.5;
        ASSERT_EQ(pagevec_push(&v, &pg), 1);
        // At i == 63 the 64th record has just filled the vector; the 65th push then doubles it.
        if (i == 63) {
            EXPECT_EQ(v.cap, 64);
        }
    }
    EXPECT_EQ(v.cap, 128);
    EXPECT_EQ(v.count, 65);
    EXPECT_EQ(v.items[64].num, 64);
    // An early record must survive the growth. The halves are exact in binary, so comparing
    // doubles for equality is sound.
    EXPECT_EQ(v.items[10].box_x1, 10.5);
    free(v.items);
}

TEST(FoliumVectors, ObjFindReturnsFirstMatch) {
    objvec v{};
    // A zeroed vector has no storage, and the lookup must return null without touching it.
    EXPECT_EQ(obj_find(&v, 1), nullptr);
    folium_obj rec{};
    const int64_t nums[] = {4, 7, 4, 9};
    for (int i = 0; i < 4; i++) {
        rec.num = nums[i];
        rec.head_pos = i;
        ASSERT_EQ(objvec_push(&v, &rec), 1);
    }
    ASSERT_NE(obj_find(&v, 4), nullptr);
    // 4 is stored at indexes 0 and 2, and the first one wins. The result points into the vector
    // itself, so a push that grows it can leave the pointer dangling.
    EXPECT_EQ(obj_find(&v, 4), &v.items[0]);
    EXPECT_EQ(obj_find(&v, 9)->head_pos, 3);
    EXPECT_EQ(obj_find(&v, 5), nullptr);
    free(v.items);
}

TEST(FoliumDoc, FreeReleasesEverythingAndZeroes) {
    folium_doc zero{};
    // Releasing a document that was never filled, or a null pointer, must do nothing.
    folium_doc_free(&zero);
    folium_doc_free(nullptr);

    folium_doc d{};
    // Each block comes from malloc because folium_doc_free takes over ownership and releases them
    // all.
    d.data = static_cast<uint8_t *>(malloc(10));
    d.len = 10;
    folium_obj rec{};
    rec.num = 1;
    ASSERT_EQ(objvec_push(&d.objs, &rec), 1);
    folium_page pg{};
    ASSERT_EQ(pagevec_push(&d.pages, &pg), 1);
    d.arena.blocks = static_cast<uint8_t **>(malloc(4 * sizeof(uint8_t *)));
    d.arena.cap = 4;
    // Only slots 0 to 2 of the 4 are set; the last holds an indeterminate pointer. The release
    // therefore has to go by count, not by cap.
    for (int i = 0; i < 3; i++) d.arena.blocks[i] = static_cast<uint8_t *>(malloc(100));
    d.arena.count = 3;
    d.xref.offsets = static_cast<int64_t *>(malloc(8 * sizeof(int64_t)));
    d.xref.gens = static_cast<int64_t *>(malloc(8 * sizeof(int64_t)));
    d.xref.in_use = static_cast<int32_t *>(malloc(8 * sizeof(int32_t)));
    d.xref.cap = 8;
    // Values other than zero, so the comparison below can tell whether the plain fields are
    // cleared too.
    d.root = 5;
    d.info = -1;
    d.loaded = 1;
    // LeakSanitizer reports any block left behind.
    folium_doc_free(&d);
    EXPECT_EQ(memcmp(&d, &zero, sizeof d), 0);
    // The zeroed document can be released again, since no old pointer is left to free twice.
    folium_doc_free(&d);
    EXPECT_EQ(memcmp(&d, &zero, sizeof d), 0);
}

constexpr int64_t MiB = 1048576;

TEST(FoliumBuf, EmptyAppendAllocatesInitialBlock) {
    buf b{};
    // Appending nothing to a zeroed buffer still allocates the first block and writes the NUL, so
    // data can be read as an empty string.
    buf_bytes(&b, "", 0);
    ASSERT_NE(b.data, nullptr);
    EXPECT_EQ(b.size, 0);
    EXPECT_EQ(b.capacity, MiB);
    EXPECT_EQ(b.data[0], 0);
    buf_free(&b);
    EXPECT_EQ(b.data, nullptr);
    EXPECT_EQ(b.size, 0);
    EXPECT_EQ(b.capacity, 0);
}

TEST(FoliumBuf, GrowthBoundary) {
    std::string big(static_cast<size_t>(MiB - 1), 'a');
    buf b{};
    buf_init(&b);
    ASSERT_NE(b.data, nullptr);
    // Exactly capacity - size - 1 bytes fit next to the NUL.
    buf_bytes(&b, big.data(), MiB - 1);
    EXPECT_EQ(b.capacity, MiB);
    EXPECT_EQ(b.size, MiB - 1);
    EXPECT_EQ(b.data[MiB - 1], 0);
    // The text is full at MiB - 1 bytes plus the NUL. One more byte needs MiB + 1 in total, so the
    // capacity doubles.
    buf_str(&b, "b");
    EXPECT_EQ(b.capacity, 2 * MiB);
    EXPECT_EQ(b.size, MiB);
    EXPECT_EQ(b.data[MiB - 1], 'b');
    EXPECT_EQ(b.data[MiB - 2], 'a');
    EXPECT_EQ(b.data[MiB], 0);
    // A large append doubles repeatedly: 1 + 3.5 MiB needs 8 MiB.
    std::string more(static_cast<size_t>(MiB * 7 / 2), 'c');
    // From 2 MiB, the 4.5 MiB of text and its NUL don't fit in 4 MiB either, so the capacity goes
    // on to 8.
    buf_bytes(&b, more.data(), static_cast<int64_t>(more.size()));
    EXPECT_EQ(b.capacity, 8 * MiB);
    EXPECT_EQ(b.size, MiB + MiB * 7 / 2);
    EXPECT_EQ(b.data[b.size], 0);
    buf_free(&b);
}

TEST(FoliumBuf, ImpossibleReservationDropsStorageThenStartsAfresh) {
    buf b{};
    buf_str(&b, "abc");
    // No capacity can satisfy a request this close to INT64_MAX. The "abc" already stored is
    // dropped with the block, so the fields return to zero.
    buf_reserve(&b, INT64_MAX - 1);
    EXPECT_EQ(b.data, nullptr);
    EXPECT_EQ(b.size, 0);
    EXPECT_EQ(b.capacity, 0);
    buf_bytes(&b, "abc", -5);  // negative counts append nothing
    EXPECT_EQ(b.data, nullptr);
    // The earlier failure doesn't stick: this append allocates a fresh first block, and the old
    // text doesn't come back.
    buf_str(&b, "xy");
    ASSERT_NE(b.data, nullptr);
    EXPECT_EQ(b.capacity, MiB);
    EXPECT_STREQ(reinterpret_cast<char *>(b.data), "xy");
    buf_free(&b);
}

TEST(FoliumBuf, Integers) {
    struct Case {
        int64_t v;
        const char *text;
    };
    // INT64_MIN is the hard case: its magnitude is one more than INT64_MAX, so it can't be negated
    // in the same type.
    const Case cases[] = {
        {0, "0"},
        {-1, "-1"},
        {1234567, "1234567"},
        {INT64_MAX, "9223372036854775807"},
        {INT64_MIN, "-9223372036854775808"},
    };
    buf b{};
    std::string want;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        // Each number is written twice: alone in a fresh buffer, to check its text and size, and
        // after the earlier ones in b, to check that buf_int appends.
        buf b1{};
        buf_int(&b1, c.v);
        ASSERT_NE(b1.data, nullptr);
        EXPECT_STREQ(reinterpret_cast<char *>(b1.data), c.text);
        EXPECT_EQ(b1.size, static_cast<int64_t>(strlen(c.text)));
        buf_free(&b1);
        buf_int(&b, c.v);
        buf_str(&b, " ");
        want += c.text;
        want += ' ';
    }
    // Building the string from size, not from the NUL, also catches a stray NUL between the
    // numbers.
    EXPECT_EQ(std::string(reinterpret_cast<char *>(b.data), static_cast<size_t>(b.size)), want);
    buf_free(&b);
}

}  // namespace
