// The cryptographic primitives against their standards' vectors (RFC 1321, FIPS 180-4, FIPS 197,
// SP 800-38A, RFC 6229), against python3's hashlib and openssl on random inputs where those
// are installed, and the PDF AES form on damaged lengths and padding.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "codecs/crypt.h"
#include "support/shell.h"

namespace {

using bytes = std::vector<uint8_t>;

// Reads two digits at a time, so "0102" gives the bytes 1 and 2. An odd digit at the end is
// dropped, and an empty string gives an empty vector.
bytes from_hex(const char *h) {
    bytes out;
    // The second test runs when h[i] is not the terminator, so h[i + 1] is at worst the terminator
    // itself and the loop never reads past the string.
    for (size_t i = 0; h[i] != '\0' && h[i + 1] != '\0'; i += 2) {
        out.push_back(static_cast<uint8_t>(strtoul(std::string(h + i, 2).c_str(), nullptr, 16)));
    }
    return out;
}

// High half of the byte first, in lowercase: 0x4f becomes "4f". The expected values here,
// hashlib's hexdigest and od all use this form, so results compare as plain strings.
std::string to_hex(const uint8_t *p, size_t n) {
    static const char *d = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        s += d[p[i] >> 4];
        s += d[p[i] & 15];
    }
    return s;
}

// Takes the characters without the terminating zero, so "" becomes an empty message and "abc"
// exactly three bytes.
bytes ascii(const std::string &s) {
    return bytes(s.begin(), s.end());
}

// A fixed pseudo-random filler (xorshift), so failures reproduce.
bytes noise(size_t n, uint64_t seed) {
    bytes out(n);
    // Xorshift never leaves the state 0, so the added 1 matters: seed 0 starts from 1. The
    // multiplication spreads small seeds such as 1 and 2 far apart.
    seed = seed * 0x9E3779B97F4A7C15ull + 1;
    for (auto &b : out) {
        seed ^= seed << 13;
        seed ^= seed >> 7;
        seed ^= seed << 17;
        b = static_cast<uint8_t>(seed >> 24);
    }
    return out;
}

using pdftest::have;
// A reference to the function, not a copy or a wrapper: run(cmd) calls pdftest::shell directly.
constexpr auto &run = pdftest::shell;

struct scratch : pdftest::scratch_dir {
    // Writes b under the scratch directory and returns the path for use in a command line. The
    // path comes back whether or not the file could be opened, and a second call with the same
    // name overwrites the first file.
    std::string put(const char *name, const bytes &b) {
        std::string path = dir + "/" + name;
        FILE *f = fopen(path.c_str(), "wb");
        if (f != nullptr) {
            // An empty vector may have a null data pointer, so the write is skipped. The file is
            // still created, with length 0, which the zero-length openssl case needs as its input.
            if (!b.empty()) fwrite(b.data(), 1, b.size(), f);
            fclose(f);
        }
        return path;
    }
};

// One-shot digest as hex. The array h keeps its size here, so sizeof h is the digest length: 16
// bytes for MD5, 32 digits.
std::string md5_hex(const bytes &m) {
    uint8_t h[codecs::MD5_LEN];
    codecs::md5(m.data(), m.size(), h);
    return to_hex(h, sizeof h);
}
std::string sha256_hex(const bytes &m) {
    uint8_t h[codecs::SHA256_LEN];
    codecs::sha256(m.data(), m.size(), h);
    return to_hex(h, sizeof h);
}
// The digest is 48 bytes, so 96 digits. The state behind it is the SHA-512 one, which
// PiecewiseUpdatesMatchOneShot makes explicit.
std::string sha384_hex(const bytes &m) {
    uint8_t h[codecs::SHA384_LEN];
    codecs::sha384(m.data(), m.size(), h);
    return to_hex(h, sizeof h);
}
std::string sha512_hex(const bytes &m) {
    uint8_t h[codecs::SHA512_LEN];
    codecs::sha512(m.data(), m.size(), h);
    return to_hex(h, sizeof h);
}

TEST(CryptHash, Md5Rfc1321Suite) {
    // RFC 1321 appendix A.5.
    struct {
        const char *msg, *digest;
    } cases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
         "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.msg);
        EXPECT_EQ(md5_hex(ascii(c.msg)), c.digest);
    }
}

TEST(CryptHash, Sha2Fips180Examples) {
    // NIST's FIPS 180-4 example values: one block, two blocks (448 bits for SHA-256, 896 for
    // SHA-384/512), and a million 'a'.
    const bytes abc = ascii("abc");
    // 56 bytes. The padding needs one marker byte and an 8-byte length, 56 + 1 + 8 = 65, one more
    // than a block holds, so a second block is forced. The 112 bytes of two512 do the same for
    // 128-byte blocks: 112 + 1 + 16 = 129.
    const bytes two256 = ascii("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq");
    const bytes two512 = ascii(
        "abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrl"
        "mnopqrsmnopqrstnopqrstu");
    // Parentheses choose the count-and-value constructor. A million is 15625 whole 64-byte blocks,
    // so for SHA-256 the padding forms a block of its own; for 128-byte blocks 64 bytes are left
    // over.
    const bytes million(1000000, 'a');
    EXPECT_EQ(sha256_hex(abc), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(sha256_hex(two256),
              "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
    EXPECT_EQ(sha256_hex(million),
              "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
    EXPECT_EQ(sha384_hex(abc),
              "cb00753f45a35e8bb5a03d699ac65007272c32ab0eded1631a8b605a43ff5bed8086072ba1e7cc2358"
              "baeca134c825a7");
    EXPECT_EQ(sha384_hex(two512),
              "09330c33f71147e83d192fc782cd1b4753111b173b3b05d22fa08086e3b0f712fcc7c71a557e2db966"
              "c3e9fa91746039");
    EXPECT_EQ(sha384_hex(million),
              "9d0e1809716474cb086e834e310a4a1ced149e9c00f248527972cec5704c2a5b07b8b3dc38ecc4ebae"
              "97ddd87f3d8985");
    EXPECT_EQ(sha512_hex(abc),
              "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836"
              "ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f");
    EXPECT_EQ(sha512_hex(two512),
              "8e959b75dae313da8cf4f72814fc143f8f7779c6eb9f7fa17299aeadb6889018501d289e4900f7e433"
              "1b99dec4b5433ac7d329eeb6dd26545e96e55b874be909");
    EXPECT_EQ(sha512_hex(million),
              "e718483d0ce769644e2e42c7bc15b4638e1f98b13b2044285632a803afa973ebde0ff244877ea60a4c"
              "b0432ce577c31beb009c5c2c49aa2e4eadb217ad8cc09b");
}

// The incremental interfaces fed in uneven pieces give the one-shot digests: the buffered tail
// is where a block-boundary fault would show.
TEST(CryptHash, PiecewiseUpdatesMatchOneShot) {
    const bytes m = noise(1000, 7);
    // 55 is the longest tail that shares a 64-byte block with its padding (55 + 1 + 8), and 111
    // the longest for 128-byte blocks (111 + 1 + 16). The others sit on or next to a block edge,
    // or, as 1 and 3, fill the buffer slowly.
    const size_t pieces[] = {1, 3, 55, 63, 64, 65, 111, 127, 128, 129};
    for (size_t piece : pieces) {
        SCOPED_TRACE(piece);
        codecs::md5_state a;
        codecs::sha256_state b;
        // SHA-384 and SHA-512 share one state type. The init call alone tells them apart: c and d
        // then go through the same update and final functions.
        codecs::sha512_state c, d;
        codecs::md5_init(&a);
        codecs::sha256_init(&b);
        codecs::sha512_init(&c);
        codecs::sha384_init(&d);
        for (size_t off = 0; off < m.size(); off += piece) {
            // The last piece is whatever remains: pieces of 129 cover 903 bytes in seven rounds
            // and leave 97.
            size_t n = std::min(piece, m.size() - off);
            codecs::md5_update(&a, m.data() + off, n);
            codecs::sha256_update(&b, m.data() + off, n);
            codecs::sha512_update(&c, m.data() + off, n);
            codecs::sha512_update(&d, m.data() + off, n);
        }
        // Sized for the longest digest and reused by all four finals, so a digest has to be
        // compared before the next final overwrites it.
        uint8_t h[64];
        codecs::md5_final(&a, h);
        EXPECT_EQ(to_hex(h, 16), md5_hex(m));
        codecs::sha256_final(&b, h);
        EXPECT_EQ(to_hex(h, 32), sha256_hex(m));
        codecs::sha512_final(&c, h);
        EXPECT_EQ(to_hex(h, 64), sha512_hex(m));
        codecs::sha512_final(&d, h);
        // Only the first 48 bytes are the SHA-384 digest, so the comparison stops there.
        EXPECT_EQ(to_hex(h, 48), sha384_hex(m));
    }
}

// Random messages at every length across the padding boundaries, against hashlib.
TEST(CryptHash, MatchesPythonHashlib) {
    if (!have("python3")) GTEST_SKIP() << "python3 not installed";
    scratch tmp;
    const bytes m = noise(300, 99);
    std::string path = tmp.put("m.bin", m);
    // The script prints one line for each prefix length from 0 to 300: four digests, separated by
    // single spaces, ended by a newline. The expected text below must keep the same algorithm
    // order and separators.
    std::string out =
        run("python3 -c \"import hashlib,sys\n"
            "m=open(sys.argv[1],'rb').read()\n"
            "for n in range(len(m)+1):\n"
            " print(' '.join(hashlib.new(a,m[:n]).hexdigest() for a in "
            "('md5','sha256','sha384','sha512')))\" " +
            path);
    std::string expected;
    // The bound is inclusive to match range(len(m)+1), so the empty prefix and the full 300 bytes
    // are both covered, 301 lines in all.
    for (size_t n = 0; n <= m.size(); ++n) {
        bytes part(m.begin(), m.begin() + static_cast<std::ptrdiff_t>(n));
        expected += md5_hex(part) + " " + sha256_hex(part) + " " + sha384_hex(part) + " " +
                    sha512_hex(part) + "\n";
    }
    // All lines are compared as one string, so a missing line or any error in the script's run
    // fails the test as well as a wrong digest.
    EXPECT_EQ(out, expected);
}

TEST(CryptRc4, Rfc6229Keystreams) {
    // RFC 6229 §2: offsets 0 and 16 of the keystream for the 40- and 128-bit keys 01 02 03 ...
    struct {
        const char *key, *stream;
    } cases[] = {
        {"0102030405", "b2396305f03dc027ccc3524a0a1118a86982944f18fc82d589c403a47a0d0919"},
        {"0102030405060708090a0b0c0d0e0f10",
         "9ac7cc9a609d1ef7b2932899cde41b975248c4959014126a6e8a84f11d1a9e1c"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.key);
        bytes key = from_hex(c.key);
        codecs::rc4_state s;
        ASSERT_EQ(codecs::rc4_init(&s, key.data(), key.size()), 0);
        // RC4 XORs its keystream into the input, so zeros as input make the output the keystream
        // itself, ready to compare with the RFC's bytes.
        uint8_t zero[32] = {}, out[32];
        // Two calls, so the state carried between them is tested too.
        codecs::rc4_apply(&s, zero, out, 7);
        // 7 + 25 = 32. The output pointer moves with the input, and bytes 7 onwards come out right
        // only if the state kept its position after the first call.
        codecs::rc4_apply(&s, zero + 7, out + 7, 25);
        EXPECT_EQ(to_hex(out, 32), c.stream);
    }
    codecs::rc4_state s;
    // One byte longer than the longest valid key, so the refused length 257 is still backed by
    // real memory. The valid range checked here ends at 256 and excludes 0.
    uint8_t k[257] = {};
    EXPECT_EQ(codecs::rc4_init(&s, k, 0), -1);
    EXPECT_EQ(codecs::rc4_init(&s, k, 257), -1);
    EXPECT_EQ(codecs::rc4_init(&s, k, 256), 0);
}

TEST(CryptAes, Fips197Blocks) {
    // FIPS 197 appendix C.1-C.3: the key 00 01 02 ... of each length over 00 11 22 ... ff.
    struct {
        const char *key, *cipher;
    } cases[] = {
        {"000102030405060708090a0b0c0d0e0f", "69c4e0d86a7b0430d8cdb78070b4c55a"},
        {"000102030405060708090a0b0c0d0e0f1011121314151617", "dda97ca4864cdfe06eaf70a0ec0d7191"},
        {"000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f",
         "8ea2b7ca516745bfeafc49904b496089"},
    };
    const bytes plain = from_hex("00112233445566778899aabbccddeeff");
    for (const auto &c : cases) {
        SCOPED_TRACE(c.key);
        bytes key = from_hex(c.key);
        codecs::aes_key k;
        // ASSERT rather than EXPECT, because the block calls below need a key schedule that was
        // filled in.
        ASSERT_EQ(codecs::aes_init(&k, key.data(), key.size()), 0);
        uint8_t out[16], back[16];
        codecs::aes_encrypt_block(&k, plain.data(), out);
        EXPECT_EQ(to_hex(out, 16), c.cipher);
        // The same aes_key serves both directions; no second init is needed for decryption.
        codecs::aes_decrypt_block(&k, out, back);
        EXPECT_EQ(to_hex(back, 16), to_hex(plain.data(), 16));
    }
    codecs::aes_key k;
    // 33 bytes, so that the longest bad length below stays inside the array.
    uint8_t key[33] = {};
    // Neighbours of the valid lengths 16 and 32, plus the empty key. 24 is not in the list:
    // aes_init accepts it, as the second vector above shows.
    for (size_t bad : {0u, 15u, 17u, 31u, 33u}) EXPECT_EQ(codecs::aes_init(&k, key, bad), -1);
}

TEST(CryptAes, Sp800_38aCbc) {
    // SP 800-38A F.2.1/F.2.2 (AES-128) and F.2.5/F.2.6 (AES-256), four blocks, in place.
    const bytes iv = from_hex("000102030405060708090a0b0c0d0e0f");
    const bytes plain = from_hex(
        "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
        "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710");
    struct {
        const char *key, *cipher;
    } cases[] = {
        {"2b7e151628aed2a6abf7158809cf4f3c",
         "7649abac8119b246cee98e9b12e9197d5086cb9b507219ee95db113a917678b2"
         "73bed6b8e3c1743b7116e69e222295163ff1caa1681fac09120eca307586e1a7"},
        {"603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4",
         "f58c4c04d6e5f1ba779eabfb5f7bfbd69cfc4e967edb808d679f777bc6702c7d"
         "39f23369a9d9bacfa530e26304231461b2eb05e2c39be9fcda6c19078c6a9d1b"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.key);
        bytes key = from_hex(c.key);
        codecs::aes_key k;
        ASSERT_EQ(codecs::aes_init(&k, key.data(), key.size()), 0);
        // A copy, so that plain stays intact for the comparison after decryption.
        bytes buf = plain;
        ASSERT_EQ(codecs::aes_cbc_encrypt(&k, iv.data(), buf.data(), buf.data(), buf.size()), 0);
        EXPECT_EQ(to_hex(buf.data(), buf.size()), c.cipher);
        // In place is the harder case for CBC decryption: each block is XORed with the ciphertext
        // block before it, which has already been overwritten by then unless a copy was kept. A
        // slip would show from the second block on.
        ASSERT_EQ(codecs::aes_cbc_decrypt(&k, iv.data(), buf.data(), buf.data(), buf.size()), 0);
        EXPECT_EQ(buf, plain);
        // 17 and 15 are not whole blocks and must be refused. The buffer holds 64 bytes, so both
        // lengths lie within it.
        EXPECT_EQ(codecs::aes_cbc_encrypt(&k, iv.data(), buf.data(), buf.data(), 17), -1);
        EXPECT_EQ(codecs::aes_cbc_decrypt(&k, iv.data(), buf.data(), buf.data(), 15), -1);
    }
}

// The PDF form (IV in front, PKCS #5 padding) against openssl's CBC with its default padding,
// at lengths on both sides of a block.
TEST(CryptAes, PdfFormMatchesOpenssl) {
    if (!have("openssl")) GTEST_SKIP() << "openssl not installed";
    scratch tmp;
    for (size_t key_len : {16u, 32u}) {
        for (size_t len : {0u, 1u, 15u, 16u, 17u, 100u}) {
            SCOPED_TRACE(testing::Message() << key_len << " " << len);
            // Key and IV change with the length, while the message seed is fixed, so the shorter
            // messages are prefixes of the longest one.
            bytes key = noise(key_len, 3 + len), iv = noise(16, 5 + len), m = noise(len, 11);
            uint8_t *out = nullptr;
            uint64_t out_len = 0;
            ASSERT_EQ(codecs::aes_pdf_encrypt(key.data(), key.size(), iv.data(), m.data(), m.size(),
                                              &out, &out_len),
                      codecs::CRYPT_OK);
            // 16 bytes of IV, then the padded data. Padding is added even to whole blocks: 15
            // bytes give 16 + 16 = 32, 16 bytes give 16 + 32 = 48, and 100 bytes give 16 + 112 =
            // 128.
            EXPECT_EQ(out_len, 16 + (len / 16 + 1) * 16);
            std::string path = tmp.put("m.bin", m);
            // openssl writes raw ciphertext, which od turns into hex. Its -v stops it from folding
            // repeated lines into an asterisk, and tr removes the spaces and newlines, leaving
            // bare digits in the form of to_hex.
            std::string want =
                run("openssl enc -aes-" + std::to_string(key_len * 8) + "-cbc -K " +
                    to_hex(key.data(), key.size()) + " -iv " + to_hex(iv.data(), 16) + " -in " +
                    path + " | od -An -v -tx1 | tr -d ' \\n'");
            EXPECT_EQ(to_hex(out, 16), to_hex(iv.data(), 16));
            // openssl does not put the IV in its output, so the comparison starts after the first
            // 16 bytes.
            EXPECT_EQ(to_hex(out + 16, static_cast<size_t>(out_len) - 16), want);
            uint8_t *back = nullptr;
            uint64_t back_len = 0;
            ASSERT_EQ(
                codecs::aes_pdf_decrypt(key.data(), key.size(), out, out_len, &back, &back_len),
                codecs::CRYPT_OK);
            EXPECT_EQ(bytes(back, back + back_len), m);
            // Both results are allocated by the library and belong to the caller, who releases
            // them with free.
            free(back);
            free(out);
        }
    }
}

// Damaged AES data: every length that is not the IV and whole blocks, every way padding can be
// wrong, and a wrong key length; nothing is handed out on failure.
TEST(CryptAes, PdfFormRejectsBadLengthAndPadding) {
    const bytes key = noise(16, 1), iv = noise(16, 2);
    uint8_t *out = nullptr;
    uint64_t out_len = 0;
    // The key doubles as a 16-byte plaintext. A full block gets a whole block of padding, so the
    // result is IV, data and padding: 48 bytes.
    ASSERT_EQ(codecs::aes_pdf_encrypt(key.data(), 16, iv.data(), key.data(), 16, &out, &out_len),
              codecs::CRYPT_OK);
    ASSERT_EQ(out_len, 48u);
    bytes good(out, out + out_len);
    free(out);
    // Runs over 0 to 47. Of these, 32 alone is an IV plus whole blocks; 16 is an IV with no data
    // and counts as a bad length too.
    for (size_t len = 0; len < good.size(); ++len) {
        SCOPED_TRACE(len);
        bytes cut(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(len));
        // Cleared before the call, so the null check afterwards is not met by a pointer left from
        // earlier.
        out = nullptr;
        int st = codecs::aes_pdf_decrypt(key.data(), 16, cut.data(), cut.size(), &out, &out_len);
        // Cut after the first data block, the plaintext's block ends in key bytes, not padding.
        EXPECT_EQ(st, len == 32 ? codecs::CRYPT_BAD_PADDING : codecs::CRYPT_BAD_LENGTH);
        EXPECT_EQ(out, nullptr);
    }
    // Last blocks whose padding is wrong: a zero byte, a count above 16, a count whose bytes
    // differ.
    const char *last_blocks[] = {"00000000000000000000000000000000",
                                 "11111111111111111111111111111111",
                                 "0102030405060708090a0b0c0d0e0103"};
    // aes_cbc_encrypt adds no padding of its own, unlike aes_pdf_encrypt, so it can encrypt a
    // block whose ending is deliberately wrong.
    codecs::aes_key k;
    ASSERT_EQ(codecs::aes_init(&k, key.data(), 16), 0);
    // In the second block 0x11 is a count of 17. In the third the last byte, 3, calls for three
    // bytes of value 3, but the block ends 0e 01 03.
    for (const char *last : last_blocks) {
        SCOPED_TRACE(last);
        // data starts as the IV and grows to 32 bytes; the encrypted block then goes in behind the
        // IV, which gives the layout aes_pdf_decrypt reads.
        bytes block = from_hex(last), data = iv;
        data.resize(32);
        ASSERT_EQ(codecs::aes_cbc_encrypt(&k, iv.data(), block.data(), data.data() + 16, 16), 0);
        EXPECT_EQ(codecs::aes_pdf_decrypt(key.data(), 16, data.data(), data.size(), &out, &out_len),
                  codecs::CRYPT_BAD_PADDING);
        EXPECT_EQ(out, nullptr);
    }
    // A whole block of padding (the plaintext was a multiple of 16) is accepted.
    bytes block(16, 16), data = iv;
    data.resize(32);
    ASSERT_EQ(codecs::aes_cbc_encrypt(&k, iv.data(), block.data(), data.data() + 16, 16), 0);
    ASSERT_EQ(codecs::aes_pdf_decrypt(key.data(), 16, data.data(), data.size(), &out, &out_len),
              codecs::CRYPT_OK);
    // Sixteen bytes of value 16 are all padding, so nothing remains. An empty result is a success
    // and not an error.
    EXPECT_EQ(out_len, 0u);
    free(out);
    // The data is the undamaged 48 bytes, so the key length is the sole cause of the refusal. The
    // PDF form rejects 24 bytes although aes_init takes them.
    EXPECT_EQ(codecs::aes_pdf_decrypt(key.data(), 24, good.data(), good.size(), &out, &out_len),
              codecs::CRYPT_BAD_PARAMS);
    EXPECT_EQ(codecs::aes_pdf_encrypt(key.data(), 5, iv.data(), key.data(), 3, &out, &out_len),
              codecs::CRYPT_BAD_PARAMS);
}

}  // namespace
