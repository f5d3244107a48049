#!/usr/bin/env python3
"""Compresses the shared corpus at each level and reports sizes, validity and render fidelity.

For every file marked `compress` in expect.csv and every level (0, 1, 2) it runs build/varnel,
checks the output with `qpdf --check`, compares the page count, renders input and output with
`mutool draw` at a low resolution and gives the lowest per-page PSNR (inf when identical). The
same files are also rewritten by qpdf (recompressed Flate, object streams) and by Ghostscript
(/ebook and /printer) for comparison. Prints a Markdown table and totals.

Use: python3 bench/corpus_report.py [--corpus DIR] [--levels 0,1,2] [--dpi 36] [--no-gs]
"""
import argparse
import csv
import math
import os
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
    # P5 (grey, what mutool writes for .pnm) or P6: four header tokens, then exactly one
    # white-space byte before the samples, which may themselves start with white-space values.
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
    pattern = os.path.join(outdir, "p%d.pnm")
    r = run(["mutool", "draw", "-q", "-c", "rgb", "-r", str(dpi), "-o", pattern, pdf])
    if r.returncode != 0:
        return None
    pages = []
    i = 1
    while os.path.exists(pattern % i):
        pages.append(read_pnm(pattern % i))
        i += 1
    return pages


def psnr(a, b):
    if a[:3] != b[:3]:
        return None
    if a[3] == b[3]:
        return math.inf
    x, y = a[3], b[3]
    se = sum((p - q) * (p - q) for p, q in zip(x, y))
    mse = se / len(x)
    return 10 * math.log10(255 * 255 / mse) if mse else math.inf


def page_count(pdf):
    r = run(["qpdf", "--show-npages", pdf])
    if r.returncode in (0, 3):
        try:
            return int(r.stdout.strip())
        except ValueError:
            pass
    r = run(["mutool", "info", pdf])
    for line in r.stdout.decode(errors="replace").splitlines():
        if line.startswith("Pages:"):
            return int(line.split()[1])
    return None


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--corpus", default=os.path.join(ROOT, "..", "shared", "corpus"))
    ap.add_argument("--levels", default="0,1,2")
    ap.add_argument("--dpi", type=int, default=36)
    ap.add_argument("--no-gs", action="store_true")
    ap.add_argument("--varnel", default=os.path.join(ROOT, "build", "varnel"))
    args = ap.parse_args()
    levels = [int(x) for x in args.levels.split(",")]
    manifest = os.path.join(args.corpus, "expect.csv")
    if not os.path.exists(manifest):
        print(f"corpus not found at {args.corpus}", file=sys.stderr)
        return 1
    rows = [r for r in csv.DictReader(open(manifest)) if r["expect"] == "compress"]

    totals = {"input": 0, "qpdf": 0, "gs-ebook": 0, "gs-printer": 0}
    for lv in levels:
        totals[f"L{lv}"] = 0
    times = {k: 0.0 for k in totals}
    header = ["file", "input"] + [f"L{lv}" for lv in levels] + [f"PSNR L{lv}" for lv in levels]
    header += ["qpdf"] + ([] if args.no_gs else ["gs ebook", "gs printer"])
    print("| " + " | ".join(header) + " |")
    print("|" + "---|" * len(header))
    problems = []
    with tempfile.TemporaryDirectory() as tmp:
        for row in rows:
            name = row["file"]
            src = os.path.join(args.corpus, name)
            size = os.path.getsize(src)
            totals["input"] += size
            in_dir = os.path.join(tmp, "in")
            os.makedirs(in_dir, exist_ok=True)
            for f in os.listdir(in_dir):
                os.remove(os.path.join(in_dir, f))
            ref = render(src, in_dir, args.dpi)
            cells = [name, str(size)]
            psnrs = []
            for lv in levels:
                out = os.path.join(tmp, f"L{lv}.pdf")
                t0 = time.perf_counter()
                r = run([args.varnel, "-l", str(lv), src, out])
                times[f"L{lv}"] += time.perf_counter() - t0
                if r.returncode != 0:
                    cells.append("fail")
                    psnrs.append("-")
                    problems.append(f"{name} L{lv}: {r.stderr.decode(errors='replace').strip()}")
                    totals[f"L{lv}"] += size
                    continue
                osize = os.path.getsize(out)
                totals[f"L{lv}"] += osize
                cells.append(str(osize) + (" (larger)" if osize > size else ""))
                chk = run(["qpdf", "--check", out])
                if chk.returncode not in (0, 3):
                    problems.append(f"{name} L{lv}: qpdf --check exit {chk.returncode}")
                if page_count(out) != int(row["pages"]):
                    problems.append(f"{name} L{lv}: page count {page_count(out)} != {row['pages']}")
                out_dir = os.path.join(tmp, f"o{lv}")
                os.makedirs(out_dir, exist_ok=True)
                for f in os.listdir(out_dir):
                    os.remove(os.path.join(out_dir, f))
                got = render(out, out_dir, args.dpi)
                if ref is None or got is None or len(ref) != len(got):
                    psnrs.append("n/a")
                    continue
                vals = [psnr(a, b) for a, b in zip(ref, got)]
                if any(v is None for v in vals):
                    psnrs.append("size differs")
                else:
                    m = min(vals)
                    psnrs.append("identical" if m == math.inf else f"{m:.1f}")
            cells += psnrs
            q = os.path.join(tmp, "qpdf.pdf")
            t0 = time.perf_counter()
            r = run(["qpdf", "--recompress-flate", "--compression-level=9",
                     "--object-streams=generate", src, q])
            times["qpdf"] += time.perf_counter() - t0
            qsize = os.path.getsize(q) if r.returncode in (0, 3) and os.path.exists(q) else size
            totals["qpdf"] += qsize
            cells.append(str(qsize) if r.returncode in (0, 3) else "fail")
            if not args.no_gs:
                for setting in ("ebook", "printer"):
                    g = os.path.join(tmp, f"gs-{setting}.pdf")
                    t0 = time.perf_counter()
                    r = run(["gs", "-q", "-dNOPAUSE", "-dBATCH", "-dSAFER", "-sDEVICE=pdfwrite",
                             f"-dPDFSETTINGS=/{setting}", f"-sOutputFile={g}", src], timeout=60)
                    times[f"gs-{setting}"] += time.perf_counter() - t0
                    ok = r.returncode == 0 and os.path.exists(g)
                    gsize = os.path.getsize(g) if ok else size
                    totals[f"gs-{setting}"] += gsize
                    cells.append(str(gsize) if ok else "fail")
            print("| " + " | ".join(cells) + " |", flush=True)
    print()
    print("| total | bytes | % of input | seconds |")
    print("|---|---|---|---|")
    for k, v in totals.items():
        if args.no_gs and k.startswith("gs"):
            continue
        print(f"| {k} | {v} | {100.0 * v / totals['input']:.1f} | {times[k]:.1f} |")
    if problems:
        print("\nproblems:")
        for p in problems:
            print("-", p)
    return 0


if __name__ == "__main__":
    sys.exit(main())
