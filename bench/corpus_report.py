#!/usr/bin/env python3
"""Compresses the shared corpus with varnel and its peers and reports sizes, validity and fidelity.

For every file marked `compress` in expect.csv it runs build/varnel at each level (with the
command's recommended settings, or with --varnel-args such as "--classic"), qpdf's lossless
rewrite (recompressed Flate, object streams) and Ghostscript (/ebook and /printer). Every varnel
output is checked with `qpdf --check` and its page count; every output is rendered with
`mutool draw` at each --dpi against the input, giving the lowest page PSNR (inf: identical) and
the pages under 30 dB. Prints a Markdown table per file and totals with the geometric mean of
output/input.

Use: python3 bench/corpus_report.py [--corpus DIR] [--levels 0,1,2] [--dpi 36[,150]]
                                    [--varnel-args "--classic"] [--no-gs] [--no-render]
"""
import argparse
import csv
import math
import os
import shlex
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


class timed_out:
    returncode = -1
    stdout = b""
    stderr = b"timed out"


def run(cmd, timeout=300):
    try:
        return subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=timeout)
    except subprocess.TimeoutExpired:
        return timed_out()


def read_pnm(path):
    with open(path, "rb") as f:
        data = f.read()
    # P5 or P6: four header tokens, then exactly one white-space byte before the samples.
    tokens, pos = [], 0
    while len(tokens) < 4:
        while data[pos : pos + 1].isspace():
            pos += 1
        start = pos
        while not data[pos : pos + 1].isspace():
            pos += 1
        tokens.append(data[start:pos])
    pos += 1
    magic, w, h = tokens[0], int(tokens[1]), int(tokens[2])
    comps = 3 if magic == b"P6" else 1
    return w, h, comps, data[pos : pos + w * h * comps]


def render(pdf, outdir, dpi):
    os.makedirs(outdir, exist_ok=True)
    for f in os.listdir(outdir):
        os.remove(os.path.join(outdir, f))
    pattern = os.path.join(outdir, "p%d.pnm")
    r = run(["mutool", "draw", "-q", "-c", "rgb", "-r", str(dpi), "-o", pattern, pdf])
    if r.returncode != 0:
        return None
    pages = sorted((f for f in os.listdir(outdir) if f.endswith(".pnm")),
                   key=lambda f: int(f[1:-4]))
    return [read_pnm(os.path.join(outdir, p)) for p in pages]


try:
    import numpy
except ImportError:  # the plain loop gives the same figures, slowly
    numpy = None


def psnr(a, b):
    if a[:3] != b[:3]:
        return None
    x, y = a[3], b[3]
    if x == y:
        return math.inf
    if numpy is not None:
        d = numpy.frombuffer(x, numpy.uint8).astype(numpy.int64) - numpy.frombuffer(
            y, numpy.uint8).astype(numpy.int64)
        se = int((d * d).sum())
    else:
        se = sum((p - q) * (p - q) for p, q in zip(x, y))
    return 10 * math.log10(255 * 255 * len(x) / se) if se else math.inf


def page_count(pdf):
    r = run(["qpdf", "--show-npages", pdf])
    try:
        return int(r.stdout.decode().strip())
    except ValueError:
        return -1


def fidelity(src_pages, out_pdf, tmp, dpi):
    """(lowest page PSNR or a word, pages under 30 dB) of out_pdf against the input's renders."""
    got = render(out_pdf, os.path.join(tmp, "out"), dpi)
    if src_pages is None or got is None or len(got) != len(src_pages):
        return "n/a", 0
    vals = [psnr(a, b) for a, b in zip(src_pages, got)]
    if any(v is None for v in vals):
        return "size differs", 0
    low = min(vals) if vals else math.inf
    return ("identical" if low == math.inf else "%.1f" % low), sum(1 for v in vals if v < 30)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--corpus", default=os.path.join(ROOT, "..", "shared", "corpus"))
    ap.add_argument("--levels", default="0,1,2")
    ap.add_argument("--dpi", default="36")
    ap.add_argument("--varnel-args", default="")
    ap.add_argument("--no-gs", action="store_true")
    ap.add_argument("--no-render", action="store_true")
    ap.add_argument("--varnel", default=os.path.join(ROOT, "build", "varnel"))
    args = ap.parse_args()
    levels = [int(x) for x in args.levels.split(",")]
    dpis = [] if args.no_render else [int(x) for x in args.dpi.split(",")]
    manifest = os.path.join(args.corpus, "expect.csv")
    if not os.path.exists(manifest):
        print(f"corpus not found at {args.corpus}", file=sys.stderr)
        return 1
    rows = [r for r in csv.DictReader(open(manifest)) if r["expect"] == "compress"]
    extra = shlex.split(args.varnel_args)

    tools = [f"L{lv}" for lv in levels] + ["qpdf"]
    if not args.no_gs:
        tools += ["gs-ebook", "gs-printer"]
    total = {k: 0 for k in ["input"] + tools}
    logsum = {k: 0.0 for k in tools}
    seconds = {k: 0.0 for k in tools}
    worst = {(k, d): math.inf for k in tools for d in dpis}
    under30 = {(k, d): 0 for k in tools for d in dpis}
    header = ["file", "input"] + tools + [f"PSNR {k} @{d}" for d in dpis for k in tools]
    print("| " + " | ".join(header) + " |")
    print("|" + "---|" * len(header))
    problems = []
    with tempfile.TemporaryDirectory() as tmp:
        for row in rows:
            name = row["file"]
            src = os.path.join(args.corpus, name)
            size = os.path.getsize(src)
            total["input"] += size
            refs = {d: render(src, os.path.join(tmp, "in%d" % d), d) for d in dpis}
            cells, fid = [name, str(size)], {}
            for k in tools:
                out = os.path.join(tmp, k + ".pdf")
                if os.path.exists(out):
                    os.remove(out)
                t0 = time.perf_counter()
                if k.startswith("L"):
                    r = run([args.varnel, "-l", k[1:]] + extra + [src, out])
                    ok = r.returncode == 0
                    if not ok:
                        problems.append(f"{name} {k}: {r.stderr.decode(errors='replace').strip()}")
                elif k == "qpdf":
                    r = run(["qpdf", "--recompress-flate", "--compression-level=9",
                             "--object-streams=generate", src, out])
                    ok = r.returncode in (0, 3) and os.path.exists(out)
                else:
                    r = run(["gs", "-q", "-dNOPAUSE", "-dBATCH", "-dSAFER", "-sDEVICE=pdfwrite",
                             f"-dPDFSETTINGS=/{k[3:]}", f"-sOutputFile={out}", src], timeout=60)
                    ok = r.returncode == 0 and os.path.exists(out)
                seconds[k] += time.perf_counter() - t0
                osize = os.path.getsize(out) if ok else size
                total[k] += osize
                logsum[k] += math.log(osize / size)
                cells.append((str(osize) + (" (larger)" if osize > size else "")) if ok else "fail")
                if ok and k.startswith("L"):
                    chk = run(["qpdf", "--check", out])
                    if chk.returncode not in (0, 3):
                        problems.append(f"{name} {k}: qpdf --check exit {chk.returncode}")
                    if page_count(out) != int(row["pages"]):
                        problems.append(f"{name} {k}: {page_count(out)} pages, not {row['pages']}")
                for d in dpis:
                    if not ok:
                        fid[(k, d)] = "fail"
                        continue
                    low, n30 = fidelity(refs[d], out, tmp, d)
                    fid[(k, d)] = low
                    under30[(k, d)] += n30
                    try:
                        worst[(k, d)] = min(worst[(k, d)], float(low))
                    except ValueError:
                        pass
            cells += [fid[(k, d)] for d in dpis for k in tools]
            print("| " + " | ".join(cells) + " |", flush=True)
    n = len(rows)
    print()
    print("| output | total bytes | % of input | geo-mean out/in | seconds |"
          + "".join(f" lowest PSNR @{d} | pages < 30 dB @{d} |" for d in dpis))
    print("|---|---|---|---|---|" + "---|---|" * len(dpis))
    print(f"| input | {total['input']} | 100.0 | 1.000 | |" + " | |" * len(dpis))
    for k in tools:
        cells = [k, str(total[k]), "%.1f" % (100.0 * total[k] / total["input"]),
                 "%.3f" % math.exp(logsum[k] / n), "%.1f" % seconds[k]]
        for d in dpis:
            w = worst[(k, d)]
            cells += ["identical" if w == math.inf else "%.1f" % w, str(under30[(k, d)])]
        print("| " + " | ".join(cells) + " |")
    if problems:
        print("\nproblems:")
        for p in problems:
            print("-", p)
    return 0


if __name__ == "__main__":
    sys.exit(main())
