// The standard security handler against files qpdf encrypts: revisions 2 to 6, RC4 and AES,
// metadata in the clear, permissions; each password opens as what it is, strings and streams
// decrypt to what was put in, and what we encrypt qpdf decrypts. Damaged /Encrypt values fail
// with a message that names them.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <regex>
#include <string>
#include <vector>

#include "codecs/crypt.h"
#include "support/shell.h"

namespace {

using bytes = std::vector<uint8_t>;
using codecs::security_params;

// Goes into the fixture as a literal string in parentheses, so a backslash or an unbalanced
// parenthesis here would need escaping. It is 12 bytes long.
const std::string k_title = "Secret title";
const std::string k_content = "BT /F1 12 Tf 20 100 Td (Hello encrypted world) Tj ET";
const std::string k_xmp =
    "<?xpacket begin='' id='W5M0MpCehiHzreSzNTczkc9d'?><x:xmpmeta xmlns:x='adobe:ns:meta/'/>"
    "<?xpacket end='w'?>";

// One page with a content stream, an /Info title and an XMP stream, offsets computed.
std::string fixture_pdf() {
    // The position in this list is the object number less one: the catalog is object 1 and the XMP
    // stream object 6. The references inside the strings and in the trailer are fixed numbers, so
    // inserting or moving an entry means changing them too.
    std::vector<std::string> objs = {
        "<< /Type /Catalog /Pages 2 0 R /Metadata 6 0 R >>",
        "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] /Contents 4 0 R >>",
        "<< /Length " + std::to_string(k_content.size()) + " >>\nstream\n" + k_content +
            "\nendstream",
        "<< /Title (" + k_title + ") /Producer (test) >>",
        "<< /Type /Metadata /Subtype /XML /Length " + std::to_string(k_xmp.size()) +
            " >>\nstream\n" + k_xmp + "\nendstream",
    };
    std::string out = "%PDF-1.7\n";
    std::vector<size_t> offs;
    for (size_t i = 0; i < objs.size(); ++i) {
        // Taken before the object is appended, so it is the offset of its "N 0 obj" line, which is
        // what the cross-reference table must hold.
        offs.push_back(out.size());
        out += std::to_string(i + 1) + " 0 obj\n" + objs[i] + "\nendobj\n";
    }
    size_t xref = out.size();
    // Seven entries: the free entry 0 and the six objects. The count appears again as /Size in the
    // trailer.
    out += "xref\n0 7\n0000000000 65535 f \n";
    for (size_t o : offs) {
        char line[32];
        // A cross-reference entry is exactly 20 bytes: ten digits, a space, five digits, a space,
        // the letter n, a space and the newline. The space before the newline is part of that
        // length.
        snprintf(line, sizeof line, "%010zu 00000 n \n", o);
        out += line;
    }
    out += "trailer\n<< /Size 7 /Root 1 0 R /Info 5 0 R >>\nstartxref\n" + std::to_string(xref) +
           "\n%%EOF\n";
    return out;
}

// Gives an empty vector for an empty string, which is how a key that is not in the dictionary
// comes through. The bound is written i + 1 < size because size - 1 would wrap around for an empty
// string.
bytes from_hex(const std::string &h) {
    bytes out;
    for (size_t i = 0; i + 1 < h.size(); i += 2) {
        out.push_back(static_cast<uint8_t>(strtoul(h.substr(i, 2).c_str(), nullptr, 16)));
    }
    return out;
}

// These names are references to the shared helpers, so calls go straight to them.
constexpr auto &read_file = pdftest::slurp;
constexpr auto &write_file = pdftest::spit;
constexpr auto &run = pdftest::shell;
bool have_qpdf() {
    return pdftest::have("qpdf");
}
using scratch = pdftest::scratch_dir;

// Lowercase, as the patterns in parse expect, and two digits for a byte, so a spliced string takes
// up as many characters as the one it replaces.
std::string to_hex(const uint8_t *p, size_t n) {
    static const char *d = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        s += d[p[i] >> 4];
        s += d[p[i] & 15];
    }
    return s;
}

// The first capture of the first match, or an empty string. Callers pass that to atoi or from_hex,
// so a missing key turns into 0 or an empty vector without a separate check.
std::string group(const std::string &text, const std::string &re) {
    std::smatch m;
    return std::regex_search(text, m, std::regex(re)) ? m[1].str() : std::string();
}

// What the test reads from a file qpdf wrote uncompressed, without object streams: every
// string of these dictionaries is hex, every stream has a direct /Length.
struct encrypted_file {
    // The whole file, binary stream data included, so an index into it is also a file offset.
    std::string text;
    std::string encrypt_dict;
    // These vectors own the bytes that sp points to. The pointers hold as long as this object
    // lives and the vectors are left unchanged after parse.
    bytes o, u, oe, ue, perms, id0;
    // Object numbers found by parse; 0 means not found.
    int info = 0, contents = 0, metadata = 0;
    security_params sp{};

    // Text between the object's header line and its "endobj", or an empty string if there is no
    // such object.
    std::string object(int num) const {
        // The newline in front keeps object 5 from matching inside "15 0 obj".
        std::string head = "\n" + std::to_string(num) + " 0 obj\n";
        size_t at = text.find(head);
        if (at == std::string::npos) return std::string();
        size_t end = text.find("endobj", at);
        return text.substr(at + head.size(), end - at - head.size());
    }
    // Offset and length of an object's stream data in text.
    bool stream_at(int num, size_t *off, size_t *len) const {
        std::string head = "\n" + std::to_string(num) + " 0 obj\n";
        size_t at = text.find(head);
        if (at == std::string::npos) return false;
        size_t s = text.find("stream\n", at);
        // Cut off before the stream keyword, so the search for /Length cannot run into the binary
        // data. The offset is then 7 further on, the length of "stream" and its newline.
        std::string dict = text.substr(at, s - at);
        *len = strtoul(group(dict, "/Length (\\d+)").c_str(), nullptr, 10);
        *off = s + 7;
        return true;
    }
    // The stored bytes as they stand in the file, still encrypted where the file encrypts them;
    // empty if the object is missing.
    bytes stream(int num) const {
        size_t off = 0, len = 0;
        if (!stream_at(num, &off, &len)) return bytes();
        return bytes(text.begin() + static_cast<std::ptrdiff_t>(off),
                     text.begin() + static_cast<std::ptrdiff_t>(off + len));
    }
};

// Reads the file at path and fills f, including the parameters security_open takes. Returns false
// if there is no /Encrypt reference or its object cannot be found. Patterns over the raw text are
// enough because qpdf is told to leave everything uncompressed.
bool parse(const std::string &path, encrypted_file *f) {
    f->text = read_file(path);
    int enc = atoi(group(f->text, "/Encrypt (\\d+) 0 R").c_str());
    f->info = atoi(group(f->text, "/Info (\\d+) 0 R").c_str());
    // Takes the first of the two /ID strings, the one that enters the key computation.
    f->id0 = from_hex(group(f->text, "/ID \\[ *<([0-9a-f]*)>"));
    std::string d = f->object(enc);
    if (enc == 0 || d.empty()) return false;
    // The crypt filter dictionary, read apart so its /Length does not shadow the outer one.
    std::string cfm = group(d, "/CFM /(\\w+)");
    // Found for the files that use crypt filters (V 4 and 5); without the entry, d stays whole.
    size_t cf = d.find("/CF <<");
    if (cf != std::string::npos) {
        // The filter's own dictionary and the /CF dictionary close together as ">> >>", five
        // characters, and the erase takes these as well. What is left holds a single /Length, the
        // outer one.
        size_t end = d.find(">> >>", cf);
        d.erase(cf, end + 5 - cf);
    }
    f->encrypt_dict = d;
    // The walk goes from the catalog to the metadata, and through the page tree to the first page
    // and its content stream. The numbers are looked up because the output file need not keep
    // those of the fixture.
    std::string root = f->object(atoi(group(f->text, "/Root (\\d+) 0 R").c_str()));
    f->metadata = atoi(group(root, "/Metadata (\\d+) 0 R").c_str());
    std::string pages = f->object(atoi(group(root, "/Pages (\\d+) 0 R").c_str()));
    std::string page = f->object(atoi(group(pages, "/Kids \\[ *(\\d+) 0 R").c_str()));
    f->contents = atoi(group(page, "/Contents (\\d+) 0 R").c_str());

    // The pattern lets nothing but spaces stand between the name and "<", so /O does not match
    // /OE; the same holds for /U and /UE.
    f->o = from_hex(group(d, "/O *<([0-9a-f]*)>"));
    f->u = from_hex(group(d, "/U *<([0-9a-f]*)>"));
    f->oe = from_hex(group(d, "/OE *<([0-9a-f]*)>"));
    f->ue = from_hex(group(d, "/UE *<([0-9a-f]*)>"));
    f->perms = from_hex(group(d, "/Perms *<([0-9a-f]*)>"));
    security_params &sp = f->sp;
    // Sets the defaults first; a later call would wipe out the fields filled in below.
    codecs::security_params_init(&sp);
    sp.v = atoi(group(d, "/V (\\d+)").c_str());
    sp.r = atoi(group(d, "/R (\\d+)").c_str());
    // Becomes 0 when the dictionary has no /Length, a value security_check accepts.
    sp.length_bits = atoi(group(d, "/Length (\\d+)").c_str());
    // A signed 32-bit set of flags: with the high bits set it is written as a negative number,
    // hence the optional minus in the pattern.
    sp.p = static_cast<int32_t>(strtol(group(d, "/P (-?\\d+)").c_str(), nullptr, 10));
    sp.o = f->o.data();
    sp.o_len = f->o.size();
    sp.u = f->u.data();
    sp.u_len = f->u.size();
    // Absent in revisions 2 to 4, where it is passed on as a null pointer with length 0.
    sp.oe = f->oe.empty() ? nullptr : f->oe.data();
    sp.oe_len = f->oe.size();
    sp.ue = f->ue.empty() ? nullptr : f->ue.data();
    sp.ue_len = f->ue.size();
    sp.perms = f->perms.empty() ? nullptr : f->perms.data();
    sp.perms_len = f->perms.size();
    // The default in PDF is true, so a missing entry means that the metadata is encrypted.
    sp.encrypt_metadata = d.find("/EncryptMetadata false") == std::string::npos ? 1 : 0;
    sp.id0 = f->id0.data();
    sp.id0_len = f->id0.size();
    // RC4 covers both the files without crypt filters and those whose filter is /V2, so neither
    // needs a test of its own.
    codecs::crypt_method m = codecs::CRYPT_METHOD_RC4;
    if (cfm == "AESV2") m = codecs::CRYPT_METHOD_AESV2;
    if (cfm == "AESV3") m = codecs::CRYPT_METHOD_AESV3;
    // One /CFM is read and used for strings and streams alike, which fits files with a single
    // crypt filter.
    sp.stm_method = sp.str_method = m;
    return true;
}

// Starts out with values that are no success, so a field that was not set does not pass for a
// result.
struct open_result {
    int status = -1, which = -1;
    bytes key;
};

open_result open_with(const security_params &sp, const std::string &pw) {
    open_result r;
    uint8_t key[codecs::CRYPT_MAX_KEY];
    // Deliberately not 0: callers expect an empty key after a failure, and that comes about only
    // if security_open sets the length to 0 itself.
    size_t key_len = 99;
    r.status = codecs::security_open(&sp, reinterpret_cast<const uint8_t *>(pw.data()), pw.size(),
                                     key, &key_len, &r.which);
    r.key.assign(key, key + key_len);
    return r;
}

// Decrypts a string or a stream of object num, generation 0, and puts the library's result code in
// status. No IV is passed, because for AES it stands in front of the data.
std::string decrypt(bool stream, const encrypted_file &f, const bytes &key, int num,
                    const bytes &data, int *status) {
    uint8_t *out = nullptr;
    uint64_t out_len = 0;
    *status = (stream ? codecs::crypt_stream : codecs::crypt_string)(
        &f.sp, key.data(), key.size(), static_cast<uint32_t>(num), 0, codecs::CRYPT_DECRYPT,
        nullptr, data.data(), data.size(), &out, &out_len);
    // Copied before the free below, since the buffer belongs to the caller and is gone after it.
    std::string s(reinterpret_cast<char *>(out), static_cast<size_t>(out_len));
    free(out);
    return s;
}

// Counterpart of decrypt. It draws a new IV from gen on each call, also for RC4, so the content
// and the title of one file are not encrypted under the same IV.
bytes encrypt(bool stream, const encrypted_file &f, const bytes &key, int num,
              const std::string &plain, codecs::iv_gen *gen) {
    uint8_t iv[16];
    codecs::iv_gen_next(gen, iv);
    uint8_t *out = nullptr;
    uint64_t out_len = 0;
    int st = (stream ? codecs::crypt_stream : codecs::crypt_string)(
        &f.sp, key.data(), key.size(), static_cast<uint32_t>(num), 0, codecs::CRYPT_ENCRYPT, iv,
        reinterpret_cast<const uint8_t *>(plain.data()), plain.size(), &out, &out_len);
    // EXPECT, because ASSERT cannot be used in a function that returns a value.
    EXPECT_EQ(st, codecs::CRYPT_OK);
    bytes b(out, out + out_len);
    free(out);
    return b;
}

// One qpdf run and what must come out of it. The passwords are put between single quotes in the
// command, so they must not contain one; args goes in unquoted and is split into separate options
// by the shell.
struct qpdf_case {
    const char *name;
    const char *user, *owner;
    const char *args;  // key length and restrictions, between the passwords and "--"
    // Expected /R and /V, checked against the file so that a changed qpdf option cannot quietly
    // test another revision.
    int r, v;
    // In bytes: 40 bits are 5, 128 are 16 and 256 are 32.
    size_t key_len;
    codecs::crypt_method method;
    bool clear_metadata;
};

// The name also becomes part of the output file's name. Two rows have an empty user password and
// take the other branch of the test, and the user password of r6_aes_256 has a space and UTF-8
// letters of two bytes.
const qpdf_case k_cases[] = {
    {"r2_rc4_40", "Us3r-40", "0wn-40", "40 --print=n", 2, 1, 5, codecs::CRYPT_METHOD_RC4, false},
    {"r3_rc4_128", "Us3r-pw", "0wn-Pw9", "128 --use-aes=n", 3, 2, 16, codecs::CRYPT_METHOD_RC4,
     false},
    {"r4_rc4_128", "Us3r-pw", "0wn-Pw9", "128 --use-aes=n --force-V4", 4, 4, 16,
     codecs::CRYPT_METHOD_RC4, false},
    {"r4_aes_128", "Us3r-pw", "0wn-Pw9", "128 --use-aes=y --print=low --modify=none", 4, 4, 16,
     codecs::CRYPT_METHOD_AESV2, false},
    {"r4_aes_clear_metadata", "", "0wn-Pw9", "128 --use-aes=y --cleartext-metadata", 4, 4, 16,
     codecs::CRYPT_METHOD_AESV2, true},
    {"r4_rc4_clear_metadata", "Us3r-pw", "0wn-Pw9",
     "128 --use-aes=n --force-V4 --cleartext-metadata", 4, 4, 16, codecs::CRYPT_METHOD_RC4, true},
    {"r5_aes_256", "Us3r-pw", "0wn-Pw9", "256 --force-R5", 5, 5, 32, codecs::CRYPT_METHOD_AESV3,
     false},
    {"r6_aes_256", "us\xc3\xa9r p\xc3\xa4ss", "0wn-Pw9", "256 --extract=n", 6, 5, 32,
     codecs::CRYPT_METHOD_AESV3, false},
    {"r6_empty_user_clear_metadata", "", "0wn-Pw9", "256 --cleartext-metadata", 6, 5, 32,
     codecs::CRYPT_METHOD_AESV3, true},
};

TEST(CryptSecurity, OpensAndDecryptsWhatQpdfEncrypts) {
    if (!have_qpdf()) GTEST_SKIP() << "qpdf not installed";
    scratch tmp;
    const std::string in = tmp.dir + "/in.pdf";
    write_file(in, fixture_pdf());
    for (const qpdf_case &c : k_cases) {
        SCOPED_TRACE(c.name);
        const std::string out = tmp.dir + "/" + c.name + ".pdf";
        // parse needs plain text, hence no object streams and no compression. The weak-crypto
        // option is needed for the RC4 rows, and the quotes keep an empty password as an argument.
        run(std::string("qpdf --allow-weak-crypto --object-streams=disable --compress-streams=n "
                        "--encrypt '") +
            c.user + "' '" + c.owner + "' " + c.args + " -- " + in + " " + out + " 2>&1");
        encrypted_file f;
        ASSERT_TRUE(parse(out, &f)) << "qpdf wrote no encrypted file";
        const security_params &sp = f.sp;
        // These stop the test early if the file is not of the kind the row describes; the checks
        // after them would otherwise say nothing about this case.
        ASSERT_EQ(sp.r, c.r);
        ASSERT_EQ(sp.v, c.v);
        ASSERT_EQ(sp.stm_method, c.method);
        ASSERT_EQ(sp.encrypt_metadata, c.clear_metadata ? 0 : 1);
        size_t key_len = 0;
        ASSERT_EQ(codecs::security_check(&sp, &key_len), codecs::CRYPT_OK)
            << codecs::crypt_last_error();
        EXPECT_EQ(key_len, c.key_len);

        // The empty password first, as a reader tries it; then each password as what it is.
        open_result empty = open_with(sp, "");
        open_result owner = open_with(sp, c.owner);
        ASSERT_EQ(owner.status, codecs::CRYPT_OK);
        EXPECT_EQ(owner.which, codecs::CRYPT_AS_OWNER);
        // Has to hold before the key is used: everything below decrypts and encrypts with this
        // one.
        ASSERT_EQ(owner.key.size(), c.key_len);
        // With an empty user password the first try already succeeds, as the user. Otherwise it
        // must fail and leave no key behind.
        if (c.user[0] == '\0') {
            EXPECT_EQ(empty.status, codecs::CRYPT_OK);
            EXPECT_EQ(empty.which, codecs::CRYPT_AS_USER);
            // Both passwords lead to the same file key, the one the objects are encrypted with.
            EXPECT_EQ(empty.key, owner.key);
        } else {
            EXPECT_EQ(empty.status, codecs::CRYPT_WRONG_PASSWORD);
            EXPECT_EQ(empty.which, codecs::CRYPT_AS_NONE);
            EXPECT_TRUE(empty.key.empty());
            open_result user = open_with(sp, c.user);
            EXPECT_EQ(user.status, codecs::CRYPT_OK);
            EXPECT_EQ(user.which, codecs::CRYPT_AS_USER);
            EXPECT_EQ(user.key, owner.key);
        }
        // One character more than the right password. It is far below the length at which
        // passwords are cut (32 bytes up to revision 4, 127 after), so the extra character counts.
        open_result wrong = open_with(sp, std::string(c.owner) + "x");
        EXPECT_EQ(wrong.status, codecs::CRYPT_WRONG_PASSWORD);
        // The attempted password contains c.owner, so this checks that the error message does not
        // repeat what was typed.
        EXPECT_EQ(std::string(codecs::crypt_last_error()).find(c.owner), std::string::npos);

        const bytes &key = owner.key;
        int st = -1;
        // Kept as text because it is needed twice: decoded for decryption here, and later as the
        // string to look for when the title is replaced.
        std::string title_hex = group(f.object(f.info), "/Title *<([0-9a-f]*)>");
        // The object number matters: up to revision 4 it is mixed into the key, so another
        // object's number would give garbage.
        EXPECT_EQ(decrypt(false, f, key, f.info, from_hex(title_hex), &st), k_title);
        EXPECT_EQ(st, codecs::CRYPT_OK);
        EXPECT_EQ(decrypt(true, f, key, f.contents, f.stream(f.contents), &st), k_content);
        EXPECT_EQ(st, codecs::CRYPT_OK);
        // The raw stream. With clear metadata it must equal the original without any decryption,
        // even though the other streams are encrypted.
        bytes meta = f.stream(f.metadata);
        if (c.clear_metadata) {
            EXPECT_EQ(std::string(meta.begin(), meta.end()), k_xmp);
        } else {
            EXPECT_EQ(decrypt(true, f, key, f.metadata, meta, &st), k_xmp);
        }

        // /Perms came with revision 5. It holds an encrypted copy of the permissions and the
        // metadata flag, so checking it takes the file key and not just the dictionary.
        if (c.r >= 5) {
            EXPECT_EQ(codecs::security_check_perms(&sp, key.data(), key.size()), codecs::CRYPT_OK);
            // Copies the pointers, not the bytes; both structs read the buffers in f.
            security_params other = sp;
            // The XOR changes a single bit, for example -4 to -8, and leaves the other permissions
            // as they were.
            other.p = sp.p ^ 4;  // printing flipped
            EXPECT_EQ(codecs::security_check_perms(&other, key.data(), key.size()),
                      codecs::CRYPT_PERMS_MISMATCH);
            // Starts again from sp, so the metadata flag is the one difference in this check.
            other = sp;
            other.encrypt_metadata = !sp.encrypt_metadata;
            EXPECT_EQ(codecs::security_check_perms(&other, key.data(), key.size()),
                      codecs::CRYPT_PERMS_MISMATCH);
        }

        // Our encryption of the same plaintexts, under the same object numbers, spliced into the
        // file in place of qpdf's (the lengths are equal): qpdf must read them back.
        codecs::iv_gen gen;
        codecs::iv_gen_init(&gen, key.data(), key.size());
        bytes content = encrypt(true, f, key, f.contents, k_content, &gen);
        bytes title = encrypt(false, f, key, f.info, k_title, &gen);
        size_t off = 0, len = 0;
        ASSERT_TRUE(f.stream_at(f.contents, &off, &len));
        // The replacement has to be as long as the original, or /Length and the cross-reference
        // offsets would no longer fit. The 52 bytes of content stay 52 under RC4 and become 16 +
        // 64 = 80 under AES.
        ASSERT_EQ(content.size(), len);
        std::string mine = f.text;
        mine.replace(off, len, std::string(content.begin(), content.end()));
        // Searched for in the changed text. Its 12 bytes take 24 digits under RC4 and 64 under
        // AES, for both qpdf's version and ours.
        size_t t = mine.find(title_hex);
        ASSERT_NE(t, std::string::npos);
        mine.replace(t, title_hex.size(), to_hex(title.data(), title.size()));
        const std::string spliced = tmp.dir + "/" + c.name + "_ours.pdf";
        write_file(spliced, mine);
        std::string pw = std::string("--password='") + c.owner + "' ";
        // Standard error is joined to the output, so a qpdf warning about the file also breaks the
        // equality.
        EXPECT_EQ(run("qpdf " + pw + spliced + " --show-object=" + std::to_string(f.contents) +
                      " --filtered-stream-data 2>&1"),
                  k_content);
        // This prints the whole dictionary, so the title is looked for inside it, now decrypted
        // and in literal form.
        EXPECT_NE(run("qpdf " + pw + spliced + " --show-object=" + std::to_string(f.info) + " 2>&1")
                      .find("/Title (" + k_title + ")"),
                  std::string::npos);
    }
}

// ISO 32000-2 §7.6.4.3.2: a revision 6 password counts up to 127 bytes; what follows is ignored.
TEST(CryptSecurity, Revision6PasswordIsCutAt127Bytes) {
    if (!have_qpdf()) GTEST_SKIP() << "qpdf not installed";
    scratch tmp;
    const std::string in = tmp.dir + "/in.pdf", out = tmp.dir + "/long.pdf";
    write_file(in, fixture_pdf());
    const std::string pw(127, 'k');
    run("qpdf --object-streams=disable --compress-streams=n --encrypt " + pw + " 0wn-Pw9 256 -- " +
        in + " " + out + " 2>&1");
    encrypted_file f;
    ASSERT_TRUE(parse(out, &f));
    EXPECT_EQ(open_with(f.sp, pw).which, codecs::CRYPT_AS_USER);
    // 131 bytes, cut back to the same 127 and therefore the same password.
    EXPECT_EQ(open_with(f.sp, pw + "tail").which, codecs::CRYPT_AS_USER);
    // One byte short: the 127th byte still counts, which places the cut exactly.
    EXPECT_EQ(open_with(f.sp, pw.substr(0, 126)).status, codecs::CRYPT_WRONG_PASSWORD);
}

// A valid-looking set of values for one revision, with dummy strings: validation comes before
// any hashing, so the bytes need not match.
struct dummy {
    // Longer than any revision uses. The zeros after the filled part let a case raise o_len or
    // u_len and still stay within the array.
    uint8_t o[64] = {}, u[64] = {}, oe[32] = {}, ue[32] = {}, id[16] = {};
    security_params sp{};
    // sp points into this object's own arrays, so a copy would still refer to the original. The
    // damage functions therefore take a pointer and change it in place.
    explicit dummy(int r) {
        codecs::security_params_init(&sp);
        // Nonzero up to the real length, so the zeros after it can be told apart as padding.
        memset(o, 1, r <= 4 ? 32 : 48);
        memset(u, 2, r <= 4 ? 32 : 48);
        sp.r = r;
        // Revisions 2 and 3 get V 2, revision 4 gets V 4, and 5 and 6 get V 5: pairs that pass the
        // check until a case changes one of them.
        sp.v = r <= 3 ? 2 : r == 4 ? 4 : 5;
        sp.length_bits = r <= 4 ? 128 : 256;
        sp.o = o;
        sp.u = u;
        sp.o_len = sp.u_len = r <= 4 ? 32 : 48;
        sp.id0 = id;
        sp.id0_len = sizeof id;
        // /OE and /UE exist from revision 5 on, and these revisions take AESV3 with a 32-byte key.
        // /Perms is left unset; the revision 6 cases that are accepted pass without it.
        if (r >= 5) {
            sp.oe = oe;
            sp.ue = ue;
            sp.oe_len = sp.ue_len = 32;
            sp.stm_method = sp.str_method = codecs::CRYPT_METHOD_AESV3;
        }
    }
};

TEST(CryptSecurity, DamagedValuesAreRefusedByName) {
    struct bad_case {
        const char *name;
        int r;
        // A plain function pointer: the lambdas capture nothing and so convert to it.
        void (*damage)(dummy *);
        // Part of the message, enough to show that it names the value at fault and what it was.
        const char *message;  // empty: accepted
    } cases[] = {
        {"revision 7", 6, [](dummy *d) { d->sp.r = 7; }, "/R 7"},
        {"revision 1", 2, [](dummy *d) { d->sp.r = 1; }, "/R 1"},
        {"V 2 with R 4", 4, [](dummy *d) { d->sp.v = 2; }, "/V 2 does not go with /R 4"},
        {"V 4 with R 6", 6, [](dummy *d) { d->sp.v = 4; }, "/V 4 does not go with /R 6"},
        {"44 bits", 3, [](dummy *d) { d->sp.length_bits = 44; }, "key length 44"},
        {"136 bits", 3, [](dummy *d) { d->sp.length_bits = 136; }, "key length 136"},
        {"negative bits", 3, [](dummy *d) { d->sp.length_bits = -8; }, "key length -8"},
        {"AESV2 at 64 bits", 4,
         [](dummy *d) {
             // 64 bits is a length RC4 could use in revision 4, but AESV2 needs 128, so the method
             // and the length are wrong only together.
             d->sp.length_bits = 64;
             d->sp.stm_method = codecs::CRYPT_METHOD_AESV2;
         },
         "with /AESV2"},
        {"AESV2 in R 3", 3, [](dummy *d) { d->sp.str_method = codecs::CRYPT_METHOD_AESV2; },
         "/AESV2 with /R 3"},
        {"RC4 in R 6", 6, [](dummy *d) { d->sp.stm_method = codecs::CRYPT_METHOD_RC4; },
         "/V2 with /R 6"},
        {"AESV3 in R 4", 4, [](dummy *d) { d->sp.stm_method = codecs::CRYPT_METHOD_AESV3; },
         "/AESV3 with /R 4"},
        {"unknown method", 4,
         [](dummy *d) { d->sp.stm_method = static_cast<codecs::crypt_method>(9); },
         "unknown crypt filter"},
        {"R 6 at 128 bits", 6, [](dummy *d) { d->sp.length_bits = 128; }, "needs 256"},
        {"short O", 3, [](dummy *d) { d->sp.o_len = 31; }, "/O is 31 bytes, revision 3 needs 32"},
        {"missing U", 3, [](dummy *d) { d->sp.u = nullptr; }, "/U is 0 bytes"},
        {"long U, not zeros", 4,
         [](dummy *d) {
             // Byte 32 is the first after the 32 that revision 4 uses. Being nonzero, it cannot be
             // padding, unlike in the accepted case further down with 64 bytes.
             d->u[32] = 7;
             d->sp.u_len = 33;
         },
         "/U is 33 bytes"},
        {"R 6 with R 4's O", 6, [](dummy *d) { d->sp.o_len = 32; }, "/O is 32 bytes, revision 6"},
        {"no ID", 4, [](dummy *d) { d->sp.id0 = nullptr; }, "no /ID"},
        {"short OE", 6, [](dummy *d) { d->sp.oe_len = 16; }, "/OE is 16 bytes"},
        {"missing UE", 5, [](dummy *d) { d->sp.ue = nullptr; }, "/UE is 0 bytes"},
        // Tolerated: /O and /U padded with zeros, a crypt filter /Length in bytes, no /ID for
        // revision 6, V 1 (40 bits whatever /Length says), /Length absent.
        {"U padded with zeros", 4, [](dummy *d) { d->sp.u_len = 64; }, ""},
        {"length in bytes", 4,
         [](dummy *d) {
             // 16 is read as bytes, so 128 bits, which is what AESV2 needs. In the same way 32
             // stands for 256 bits in the revision 6 case after it.
             d->sp.length_bits = 16;
             d->sp.stm_method = codecs::CRYPT_METHOD_AESV2;
         },
         ""},
        {"R 6 length in bytes", 6, [](dummy *d) { d->sp.length_bits = 32; }, ""},
        {"R 6 without ID", 6, [](dummy *d) { d->sp.id0 = nullptr; }, ""},
        {"V 1", 2,
         [](dummy *d) {
             // V 1 fixes the key at 5 bytes, so even a length this far out of range is ignored.
             d->sp.v = 1;
             d->sp.length_bits = 4000;
         },
         ""},
        {"no Length", 3, [](dummy *d) { d->sp.length_bits = 0; }, ""},
    };
    for (const bad_case &c : cases) {
        SCOPED_TRACE(c.name);
        // A new set for each case, so one case's damage does not carry over to the next.
        dummy d(c.r);
        c.damage(&d);
        size_t key_len = 0;
        int st = codecs::security_check(&d.sp, &key_len);
        if (c.message[0] == '\0') {
            EXPECT_EQ(st, codecs::CRYPT_OK) << codecs::crypt_last_error();
            // The values are accepted but the hashes are fillers, so there is no password to open
            // them with.
            continue;
        }
        EXPECT_EQ(st, codecs::CRYPT_BAD_PARAMS);
        EXPECT_NE(std::string(codecs::crypt_last_error()).find(c.message), std::string::npos)
            << codecs::crypt_last_error();
        // security_open has to refuse the same values by itself, for callers that did not run
        // security_check first, and must give no key.
        open_result r = open_with(d.sp, "secret");
        EXPECT_EQ(r.status, codecs::CRYPT_BAD_PARAMS);
        EXPECT_EQ(r.which, codecs::CRYPT_AS_NONE);
        EXPECT_TRUE(r.key.empty());
    }
    // Key lengths as the revision gives them.
    struct {
        // In the table below, V 1 or revision 2 gives 5 bytes whatever /Length says, and 56 bits
        // give 56 / 8 = 7. With no length, revision 3 falls back to 5 bytes, V 4 to 16 and V 5 to
        // 32.
        int r, v, bits;
        size_t bytes;
    } lengths[] = {{2, 1, 128, 5}, {2, 2, 128, 5}, {3, 1, 128, 5}, {3, 2, 56, 7},
                   {3, 2, 0, 5},   {4, 4, 0, 16},  {4, 4, 40, 5},  {6, 5, 0, 32}};
    for (const auto &l : lengths) {
        SCOPED_TRACE(testing::Message() << l.r << " " << l.v << " " << l.bits);
        dummy d(l.r);
        // Replaces the V and length that the constructor picked; the other values stay valid.
        d.sp.v = l.v;
        d.sp.length_bits = l.bits;
        size_t key_len = 0;
        ASSERT_EQ(codecs::security_check(&d.sp, &key_len), codecs::CRYPT_OK)
            << codecs::crypt_last_error();
        EXPECT_EQ(key_len, l.bytes);
    }
}

// Object keys (ISO 32000-1 algorithm 1): the number and generation change the key, AES salts it,
// AESV3 uses the file key; an empty encrypted string passes through; keys out of range fail.
TEST(CryptSecurity, ObjectKeysAndBuffers) {
    // The first 16 bytes are the RC4 and AESV2 file key; all 32 are used for AESV3.
    const uint8_t file_key[32] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    uint8_t a[32], b[32], c[32];
    size_t la = 0, lb = 0, lc = 0;
    ASSERT_EQ(codecs::object_key(file_key, 5, 7, 0, codecs::CRYPT_METHOD_RC4, a, &la), 0);
    // The object key is 5 bytes longer than the file key, 5 + 5 = 10, but never more than 16: a
    // 16-byte file key gives 16 and not 21.
    EXPECT_EQ(la, 10u);
    // This result in a is the reference for the comparisons that follow: object 7, generation 0,
    // RC4.
    ASSERT_EQ(codecs::object_key(file_key, 16, 7, 0, codecs::CRYPT_METHOD_RC4, a, &la), 0);
    ASSERT_EQ(codecs::object_key(file_key, 16, 7, 1, codecs::CRYPT_METHOD_RC4, b, &lb), 0);
    ASSERT_EQ(codecs::object_key(file_key, 16, 7, 0, codecs::CRYPT_METHOD_AESV2, c, &lc), 0);
    EXPECT_EQ(la, 16u);
    EXPECT_NE(to_hex(a, la), to_hex(b, lb));
    // Number, generation and file key are the same as for a, so the salt added for AES is the only
    // source of the difference.
    EXPECT_NE(to_hex(a, la), to_hex(c, lc));
    // Bits above the low 3 bytes of the number do not count.
    ASSERT_EQ(codecs::object_key(file_key, 16, 7 + (1u << 24), 0, codecs::CRYPT_METHOD_RC4, b, &lb),
              0);
    EXPECT_EQ(to_hex(a, la), to_hex(b, lb));
    ASSERT_EQ(codecs::object_key(file_key, 32, 7, 0, codecs::CRYPT_METHOD_AESV3, c, &lc), 0);
    EXPECT_EQ(to_hex(c, lc), to_hex(file_key, 32));
    EXPECT_EQ(codecs::object_key(file_key, 0, 7, 0, codecs::CRYPT_METHOD_RC4, c, &lc), -1);
    // The 32 bytes accepted for AESV3 just above are too many for RC4.
    EXPECT_EQ(codecs::object_key(file_key, 32, 7, 0, codecs::CRYPT_METHOD_RC4, c, &lc), -1);

    for (codecs::crypt_method m : {codecs::CRYPT_METHOD_RC4, codecs::CRYPT_METHOD_AESV2}) {
        SCOPED_TRACE(m);
        uint8_t *out = nullptr;
        // Starts at 9, so a 0 afterwards was written by the call.
        uint64_t out_len = 9;
        EXPECT_EQ(codecs::crypt_buffer(m, file_key, 16, 3, 0, codecs::CRYPT_DECRYPT, nullptr,
                                       file_key, 0, &out, &out_len),
                  codecs::CRYPT_OK);
        EXPECT_EQ(out_len, 0u);
        free(out);
        // A damaged AES string: 20 bytes cannot be an IV and whole blocks.
        int st = codecs::crypt_buffer(m, file_key, 16, 3, 0, codecs::CRYPT_DECRYPT, nullptr,
                                      file_key, 20, &out, &out_len);
        // After the 16 bytes of IV, 4 remain, which is no whole block. RC4 has neither IV nor
        // blocks, so it takes any length and returns as many bytes as it got.
        if (m == codecs::CRYPT_METHOD_AESV2) {
            EXPECT_EQ(st, codecs::CRYPT_BAD_LENGTH);
            EXPECT_EQ(out, nullptr);
        } else {
            EXPECT_EQ(st, codecs::CRYPT_OK);
            EXPECT_EQ(out_len, 20u);
            free(out);
        }
    }
    uint8_t *out = nullptr;
    uint64_t out_len = 0;
    // AES encryption needs an IV from the caller; null is refused, whereas for decryption it is
    // allowed because the data brings its own.
    EXPECT_EQ(codecs::crypt_buffer(codecs::CRYPT_METHOD_AESV2, file_key, 16, 3, 0,
                                   codecs::CRYPT_ENCRYPT, nullptr, file_key, 4, &out, &out_len),
              codecs::CRYPT_BAD_PARAMS);
    EXPECT_EQ(out, nullptr);

    // The IV source repeats for equal seeds and moves on with each call.
    codecs::iv_gen g1, g2;
    codecs::iv_gen_init(&g1, file_key, 16);
    codecs::iv_gen_init(&g2, file_key, 16);
    uint8_t i1[16], i2[16], i3[16];
    codecs::iv_gen_next(&g1, i1);
    codecs::iv_gen_next(&g2, i2);
    // The second draw from g1. The draw from g2 in between does not matter, because the position
    // is kept in the iv_gen struct.
    codecs::iv_gen_next(&g1, i3);
    EXPECT_EQ(to_hex(i1, 16), to_hex(i2, 16));
    EXPECT_NE(to_hex(i1, 16), to_hex(i3, 16));
}

}  // namespace
