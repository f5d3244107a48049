#!/usr/bin/env python3
"""Writes sample.pdf: one page with an uncompressed text content stream and an uncompressed
8-bit /DeviceRGB image, the kind of file the library makes smaller. Offsets are computed so
the cross-reference table is exact."""
import math
import os

W, H = 160, 120


def image_bytes():
    out = bytearray()
    for y in range(H):
        for x in range(W):
            r = int(127.5 + 127.5 * math.sin(x / 17.0))
            g = int(255 * y / (H - 1))
            b = int(255 * ((x + y) % 40) / 39)
            out += bytes((r, g, b))
    return bytes(out)


def main():
    text = (
        "BT /F1 24 Tf 72 720 Td (varnel sample) Tj ET\n"
        "BT /F1 12 Tf 72 690 Td (An uncompressed content stream and an uncompressed image.) Tj ET\n"
    )
    lines = "".join(
        f"BT /F1 10 Tf 72 {660 - 14 * i} Td (Line {i + 1}: the quick brown fox jumps over the lazy dog.) Tj ET\n"
        for i in range(20)
    )
    content = (text + lines + "q 320 0 0 240 146 250 cm /Im1 Do Q\n").encode("ascii")
    img = image_bytes()

    objs = [
        b"<< /Type /Catalog /Pages 2 0 R >>",
        b"<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
        b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R "
        b"/Resources << /Font << /F1 5 0 R >> /XObject << /Im1 6 0 R >> >> >>",
        b"<< /Length %d >>\nstream\n" % len(content) + content + b"\nendstream",
        b"<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
        b"<< /Type /XObject /Subtype /Image /Width %d /Height %d /ColorSpace /DeviceRGB "
        b"/BitsPerComponent 8 /Length %d >>\nstream\n" % (W, H, len(img)) + img + b"\nendstream",
        b"<< /Title (varnel sample) /Producer (make_sample.py) >>",
    ]
    out = bytearray(b"%PDF-1.4\n%\xe2\xe3\xcf\xd3\n")
    offsets = []
    for i, body in enumerate(objs, start=1):
        offsets.append(len(out))
        out += b"%d 0 obj\n" % i + body + b"\nendobj\n"
    xref = len(out)
    out += b"xref\n0 %d\n" % (len(objs) + 1)
    out += b"0000000000 65535 f \n"
    for off in offsets:
        out += b"%010d 00000 n \n" % off
    out += b"trailer\n<< /Size %d /Root 1 0 R /Info 7 0 R >>\nstartxref\n%d\n%%%%EOF\n" % (
        len(objs) + 1,
        xref,
    )
    path = os.path.join(os.path.dirname(os.path.abspath(__file__)), "sample.pdf")
    with open(path, "wb") as f:
        f.write(out)


if __name__ == "__main__":
    main()
