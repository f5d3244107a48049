// Filter chains and stream decoding: the /Filter reader, the ASCII decoders, both predictors,
// the chain walk, and the RunLength and CCITT fax filters undone only on request, over stream
// objects built in the test. zlib is the FlateDecode oracle.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <zlib.h>

#include <string>
#include <vector>

#include "folium/folium.h"

using namespace folium;

namespace {

// One stream object "1 0 obj\n<dict>\nstream\n<data>\nendstream\nendobj\n" with its record.
struct stream_fixture {
    // The object text. Every offset in obj is an index into this string, counted from its first
    // byte.
    std::string file;
    folium_obj obj{};

    // Builds the text and its record in one pass: each offset is the size of file just before the
    // piece it points at is appended. Moving an append past its offset line would make the record
    // point at the wrong bytes.
    stream_fixture(const std::string &dict, const std::string &data) {
        file = "1 0 obj\n";
        obj.num = 1;
        obj.head_pos = 0;
        obj.dict_pos = static_cast<int64_t>(file.size());
        file += dict + "\n";
        obj.stream_kw_pos = static_cast<int64_t>(file.size());
        file += "stream\n";
        obj.data_start = static_cast<int64_t>(file.size());
        file += data;
        obj.data_end = static_cast<int64_t>(file.size());
        // data_end was taken before the newline ahead of endstream was added, so that newline is
        // not part of the data.
        obj.data_len = obj.data_end - obj.data_start;
        file += "\nendstream\n";
        obj.endobj_pos = static_cast<int64_t>(file.size());
        file += "endobj\n";
        // The length of "endobj" is 6, so obj_end lies just behind the keyword and leaves out the
        // newline after it.
        obj.obj_end = obj.endobj_pos + 6;
        obj.has_stream = 1;
    }
    // Points into file, so the pointer is good only while the fixture lives and file is not
    // changed.
    const uint8_t *bytes() const { return reinterpret_cast<const uint8_t *>(file.data()); }
    int64_t len() const { return static_cast<int64_t>(file.size()); }
};

// Result of one decode call, copied into owned memory. The -1 defaults are values no test expects,
// so an output that decode_stream fails to set shows up.
struct decoded {
    bool ok = false;
    std::string bytes;
    int32_t predictor = -1;
    int64_t row_bytes = -1;
};

// Wraps the data in an object, decodes it with no budget or options given, and frees the returned
// buffer after copying it. The checks on the failure path apply to every test that goes through
// here.
decoded decode(const std::string &dict, const std::string &data) {
    stream_fixture f(dict, data);
    decoded d;
    uint64_t n = 99;
    uint8_t *out = decode_stream(&f.obj, f.bytes(), f.len(), &n, &d.predictor, &d.row_bytes);
    d.ok = out != nullptr;
    if (out) {
        // Reads one byte past the n decoded ones, so decode_stream must hand back at least n + 1
        // bytes, even for an empty result.
        EXPECT_EQ(out[n], 0) << "decoded bytes are NUL-terminated";
        // The length is passed explicitly because decoded data may hold zero bytes.
        d.bytes.assign(reinterpret_cast<char *>(out), n);
        free(out);
    } else {
        // n went in as 99 and the other two as -1, so zeros here prove that a failed call resets
        // its outputs and does not just leave them alone.
        EXPECT_EQ(n, 0u);
        EXPECT_EQ(d.predictor, 0);
        EXPECT_EQ(d.row_bytes, 0);
    }
    return d;
}

// Compresses into a buffer of the worst-case size. compress2 takes that size in n and replaces it
// with the real one, which is why the string is cut afterwards.
std::string zlib_compress(const std::string &s) {
    uLongf n = compressBound(static_cast<uLong>(s.size()));
    std::string out(n, '\0');
    EXPECT_EQ(compress2(reinterpret_cast<Bytef *>(out.data()), &n,
                        reinterpret_cast<const Bytef *>(s.data()), static_cast<uLong>(s.size()), 9),
              Z_OK);
    out.resize(n);
    return out;
}

// Writes each byte as two digits and a space, then the end mark: "a" becomes "61 >". The spaces
// make the decoder skip white space between pairs.
std::string to_hex(const std::string &s) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : s) {
        out += digits[c >> 4];
        out += digits[c & 15];
        out += ' ';
    }
    return out + ">";
}

// Reference ASCII85 encoder (ISO 32000-1 §7.4.3), with 'z' for zero groups.
std::string to_a85(const std::string &s) {
    std::string out;
    size_t i = 0;
    for (; i + 4 <= s.size(); i += 4) {
        uint32_t v = 0;
        // The first byte becomes the most significant one, as the digits below are taken from one
        // big-endian 32-bit number.
        for (int k = 0; k < 4; ++k) v = v << 8 | static_cast<unsigned char>(s[i + k]);
        if (v == 0) {
            out += 'z';
            continue;
        }
        char g[5];
        // The remainder is the last digit, so the group is filled from the back. "Hell" is
        // 0x48656c6c, whose base-85 digits are 23, 22, 66, 52, 49; adding '!' to each gives
        // "87cUR".
        for (int k = 4; k >= 0; --k, v /= 85) g[k] = static_cast<char>('!' + v % 85);
        out.append(g, 5);
        // Breaks the line about every 60 characters, which puts white space between groups for the
        // decoder to skip. Groups written as 'z' leave the loop body earlier and never add a
        // break.
        if (out.size() % 60 < 5) out += '\n';
    }
    size_t rest = s.size() - i;
    // A tail of 1 to 3 bytes is padded with zero bytes, and only rest + 1 digits are kept: "H"
    // becomes "8,". A zero tail is not shortened to 'z', since that stands for four whole bytes.
    if (rest > 0) {
        uint32_t v = 0;
        for (size_t k = 0; k < 4; ++k) {
            v = v << 8 | (k < rest ? static_cast<unsigned char>(s[i + k]) : 0u);
        }
        char g[5];
        for (int k = 4; k >= 0; --k, v /= 85) g[k] = static_cast<char>('!' + v % 85);
        out.append(g, rest + 1);
    }
    return out + "~>";
}

// Repeatable pseudo-random bytes from a linear congruential generator, so a failure recurs with
// the same data. Unsigned overflow in the step is well defined and intended.
std::string sample_bytes(size_t n) {
    std::string s;
    uint32_t x = 12345;
    for (size_t i = 0; i < n; ++i) {
        x = x * 1103515245u + 12345u;
        // Positions 0, 7, 14 and so on are forced to zero, so the data always has embedded NULs.
        // The others take bits 16 to 23, because the low bits of such a generator repeat after a
        // short period.
        s += static_cast<char>(i % 7 == 0 ? 0 : (x >> 16) & 0xff);
    }
    return s;
}

}  // namespace

TEST(FilterKind, NameTable) {
    struct row {
        const char *name;
        filter_kind kind;
    } rows[] = {
        {"FlateDecode", FILTER_FLATE},
        {"LZWDecode", FILTER_LZW},
        {"ASCIIHexDecode", FILTER_ASCIIHEX},
        {"AHx", FILTER_ASCIIHEX},
        {"ASCII85Decode", FILTER_ASCII85},
        {"A85", FILTER_ASCII85},
        {"DCTDecode", FILTER_DCT},
        {"JPXDecode", FILTER_JPX},
        {"Fl", FILTER_OTHER},
        {"flatedecode", FILTER_OTHER},
        {"FlateDecodeX", FILTER_OTHER},
        {"", FILTER_OTHER},
        {"RunLengthDecode", FILTER_RUNLENGTH},
        {"CCITTFaxDecode", FILTER_CCITT},
        {"RL", FILTER_OTHER},
        {"CCF", FILTER_OTHER},
    };
    // Matching is exact and depends on case. The short forms AHx and A85 are known, while Fl, RL
    // and CCF count as FILTER_OTHER. The name is passed with its length, which is 0 for the empty
    // one.
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(filter_kind_by_name(reinterpret_cast<const uint8_t *>(r.name),
                                      static_cast<int64_t>(strlen(r.name))),
                  r.kind);
    }
}

TEST(FilterChain, ReadsNamesAndArrays) {
    struct row {
        const char *dict;
        std::vector<filter_kind> kinds;
        // True only if kinds is the complete chain. When it is false, the kinds read so far are
        // still returned, so a caller must look at this flag before relying on them.
        bool whole;
    } rows[] = {
        {"<</Filter /FlateDecode>>", {FILTER_FLATE}, true},
        {"<</Filter/FlateDecode/DecodeParms<</Columns 4>>>>", {FILTER_FLATE}, true},
        {"<</Filter [/ASCII85Decode /FlateDecode]>>", {FILTER_ASCII85, FILTER_FLATE}, true},
        {"<</Filter[/A85/Fl]>>", {FILTER_ASCII85, FILTER_OTHER}, true},
        {"<</Filter [ ]>>", {}, true},
        {"<</Length 3>>", {}, true},
        {"<</Filter /Flate#44ecode>>", {FILTER_OTHER}, true},
        {"<</Filter [/AHx /AHx /AHx /AHx]>>",
         {FILTER_ASCIIHEX, FILTER_ASCIIHEX, FILTER_ASCIIHEX, FILTER_ASCIIHEX},
         true},
        // Readable only in part: the value must not be taken for the whole chain.
        {"<</Filter [/AHx /AHx /AHx /AHx /AHx]>>",
         {FILTER_ASCIIHEX, FILTER_ASCIIHEX, FILTER_ASCIIHEX, FILTER_ASCIIHEX},
         false},
        {"<</Filter 7 0 R>>", {}, false},
        {"<</Filter null>>", {}, false},
        {"<</Filter [/FlateDecode 7 0 R]>>", {FILTER_FLATE}, false},
        {"<</Filter [/FlateDecode", {FILTER_FLATE}, false},
        // The first /Filter is not a key of this dictionary.
        {"<</Title (/Filter /AHx) /Length 4>>", {FILTER_ASCIIHEX}, false},
        {"<</Meta <</Filter /AHx>> /Filter /FlateDecode>>", {FILTER_ASCIIHEX}, false},
        // Given twice: readers take the last, so the first says nothing for certain.
        {"<</Filter /AHx /Filter /FlateDecode>>", {FILTER_ASCIIHEX}, false},
    };
    // The row with /Flate#44ecode shows that names are compared as written: #44 is the escape for
    // 'D', yet the result is FILTER_OTHER and the chain still counts as whole.
    for (const row &r : rows) {
        SCOPED_TRACE(r.dict);
        const uint8_t *d = reinterpret_cast<const uint8_t *>(r.dict);
        int64_t bound = static_cast<int64_t>(strlen(r.dict));
        filter_kind kinds[MAX_FILTERS] = {};
        // Starts as the opposite of the expected value, so a parser that never writes the flag
        // fails the check.
        bool whole = !r.whole;
        int n = parse_filter_chain_full(d, bound, 0, kinds, &whole);
        // Must stop the test on a mismatch, because the loop below indexes r.kinds with n.
        ASSERT_EQ(n, static_cast<int>(r.kinds.size()));
        for (int i = 0; i < n; ++i) EXPECT_EQ(kinds[i], r.kinds[static_cast<size_t>(i)]);
        EXPECT_EQ(whole, r.whole);
        // The variant without the flag has to report the same count, also for chains that are
        // readable only in part.
        filter_kind again[MAX_FILTERS] = {};
        EXPECT_EQ(parse_filter_chain(d, bound, 0, again), n);
    }
}

// The hex rows cover an odd last digit, completed with 0 ("ABC" gives ab c0), a foreign character
// that is skipped, data after '>' that is ignored, and a missing end mark. In ASCII85 a final
// group of k digits gives k - 1 bytes: "D]i" gives "o ", and a lone "8" gives nothing without
// being an error.
TEST(DecodeStream, AsciiDecoders) {
    struct row {
        const char *filter;
        std::string data;
        std::string expect;
    } rows[] = {
        {"/AHx", "48 65 6C 6c 6F>", "Hello"},
        {"/ASCIIHexDecode", "4 1 >", "A"},
        {"/AHx", "ABC", std::string("\xab\xc0", 2)},
        {"/AHx", "41>42", "A"},
        {"/AHx", "4x1\n42", "AB"},
        {"/A85", "!!!!!", std::string(4, '\0')},
        {"/A85", "z", std::string(4, '\0')},
        {"/A85", "87cURD]j7BEbo80~>", "Hello world!"},
        {"/A85", "87cUR\nz\nD]j7BEbo80", std::string("Hell\0\0\0\0o world!", 16)},
        {"/A85", "87cURD]i~>ignored", "Hello "},
        // Two final digits: completed with 'u' digits, one byte results.
        {"/A85", "8,~>", "H"},
        {"/A85", "8~>", ""},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.data);
        decoded d = decode(std::string("<</Filter ") + r.filter + ">>", r.data);
        ASSERT_TRUE(d.ok);
        EXPECT_EQ(d.bytes, r.expect);
        EXPECT_EQ(d.predictor, 0);
    }
}

// Filters are undone in the order the array lists them, so the test data is encoded in the reverse
// order: for [/AHx /A85 /FlateDecode] zlib runs first and hex last. With no /Filter the bytes come
// back as stored.
TEST(DecodeStream, ChainsRoundTrip) {
    const std::string content = sample_bytes(5000);
    struct row {
        const char *name;
        std::string dict;
        std::string data;
    } rows[] = {
        {"plain", "<</Length 5000>>", content},
        {"flate", "<</Filter /FlateDecode>>", zlib_compress(content)},
        {"a85", "<</Filter /ASCII85Decode>>", to_a85(content)},
        {"a85 then flate", "<</Filter [/ASCII85Decode /FlateDecode]>>",
         to_a85(zlib_compress(content))},
        {"hex then a85 then flate", "<</Filter [/AHx /A85 /FlateDecode]>>",
         to_hex(to_a85(zlib_compress(content)))},
        {"one-element array", "<</Filter [/FlateDecode]>>", zlib_compress(content)},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        decoded d = decode(r.dict, r.data);
        ASSERT_TRUE(d.ok);
        EXPECT_EQ(d.bytes, content);
    }
}

// DCTDecode and JPXDecode end the decoding successfully with the image data untouched, after any
// filters before them have been undone. Everything in the table must instead give no result at
// all, never a partly decoded one.
TEST(DecodeStream, PassThroughAndFailures) {
    const std::string jpeg = "\xff\xd8\xff\xe0 not really a jpeg";
    decoded d = decode("<</Filter /DCTDecode>>", jpeg);
    ASSERT_TRUE(d.ok);
    EXPECT_EQ(d.bytes, jpeg);
    EXPECT_EQ(d.predictor, 0);
    d = decode("<</Filter [/AHx /JPXDecode]>>", to_hex("jpx"));
    ASSERT_TRUE(d.ok);
    EXPECT_EQ(d.bytes, "jpx");

    // Long runs compress so well that the size limit is reached: with about 200 stored bytes it
    // lies near 20 * 200 + 4096 = 8096, far below 200000.
    const std::string zeros(200000, '\0');
    struct row {
        const char *name;
        std::string dict;
        std::string data;
    } fails[] = {
        {"other filter first", "<</Filter /RunLengthDecode>>", "abc"},
        {"other filter later", "<</Filter [/A85 /Fl]>>", to_a85("abc")},
        {"corrupt flate", "<</Filter /FlateDecode>>", "not zlib at all"},
        // 200000 bytes from ~200 stored: above 20 * stored + 4096.
        {"flate beyond capacity", "<</Filter /FlateDecode>>", zlib_compress(zeros)},
        {"indirect filter", "<</Filter 9 0 R>>", zlib_compress("abc")},
        {"five filters", "<</Filter [/AHx /AHx /AHx /AHx /AHx]>>",
         to_hex(to_hex(to_hex(to_hex(to_hex("a")))))},
        {"array element not a name", "<</Filter [/AHx 4 0 R]>>", to_hex("a")},
        {"filter given twice", "<</Filter /AHx /Filter /FlateDecode>>", zlib_compress("abc")},
        {"parameters given twice",
         "<</Filter /FlateDecode /DecodeParms <</Predictor 1>> /DecodeParms <</Predictor 12 "
         "/Columns 1>>>>",
         zlib_compress("abc")},
        // LZWDecode is decoded with early change 1 only.
        {"early change 0", "<</Filter /LZWDecode /DecodeParms <</EarlyChange 0>>>>",
         "\x80\x0b\x60\x50\x22\x0c\x0c\x85\x01"},
    };
    for (const row &r : fails) {
        SCOPED_TRACE(r.name);
        EXPECT_FALSE(decode(r.dict, r.data).ok);
    }
    // A stream with no data gives a null result even though it names no filter, so callers cannot
    // tell it from a failed decode by the pointer alone.
    stream_fixture empty("<<>>", "");
    uint64_t n = 5;
    int32_t pr = 5;
    int64_t rb = 5;
    EXPECT_EQ(decode_stream(&empty.obj, empty.bytes(), empty.len(), &n, &pr, &rb), nullptr);
}

TEST(DecodeStream, BudgetBoundsTheDecodedSize) {
    // 200000 bytes from ~200 stored: beyond the fixed capacity, within a budget that allows
    // them, and refused by a smaller one. The budget holds for every step of a chain.
    const std::string zeros(200000, '\0');
    stream_fixture f("<</Filter /FlateDecode>>", zlib_compress(zeros));
    stream_fixture chain("<</Filter [/AHx /FlateDecode]>>", to_hex(zlib_compress(zeros)));
    struct row {
        // Points at one of the two fixtures above, which must outlive the loop.
        const stream_fixture *s;
        uint64_t budget;
        bool ok;
    } rows[] = {{&f, 0, false},       {&f, 200000, true},     {&f, 199999, false},
                {&f, 1u << 30, true}, {&chain, 200000, true}, {&chain, 100, false}};
    // A budget of 0 means the default capacity, so the first row fails. The limit is inclusive:
    // 200000 is enough for 200000 bytes, and 199999 makes the call fail instead of cutting the
    // output.
    for (const row &r : rows) {
        SCOPED_TRACE(r.budget);
        uint64_t n = 0;
        int32_t pr = 0;
        int64_t rb = 0;
        uint8_t *out = decode_stream(&r.s->obj, r.s->bytes(), r.s->len(), &n, &pr, &rb, r.budget);
        EXPECT_EQ(out != nullptr, r.ok);
        if (out != nullptr) {
            EXPECT_EQ(std::string(reinterpret_cast<char *>(out), n), zeros);
        }
        // Also reached with a null pointer on the refused rows, which free accepts.
        free(out);
    }
}

TEST(DecodeStream, Lzw) {
    // The example of ISO 32000-1 §7.4.4.2: "-----A---B".
    const std::string code = "\x80\x0b\x60\x50\x22\x0c\x0c\x85\x01";
    // Read as 9-bit codes, the data is 256 (clear), 45, 258, 258, 65, 259, 66, 257 (end). Code 258
    // is "--" and is used while it is being defined; 259 is "---". Both dictionaries must give the
    // same text, because 1 is the default for /EarlyChange.
    for (const char *dict :
         {"<</Filter /LZWDecode>>", "<</Filter /LZWDecode /DecodeParms <</EarlyChange 1>>>>"}) {
        SCOPED_TRACE(dict);
        decoded d = decode(dict, code);
        ASSERT_TRUE(d.ok);
        EXPECT_EQ(d.bytes, "-----A---B");
    }
}

namespace {

// PNG row filter of ISO/IEC 15948 §9.2, forward direction, for building fixtures.
std::string png_filter(const std::string &raw, size_t row, size_t bpp,
                       const std::vector<int> &types) {
    std::string out;
    // Only whole rows are filtered, so raw should be a multiple of row bytes long.
    size_t rows = raw.size() / row;
    for (size_t r = 0; r < rows; ++r) {
        int t = types[r % types.size()];
        // Each output row begins with its filter type and so takes row + 1 bytes.
        out += static_cast<char>(t);
        for (size_t i = 0; i < row; ++i) {
            // Goes through unsigned char so that bytes from 128 up do not turn negative in the
            // sums below.
            auto at = [&](size_t rr, size_t ii) {
                return static_cast<int>(static_cast<unsigned char>(raw[rr * row + ii]));
            };
            int x = at(r, i);
            // The neighbours to the left (a), above (b) and above left (c) count as 0 outside the
            // image. They are taken from raw, not from the filtered output, because a decoder has
            // already restored them when it reaches this byte.
            int a = i >= bpp ? at(r, i - bpp) : 0;
            int b = r > 0 ? at(r - 1, i) : 0;
            int c = r > 0 && i >= bpp ? at(r - 1, i - bpp) : 0;
            int pred = 0;
            if (t == 1) pred = a;
            if (t == 2) pred = b;
            // The sum is an int and does not wrap at 256: 200 and 100 average to 150.
            if (t == 3) pred = (a + b) / 2;
            if (t == 4) {
                int p = a + b - c, pa = abs(p - a), pb = abs(p - b), pc = abs(p - c);
                // Picks the neighbour nearest to p. Ties go to a, then b, then c, and the order
                // matters because the decoder has to make the same choice.
                pred = pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
            }
            // Differences are kept modulo 256: 1 - 3 is stored as 254, and adding 3 back gives 1.
            out += static_cast<char>((x - pred) & 0xff);
        }
    }
    return out;
}

}  // namespace

TEST(DecodeStream, PngPredictor) {
    // Three colours of 8 bits, 7 columns: 21-byte rows, every filter type in turn.
    const std::string raw = sample_bytes(21 * 10);
    // Ten rows with five types use each type twice, and the later rows have a row above them to
    // predict from.
    const std::string rows = png_filter(raw, 21, 3, {0, 1, 2, 3, 4});
    decoded d =
        decode("<</Filter /FlateDecode /DecodeParms <</Predictor 15 /Colors 3 /Columns 7>>>>",
               zlib_compress(rows));
    ASSERT_TRUE(d.ok);
    EXPECT_EQ(d.bytes, raw);
    // The declared predictor is reported, although each row picks its own type. The row size is 3
    // * 8 * 7 / 8 = 21 bytes and leaves out the type byte.
    EXPECT_EQ(d.predictor, 15);
    EXPECT_EQ(d.row_bytes, 21);

    // 16-bit grey: two bytes per pixel step.
    const std::string raw16 = sample_bytes(8 * 6);
    // There is no /Filter here: the predictor is undone on the stored bytes themselves. The first
    // row uses type 4, so the cases with no row above and no pixel to the left are met at once.
    d = decode("<</DecodeParms <</Predictor 12 /BitsPerComponent 16 /Columns 4>>>>",
               png_filter(raw16, 8, 2, {4, 3, 1}));
    ASSERT_TRUE(d.ok);
    EXPECT_EQ(d.bytes, raw16);

    // One colour, 4 columns: rows of 5 stored bytes; a partial last row is dropped.
    const std::string ten = std::string("\0abcd\0efgh", 10);
    d = decode("<</DecodeParms <</Predictor 12 /Columns 4>>>>", ten);
    ASSERT_TRUE(d.ok);
    EXPECT_EQ(d.bytes, "abcdefgh");
    EXPECT_EQ(decode("<</DecodeParms <</Predictor 12 /Columns 4>>>>", ten + "\0x").bytes,
              "abcdefgh");
    // Three bytes are less than one stored row of five, so the result is empty but still a
    // success.
    d = decode("<</DecodeParms <</Predictor 12 /Columns 4>>>>", std::string("\0ab", 3));
    ASSERT_TRUE(d.ok);
    EXPECT_EQ(d.bytes, "");
    // Row types end at 4. A 5 makes the whole decode fail.
    EXPECT_FALSE(
        decode("<</DecodeParms <</Predictor 12 /Columns 4>>>>", std::string("\5abcd", 5)).ok);
}

TEST(DecodeStream, TiffPredictorAndParameters) {
    // /Predictor 2: each byte adds the one bpp before it in the same row.
    const std::string stored =
        std::string("\x01\x02\x03\x01\x01\x01\x10\x20\x30\x01\x01\x01\x07", 13);
    // Three colours in two columns give rows of 6 bytes. In the first row 01 02 03 stays and 01 01
    // 01 becomes 02 03 04; the second row starts afresh at 10 20 30. The 13th byte begins an
    // incomplete row and is kept, whereas the PNG predictors drop such a rest.
    decoded d = decode("<</DecodeParms <</Predictor 2 /Colors 3 /Columns 2>>>>", stored);
    ASSERT_TRUE(d.ok);
    EXPECT_EQ(d.bytes, std::string("\x01\x02\x03\x02\x03\x04\x10\x20\x30\x11\x21\x31\x07", 13));
    EXPECT_EQ(d.predictor, 2);
    EXPECT_EQ(d.row_bytes, 6);

    // The limits are tested at their edges: 33 or 0 colours, 17 bits and 1000001 columns are
    // refused, while 1000000 columns pass. Zero columns are accepted as well.
    struct row {
        const char *dict;
        bool ok;
    } rows[] = {
        {"<</DecodeParms <</Predictor 1 /Columns 3>>>>", true},
        {"<</DecodeParms <</Predictor 2 /BitsPerComponent 16>>>>", false},
        {"<</DecodeParms <</Predictor 5>>>>", false},
        {"<</DecodeParms <</Predictor 16>>>>", false},
        {"<</DecodeParms <</Predictor 12 /Colors 33>>>>", false},
        {"<</DecodeParms <</Predictor 12 /Colors 0>>>>", false},
        {"<</DecodeParms <</Predictor 12 /BitsPerComponent 17>>>>", false},
        {"<</DecodeParms <</Predictor 12 /Columns 1000001>>>>", false},
        {"<</DecodeParms <</Predictor 12 /Columns 1000000>>>>", true},
        {"<</DecodeParms <</Predictor 12 /Columns 0>>>>", true},
        {"<</DecodeParms [null <</Predictor 12 /Columns 1>>]>>", true},
        // Parameters given by reference could hide a predictor: never guessed.
        {"<</DecodeParms 7 0 R>>", false},
        {"<</DecodeParms [null 7 0 R]>>", false},
        {"<</DecodeParms <</Predictor 12 /Columns 4 0 R>>>>", false},
        {"<</DecodeParms <</Predictor 2 0 R>>>>", false},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.dict);
        // With one column this is two stored rows of type 0. With 1000000 columns it is only the
        // start of a row, which still counts as a success, so the loop checks ok and not the
        // bytes.
        d = decode(r.dict, std::string("\0a\0b", 4));
        EXPECT_EQ(d.ok, r.ok);
    }
    EXPECT_EQ(decode("<</DecodeParms <</Predictor 1 /Columns 3>>>>", "abc").bytes, "abc");
}

namespace {

// Like decoded, but for calls that pass options. The shape starts at -1 so that a test can tell a
// written 0 from an untouched field.
struct opted {
    bool ok = false;
    std::string bytes;
    ccitt_shape shape{-1, -1};
};

// Takes the overload with a decode_options pointer, where flags name the extra filters the caller
// wants undone. A budget of 0 again stands for the default capacity.
opted decode_opted(const std::string &dict, const std::string &data, uint32_t flags,
                   uint64_t budget = 0) {
    stream_fixture f(dict, data);
    opted d;
    uint64_t n = 99;
    int32_t pr = -1;
    int64_t rb = -1;
    // The options hold the address of d.shape, so decode_stream writes the shape straight into the
    // result.
    const decode_options opts{budget, nullptr, flags, &d.shape};
    uint8_t *out = decode_stream(&f.obj, f.bytes(), f.len(), &n, &pr, &rb, &opts);
    d.ok = out != nullptr;
    if (out) {
        EXPECT_EQ(out[n], 0);
        d.bytes.assign(reinterpret_cast<char *>(out), n);
        free(out);
    } else {
        EXPECT_EQ(n, 0u);
    }
    return d;
}

constexpr uint32_t BOTH = DECODE_RUNLENGTH | DECODE_CCITT;

}  // namespace

TEST(DecodeStream, RunLength) {
    // A length byte L below 128 copies the next L + 1 bytes, one above 128 repeats the next byte
    // 257 - L times, and 128 ends the data. So 02 copies "abc", fd (253) repeats 'x' 4 times and
    // 81 (129) gives 128 times 'z'. The literals are split because a hex escape would otherwise
    // swallow a following 'a' or 'b'.
    struct row {
        const char *name;
        std::string dict;
        std::string data;
        std::string expect;
    } rows[] = {
        {"literal and repeat", "<</Filter /RunLengthDecode>>",
         std::string("\x02"
                     "abc\xfdx\x80",
                     7),
         "abcxxxx"},
        {"what follows EOD is not read", "<</Filter /RunLengthDecode>>",
         std::string("\x00"
                     "a\x80\x00"
                     "b",
                     5),
         "a"},
        {"no EOD", "<</Filter /RunLengthDecode>>", std::string("\x81z", 2), std::string(128, 'z')},
        {"cut inside a literal run", "<</Filter /RunLengthDecode>>",
         std::string("\x05"
                     "ab",
                     3),
         "ab"},
        {"cut before the repeated byte", "<</Filter /RunLengthDecode>>",
         std::string("\x00"
                     "a\xfe",
                     3),
         "a"},
        {"in a chain", "<</Filter [/AHx /RunLengthDecode]>>",
         to_hex(std::string("\xfe"
                            "q",
                            2)),
         "qqq"},
    };
    // Cut data is not an error: the bytes present are kept, so a run that promises 6 and has 2
    // gives 2, and a repeat without its byte gives none.
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        const opted d = decode_opted(r.dict, r.data, DECODE_RUNLENGTH);
        ASSERT_TRUE(d.ok);
        EXPECT_EQ(d.bytes, r.expect);
        // No fax filter ran, so the row count is written as 0.
        EXPECT_EQ(d.shape.rows, 0);
        // Callers that do not opt in keep such streams as they are.
        EXPECT_FALSE(decode(r.dict, r.data).ok);
        // Each flag opens only its own filter; the fax flag does not let RunLengthDecode through.
        EXPECT_FALSE(decode_opted(r.dict, r.data, DECODE_CCITT).ok);
    }
    // The budget bounds the output (128 bytes here).
    EXPECT_TRUE(decode_opted("<</Filter /RunLengthDecode>>", "\x81z", DECODE_RUNLENGTH, 128).ok);
    // One byte short of the 128 needed fails the call and does not return 127 bytes.
    EXPECT_FALSE(decode_opted("<</Filter /RunLengthDecode>>", "\x81z", DECODE_RUNLENGTH, 127).ok);
}

TEST(DecodeStream, CcittFax) {
    // T.6, 8 pixels: a white row (V0), then white 4 black 4 (H, 1011, 011): 1 001 1011 011.
    const std::string g4("\x9b\x60", 2);
    // White pixels are 1 bits by default, so the white row is ff and the half row f0. With
    // /BlackIs1 true the same code gives 00 and 0f.
    const std::string white_then_half = std::string("\xff\xf0", 2);
    struct row {
        const char *name;
        std::string dict;
        std::string data;
        bool ok;
        std::string expect;
    } rows[] = {
        {"dictionary", "<</Filter /CCITTFaxDecode /DecodeParms <</K -1 /Columns 8 /Rows 2>>>>", g4,
         true, white_then_half},
        {"BlackIs1", "<</Filter /CCITTFaxDecode /DecodeParms <</K -1 /Columns 8 /BlackIs1 true>>>>",
         g4, true, std::string("\x00\x0f", 2)},
        {"array element",
         "<</Filter [/AHx /CCITTFaxDecode] /DecodeParms [null <</K -1 /Columns 8>>]>>", to_hex(g4),
         true, white_then_half},
        {"not last", "<</Filter [/CCITTFaxDecode /AHx] /DecodeParms [<</K -1 /Columns 8>> null]>>",
         g4, false, ""},
        {"one dictionary for two filters",
         "<</Filter [/AHx /CCITTFaxDecode] /DecodeParms <</K -1 /Columns 8>>>>", to_hex(g4), false,
         ""},
        {"fewer rows than /Rows",
         "<</Filter /CCITTFaxDecode /DecodeParms <</K -1 /Columns 8 /Rows 3>>>>", g4, false, ""},
        {"/Columns by reference",
         "<</Filter /CCITTFaxDecode /DecodeParms <</K -1 /Columns 5 0 R>>>>", g4, false, ""},
        {"/DecodeParms by reference", "<</Filter /CCITTFaxDecode /DecodeParms 5 0 R>>", g4, false,
         ""},
        {"a boolean as a number",
         "<</Filter /CCITTFaxDecode /DecodeParms <</K -1 /Columns 8 /BlackIs1 1>>>>", g4, false,
         ""},
        {"a key twice", "<</Filter /CCITTFaxDecode /DecodeParms <</K -1 /K 0 /Columns 8>>>>", g4,
         false, ""},
        {"a predictor after it",
         "<</Filter /CCITTFaxDecode /DecodeParms <</K -1 /Columns 8 /Predictor 2>>>>", g4, false,
         ""},
        // The default K is 0: this is no T.4 data.
        {"wrong K", "<</Filter /CCITTFaxDecode /DecodeParms <</Columns 8>>>>", g4, false, ""},
    };
    // The refused rows share one rule: if the parameters are ambiguous, indirect, of the wrong
    // type or given twice, or if the filter is not the last one, there is no result. A single
    // dictionary for two filters falls under this, as it does not say which filter it belongs to.
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        const opted d = decode_opted(r.dict, r.data, BOTH);
        ASSERT_EQ(d.ok, r.ok);
        // Refused rows carry an empty expect that is not compared, and their shape is not checked.
        if (r.ok) {
            EXPECT_EQ(d.bytes, r.expect);
            EXPECT_EQ(d.shape.columns, 8);
            // The number of rows decoded, which is 2 also where the dictionary gives no /Rows.
            EXPECT_EQ(d.shape.rows, 2);
        }
        EXPECT_FALSE(decode(r.dict, r.data).ok);
        // Checks the other direction of the opt-in: the run-length flag alone does not open the
        // fax filter.
        EXPECT_FALSE(decode_opted(r.dict, r.data, DECODE_RUNLENGTH).ok);
    }
    // The budget bounds the rows: 1728 columns default, 216 bytes a row.
    const std::string white_rows(64, '\xff');
    const std::string dict = "<</Filter /CCITTFaxDecode /DecodeParms <</K -1>>>>";
    // Each 1 bit is a V0 code that repeats the white line above, so 64 bytes of ff give 64 * 8 =
    // 512 rows. At 1728 / 8 = 216 bytes a row this budget fits exactly, and one row less is
    // refused.
    EXPECT_TRUE(decode_opted(dict, white_rows, DECODE_CCITT, 216 * 512).ok);
    EXPECT_FALSE(decode_opted(dict, white_rows, DECODE_CCITT, 216 * 511).ok);
}
