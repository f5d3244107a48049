#!/usr/bin/python3
"""Independent CCITT fax data and pixels for the decoder's tests, made with libtiff's tiffcp and
read back with PIL.

  ccitt_oracle.py cases DIR
      Bilevel images (shapes, text, noise; widths 1 to 2500) written as uncompressed TIFFs, coded
      by tiffcp as T.4 one-dimensional, T.4 two-dimensional (with and without EOLs aligned to
      bytes) and T.6, one strip each. For each case DIR gets NAME.fax (the strip's bytes) and
      NAME.bits (the samples a PDF reader hands to the image, which show as the TIFF does:
      rows of ceil(width / 8) bytes, most significant bit first, 0 where it shows black), and DIR/cases.txt a line
      "NAME K COLUMNS ROWS ENCODEDBYTEALIGN BLACKIS1 ENDOFLINE".

  ccitt_oracle.py wrap FAX K COLUMNS ROWS BLACKIS1 BYTEALIGN OUT
      Wraps the CCITT data FAX in a one-strip TIFF with those parameters, reads its pixels with
      PIL and writes them to OUT in the same layout.

  ccitt_oracle.py page DIR
      A 2500 x 3300 page of text lines and rules (a letter page at 300 ppi) coded as T.6, T.4
      one-dimensional and T.4 two-dimensional strips in DIR/page_{g4,g3,g3-2d}.fax, for the
      decoding benchmark.

  ccitt_oracle.py pdf FILE DIR
      For each image of the PDF whose last filter is CCITTFaxDecode (read with pikepdf), its
      pixels as `wrap` gives them in DIR/NUM.bits, and a line "NUM COLUMNS ROWS" on standard
      output; for each stream whose last filter is RunLengthDecode, its bytes as qpdf decodes
      them in DIR/NUM.bytes and a line "NUM rl".

Fax "white" is the TIFF's sample 0: PhotometricInterpretation 0 (WhiteIsZero) shows it white,
as /BlackIs1 false does in PDF; 1 (BlackIsZero) shows it black, as /BlackIs1 true does.
"""
import io
import os
import random
import struct
import subprocess
import sys

from PIL import Image, ImageDraw


def tiff_bytes(width, height, compression, photometric, data, t4options=None):
    """A little-endian TIFF of one strip holding `data`."""
    tags = [
        (256, 4, width),
        (257, 4, height),
        (258, 3, 1),
        (259, 3, compression),
        (262, 3, photometric),
        (273, 4, 0),  # strip offset, patched below
        (277, 3, 1),
        (278, 4, height),
        (279, 4, len(data)),
    ]
    if t4options is not None:
        tags.append((292 if compression == 3 else 293, 4, t4options))
    tags.sort()
    ifd_len = 2 + 12 * len(tags) + 4
    strip_at = 8 + ifd_len
    out = bytearray(b"II*\x00" + struct.pack("<I", 8) + struct.pack("<H", len(tags)))
    for tag, kind, value in tags:
        if tag == 273:
            value = strip_at
        if kind == 3:
            out += struct.pack("<HHIHH", tag, kind, 1, value, 0)
        else:
            out += struct.pack("<HHII", tag, kind, 1, value)
    out += struct.pack("<I", 0)
    return bytes(out) + data


def packed_pixels(im, zero_is_black=True):
    """The pixels of a mode '1' image packed MSB first, rows padded to bytes; 0 bits black when
    zero_is_black, else 1 bits."""
    raw = im.convert("1").tobytes()  # PIL: 1 bits white
    if zero_is_black:
        return raw
    return bytes(b ^ 0xFF for b in raw)


def mask_pad(data, width, height):
    row = (width + 7) // 8
    keep = 0xFF & (0xFF << ((8 - width % 8) % 8))
    out = bytearray(data)
    for r in range(height):
        out[r * row + row - 1] &= keep
    return bytes(out)


def make_image(width, height, kind, seed):
    rnd = random.Random(seed)
    im = Image.new("1", (width, height), 1)
    d = ImageDraw.Draw(im)
    if kind == "noise":
        px = im.load()
        for y in range(height):
            for x in range(width):
                px[x, y] = 0 if rnd.random() < 0.3 else 1
    elif kind == "bands":
        # Long runs: make-up and extended make-up codes.
        for y in range(height):
            if y % 3 == 0:
                d.line((0, y, width - 1, y), fill=0)
            elif y % 3 == 1:
                d.line((width // 3, y, width - 1, y), fill=0)
    else:
        for _ in range(12):
            x0, y0 = rnd.randrange(width), rnd.randrange(height)
            x1, y1 = rnd.randrange(width), rnd.randrange(height)
            d.rectangle((min(x0, x1), min(y0, y1), max(x0, x1), max(y0, y1)), outline=0)
            d.ellipse((min(x0, x1), min(y0, y1), max(x0, x1), max(y0, y1)), outline=0)
        d.text((1, 1), "Fax 0123 WMW", fill=0)
    return im


def strip_of(path):
    im = Image.open(path)
    offsets = im.tag_v2[273]
    counts = im.tag_v2[279]
    assert len(offsets) == 1
    with open(path, "rb") as f:
        f.seek(offsets[0])
        return f.read(counts[0]), im.tag_v2.get(262), im.tag_v2.get(292, 0)


def cases(outdir):
    os.makedirs(outdir, exist_ok=True)
    shapes = [(1, 9, "noise"), (7, 20, "shapes"), (8, 8, "noise"), (13, 30, "noise"),
              (100, 40, "shapes"), (203, 17, "noise"), (1728, 60, "shapes"), (1728, 9, "bands"),
              (2500, 12, "noise"), (2500, 6, "bands"), (5000, 3, "bands")]
    codings = [("g3", 0), ("g3:fill", 0), ("g3:2d", 1), ("g3:2d:fill", 1), ("g4", -1)]
    lines = []
    for n, (w, h, kind) in enumerate(shapes):
        im = make_image(w, h, kind, n)
        for photometric in (0, 1):
            # The same pixels stored with white as sample 0 or as sample 1.
            raw = packed_pixels(im, zero_is_black=photometric == 1)
            src = os.path.join(outdir, "src.tif")
            with open(src, "wb") as f:
                f.write(tiff_bytes(w, h, 1, photometric, raw))
            for coding, k in codings:
                if photometric == 1 and coding not in ("g3:2d:fill", "g4"):
                    continue  # one mapping of black is enough for the other codings
                name = "w%d_h%d_%s_p%d_%s" % (w, h, kind, photometric, coding.replace(":", "-"))
                dst = os.path.join(outdir, name + ".tif")
                subprocess.run(["tiffcp", "-c", coding, "-r", str(h), src, dst], check=True)
                data, pm, t4 = strip_of(dst)
                assert pm == photometric
                shown = Image.open(dst)
                shown.load()
                # BlackIsZero shows fax white black, as /BlackIs1 true does; either way the
                # image's samples (DeviceGray) are 0 where it shows black.
                black_is_1 = 1 if photometric == 1 else 0
                expect = mask_pad(packed_pixels(shown), w, h)
                with open(os.path.join(outdir, name + ".fax"), "wb") as f:
                    f.write(data)
                with open(os.path.join(outdir, name + ".bits"), "wb") as f:
                    f.write(expect)
                align = 1 if t4 & 4 else 0
                eol = 1 if k >= 0 else 0
                lines.append("%s %d %d %d %d %d %d" % (name, k, w, h, align, black_is_1, eol))
                os.remove(dst)
    with open(os.path.join(outdir, "cases.txt"), "w") as f:
        f.write("\n".join(lines) + "\n")


def wrap(fax, k, columns, rows, black_is_1, byte_align, out):
    with open(fax, "rb") as f:
        data = f.read()
    compression = 4 if k < 0 else 3
    t4 = (1 if k > 0 else 0) | (4 if byte_align else 0)
    # BlackIs1 true shows fax white as black: BlackIsZero.
    photometric = 1 if black_is_1 else 0
    im = Image.open(io.BytesIO(tiff_bytes(columns, rows, compression, photometric, data, t4)))
    im.load()
    expect = mask_pad(packed_pixels(im), columns, rows)
    with open(out, "wb") as f:
        f.write(expect)


def page(outdir):
    w, h = 2500, 3300
    im = Image.new("1", (w, h), 1)
    d = ImageDraw.Draw(im)
    rnd = random.Random(5)
    words = ["fax", "page", "CCITT", "Group", "decode", "rows", "0123456789", "WMW", "lines"]
    small = Image.new("1", (w // 4, 12), 1)
    for y in range(150, h - 150, 44):
        small.paste(1, (0, 0, small.width, small.height))
        sd = ImageDraw.Draw(small)
        sd.text((0, 0), " ".join(rnd.choice(words) for _ in range(40)), fill=0)
        im.paste(small.resize((w - 300, 36)), (150, y))
        if rnd.random() < 0.1:
            d.line((150, y + 40, w - 150, y + 40), fill=0, width=3)
    src = os.path.join(outdir, "page.tif")
    im.save(src)
    for coding in ("g4", "g3", "g3:2d"):
        dst = os.path.join(outdir, "page.tif." + coding.replace(":", "-"))
        subprocess.run(["tiffcp", "-c", coding, "-r", str(h), src, dst], check=True)
        data, _, _ = strip_of(dst)
        with open(os.path.join(outdir, "page_%s.fax" % coding.replace(":", "-")), "wb") as f:
            f.write(data)


def pdf(path, outdir):
    import pikepdf

    doc = pikepdf.open(path)
    for obj in doc.objects:
        if not isinstance(obj, pikepdf.Stream):
            continue
        filters = obj.get("/Filter")
        parms = obj.get("/DecodeParms")
        if isinstance(filters, pikepdf.Array):
            if len(filters) == 0:
                continue
            if isinstance(parms, pikepdf.Array):
                parms = parms[len(filters) - 1] if len(parms) == len(filters) else None
            filters = filters[len(filters) - 1]
        if filters == pikepdf.Name("/RunLengthDecode"):
            with open(os.path.join(outdir, "%d.bytes" % obj.objgen[0]), "wb") as f:
                f.write(obj.read_bytes(pikepdf.StreamDecodeLevel.specialized))
            print(obj.objgen[0], "rl")
            continue
        if filters != pikepdf.Name("/CCITTFaxDecode"):
            continue
        parms = parms if isinstance(parms, pikepdf.Dictionary) else pikepdf.Dictionary()
        k = int(parms.get("/K", 0))
        columns = int(parms.get("/Columns", 1728))
        rows = int(parms.get("/Rows", 0)) or int(obj.get("/Height"))
        black_is_1 = 1 if bool(parms.get("/BlackIs1", False)) else 0
        align = 1 if bool(parms.get("/EncodedByteAlign", False)) else 0
        # The bytes CCITTFaxDecode reads: the stream's, with any filters before it undone.
        data = obj.read_raw_bytes() if obj.get("/Filter") == pikepdf.Name("/CCITTFaxDecode") \
            else obj.read_bytes(pikepdf.StreamDecodeLevel.specialized)
        fax = os.path.join(outdir, "%d.fax" % obj.objgen[0])
        with open(fax, "wb") as f:
            f.write(data)
        wrap(fax, k, columns, rows, black_is_1, align,
             os.path.join(outdir, "%d.bits" % obj.objgen[0]))
        print(obj.objgen[0], columns, rows)


def main():
    if sys.argv[1] == "cases":
        cases(sys.argv[2])
    elif sys.argv[1] == "wrap":
        a = sys.argv[2:]
        wrap(a[0], int(a[1]), int(a[2]), int(a[3]), int(a[4]), int(a[5]), a[6])
    elif sys.argv[1] == "page":
        page(sys.argv[2])
    elif sys.argv[1] == "pdf":
        pdf(sys.argv[2], sys.argv[3])
    else:
        sys.exit("usage: ccitt_oracle.py cases DIR | wrap FAX K COLUMNS ROWS BLACKIS1 ALIGN OUT"
                 " | page DIR | pdf FILE DIR")


if __name__ == "__main__":
    main()
