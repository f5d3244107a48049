#!/usr/bin/env python3
"""Peak memory of the command against the size of its input.

Generates large documents in a temporary directory (1,000 and 5,000 pages of text, 10^6 small
objects, about 200 MB of images; Python's standard library only), runs the command at its default
settings with --threads=1 and --threads=0 on each and on every file of the shared corpus, and
prints one row per run: the input's size, the peak resident set size of the process (GNU
time's %M), its ratio to the input, and whether it stays within 8 x input + 64 MiB. Where
qpdf is installed its peak for a plain rewrite of the same file stands beside it.

Not run by the tests. Usage, from the repository or anywhere:
    bench/mem_bench.py [--varnel build-rel/varnel] [--corpus ../shared/corpus]
                       [--limit-mb 6144] [--only large|corpus] [--keep DIR] [--threads 1,0]
Each run's address space is capped at --limit-mb (ulimit -v), so that a fault which makes memory
grow with the object count fails that run (a status other than "done") rather than the machine.
A file the command refuses (encrypted, no pages) shows its exit status too.
"""
import argparse
import os
import random
import shutil
import subprocess
import sys
import tempfile
import zlib

MIB = 1024 * 1024


class PdfWriter:
    """Writes numbered objects and a classic cross-reference table (ISO 32000-1 section 7.5.4)."""

    def __init__(self, path):
        self.f = open(path, "wb")
        self.offsets = {}
        self.pos = 0
        self.put(b"%PDF-1.7\n%\xe2\xe3\xcf\xd3\n")

    def put(self, data):
        self.f.write(data)
        self.pos += len(data)

    def obj(self, num, body):
        self.offsets[num] = self.pos
        self.put(b"%d 0 obj\n%s\nendobj\n" % (num, body))

    def stream(self, num, dict_body, data):
        self.offsets[num] = self.pos
        self.put(b"%d 0 obj\n<< %s /Length %d >>\nstream\n" % (num, dict_body, len(data)))
        self.put(data)
        self.put(b"\nendstream\nendobj\n")

    def close(self, root):
        count = max(self.offsets) + 1
        xref = self.pos
        rows = [b"xref\n0 %d\n0000000000 65535 f \n" % count]
        for n in range(1, count):
            off = self.offsets.get(n)
            rows.append(b"%010d 00000 n \n" % off if off is not None else b"0000000000 00000 f \n")
        self.put(b"".join(rows))
        self.put(b"trailer\n<< /Size %d /Root %d 0 R >>\nstartxref\n%d\n%%%%EOF\n" %
                 (count, root, xref))
        self.f.close()


WORDS = (b"the of and to in is that for it as with was on be by this are or from at which an "
         b"not have has but all were can more one their there been if its also into would other "
         b"memory stream object page document encoder buffer input output table peak").split()


def text_pages(path, pages, rng):
    """A text document: one Helvetica font, each page a compressed content stream of ~50 lines."""
    w = PdfWriter(path)
    first_page = 4
    kids = b" ".join(b"%d 0 R" % (first_page + 2 * i) for i in range(pages))
    w.obj(1, b"<< /Type /Catalog /Pages 2 0 R >>")
    w.obj(2, b"<< /Type /Pages /Count %d /Kids [%s] >>" % (pages, kids))
    w.obj(3, b"<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>")
    for i in range(pages):
        lines = [b"BT /F1 10 Tf 12 TL 56 780 Td"]
        for _ in range(56):
            line = b" ".join(rng.choice(WORDS) for _ in range(14))
            lines.append(b"(%s) '" % line)
        lines.append(b"ET")
        content = zlib.compress(b"\n".join(lines), 6)
        p = first_page + 2 * i
        w.obj(p, b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] "
                 b"/Resources << /Font << /F1 3 0 R >> >> /Contents %d 0 R >>" % (p + 1))
        w.stream(p + 1, b"/Filter /FlateDecode", content)
    w.close(1)


def small_objects(path, count, rng):
    """One page and `count` small objects hung from the catalog: dictionaries and arrays, every
    fourth a short unfiltered stream (which the DEFLATE route recompresses)."""
    w = PdfWriter(path)
    w.obj(1, b"<< /Type /Catalog /Pages 2 0 R /Extra 4 0 R >>")
    w.obj(2, b"<< /Type /Pages /Count 1 /Kids [3 0 R] >>")
    w.obj(3, b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] >>")
    first = 5
    # Arrays of 1,000 references each, so no single object is huge.
    groups = []
    n = first
    per = 1000
    body_start = first + (count + per - 1) // per
    for g in range((count + per - 1) // per):
        refs = range(body_start + g * per, body_start + min(count, (g + 1) * per))
        groups.append(n)
        w.obj(n, b"[%s]" % b" ".join(b"%d 0 R" % r for r in refs))
        n += 1
    w.obj(4, b"[%s]" % b" ".join(b"%d 0 R" % g for g in groups))
    for k in range(count):
        num = body_start + k
        if k % 4 == 3:
            data = b" ".join(rng.choice(WORDS) for _ in range(12))
            w.stream(num, b"/Type /Blob", data)
        elif k % 2 == 0:
            w.obj(num, b"<< /N %d /Name /Item%d /V [%d %d 0.5] >>" % (k, k % 97, k, k * 7 % 1000))
        else:
            w.obj(num, b"[%d (item %d) /K %d]" % (k, k, k % 13))
    w.close(1)


def image_doc(path, target_bytes, rng):
    """Pages each showing one Flate-compressed RGB image of 2000 x 1500 with noise and gradients,
    until the file holds about target_bytes."""
    width, height = 2000, 1500
    noise = bytes(rng.getrandbits(8) & 0x3F for _ in range(1 << 16))
    w = PdfWriter(path)
    w.obj(1, b"<< /Type /Catalog /Pages 2 0 R >>")
    images = []
    k = 0
    objnum = 3
    while w.pos < target_bytes:
        rows = []
        base = bytes((x * 255 // width + k * 37) & 0xFF for x in range(width))
        for y in range(height):
            off = (y * 997 + k * 131) % ((1 << 16) - 3 * width)
            n = noise[off:off + 3 * width]
            shade = (y * 255 // height) & 0xFF
            row = bytearray(3 * width)
            row[0::3] = base
            row[1::3] = bytes([shade]) * width
            row[2::3] = base[::-1]
            rows.append(bytes(a ^ b for a, b in zip(row, n)) if y % 8 == 0 else
                        bytes(row))
        data = zlib.compress(b"".join(rows), 1)
        img, page, content = objnum, objnum + 1, objnum + 2
        objnum += 3
        w.stream(img, b"/Type /XObject /Subtype /Image /Width %d /Height %d /ColorSpace /DeviceRGB "
                      b"/BitsPerComponent 8 /Filter /FlateDecode" % (width, height), data)
        w.obj(page, b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 600 450] "
                    b"/Resources << /XObject << /Im0 %d 0 R >> >> /Contents %d 0 R >>" %
              (img, content))
        w.stream(content, b"", b"q 600 0 0 450 0 0 cm /Im0 Do Q")
        images.append(page)
        k += 1
    w.offsets[2] = w.pos
    w.put(b"2 0 obj\n<< /Type /Pages /Count %d /Kids [%s] >>\nendobj\n" %
          (len(images), b" ".join(b"%d 0 R" % p for p in images)))
    w.close(1)


def peak_rss(cmd, limit_mb, scratch):
    """Runs cmd; returns (exit status, peak RSS in bytes) of that process alone, as GNU time
    reports it. A shell under time sets the limit and execs cmd: a forked child's peak counts its
    parent's pages until exec, so the child is forked from time, not from this interpreter."""
    report = os.path.join(scratch, "rss.txt")
    wrapped = ["/usr/bin/time", "-f", "%x %M", "-o", report, "sh", "-c",
               'ulimit -v %d && exec "$@"' % (limit_mb * 1024), "sh"] + cmd
    subprocess.run(wrapped, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    with open(report) as f:
        text = f.read()
    last = text.split("\n")[-2].split()
    # "Command terminated by signal N" precedes the figures of a killed process.
    return (-1 if "signal" in text else int(last[0])), int(last[1]) * 1024


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    root = os.path.dirname(here)
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--varnel", default=os.path.join(root, "build-rel", "varnel"))
    ap.add_argument("--corpus", default=os.path.join(root, "..", "shared", "corpus"))
    ap.add_argument("--limit-mb", type=int, default=6144)
    ap.add_argument("--only", choices=["large", "corpus"])
    ap.add_argument("--keep", help="generate the large documents here and keep them")
    ap.add_argument("--threads", default="1,0", help="the --threads values to run, comma-separated")
    args = ap.parse_args()
    qpdf = shutil.which("qpdf")

    work = args.keep or tempfile.mkdtemp(prefix="varnel-mem-")
    os.makedirs(work, exist_ok=True)
    inputs = []
    try:
        if args.only != "corpus":
            rng = random.Random(1)
            makers = [("text-1000p.pdf", lambda p: text_pages(p, 1000, rng)),
                      ("text-5000p.pdf", lambda p: text_pages(p, 5000, rng)),
                      ("objects-1e6.pdf", lambda p: small_objects(p, 10**6, rng)),
                      ("images-200mb.pdf", lambda p: image_doc(p, 200 * 1000 * 1000, rng))]
            for name, make in makers:
                path = os.path.join(work, name)
                if not os.path.exists(path):
                    print("generating", name, file=sys.stderr, flush=True)
                    make(path)
                inputs.append(path)
        if args.only != "large":
            inputs += sorted(os.path.join(args.corpus, f) for f in os.listdir(args.corpus)
                             if f.lower().endswith(".pdf"))

        out = os.path.join(work, "out.pdf")
        head = "%-52s %10s %8s %10s %6s %5s %8s %10s %6s" % (
            "file", "input MB", "threads", "peak MB", "ratio", "ok", "status", "qpdf MB", "ratio")
        print(head)
        print("-" * len(head))
        fails = 0
        for path in inputs:
            size = os.path.getsize(path)
            budget = 8 * size + 64 * MIB
            q = ""
            if qpdf:
                _, qpeak = peak_rss([qpdf, path, out], args.limit_mb, work)
                q = "%10.1f %6.1f" % (qpeak / MIB, qpeak / size)
            for threads in (int(t) for t in args.threads.split(",")):
                rc, peak = peak_rss([args.varnel, "-q", "--threads=%d" % threads, path, out],
                                    args.limit_mb, work)
                ok = peak <= budget
                fails += not ok
                status = "done" if rc == 0 else ("rc=%d" % rc if rc > 0 else "signal")
                print("%-52s %10.2f %8d %10.1f %6.1f %5s %8s %s" % (
                    os.path.basename(path)[:52], size / MIB, threads, peak / MIB, peak / size,
                    "yes" if ok else "NO", status, q), flush=True)
        print("%d run(s) over 8 x input + 64 MiB" % fails)
    finally:
        if not args.keep:
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
