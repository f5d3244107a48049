// Every codec against its anchor on the decoded streams of the shared corpus, in one run:
// the stream inflater and the raw inflater against zlib's inflate (on zlib -6 streams), the
// DEFLATE encoder against zlib -6, the LZW decoder against a plain table-driven decoder written
// here, and each fast path against its plain reference path. Prints MB/s and the ratios.
//
// The stronger encoder is measured against zlib -9, libdeflate -12 where it is installed, and,
// with --zopfli, the zopfli command (each stream through a file, timed with its process starts).
// Each DEFLATE encoder's size and time are also given as ratios to zlib -9's, and the JPEG
// encoder's and decoder's to the system libjpeg's on a synthetic photograph (quality 85, no
// chroma subsampling and the Annex K tables on both sides).
//
// Run: build/bench/codec_bench [repeats] [--zopfli]   (needs ../shared/corpus)
#include <dirent.h>
#include <fcntl.h>
#include <inttypes.h>
#include <math.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <zlib.h>
// clang-format off
#include <jpeglib.h>
// clang-format on

#include <string>
#include <vector>

#ifdef VARNEL_HAVE_LIBDEFLATE
#include <libdeflate.h>
#endif

#include "codecs/flate.h"
#include "codecs/inflate.h"
#include "codecs/lzw.h"
#include "folium/folium.h"
#include "images/jpeg.h"
#include "support/plain_codecs.h"

namespace {

using bytes = std::vector<uint8_t>;

// Walks the corpus directory once and keeps the decoded bytes of each stream folium can decode. A
// directory that cannot be opened gives an empty list, which main reports as a missing corpus.
// readdir promises no order, so the order of the streams may differ between machines.
std::vector<bytes> load_streams() {
    std::vector<bytes> out;
    const std::string dir = std::string(VARNEL_SHARED_DIR) + "/corpus";
    DIR *d = opendir(dir.c_str());
    if (!d) return out;
    while (dirent *e = readdir(d)) {
        const std::string name = e->d_name;
        if (name.size() < 4 ||
            (name.substr(name.size() - 4) != ".pdf" && name.substr(name.size() - 4) != ".PDF"))
            continue;
        // Zeroed first because folium_doc_free below runs whether or not the load succeeded.
        folium_doc doc = {};
        if (folium_load((dir + "/" + name).c_str(), &doc) == 1) {
            for (int32_t i = 0; i < doc.objs.count; ++i) {
                const folium_obj &o = doc.objs.items[i];
                if (!o.has_stream || o.dict_pos < 0) continue;
                uint64_t n = 0;
                int32_t pred = 0;
                int64_t row = 0;
                uint8_t *b = folium::decode_stream(&o, doc.data, doc.len, &n, &pred, &row);
                if (!b) continue;
                // Empty results are dropped, so a non-empty list also means a non-zero byte total
                // to divide by.
                if (n > 0) out.emplace_back(b, b + n);
                free(b);
            }
        }
        folium_doc_free(&doc);
    }
    closedir(d);
    return out;
}

// Seconds on the monotonic clock, which setting the wall clock does not move; only differences
// between two calls mean anything.
double now() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

// Best of `repeats` runs of f over all streams, in MB/s of decoded bytes.
template <typename F>
double speed(uint64_t total, int repeats, F f) {
    // Any real run beats this start value. The fastest run is kept because interference from the
    // rest of the system mostly adds time. With no runs the start value would remain, so main
    // insists on at least one.
    double best = 1e30;
    for (int r = 0; r < repeats; r++) {
        const double t0 = now();
        f();
        const double t = now() - t0;
        if (t < best) best = t;
    }
    // Bytes over seconds, scaled to millions: 50,000,000 bytes in 0.25 s gives 200. Passing a
    // pixel count as the total gives megapixels per second instead.
    return static_cast<double>(total) / best / 1e6;
}

// LZWDecode data (EarlyChange 1) for the decoder benchmarks: a hash-table encoder.
bytes lzw_encode(const bytes &in) {
    bytes out;
    // Only the low cnt bits of acc are still to be written. Older bits drift upwards and are cut
    // off by the cast to a byte.
    uint64_t acc = 0;
    int cnt = 0;
    int width = 9;
    int next = 258;
    // Appends a code of the current width, high bit first, and leaves at most 7 bits pending. The
    // opening code 256 in 9 bits is 100000000, so byte 0x80 goes out and a single 0 bit waits.
    auto put = [&](int code) {
        acc = acc << width | static_cast<uint64_t>(code);
        cnt += width;
        while (cnt >= 8) {
            out.push_back(static_cast<uint8_t>(acc >> (cnt - 8)));
            cnt -= 8;
        }
    };
    // Indexed directly by prefix code * 256 + next byte; -1 means that string has no code yet.
    std::vector<int32_t> dict(4096 * 256, -1);
    put(256);
    int cur = -1;
    for (uint8_t c : in) {
        // cur is negative only before the first byte. From then on it is the code of the longest
        // match ending at the current byte.
        if (cur < 0) {
            cur = c;
            continue;
        }
        const int32_t hit = dict[static_cast<size_t>(cur) * 256 + c];
        if (hit >= 0) {
            cur = hit;
            continue;
        }
        // The match cannot be extended by c, so its code goes out, match plus c becomes a new
        // entry, and matching restarts at c. The input ABABA gives 256, 65, 66, 258, 65, 257,
        // where 258 stands for AB.
        put(cur);
        dict[static_cast<size_t>(cur) * 256 + c] = next;
        next++;
        // The code after entry 511 is already written in 10 bits. The encoder is one entry ahead
        // of the decoder here, which is why the decoder's test uses next + 1.
        if (next >= (1 << width) && width < 12) width++;
        // The table is restarted before it fills. The clear code must go out while width is still
        // 12, since the decoder reads it at that width; only then does the width return to 9. The
        // byte c is not lost, as it starts the next match below.
        if (next == 4095) {
            put(256);
            std::fill(dict.begin(), dict.end(), -1);
            next = 258;
            width = 9;
        }
        cur = c;
    }
    if (cur >= 0) {
        put(cur);
        // No entry is stored for the last match, but the decoder adds one on reading it. Counting
        // it here keeps the widths in step: if next goes from 511 to 512, the end code must take
        // 10 bits.
        next++;
        if (next >= (1 << width) && width < 12) width++;
    }
    put(257);
    // The last 1 to 7 bits are moved to the top of a byte and padded with zeros.
    if (cnt > 0) out.push_back(static_cast<uint8_t>(acc << (8 - cnt)));
    return out;
}

// A plain table-driven LZW decoder, the anchor: each entry holds its string's length, and a string
// is written back to front by following prefixes straight into the output.
int64_t lzw_anchor(const uint8_t *src, size_t len, uint8_t *dst, size_t cap) {
    // The tables outlive the call, so entries from earlier streams remain in them. Only the 256
    // single-byte entries are set up each time; the rest are overwritten as next advances.
    static thread_local uint16_t prefix[4096];
    static thread_local uint8_t suffix[4096];
    static thread_local uint16_t slen[4096];
    for (int i = 0; i < 256; i++) {
        suffix[i] = static_cast<uint8_t>(i);
        slen[i] = 1;
    }
    size_t pos = 0;
    uint64_t acc = 0;
    int cnt = 0;
    int width = 9;
    int next = 258;
    int prev = -1;
    size_t out = 0;
    for (;;) {
        // Filling stops above 56 pending bits, so another byte always fits in the 64-bit
        // accumulator, and one fill serves several codes.
        while (cnt <= 56 && pos < len) {
            acc = acc << 8 | src[pos++];
            cnt += 8;
        }
        // Input that ends without code 257 stops here, and the bytes decoded so far are still
        // returned.
        if (cnt < width) break;
        cnt -= width;
        const int code = static_cast<int>((acc >> cnt) & ((1u << width) - 1));
        // Clearing does not wipe the tables: resetting next is enough, because a code at or above
        // next is never looked up as an entry.
        if (code == 256) {
            next = 258;
            width = 9;
            prev = -1;
            continue;
        }
        if (code == 257) break;
        // The first code after a clear has no previous string to extend, so it is written alone
        // and defines nothing. This leaves the decoder one entry behind the encoder.
        if (prev < 0) {
            if (out >= cap) return -1;
            dst[out++] = static_cast<uint8_t>(code);
            prev = code;
            continue;
        }
        // A code not defined yet can only mean the previous string plus its own first byte. AAA is
        // coded as 65, 258: when 258 arrives next is still 258, so the A in prev is written
        // followed by another A.
        const bool kwk = code >= next;
        int c = kwk ? prev : code;
        const size_t n = static_cast<size_t>(slen[c]) + (kwk ? 1 : 0);
        if (out + n > cap) return -1;
        // Starts at the last byte of the string and follows prefixes down to a single byte, which
        // leaves c holding the first byte. For AB as code 258 with out at 10, B goes to position
        // 11 and A to 10.
        size_t p = out + slen[c] - 1;
        while (c > 255) {
            dst[p--] = suffix[c];
            c = prefix[c];
        }
        dst[p] = static_cast<uint8_t>(c);
        if (kwk) dst[out + n - 1] = static_cast<uint8_t>(c);
        // Remembers the number of the entry about to be made. In the undefined-code case that
        // entry is the string just written, so it becomes prev.
        const int defined = next;
        // A full table takes no more entries; decoding goes on with 12-bit codes until a clear.
        if (next < 4096) {
            prefix[next] = static_cast<uint16_t>(prev);
            // The new entry is the previous string plus the first byte of the one just written, so
            // this must come after the copy and before out advances.
            suffix[next] = dst[out];
            slen[next] = static_cast<uint16_t>(slen[prev] + 1);
            next++;
            // Once entry 510 is stored next is 511, and 511 + 1 reaches 512, so the following code
            // is read in 10 bits, matching lzw_encode.
            if (width < 12 && next + 1 >= (1 << width)) width++;
        }
        prev = kwk ? defined : code;
        out += n;
    }
    return static_cast<int64_t>(out);
}

// The size of zopfli's zlib stream of s, written through files in dir; -1 when the command
// cannot be run or fails.
int64_t zopfli_size(const std::string &dir, const bytes &s) {
    // Both files are overwritten on each call and left behind; the caller removes them with the
    // directory.
    const std::string in = dir + "/in";
    const std::string out = dir + "/out";
    FILE *f = fopen(in.c_str(), "wb");
    if (f == nullptr) return -1;
    const bool written = fwrite(s.data(), 1, s.size(), f) == s.size();
    // fclose is checked as well, because buffered data may fail to reach the file only when it is
    // flushed.
    if (fclose(f) != 0 || !written) return -1;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // Sends the child's standard output, where -c puts the compressed stream, into the out file.
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    char arg0[] = "zopfli";
    char arg1[] = "--zlib";
    char arg2[] = "-c";
    std::string arg3 = in;
    char *args[] = {arg0, arg1, arg2, arg3.data(), nullptr};
    pid_t pid = 0;
    // The command is looked up on PATH and started without a shell. A failed start may show up
    // here or as a non-zero exit status of the child, so both are tested.
    const int rc = posix_spawnp(&pid, "zopfli", &fa, nullptr, args, environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) return -1;
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return -1;
    struct stat st;
    if (stat(out.c_str(), &st) != 0) return -1;
    return static_cast<int64_t>(st.st_size);
}

// Smooth gradients and waves with a little noise, like a photograph: w x h RGBA.
bytes photo_rgba(int w, int h) {
    bytes px(static_cast<size_t>(w) * static_cast<size_t>(h) * 4);
    // The fixed seed makes the pixels, and so the compressed sizes, the same on every run.
    uint32_t r = 1;
    for (int y = 0; y < h; y++) {
        for (int x = 0; x < w; x++) {
            uint8_t *p =
                &px[(static_cast<size_t>(y) * static_cast<size_t>(w) + static_cast<size_t>(x)) * 4];
            // Positions scaled to 0..1. Both sides must be at least 2 pixels, or the division is
            // by zero.
            const double fx = static_cast<double>(x) / (w - 1),
                         fy = static_cast<double>(y) / (h - 1);
            const double base[3] = {40 + 160 * fx + 20 * sin(y * 0.05),
                                    60 + 120 * fy + 25 * cos(x * 0.07),
                                    200 - 120 * fx * fy + 15 * sin((x + y) * 0.03)};
            for (int c = 0; c < 3; c++) {
                // The noise comes from bits 16 and up, since the low bits of such a generator
                // repeat with short periods. The remainder 0..12 less 6 gives -6..6, so red, for
                // example, stays within 14..226.
                r = r * 1103515245u + 12345u;
                const double v = base[c] + static_cast<double>((r >> 16) % 13) - 6.0;
                p[c] = static_cast<uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : v));
            }
            p[3] = 255;
        }
    }
    return px;
}

// libjpeg's baseline JPEG of RGBA pixels at quality q, set up like nu_jpeg_write_mem: 4:4:4,
// the Annex K Huffman tables.
bytes libjpeg_encode(int w, int h, const bytes &px, int q) {
    jpeg_compress_struct c;
    jpeg_error_mgr err;
    // The standard handler prints a message and exits the process on a fatal error, so the calls
    // below have no status to check.
    c.err = jpeg_std_error(&err);
    jpeg_create_compress(&c);
    // A null buffer makes libjpeg allocate and grow its own. The final address and length are
    // known only after jpeg_finish_compress, and the buffer is the caller's to free.
    unsigned char *buf = nullptr;
    unsigned long len = 0;
    jpeg_mem_dest(&c, &buf, &len);
    c.image_width = static_cast<JDIMENSION>(w);
    c.image_height = static_cast<JDIMENSION>(h);
    c.input_components = 4;
    c.in_color_space = JCS_EXT_RGBA;
    jpeg_set_defaults(&c);
    jpeg_set_quality(&c, q, TRUE);
    // The defaults sample luma at 2 x 2, which would halve the chroma planes; factors of 1
    // throughout keep them at full size. This must follow jpeg_set_defaults, which would overwrite
    // it.
    for (int i = 0; i < 3; i++) c.comp_info[i].h_samp_factor = c.comp_info[i].v_samp_factor = 1;
    jpeg_start_compress(&c, TRUE);
    while (c.next_scanline < c.image_height) {
        JSAMPROW row = const_cast<JSAMPROW>(
            &px[static_cast<size_t>(c.next_scanline) * static_cast<size_t>(w) * 4]);
        jpeg_write_scanlines(&c, &row, 1);
    }
    jpeg_finish_compress(&c);
    jpeg_destroy_compress(&c);
    bytes v(buf, buf + len);
    free(buf);
    return v;
}

// libjpeg's decoding of a JPEG into RGBA pixels.
void libjpeg_decode(const bytes &jpg, bytes *out) {
    jpeg_decompress_struct d;
    jpeg_error_mgr err;
    d.err = jpeg_std_error(&err);
    jpeg_create_decompress(&d);
    jpeg_mem_src(&d, jpg.data(), static_cast<unsigned long>(jpg.size()));
    jpeg_read_header(&d, TRUE);
    // Set between reading the header, which picks a default output format, and starting the
    // decompression, which fixes it.
    d.out_color_space = JCS_EXT_RGBA;
    jpeg_start_decompress(&d);
    // The output size is settled once decompression has started. A vector reused between runs
    // keeps its storage, so later runs do not allocate it again.
    out->resize(static_cast<size_t>(d.output_width) * d.output_height * 4);
    while (d.output_scanline < d.output_height) {
        JSAMPROW row = &(*out)[static_cast<size_t>(d.output_scanline) * d.output_width * 4];
        jpeg_read_scanlines(&d, &row, 1);
    }
    jpeg_finish_decompress(&d);
    jpeg_destroy_decompress(&d);
}

}  // namespace

int main(int argc, char **argv) {
    int repeats = 3;
    bool zopfli = false;
    for (int a = 1; a < argc; a++) {
        if (strcmp(argv[a], "--zopfli") == 0) {
            zopfli = true;
        } else {
            // Any other argument is taken as the repeat count; text that is not a number becomes 0
            // and ends in the usage message.
            repeats = atoi(argv[a]);
            if (repeats < 1) {
                fprintf(stderr, "usage: codec_bench [repeats] [--zopfli]\n");
                return 2;
            }
        }
    }
    const std::vector<bytes> streams = load_streams();
    if (streams.empty()) {
        fprintf(stderr, "codec_bench: corpus not found\n");
        return 1;
    }
    uint64_t total = 0;
    size_t biggest = 0;
    for (const bytes &s : streams) {
        total += s.size();
        if (s.size() > biggest) biggest = s.size();
    }
    std::vector<bytes> z6;
    std::vector<bytes> lz;
    for (const bytes &s : streams) {
        // n goes in as the worst-case size and comes back as the actual one, to which the vector
        // is then cut.
        uLongf n = compressBound(static_cast<uLong>(s.size()));
        bytes z(n);
        compress2(z.data(), &n, s.data(), static_cast<uLong>(s.size()), 6);
        z.resize(n);
        z6.push_back(z);
        lz.push_back(lzw_encode(s));
    }
    // Room for any stream decoded or compressed (incompressible data grows a little).
    bytes out(compressBound(static_cast<uLong>(biggest)) + 1024);
    printf("%zu streams, %.1f MB decoded\n\n", streams.size(), static_cast<double>(total) / 1e6);
    printf("%-34s %10s %10s %8s\n", "codec", "varnel", "anchor", "ratio");

    // Takes the measured codec first and its anchor second, so a ratio above 1 means the first is
    // faster.
    auto row = [](const char *name, double a, double b) {
        printf("%-34s %7.1f MB/s %7.1f MB/s %8.2f\n", name, a, b, a / b);
    };

    const double zinf = speed(total, repeats, [&] {
        for (const bytes &z : z6) {
            uLongf n = static_cast<uLongf>(out.size());
            uncompress(out.data(), &n, z.data(), static_cast<uLong>(z.size()));
        }
    });
    const double inf = speed(total, repeats, [&] {
        for (const bytes &z : z6) {
            uint64_t n = 0;
            (void)inflate_decompress(z.data(), z.size(), out.data(), out.size(), &n);
        }
    });
    const double inf_plain = speed(total, repeats, [&] {
        for (const bytes &z : z6) {
            uint64_t n = 0;
            (void)plain::inflate_run(z.data(), z.size(), out.data(), out.size(), &n);
        }
    });
    const double raw = speed(total, repeats, [&] {
        // The raw inflater takes bare DEFLATE data, so the 2-byte zlib header and 4-byte Adler-32
        // trailer are left out: a 100-byte stream passes 94 bytes from offset 2. The zlib figure
        // it is set against includes checking that trailer.
        for (const bytes &z : z6)
            (void)nu_inflate(z.data() + 2, z.size() - 6, out.data(), out.size());
    });
    const double raw_plain = speed(total, repeats, [&] {
        for (const bytes &z : z6)
            (void)plain::nu_inflate(z.data() + 2, z.size() - 6, out.data(), out.size());
    });
    row("stream inflater vs zlib", inf, zinf);
    row("raw inflater vs zlib", raw, zinf);
    row("stream inflater vs plain path", inf, inf_plain);
    row("raw inflater vs plain path", raw, raw_plain);

    uint64_t zsize = 0;
    const double zdef = speed(total, repeats, [&] {
        // speed calls this several times, so the sum restarts on each run and ends as the size of
        // one pass.
        zsize = 0;
        for (const bytes &s : streams) {
            uLongf n = static_cast<uLongf>(out.size());
            bytes &o = out;
            if (compressBound(static_cast<uLong>(s.size())) > n) continue;
            compress2(o.data(), &n, s.data(), static_cast<uLong>(s.size()), 6);
            zsize += n;
        }
    });
    uint64_t nsize = 0;
    // nu_deflate hands back a new buffer for each stream, so its time includes allocation and
    // release, while the zlib loop writes into one reused buffer.
    const double def = speed(total, repeats, [&] {
        nsize = 0;
        for (const bytes &s : streams) {
            uint8_t *z = nullptr;
            uint64_t n = 0;
            if (nu_deflate(s.data(), s.size(), &z, &n) == 0) nsize += n;
            free(z);
        }
    });
    const double def_plain = speed(total, repeats, [&] {
        for (const bytes &s : streams) {
            uint8_t *z = nullptr;
            uint64_t n = 0;
            if (plain::nu_deflate(s.data(), s.size(), &z, &n) == 0) free(z);
        }
    });
    // One long stream (all streams end to end) on four threads against one.
    bytes joined;
    // The joined stream holds exactly total bytes, so the speeds below can use the same total.
    for (const bytes &s : streams) joined.insert(joined.end(), s.begin(), s.end());
    const double one = speed(total, repeats, [&] {
        uint8_t *z = nullptr;
        uint64_t n = 0;
        if (nu_deflate(joined.data(), joined.size(), &z, &n) == 0) free(z);
    });
    const double four = speed(total, repeats, [&] {
        uint8_t *z = nullptr;
        uint64_t n = 0;
        if (codecs::deflate_threads(joined.data(), joined.size(), &z, &n, 4) == 0) free(z);
    });
    row("DEFLATE encoder vs zlib -6", def, zdef);
    row("DEFLATE, 4 threads vs 1 (joined)", four, one);
    row("DEFLATE encoder vs plain path", def, def_plain);
    printf("%-34s %10.2f%% %9.2f%%\n", "  size (of decoded)",
           100.0 * static_cast<double>(nsize) / static_cast<double>(total),
           100.0 * static_cast<double>(zsize) / static_cast<double>(total));

    const double lzw_a = speed(total, repeats, [&] {
        for (const bytes &z : lz) (void)lzw_anchor(z.data(), z.size(), out.data(), out.size());
    });
    const double lzw = speed(total, repeats, [&] {
        for (const bytes &z : lz) {
            uint64_t n = 0;
            (void)lzw_decompress(z.data(), z.size(), out.data(), out.size(), &n);
        }
    });
    const double lzw_plain = speed(total, repeats, [&] {
        for (const bytes &z : lz) {
            uint64_t n = 0;
            (void)plain::lzw_decompress(z.data(), z.size(), out.data(), out.size(), &n);
        }
    });
    row("LZW decoder vs table-driven", lzw, lzw_a);
    row("LZW decoder vs plain path", lzw, lzw_plain);

    // The stronger encoder: size (percent of the decoded bytes) and speed against zlib -9 and,
    // where installed, libdeflate -12.
    printf("\n%-34s %10s %10s\n", "stronger encoder", "size", "speed");
    auto size_row = [&](const char *name, uint64_t bytes, double mbs) {
        printf("%-34s %9.3f%% %7.1f MB/s\n", name,
               100.0 * static_cast<double>(bytes) / static_cast<double>(total), mbs);
    };
    uint64_t z9 = 0;
    const double z9s = speed(total, repeats, [&] {
        z9 = 0;
        for (const bytes &s : streams) {
            uLongf n = static_cast<uLongf>(out.size());
            if (compressBound(static_cast<uLong>(s.size())) > n) continue;
            compress2(out.data(), &n, s.data(), static_cast<uLong>(s.size()), 9);
            z9 += n;
        }
    });
    size_row("zlib -9", z9, z9s);
    // Size and time as ratios to zlib -9's (time: below 1 is faster).
    auto z9_row = [&](uint64_t bytes, double mbs) {
        // Both speeds cover the same bytes, so their inverse ratio is the time ratio: zlib at 20
        // MB/s against an encoder at 40 gives 0.5.
        printf("%-34s %9.4f  %9.3f\n", "  vs zlib -9 (size, time)",
               static_cast<double>(bytes) / static_cast<double>(z9), z9s / mbs);
    };
    size_row("nu_deflate", nsize, def);
    z9_row(nsize, def);
    // Stays 0 when libdeflate is not built in, and the effort loop uses that to leave out its
    // comparison rows.
    uint64_t ld12 = 0;
    double ld12s = 0;
#ifdef VARNEL_HAVE_LIBDEFLATE
    libdeflate_compressor *ld = libdeflate_alloc_compressor(12);
    ld12s = speed(total, repeats, [&] {
        ld12 = 0;
        for (const bytes &s : streams) {
            const size_t bound = libdeflate_zlib_compress_bound(ld, s.size());
            if (bound > out.size()) out.resize(bound);
            ld12 += libdeflate_zlib_compress(ld, s.data(), s.size(), out.data(), out.size());
        }
    });
    libdeflate_free_compressor(ld);
    size_row("libdeflate -12", ld12, ld12s);
#endif
    if (zopfli) {
        // A writable array, because mkdtemp replaces the X characters in place.
        char dir[] = "/tmp/codec_bench.XXXXXX";
        if (mkdtemp(dir) == nullptr) {
            perror("mkdtemp");
            return 1;
        }
        int64_t zs = 0;
        const double t0 = now();
        for (const bytes &s : streams) {
            const int64_t n = zopfli_size(dir, s);
            if (n < 0) {
                fprintf(stderr, "codec_bench: zopfli could not be run\n");
                // A failure suppresses only the zopfli row; the files are still removed and the
                // benchmark goes on.
                zs = -1;
                break;
            }
            zs += n;
        }
        const double t = now() - t0;
        unlink((std::string(dir) + "/in").c_str());
        unlink((std::string(dir) + "/out").c_str());
        // rmdir removes only an empty directory, so both files have to go first.
        rmdir(dir);
        if (zs >= 0)
            size_row("zopfli (command)", static_cast<uint64_t>(zs),
                     static_cast<double>(total) / t / 1e6);
    }
    // Through deflate_at, the entry the pipeline's effort settings reach the encoder by.
    for (int effort : {1, 4, 5, 6, 7, 8, 9, 12}) {
        uint64_t sz = 0;
        const double sp = speed(total, repeats, [&] {
            sz = 0;
            for (const bytes &s : streams) {
                uint8_t *z = nullptr;
                uint64_t n = 0;
                if (codecs::deflate_at(effort, s.data(), s.size(), &z, &n) == 0) sz += n;
                free(z);
            }
        });
        char name[64];
        snprintf(name, sizeof name, "deflate_strong effort %d", effort);
        size_row(name, sz, sp);
        z9_row(sz, sp);
        if (ld12 != 0) {
            printf("%-34s %9.4f  %9.2f\n", "  vs libdeflate -12 (size, speed)",
                   static_cast<double>(sz) / static_cast<double>(ld12), sp / ld12s);
        }
    }

    // JPEG against the system libjpeg on the same pixels, the decoders on libjpeg's stream.
    {
        const int w = 1024, h = 768;
        const bytes px = photo_rgba(w, h);
        // Given to speed in place of a byte count: 786,432 pixels in 10 ms come out as about 78.6
        // MP/s.
        const uint64_t pixels = static_cast<uint64_t>(w) * h;
        bytes ref;
        uint64_t ours_len = 0;
        const double enc_ours = speed(pixels, repeats, [&] {
            uint8_t *p = nu_jpeg_write_mem(w, h, px.data(), 85, &ours_len);
            free(p);
        });
        // Also fills ref, which both decoders read, so this has to run before them.
        const double enc_lib = speed(pixels, repeats, [&] { ref = libjpeg_encode(w, h, px, 85); });
        bytes rgba;
        const double dec_lib = speed(pixels, repeats, [&] { libjpeg_decode(ref, &rgba); });
        const double dec_ours = speed(pixels, repeats, [&] {
            int32_t dw = 0, dh = 0;
            const char *error = nullptr;
            free(nu_jpeg_decode_impl(ref.data(), ref.size(), &dw, &dh, &error));
        });
        printf("\n%-34s %10s %10s %8s\n", "JPEG, 1024x768 q85", "varnel", "libjpeg", "ratio");
        printf("%-34s %7.1f MP/s %7.1f MP/s %8.2f\n", "encode speed", enc_ours, enc_lib,
               enc_ours / enc_lib);
        // Here a ratio below 1 means the smaller file is ours.
        printf("%-34s %10" PRIu64 " %10zu %8.3f\n", "encode size (bytes)", ours_len, ref.size(),
               static_cast<double>(ours_len) / static_cast<double>(ref.size()));
        printf("%-34s %7.1f MP/s %7.1f MP/s %8.2f\n", "decode speed", dec_ours, dec_lib,
               dec_ours / dec_lib);
    }
    return 0;
}
