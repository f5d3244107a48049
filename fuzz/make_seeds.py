#!/usr/bin/env python3
"""Writes the fuzz seeds under fuzz/seeds/<harness>/ (Python 3 standard library only).

Every seed is a small valid input that reaches deep into its decoder: zlib and raw DEFLATE in
stored, fixed and dynamic blocks (RFC 1950/1951), PDF LZW with early change (ISO 32000-1
§7.4.4), baseline JPEG built by a tiny encoder below (ITU-T T.81), PNG of several colour types
and filters (ISO/IEC 15948), tiny PDFs with exact offsets (ISO 32000-1 §7.5), page contents,
and tiny TrueType, CFF and Type 1 font programs. The output is fixed for a given zlib; rerun
the script and commit the seeds when it changes. The progressive JPEG seeds
(seeds/jpeg/prog*.jpg, T.81 Annex G scan scripts) come from another encoder and are kept as they
are: the script neither writes nor removes them.
"""

import base64
import heapq
import math
import os
import struct
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))


def lcg_bytes(n, seed):
    """Deterministic pseudo-random bytes (a 32-bit linear congruential generator)."""
    out = bytearray()
    x = seed
    for _ in range(n):
        x = (x * 1103515245 + 12345) & 0xFFFFFFFF
        out.append(x >> 24)
    return bytes(out)


def text_sample():
    words = [b"stream", b"endobj", b"obj", b"<<", b">>", b"/Type", b"/Page", b"0 0 612 792"]
    out = bytearray()
    for i in range(400):
        out += words[(i * 7 + i // 3) % len(words)] + b" "
    return bytes(out)


def deflate(data, level=9, wbits=15, strategy=zlib.Z_DEFAULT_STRATEGY):
    c = zlib.compressobj(level, zlib.DEFLATED, wbits, 9, strategy)
    return c.compress(data) + c.flush()


# ---- LZW, ISO 32000-1 §7.4.4: codes 9 to 12 bits MSB first, 256 clear, 257 end ----


def lzw_encode(data):
    """The decoder adds each entry one code after the encoder and widens one code early, so the
    encoder widens when its own next code reaches 2^width."""
    acc = 0
    nacc = 0
    out = bytearray()
    width = 9

    def emit(code):
        nonlocal acc, nacc
        acc = (acc << width) | code
        nacc += width
        while nacc >= 8:
            nacc -= 8
            out.append((acc >> nacc) & 0xFF)

    table = {bytes([i]): i for i in range(256)}
    next_code = 258
    emit(256)
    w = b""
    for c in data:
        wc = w + bytes([c])
        if wc in table:
            w = wc
            continue
        emit(table[w])
        table[wc] = next_code
        next_code += 1
        if next_code == (1 << width) and width < 12:
            width += 1
        if next_code == 4094:
            emit(256)
            table = {bytes([i]): i for i in range(256)}
            next_code = 258
            width = 9
        w = bytes([c])
    if w:
        emit(table[w])
        next_code += 1
        if next_code == (1 << width) and width < 12:
            width += 1
    emit(257)
    if nacc:
        out.append((acc << (8 - nacc)) & 0xFF)
    return bytes(out)


# ---- Baseline JPEG, ITU-T T.81 sequential Huffman ----

ZZ = [0, 1, 8, 16, 9, 2, 3, 10, 17, 24, 32, 25, 18, 11, 4, 5, 12, 19, 26, 33, 40, 48, 41, 34, 27,
      20, 13, 6, 7, 14, 21, 28, 35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23, 30, 37, 44, 51,
      58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63]

# T.81 Table K.1 (luminance) at quality 50, and a flat table for chroma.
QLUM = [16, 11, 10, 16, 24, 40, 51, 61, 12, 12, 14, 19, 26, 58, 60, 55, 14, 13, 16, 24, 40, 57,
        69, 56, 14, 17, 22, 29, 51, 87, 80, 62, 18, 22, 37, 56, 68, 109, 103, 77, 24, 35, 55, 64,
        81, 104, 113, 92, 49, 64, 78, 87, 103, 121, 120, 101, 72, 92, 95, 98, 112, 100, 103, 99]
QFLAT = [12] * 64


def fdct(block):
    """8 x 8 forward DCT of T.81 §A.3.3 over level-shifted samples, natural order."""
    out = [0.0] * 64
    for v in range(8):
        for u in range(8):
            cu = math.sqrt(0.5) if u == 0 else 1.0
            cv = math.sqrt(0.5) if v == 0 else 1.0
            s = 0.0
            for y in range(8):
                for x in range(8):
                    s += (block[y * 8 + x] - 128) * math.cos((2 * x + 1) * u * math.pi / 16) * \
                        math.cos((2 * y + 1) * v * math.pi / 16)
            out[v * 8 + u] = 0.25 * cu * cv * s
    return out


def category(v):
    return abs(v).bit_length()


def huff_lengths(freq):
    """Code lengths by Huffman's method; a reserved symbol of the lowest weight takes the
    all-ones code, which T.81 §C forbids, and is then dropped."""
    items = [(f, i, [s]) for i, (s, f) in enumerate(sorted(freq.items()))]
    items.append((0, len(items), [-1]))
    heapq.heapify(items)
    depth = {s: 0 for s in list(freq) + [-1]}
    order = len(items)
    while len(items) > 1:
        fa, _, a = heapq.heappop(items)
        fb, _, b = heapq.heappop(items)
        for s in a + b:
            depth[s] += 1
        heapq.heappush(items, (fa + fb, order, a + b))
        order += 1
    assert max(depth.values()) <= 16
    return depth


def huff_table(freq):
    """(BITS, HUFFVAL, code map) of T.81 §B.2.4.2 and Annex C for the used symbols."""
    depth = huff_lengths(freq)
    syms = sorted(depth, key=lambda s: (depth[s], s == -1, s))
    bits = [0] * 16
    codes = {}
    code = 0
    prev_len = 0
    for s in syms:
        n = depth[s]
        code <<= n - prev_len
        prev_len = n
        if s >= 0:
            codes[s] = (code, n)
            bits[n - 1] += 1
        code += 1
    vals = [s for s in syms if s >= 0]
    return bits, vals, codes


def block_symbols(q, pred):
    """(DC symbol and bits, AC symbols and bits) for one quantised block in zig-zag order."""
    diff = q[0] - pred
    dc = (category(diff), diff)
    ac = []
    run = 0
    for k in range(1, 64):
        v = q[k]
        if v == 0:
            run += 1
            continue
        while run > 15:
            ac.append((0xF0, 0))
            run -= 16
        ac.append(((run << 4) | category(v), v))
        run = 0
    if run:
        ac.append((0x00, 0))
    return dc, ac


def jpeg_encode(width, height, planes, sampling, restart=0, adobe=None):
    """planes: one full-resolution sample list per component; sampling: (h, v) per component.
    Chroma with smaller factors is averaged down. Returns the JFIF (or Adobe) bytes."""
    ncomp = len(planes)
    hmax = max(h for h, _ in sampling)
    vmax = max(v for _, v in sampling)
    mcux = (width + 8 * hmax - 1) // (8 * hmax)
    mcuy = (height + 8 * vmax - 1) // (8 * vmax)
    qsel = [0] + [1] * (ncomp - 1) if adobe is None else [0] * ncomp
    tables = [QLUM, QFLAT]

    def sample(c, x, y):
        h, v = sampling[c]
        sx, sy = hmax // h, vmax // v
        acc = 0
        for dy in range(sy):
            for dx in range(sx):
                px = min(x * sx + dx, width - 1)
                py = min(y * sy + dy, height - 1)
                acc += planes[c][py * width + px]
        return acc // (sx * sy)

    # Quantised blocks in scan order, with their component.
    blocks = []
    for my in range(mcuy):
        for mx in range(mcux):
            for c in range(ncomp):
                h, v = sampling[c]
                for by in range(v):
                    for bx in range(h):
                        b = [sample(c, (mx * h + bx) * 8 + x, (my * v + by) * 8 + y)
                             for y in range(8) for x in range(8)]
                        f = fdct(b)
                        qt = tables[qsel[c]]
                        blocks.append((c, [int(round(f[ZZ[k]] / qt[ZZ[k]])) for k in range(64)]))
    per_mcu = sum(h * v for h, v in sampling)

    # Symbols per block, predictors reset at every restart interval (T.81 §F.1.2.1.3).
    coded = []
    pred = [0] * ncomp
    for i, (c, q) in enumerate(blocks):
        if restart and i % (per_mcu * restart) == 0:
            pred = [0] * ncomp
        dc, ac = block_symbols(q, pred[c])
        pred[c] = q[0]
        coded.append((c, dc, ac))
    tsel = [0] + [1] * (ncomp - 1)
    dcf = [{}, {}]
    acf = [{}, {}]
    for c, dc, ac in coded:
        t = tsel[c]
        dcf[t][dc[0]] = dcf[t].get(dc[0], 0) + 1
        for s, _ in ac:
            acf[t][s] = acf[t].get(s, 0) + 1
    ntab = 2 if ncomp > 1 else 1
    dct = [huff_table(dcf[t]) for t in range(ntab)]
    act = [huff_table(acf[t]) if acf[t] else huff_table({0: 1}) for t in range(ntab)]

    out = bytearray(b"\xFF\xD8")

    def segment(marker, body):
        out.extend(struct.pack(">BBH", 0xFF, marker, len(body) + 2))
        out.extend(body)

    if adobe is None:
        segment(0xE0, b"JFIF\x00\x01\x01\x00\x00\x01\x00\x01\x00\x00")
    else:
        segment(0xEE, b"Adobe" + struct.pack(">HHHB", 100, 0, 0, adobe))
    for t in range(2 if 1 in qsel else 1):
        segment(0xDB, bytes([t]) + bytes(tables[t][ZZ[k]] for k in range(64)))
    sof = struct.pack(">BHHB", 8, height, width, ncomp)
    for c in range(ncomp):
        sof += bytes([c + 1, (sampling[c][0] << 4) | sampling[c][1], qsel[c]])
    segment(0xC0, sof)
    for t in range(ntab):
        segment(0xC4, bytes([t]) + bytes(dct[t][0]) + bytes(dct[t][1]))
        segment(0xC4, bytes([0x10 | t]) + bytes(act[t][0]) + bytes(act[t][1]))
    if restart:
        segment(0xDD, struct.pack(">H", restart))
    sos = bytes([ncomp]) + b"".join(bytes([c + 1, (tsel[c] << 4) | tsel[c]])
                                    for c in range(ncomp)) + b"\x00\x3F\x00"
    segment(0xDA, sos)

    acc = 0
    nacc = 0
    data = bytearray()

    def put(code, n):
        nonlocal acc, nacc
        acc = (acc << n) | code
        nacc += n
        while nacc >= 8:
            nacc -= 8
            byte = (acc >> nacc) & 0xFF
            data.append(byte)
            if byte == 0xFF:
                data.append(0)  # T.81 §F.1.2.3 byte stuffing
        acc &= (1 << nacc) - 1

    def flush():
        nonlocal nacc
        if nacc:
            put((1 << (8 - nacc)) - 1, 8 - nacc)  # pad with one bits (T.81 §F.1.2.3)

    def magnitude(v, n):
        return v if v >= 0 else v + (1 << n) - 1

    rst = 0
    for i, (c, dc, ac) in enumerate(coded):
        if restart and i and i % (per_mcu * restart) == 0:
            flush()
            data.extend(bytes([0xFF, 0xD0 + rst]))
            rst = (rst + 1) & 7
        t = tsel[c]
        code, n = dct[t][2][dc[0]]
        put(code, n)
        if dc[0]:
            put(magnitude(dc[1], dc[0]), dc[0])
        for s, v in ac:
            code, n = act[t][2][s]
            put(code, n)
            if s & 15:
                put(magnitude(v, s & 15), s & 15)
    flush()
    out.extend(data)
    out.extend(b"\xFF\xD9")
    return bytes(out)


def rgb_to_ycc(r, g, b):
    """JFIF conversion (ITU-T T.871 §7)."""
    def clip(v):
        return max(0, min(255, int(round(v))))
    y = [clip(0.299 * r[i] + 0.587 * g[i] + 0.114 * b[i]) for i in range(len(r))]
    cb = [clip(128 - 0.168736 * r[i] - 0.331264 * g[i] + 0.5 * b[i]) for i in range(len(r))]
    cr = [clip(128 + 0.5 * r[i] - 0.418688 * g[i] - 0.081312 * b[i]) for i in range(len(r))]
    return [y, cb, cr]


def test_pattern(width, height):
    r = [(x * 255) // max(1, width - 1) for y in range(height) for x in range(width)]
    g = [(y * 255) // max(1, height - 1) for y in range(height) for x in range(width)]
    b = [((x // 4 + y // 4) % 2) * 200 + 20 for y in range(height) for x in range(width)]
    return r, g, b


def jpeg_seeds():
    r, g, b = test_pattern(8, 8)
    grey8 = jpeg_encode(8, 8, [g], [(1, 1)])
    r, g, b = test_pattern(20, 12)
    ycc420 = jpeg_encode(20, 12, rgb_to_ycc(r, g, b), [(2, 2), (1, 1), (1, 1)])
    r, g, b = test_pattern(24, 16)
    ycc444_rst = jpeg_encode(24, 16, rgb_to_ycc(r, g, b), [(1, 1)] * 3, restart=2)
    r, g, b = test_pattern(16, 8)
    ycc422 = jpeg_encode(16, 8, rgb_to_ycc(r, g, b), [(2, 1), (1, 1), (1, 1)])
    r, g, b = test_pattern(8, 8)
    cmyk = jpeg_encode(8, 8, [r, g, b, [255 - v for v in g]], [(1, 1)] * 4, adobe=0)
    return {"grey_8x8.jpg": grey8, "ycc420_20x12.jpg": ycc420, "ycc444_restart.jpg": ycc444_rst,
            "ycc422_16x8.jpg": ycc422, "adobe_cmyk_8x8.jpg": cmyk}


# ---- PNG, ISO/IEC 15948 ----


def png_chunk(kind, body):
    return struct.pack(">I", len(body)) + kind + body + \
        struct.pack(">I", zlib.crc32(kind + body) & 0xFFFFFFFF)


def paeth(a, b, c):
    p = a + b - c
    pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
    if pa <= pb and pa <= pc:
        return a
    return b if pb <= pc else c


def png_filter(rows, bpp, kinds):
    """Applies filter type kinds[y % len(kinds)] to each row (ISO/IEC 15948 §9.2)."""
    out = bytearray()
    prev = bytes(len(rows[0]))
    for y, row in enumerate(rows):
        t = kinds[y % len(kinds)]
        out.append(t)
        for i, x in enumerate(row):
            a = row[i - bpp] if i >= bpp else 0
            b = prev[i]
            c = prev[i - bpp] if i >= bpp else 0
            pred = [0, a, b, (a + b) // 2, paeth(a, b, c)][t]
            out.append((x - pred) & 0xFF)
        prev = row
    return bytes(out)


def png_file(width, height, depth, ctype, rows, bpp, kinds, extra=b"", idat_parts=1):
    z = zlib.compress(png_filter(rows, bpp, kinds), 9)
    ihdr = struct.pack(">IIBBBBB", width, height, depth, ctype, 0, 0, 0)
    out = b"\x89PNG\r\n\x1a\n" + png_chunk(b"IHDR", ihdr) + extra
    step = (len(z) + idat_parts - 1) // idat_parts
    for i in range(0, len(z), step):
        out += png_chunk(b"IDAT", z[i:i + step])
    return out + png_chunk(b"IEND", b"")


def png_seeds():
    seeds = {}
    w, h = 7, 5
    r, g, b = test_pattern(w, h)
    rows = [bytes(v for x in range(w) for v in (r[y * w + x], g[y * w + x], b[y * w + x]))
            for y in range(h)]
    seeds["rgb8_all_filters.png"] = png_file(w, h, 8, 2, rows, 3, [0, 1, 2, 3, 4])
    rows = [bytes(v for x in range(w) for v in (r[y * w + x], g[y * w + x], b[y * w + x],
                                               (x * 40) & 0xFF)) for y in range(h)]
    seeds["rgba8_paeth_split_idat.png"] = png_file(w, h, 8, 6, rows, 4, [4], idat_parts=3)
    rows = [bytes([0b10110010, 0b01000000]) for _ in range(3)]
    seeds["grey1_10x3.png"] = png_file(10, 3, 1, 0, rows, 1, [0, 2])
    rows = [bytes([0x1B, 0xE4]) for _ in range(2)]
    plte = png_chunk(b"PLTE", bytes([255, 0, 0, 0, 255, 0, 0, 0, 255, 40, 40, 40]))
    trns = png_chunk(b"tRNS", bytes([255, 128]))
    seeds["palette2_trns.png"] = png_file(8, 2, 2, 3, rows, 1, [1], extra=plte + trns)
    rows = [struct.pack(">4H", 1000 * y, 65535, 30000, 5) for y in range(3)]
    seeds["grey_alpha16.png"] = png_file(2, 3, 16, 4, rows, 4, [3, 1])
    rows = [bytes([(x * 37 + y * 11) & 0xFF for x in range(5)]) for y in range(4)]
    trns = png_chunk(b"tRNS", struct.pack(">H", 37))
    seeds["grey8_trns.png"] = png_file(5, 4, 8, 0, rows, 1, [0, 1, 2], extra=trns)
    rows = [struct.pack(">6H", 65535, 0, 1234, 4321, 0, 65535) for _ in range(2)]
    seeds["rgb16.png"] = png_file(2, 2, 16, 2, rows, 6, [2])
    return seeds


# ---- PDF, ISO 32000-1 ----


class Pdf:
    """Objects appended with their offsets recorded, so the table is exact (§7.5.4)."""

    def __init__(self, version=b"1.4"):
        self.out = bytearray(b"%PDF-" + version + b"\n%\xE2\xE3\xCF\xD3\n")
        self.offsets = {}

    def obj(self, num, body):
        self.offsets[num] = len(self.out)
        self.out += b"%d 0 obj\n" % num + body + b"\nendobj\n"

    def stream(self, num, entries, data):
        self.obj(num, b"<<" + entries + b"/Length %d>>\nstream\n" % len(data) + data +
                 b"\nendstream")

    def table(self, nums, trailer):
        xref = len(self.out)
        self.out += b"xref\n"
        if 0 in nums:
            self.out += b"0 1\n0000000000 65535 f\r\n"
            nums = [n for n in nums if n]
        for n in nums:
            self.out += b"%d 1\n%010d 00000 n\r\n" % (n, self.offsets[n])
        self.out += b"trailer\n<<" + trailer + b">>\nstartxref\n%d\n%%%%EOF\n" % xref
        return xref


def page_tree(pdf, kids, extra=b""):
    pdf.obj(1, b"<</Type/Catalog/Pages 2 0 R>>")
    pdf.obj(2, b"<</Type/Pages/Kids[" + b" ".join(b"%d 0 R" % k for k in kids) +
            b"]/Count %d" % len(kids) + extra + b">>")


def pdf_seeds(jpeg_ycc):
    seeds = {}
    content = b"BT /F1 12 Tf 72 720 Td (Hello) Tj ET\n" * 8

    # Plain content stream and a font: the DEFLATE path and the classic table.
    p = Pdf()
    page_tree(p, [3], b"/MediaBox[0 0 612 792]")
    p.obj(3, b"<</Type/Page/Parent 2 0 R/Resources<</Font<</F1 5 0 R>>>>/Contents 4 0 R>>")
    p.stream(4, b"", content)
    p.obj(5, b"<</Type/Font/Subtype/Type1/BaseFont/Helvetica>>")
    p.obj(6, b"<</Title(seed)/Producer(make_seeds)>>")
    p.table(list(range(7)), b"/Size 7/Root 1 0 R/Info 6 0 R")
    seeds["plain_content.pdf"] = bytes(p.out)

    # Images: 8-bit RGB under Flate, grey uncompressed, and a DCTDecode JPEG.
    w, h = 16, 12
    r, g, b = test_pattern(w, h)
    rgb = bytes(v for i in range(w * h) for v in (r[i], g[i], b[i]))
    p = Pdf()
    page_tree(p, [3, 4])
    res = b"/Resources<</XObject<</I1 6 0 R/I2 7 0 R/I3 8 0 R>>>>"
    p.obj(3, b"<</Type/Page/Parent 2 0 R/MediaBox[0 0 200 200]" + res + b"/Contents 5 0 R>>")
    p.obj(4, b"<</Type/Page/Parent 2 0 R/CropBox[0 0 100 100]/Rotate 90" + res +
          b"/Contents[5 0 R]>>")
    p.stream(5, b"/Filter/FlateDecode", deflate(b"q 100 0 0 100 0 0 cm /I1 Do Q\n"
                                                   b"q 50 0 0 50 0 0 cm /I2 Do /I3 Do Q\n"))
    p.stream(6, b"/Type/XObject/Subtype/Image/Width %d/Height %d/ColorSpace/DeviceRGB"
             b"/BitsPerComponent 8/Filter/FlateDecode" % (w, h), deflate(rgb))
    # Big enough for its JPEG to be shorter, so the replacement is written.
    grey = bytes((x * 3 + y * 2) & 0xFF for y in range(48) for x in range(48))
    p.stream(7, b"/Type/XObject/Subtype/Image/Width 48/Height 48/ColorSpace/DeviceGray"
             b"/BitsPerComponent 8", grey)
    p.stream(8, b"/Type/XObject/Subtype/Image/Width 20/Height 12/ColorSpace/DeviceRGB"
             b"/BitsPerComponent 8/Filter/DCTDecode", jpeg_ycc)
    p.table(list(range(9)), b"/Size 9/Root 1 0 R")
    seeds["images.pdf"] = bytes(p.out)

    # Filter chains and a predictor: LZW, ASCIIHex over Flate, ASCII85, PNG Up predictor.
    p = Pdf(b"1.3")
    page_tree(p, [3])
    p.obj(3, b"<</Type/Page/Parent 2 0 R/MediaBox[0 0 612 792]/Contents[4 0 R 5 0 R 6 0 R]"
          b"/Resources<</XObject<</Im 7 0 R>>>>>>")
    p.stream(4, b"/Filter/LZWDecode", lzw_encode(content))
    p.stream(5, b"/Filter[/ASCIIHexDecode/FlateDecode]",
             deflate(content).hex().upper().encode() + b">")
    p.stream(6, b"/Filter/ASCII85Decode", base64.a85encode(content) + b"~>")
    cols = 6
    raw = b"".join(b"\x02" + bytes((x * 9 + y * 5) & 0xFF for x in range(cols)) for y in range(4))
    p.stream(7, b"/Type/XObject/Subtype/Image/Width 2/Height 4/ColorSpace/DeviceRGB"
             b"/BitsPerComponent 8/Filter/FlateDecode"
             b"/DecodeParms<</Predictor 12/Colors 3/Columns 2>>", deflate(raw))
    p.table(list(range(8)), b"/Size 8/Root 1 0 R")
    seeds["filter_chains.pdf"] = bytes(p.out)

    # PDF 1.5: objects 1 to 3 in an object stream, found through a cross-reference stream.
    p = Pdf(b"1.5")
    members = [(1, b"<</Type/Catalog/Pages 2 0 R>>"),
               (2, b"<</Type/Pages/Kids[3 0 R]/Count 1/MediaBox[0 0 300 300]>>"),
               (3, b"<</Type/Page/Parent 2 0 R/Contents 5 0 R>>")]
    head = b""
    body = b""
    for num, text in members:
        head += b"%d %d " % (num, len(body))
        body += text + b" "
    p.stream(4, b"/Type/ObjStm/N 3/First %d/Filter/FlateDecode" % len(head),
             deflate(head + body))
    p.stream(5, b"", content)
    xref_pos = len(p.out)
    rows = [(0, 0, 255)] + [(2, 4, i) for i in range(3)] + \
        [(1, p.offsets[4], 0), (1, p.offsets[5], 0), (1, xref_pos, 0)]
    data = b"".join(struct.pack(">BHB", *row) for row in rows)
    p.offsets[6] = xref_pos
    p.out += b"6 0 obj\n<</Type/XRef/Size 7/W[1 2 1]/Root 1 0 R/Filter/FlateDecode" \
             b"/Length %d>>\nstream\n" % len(deflate(data)) + deflate(data) + \
             b"\nendstream\nendobj\nstartxref\n%d\n%%%%EOF\n" % xref_pos
    seeds["objstm_xrefstm.pdf"] = bytes(p.out)

    # An incremental update that replaces the page and adds a second content stream.
    p = Pdf()
    page_tree(p, [3])
    p.obj(3, b"<</Type/Page/Parent 2 0 R/MediaBox[0 0 612 792]/Contents 4 0 R>>")
    p.stream(4, b"", content[:40])
    first = p.table(list(range(5)), b"/Size 5/Root 1 0 R")
    p.obj(3, b"<</Type/Page/Parent 2 0 R/MediaBox[0 0 612 792]/Contents[4 0 R 5 0 R]>>")
    p.stream(5, b"/Filter/FlateDecode", deflate(content))
    p.table([3, 5], b"/Size 6/Root 1 0 R/Prev %d" % first)
    seeds["incremental.pdf"] = bytes(p.out)

    # No /Root and a damaged "endobj" before the catalog: the catalog search and the /Pages
    # lookup both read on into the next object.
    seeds["damaged_endobj.pdf"] = (
        b"%PDF-1.4\n5 0 obj\n<</Length 3>>\nstream\nabc\nendstream\nendjo\n"
        b"1 0 obj\n<</Type/Catalog/Pages 2 0 R>>\nendobj\n"
        b"2 0 obj\n<</Type/Pages/Kids[3 0 R]/Count 1>>\nendobj\n"
        b"3 0 obj\n<</Type/Page/Parent 2 0 R/MediaBox[0 0 9 9]>>\nendobj\n"
        b"trailer\n<</Size 6>>\n%%EOF\n")
    # Strings, hex strings and comments that hold the word "endobj": none ends its object.
    p = Pdf()
    page_tree(p, [3])
    p.obj(3, b"<</Type/Page/Parent 2 0 R/MediaBox[0 0 612 792]/Contents 4 0 R"
          b"/PieceInfo<</A(x endobj (y) \\) endobj)/B<656e646f626a>>>>>")
    p.stream(4, b"", content[:40])
    p.obj(5, b"[1 % endobj\n 2]")
    p.table(list(range(6)), b"/Size 6/Root 1 0 R")
    seeds["endobj_in_strings.pdf"] = bytes(p.out)

    # Damaged objects that nothing needs: a dictionary that never closes, and an object whose
    # "endobj" was lost before an older definition of the page.
    p = Pdf()
    p.obj(1, b"<</Type/Catalog/Pages 2 0 R>>")
    p.obj(2, b"<</Type/Pages/Kids[3 0 R]/Count 1>>")
    p.out += b"8 0 obj\n42\n3 0 obj\n<</Type/XObject>>\nendobj\n"
    p.obj(3, b"<</Type/Page/Parent 2 0 R/MediaBox[0 0 99 99]>>")
    p.obj(5, b"<</Unclosed (x) /A [1 2")
    p.table([0, 1, 2, 3, 5], b"/Size 9/Root 1 0 R")
    seeds["damaged_unreferenced.pdf"] = bytes(p.out)

    # PDF 1.5: the catalog in an object stream coded [/ASCII85Decode /FlateDecode]; object 9
    # plain, then redefined in a later object stream; a stray header in a content stream; a
    # cross-reference stream last.
    p = Pdf(b"1.5")
    p.obj(9, b"(plain nine)")
    members = [(1, b"<</Type/Catalog/Pages 2 0 R>>"),
               (2, b"<</Type/Pages/Kids[3 0 R]/Count 1/MediaBox[0 0 300 300]>>"),
               (9, b"(member nine)")]
    head = b""
    body = b""
    for num, text in members:
        head += b"%d %d " % (num, len(body))
        body += text + b" "
    p.stream(4, b"/Type/ObjStm/N 3/First %d/Filter[/ASCII85Decode/FlateDecode]" % len(head),
             base64.a85encode(deflate(head + body)) + b"~>")
    p.obj(3, b"<</Type/Page/Parent 2 0 R/Contents 5 0 R>>")
    p.stream(5, b"", b"% 3 0 obj\n" + content[:40])
    xref_pos = len(p.out)
    rows = [(0, 0, 255), (2, 4, 0), (2, 4, 1), (1, p.offsets[3], 0), (1, p.offsets[4], 0),
            (1, p.offsets[5], 0), (1, xref_pos, 0), (0, 0, 0), (0, 0, 0), (2, 4, 2)]
    data = b"".join(struct.pack(">BHB", *row) for row in rows)
    p.out += b"6 0 obj\n<</Type/XRef/Size 10/W[1 2 1]/Root 1 0 R/Length %d>>\nstream\n" % \
        len(data) + data + b"\nendstream\nendobj\nstartxref\n%d\n%%%%EOF\n" % xref_pos
    seeds["objstm_chain_duplicates.pdf"] = bytes(p.out)

    # Page trees as writers leave them (§7.7.3): a node without /Type, a node typed /Page,
    # pages as direct dictionaries, nested and indirect /Kids, comments between the tokens, and
    # a node listed inside itself.
    p = Pdf()
    p.obj(1, b"<</Type/Catalog % /Pages 9 0 R\n/Pages 2 0 R>>")
    p.obj(2, b"<</Kids[3 0 R [4 0 R] <</Type/Page/MediaBox[0 0 9 9]>> 2 0 R 5 0 R]>>")
    p.obj(3, b"<</Type/Page/Parent 2 0 R/Kids 6 0 R>>")
    p.obj(4, b"<</Parent%c\n2 0 R/MediaBox[0 0 200 200]>>")
    p.obj(5, b"<</Type/Pages/Parent 2 0 R/Kids[<</MediaBox[0 0 1 1]>> 3 0 R 9 0 R]>>")
    p.obj(6, b"[4 0 R 3 0 R]")
    p.table(list(range(7)), b"/Size 7/Root 1 0 R")
    seeds["page_tree_shapes.pdf"] = bytes(p.out)
    return seeds


def content_seeds():
    """Page contents for the content harness: the operators its document's resources answer."""
    image_data = b"EI 99 0 0 99 0 0 cm /Im1 Do"
    return {
        "nested_q.txt": b"q 2 0 0 2 0 0 cm q 50 0 0 25 10 10 cm /Im1 Do Q /Im1 Do Q Q Q /Im1 Do",
        "forms.txt": b"q 2 0 0 2 0 0 cm /Fm1 Do Q q 0 1 -1 0 0 0 cm /Fm2 Do Q /Cyc Do",
        "inline_image.txt": b"BI /W %d /H 1 /BPC 8 /CS /G ID %s\nEI 7 0 0 7 0 0 cm /Im1 Do\n"
        b"BI /W 4 /H 2 /CS /R1 /F /DCT ID \x01\xff EI\x02 EI Q\n"
        b"BI /W 1 /H 1 /F /A85 ID EI~> EI /Im1 Do" % (len(image_data), image_data),
        "pattern_gs_font.txt": b"/Pattern cs /P1 scn 0 0 1 1 re f 3 0 0 3 0 0 cm /G1 gs "
        b"BT /T3 12 Tf (a\\101\\(b) Tj [(x) -120 <4142>] TJ ET",
        "syntax.txt": b"% comment\n/Tag <</MCID 0 /A [1 [2]]>> BDC -.5 +3 4. true null d0 "
        b") ] >> { } 1e5 1 0 0 cm EMC",
    }


# ---- Font programs: sfnt (TrueType/OpenType specification), CFF, Type 1 ----


def sfnt(tables, version=0x00010000):
    out = struct.pack(">IHHHH", version, len(tables), 0, 0, 0)
    off = 12 + 16 * len(tables)
    body = b""
    for tag, data in tables:
        out += tag + struct.pack(">III", 0, off + len(body), len(data))
        body += data + b"\0" * (-len(data) % 4)
    return out + body


def truetype_seed():
    """Four glyphs: .notdef, a simple glyph, a composite of it, a composite of the composite."""
    simple = struct.pack(">hhhhhHHB", 1, 0, 0, 9, 9, 0, 0, 0x37) + b"\x05\x05"
    def composite(*gids):
        out = struct.pack(">hhhhh", -1, 0, 0, 9, 9)
        for i, g in enumerate(gids):
            out += struct.pack(">HHhh", 0x0003 | (0x20 if i + 1 < len(gids) else 0), g, 1, 2)
        return out
    glyphs = [simple, simple, composite(1), composite(2, 1)]
    glyf, offs = b"", []
    for g in glyphs:
        offs.append(len(glyf))
        glyf += g + b"\0" * (len(g) % 2)
    offs.append(len(glyf))
    loca = b"".join(struct.pack(">H", o // 2) for o in offs)
    head = struct.pack(">IIIIHH", 0x10000, 0x10000, 0, 0x5F0F3CF5, 0, 1000) + b"\0" * 24 + \
        struct.pack(">HHhhh", 0, 8, 2, 0, 0)
    maxp = struct.pack(">IH", 0x5000, len(glyphs))
    cmap = struct.pack(">HHHHI", 0, 1, 1, 0, 12) + struct.pack(">HHH", 0, 262, 0) + \
        bytes(65) + b"\x01\x02\x03" + bytes(188)
    return sfnt([(b"DSIG", bytes(8)), (b"cmap", cmap), (b"glyf", glyf), (b"head", head),
                 (b"loca", loca), (b"maxp", maxp)])


def cff_num(v):
    if -107 <= v <= 107:
        return bytes([v + 139])
    return b"\x1c" + struct.pack(">h", v)


def cff_index(items):
    if not items:
        return b"\0\0"
    out = struct.pack(">HB", len(items), 4)
    off = 1
    out += struct.pack(">I", off)
    for i in items:
        off += len(i)
        out += struct.pack(">I", off)
    return out + b"".join(items)


def off5(v):
    return b"\x1d" + struct.pack(">I", v)


def cff_seed(cid=False):
    """Name-keyed: A (local subr), B (global subr), acute, Aacute as seac, C with a hintmask.
    CID-keyed: the same charstrings over two Font DICTs, FDSelect format 3."""
    move = cff_num(10) + cff_num(20) + b"\x15"
    cs = [b"\x0e", move + cff_num(-107) + b"\x0a\x0e", move + cff_num(-107) + b"\x1d\x0e",
          move + b"\x0e", cff_num(0) + cff_num(0) + cff_num(65) + cff_num(194) + b"\x0e",
          cff_num(0) + cff_num(10) + b"\x01" + cff_num(5) + cff_num(5) + b"\x13\x80" + move +
          b"\x0e"]
    sids = [34, 35, 125, 171, 36] if not cid else [1, 2, 3, 4, 5]
    charset = b"\0" + b"".join(struct.pack(">H", s) for s in sids)
    fdselect = struct.pack(">BHHBHBH", 3, 2, 0, 0, 3, 1, len(cs)) if cid else b""
    subrs = cff_index([cff_num(3) + cff_num(3) + b"\x05\x0b"])
    priv = cff_num(-20) + cff_num(0) + b"\x06"
    priv += off5(len(priv) + 6) + b"\x13"
    nfd = 2 if cid else 1
    names, strings = cff_index([b"Seed"]), cff_index([b"Adobe", b"Identity"] if cid else [])
    gsubrs = cff_index([cff_num(5) + cff_num(5) + b"\x05\x0b"])
    csi = cff_index(cs)

    def top(charset_at, cs_at, fd_at, sel_at, priv_at):
        t = cff_num(391) + cff_num(392) + cff_num(0) + b"\x0c\x1e" if cid else b""
        t += off5(charset_at) + b"\x0f" + off5(cs_at) + b"\x11"
        if cid:
            t += off5(fd_at) + b"\x0c\x24" + off5(sel_at) + b"\x0c\x25"
        else:
            t += off5(len(priv)) + off5(priv_at) + b"\x12"
        return t
    size = len(top(0, 0, 0, 0, 0))
    pos = 4 + len(names) + len(cff_index([bytes(size)])) + len(strings) + len(gsubrs)
    charset_at = pos
    pos += len(charset)
    sel_at = pos
    pos += len(fdselect)
    cs_at = pos
    pos += len(csi)
    fd_at = pos
    if cid:
        pos += len(cff_index([bytes(11)] * nfd))
    priv_at = []
    for _ in range(nfd):
        priv_at.append(pos)
        pos += len(priv) + len(subrs)
    fdarray = cff_index([off5(len(priv)) + off5(a) + b"\x12" for a in priv_at]) if cid else b""
    return (b"\x01\x00\x04\x04" + names + cff_index([top(charset_at, cs_at, fd_at, sel_at,
                                                              priv_at[0])]) +
            strings + gsubrs + charset + fdselect + csi + fdarray + (priv + subrs) * nfd)


def t1_crypt(data, r, encrypt):
    out = bytearray()
    for c in data:
        o = c ^ (r >> 8)
        r = (((o if encrypt else c) + r) * 52845 + 22719) & 0xFFFF
        out.append(o)
    return bytes(out)


def type1_seed(hex_part=False):
    clear = (b"%!PS-AdobeFont-1.0: Seed 001.000\n/FontName /Seed def\n"
             b"/Encoding StandardEncoding def\ncurrentfile eexec\n")
    def cs(plain):
        return t1_crypt(b"\0\0\0\0" + plain, 4330, True)
    hsbw = bytes([139, 239, 13])
    glyphs = [(b".notdef", hsbw + b"\x0e"), (b"A", hsbw + bytes([144, 144, 5, 14])),
              (b"acute", hsbw + bytes([146, 146, 5, 14])),
              (b"Aacute", bytes([139, 139, 139, 204, 247, 86, 12, 6]))]
    priv = (b"dup /Private 8 dict dup begin\n/RD{string currentfile exch readstring pop}"
            b"executeonly def\n/ND{noaccess def}executeonly def\n/lenIV 4 def\n"
            b"2 index /CharStrings 4 dict dup begin\n")
    for name, plain in glyphs:
        c = cs(plain)
        priv += b"/" + name + b" " + str(len(c)).encode() + b" RD " + c + b" ND\n"
    priv += b"end\nend\nreadonly put\nnoaccess put\nmark currentfile closefile\n"
    enc = t1_crypt(b"\x11\x22\x33\x44" + priv, 55665, True)
    if hex_part:
        enc = base64.b16encode(enc).lower()
    return clear + enc + (b"0" * 64 + b"\n") * 8 + b"cleartomark\n"


def font_seeds():
    cff = cff_seed()
    head = struct.pack(">IIIIHH", 0x10000, 0x10000, 0, 0x5F0F3CF5, 0, 1000) + bytes(24) + \
        struct.pack(">HHhhh", 0, 8, 2, 0, 0)
    otf = sfnt([(b"CFF ", cff), (b"head", head), (b"maxp", struct.pack(">IH", 0x5000, 6))],
               0x4F54544F)
    return {
        "truetype.ttf": truetype_seed(),
        "name_keyed.cff": cff,
        "cid_keyed.cff": cff_seed(cid=True),
        "opentype_cff.otf": otf,
        "binary.t1": type1_seed(),
        "hex.t1": type1_seed(hex_part=True),
    }


# ---- varnel_compress_mem: a settings byte, then the PDF (see fuzz_compress.cpp) ----

RECOMMENDED = 0xF0  # level 0, one thread, subset fonts, object streams, drop unused, merge


def settings(level=0, lossless=0, threads=1, subset=1, objstm=1, drop=1, merge=1):
    return bytes([level | lossless << 2 | (threads == 2) << 3 | subset << 4 | objstm << 5 |
                  drop << 6 | merge << 7])


def font_pdf(font_seed):
    """One page showing text in an embedded TrueType font and an embedded bare CFF font, so the
    subsetting route reads both programs and the glyphs the content selects."""
    p = Pdf()
    page_tree(p, [3], b"/MediaBox[0 0 200 200]")
    p.obj(3, b"<</Type/Page/Parent 2 0 R/Resources<</Font<</T1 5 0 R/C1 8 0 R>>>>"
          b"/Contents 4 0 R>>")
    p.stream(4, b"", b"BT /T1 12 Tf 10 10 Td (ab) Tj /C1 12 Tf (\001\002) Tj ET\n")
    p.obj(5, b"<</Type/Font/Subtype/TrueType/BaseFont/SeedTT/FirstChar 97/LastChar 99"
          b"/Widths[500 500 500]/Encoding/WinAnsiEncoding/FontDescriptor 6 0 R>>")
    p.obj(6, b"<</Type/FontDescriptor/FontName/SeedTT/Flags 32/FontBBox[0 0 9 9]"
          b"/ItalicAngle 0/Ascent 9/Descent 0/CapHeight 9/StemV 80/FontFile2 7 0 R>>")
    tt = font_seed["truetype.ttf"]
    p.stream(7, b"/Filter/FlateDecode/Length1 %d" % len(tt), deflate(tt))
    p.obj(8, b"<</Type/Font/Subtype/Type1/BaseFont/SeedCFF/FirstChar 1/LastChar 2"
          b"/Widths[500 500]/FontDescriptor 9 0 R>>")
    p.obj(9, b"<</Type/FontDescriptor/FontName/SeedCFF/Flags 4/FontBBox[0 0 9 9]"
          b"/ItalicAngle 0/Ascent 9/Descent 0/CapHeight 9/StemV 80/FontFile3 10 0 R>>")
    p.stream(10, b"/Subtype/Type1C/Filter/FlateDecode", deflate(font_seed["name_keyed.cff"]))
    p.table(list(range(11)), b"/Size 11/Root 1 0 R")
    return bytes(p.out)


def compress_seeds(pdf, font_seed):
    seeds = {}
    # Each document under a different setting, so that together they cover every bit.
    variants = [settings(), settings(level=1), settings(level=2, threads=2),
                settings(level=2, lossless=1, objstm=0), settings(subset=0, drop=0, merge=0),
                settings(level=1, threads=2, objstm=0, merge=0),
                settings(level=2, drop=0), settings(lossless=1, subset=0),
                settings(level=1, lossless=1, threads=2, drop=0, merge=0)]
    for (name, data), head in zip(sorted(pdf.items()), variants):
        seeds[name] = head + data
    fonts = font_pdf(font_seed)
    seeds["fonts_subset.pdf"] = settings(level=2) + fonts
    seeds["fonts_kept.pdf"] = settings(subset=0, objstm=0, threads=2) + fonts

    # The smaller files of the shared corpus, when it is there, under the recommended settings.
    corpus = os.path.join(HERE, "..", "..", "shared", "corpus")
    if os.path.isdir(corpus):
        for name in sorted(os.listdir(corpus)):
            path = os.path.join(corpus, name)
            if not name.lower().endswith(".pdf") or os.path.getsize(path) > 20000:
                continue
            with open(path, "rb") as f:
                seeds["corpus_" + name] = bytes([RECOMMENDED]) + f.read()
    return seeds


def main():
    text = text_sample()
    noise = lcg_bytes(3000, 7)
    mixed = text[:800] + noise[:300] + text[:800]
    seeds = {
        "inflate": {
            "dynamic.zz": deflate(text),
            "stored.zz": deflate(noise[:200], level=0),
            "fixed.zz": deflate(mixed, strategy=zlib.Z_FIXED),
            "rle.zz": deflate(b"a" * 300 + b"ab" * 200, strategy=zlib.Z_RLE),
            "empty.zz": deflate(b""),
            "noise.zz": deflate(noise, level=1),
        },
        "nu_inflate": {
            "dynamic.raw": deflate(text, wbits=-15),
            "stored.raw": deflate(noise[:200], level=0, wbits=-15),
            "fixed.raw": deflate(mixed, wbits=-15, strategy=zlib.Z_FIXED),
            "rle.raw": deflate(b"xyz" * 300, wbits=-15, strategy=zlib.Z_RLE),
            "huffman_only.raw": deflate(noise[:500], wbits=-15, strategy=zlib.Z_HUFFMAN_ONLY),
        },
        "lzw": {
            "text.lzw": lzw_encode(text),
            "repeats.lzw": lzw_encode(b"A" * 600),
            "noise_12bit_reset.lzw": lzw_encode(noise),
            "empty.lzw": lzw_encode(b""),
        },
    }
    seeds["jpeg"] = jpeg_seeds()
    seeds["png"] = png_seeds()
    seeds["pdf"] = pdf_seeds(seeds["jpeg"]["ycc420_20x12.jpg"])
    seeds["content"] = content_seeds()
    seeds["fonts"] = font_seeds()
    seeds["compress"] = compress_seeds(seeds["pdf"], seeds["fonts"])
    for harness, files in seeds.items():
        d = os.path.join(HERE, "seeds", harness)
        os.makedirs(d, exist_ok=True)
        for name, data in files.items():
            with open(os.path.join(d, name), "wb") as f:
                f.write(data)


if __name__ == "__main__":
    main()
