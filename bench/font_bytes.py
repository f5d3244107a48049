#!/usr/bin/python3
"""Embedded font program bytes by kind, for the corpus as stored, as varnel writes it and as
Ghostscript's pdfwrite writes it.

For every file marked `compress` in expect.csv it writes the file with `varnel -l 2` (or the
--varnel-args given) and with `gs -sDEVICE=pdfwrite -dPDFSETTINGS=/ebook`, then sums the raw
(stored, still filtered) length of every /FontFile, /FontFile2 and /FontFile3 stream each PDF
holds, counted once per stream, by kind: Type1 (FontFile), TrueType (FontFile2), and the
FontFile3 subtypes (Type1C, CIDFontType0C, OpenType). Prints a table per file and the totals
with the ratio of varnel's font bytes to Ghostscript's.

Use: /usr/bin/python3 bench/font_bytes.py [--corpus DIR] [--varnel PATH] [--varnel-args "-l 2"]
                                 [--gs-cache DIR] [--no-gs] [--keep DIR]
"""
import argparse
import csv
import os
import shlex
import subprocess
import sys
import tempfile

import pikepdf

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
KINDS = ["Type1", "TrueType", "Type1C", "CIDFontType0C", "OpenType", "other"]


def font_bytes(path):
    """Raw bytes of the embedded font programs by kind, or None when the file does not open."""
    sums = dict.fromkeys(KINDS, 0)
    try:
        pdf = pikepdf.open(path)
    except Exception:
        return None
    seen = set()
    with pdf:
        for obj in pdf.objects:
            # A descriptor is known by its program keys: some writers leave out /Type.
            if not isinstance(obj, pikepdf.Dictionary) or isinstance(obj, pikepdf.Stream):
                continue
            for key, kind in (("/FontFile", "Type1"), ("/FontFile2", "TrueType"),
                              ("/FontFile3", None)):
                s = obj.get(key)
                if not isinstance(s, pikepdf.Stream) or s.objgen in seen:
                    continue
                seen.add(s.objgen)
                if kind is None:
                    sub = str(s.get("/Subtype", "/other"))[1:]
                    kind = sub if sub in KINDS else "other"
                sums[kind] += len(s.read_raw_bytes())
    return sums


def run(cmd, timeout=600):
    try:
        return subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                              timeout=timeout).returncode
    except subprocess.TimeoutExpired:
        return -1


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--corpus", default=os.path.join(ROOT, "..", "shared", "corpus"))
    ap.add_argument("--varnel", default=os.path.join(ROOT, "build-rel", "varnel"))
    ap.add_argument("--varnel-args", default="-l 2")
    ap.add_argument("--gs-cache", help="keep Ghostscript outputs here and reuse them")
    ap.add_argument("--no-gs", action="store_true")
    ap.add_argument("--keep", help="keep varnel outputs here")
    args = ap.parse_args()
    rows = [r for r in csv.DictReader(open(os.path.join(args.corpus, "expect.csv")))
            if r["expect"] == "compress"]
    tmp = tempfile.mkdtemp(prefix="font_bytes.")
    vdir = args.keep or tmp
    gdir = args.gs_cache or tmp
    os.makedirs(vdir, exist_ok=True)
    os.makedirs(gdir, exist_ok=True)
    totals = {w: dict.fromkeys(KINDS, 0) for w in ("input", "varnel", "gs")}
    print("| file | input | varnel | gs |")
    print("|---|---:|---:|---:|")
    for r in rows:
        src = os.path.join(args.corpus, r["file"])
        got = {"input": font_bytes(src)}
        vout = os.path.join(vdir, r["file"])
        if run([args.varnel] + shlex.split(args.varnel_args) + [src, vout]) == 0:
            got["varnel"] = font_bytes(vout)
        else:
            got["varnel"] = None
        if not args.no_gs:
            gout = os.path.join(gdir, "gs--" + r["file"])
            if not os.path.exists(gout):
                run(["gs", "-q", "-dNOPAUSE", "-dBATCH", "-dSAFER", "-sDEVICE=pdfwrite",
                     "-dPDFSETTINGS=/ebook", "-sOutputFile=" + gout, src])
            got["gs"] = font_bytes(gout) if os.path.exists(gout) else None
        else:
            got["gs"] = None
        # A file counts in the totals only where both outputs opened, so the sums compare (an
        # input pikepdf cannot open counts 0 in its column).
        ok = all(got[w] is not None for w in ("varnel",) + (() if args.no_gs else ("gs",)))
        cells = []
        for w in ("input", "varnel", "gs"):
            cells.append("-" if got[w] is None else str(sum(got[w].values())))
            if ok and got[w] is not None:
                for k in KINDS:
                    totals[w][k] += got[w][k]
        if any(c not in ("0", "-") for c in cells):
            print("| %s | %s |" % (r["file"], " | ".join(cells)))
    print()
    print("| kind | input | varnel | gs |")
    print("|---|---:|---:|---:|")
    for k in KINDS + ["total"]:
        vals = [sum(totals[w].values()) if k == "total" else totals[w][k]
                for w in ("input", "varnel", "gs")]
        print("| %s | %d | %d | %d |" % (k, vals[0], vals[1], vals[2]))
    g = sum(totals["gs"].values())
    if g:
        print("\nvarnel / gs font bytes: %.3f" % (sum(totals["varnel"].values()) / g))
    return 0


if __name__ == "__main__":
    sys.exit(main())
