#!/usr/bin/python3
"""Corpus fidelity of the lossy image coding: for each configuration (a varnel binary and its
arguments) every corpus file is compressed (one process per file, --threads=1, user time
summed), its first pages rendered at 72 and 150 dpi with pdftoppm and compared with the input's
render by page PSNR. Prints, per configuration: total and geometric-mean output/input, the
bytes of DCTDecode image streams in the outputs, the lowest page PSNR, the pages under 30 dB
and the pages more than 1 dB below the first configuration's at each resolution, and the
summed user time.

usage: ssim_corpus.py CORPUS_DIR LABEL=BINARY[:ARG,ARG...] ...
  e.g. ssim_corpus.py ../shared/corpus before=/tmp/base/varnel:-l2 after=build-rel/varnel:-l2
"""
import concurrent.futures
import glob
import hashlib
import math
import os
import shutil
import subprocess
import sys
import tempfile

import numpy as np
import pikepdf

DPIS = (72, 150)
MAX_PAGES = 12


def render(pdf, dpi, out_dir):
    """The first MAX_PAGES pages as arrays (H x W x 3), or [] when the file cannot be drawn."""
    prefix = os.path.join(out_dir, "p%d" % dpi)
    subprocess.run(["pdftoppm", "-r", str(dpi), "-l", str(MAX_PAGES), pdf, prefix],
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=600)
    pages = []
    for path in sorted(glob.glob(prefix + "-*.ppm")):
        with open(path, "rb") as f:
            data = f.read()
        # P6 header: magic, width, height, maxval, then one whitespace byte.
        parts = data.split(maxsplit=4)
        w, h = int(parts[1]), int(parts[2])
        px = np.frombuffer(parts[4][: w * h * 3], dtype=np.uint8).reshape(h, w, 3)
        pages.append(px)
        os.remove(path)
    return pages


def psnr(a, b):
    if a.shape != b.shape:
        return 0.0
    d = a.astype(np.float64) - b.astype(np.float64)
    mse = float(np.mean(d * d))
    return 99.0 if mse == 0 else 10 * math.log10(255.0 * 255.0 / mse)


def dct_bytes(pdf):
    n = 0
    try:
        with pikepdf.open(pdf) as doc:
            for obj in doc.objects:
                if isinstance(obj, pikepdf.Stream) and obj.get("/Subtype") == "/Image":
                    f = obj.get("/Filter")
                    names = [str(x) for x in f] if isinstance(f, pikepdf.Array) else [str(f)]
                    if "/DCTDecode" in names:
                        n += len(obj.read_raw_bytes())
    except Exception:
        pass
    return n


def compress(binary, args, src, dst):
    """The exit status and the user seconds of one run (its own rusage: runs go side by side)."""
    p = subprocess.Popen([binary, "--threads=1"] + args + [src, dst],
                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    _, status, usage = os.wait4(p.pid, 0)
    p.returncode = os.waitstatus_to_exitcode(status)
    return p.returncode, usage.ru_utime


def one_file(src, configs, tmp):
    """Per configuration: (in, out, dct bytes, {dpi: [page psnr]}, user s)."""
    name = os.path.basename(src)
    work = tempfile.mkdtemp(dir=tmp)
    ref = {dpi: render(src, dpi, work) for dpi in DPIS}
    results = {}
    seen = {}
    for label, binary, args in configs:
        dst = os.path.join(work, label + ".pdf")
        rc, user = compress(binary, args, src, dst)
        if rc != 0 or not os.path.exists(dst):
            results[label] = None
            continue
        digest = hashlib.sha256(open(dst, "rb").read()).hexdigest()
        if digest in seen:
            same = results[seen[digest]]
            results[label] = (same[0], same[1], same[2], same[3], user)
            continue
        seen[digest] = label
        pages = {}
        for dpi in DPIS:
            out = render(dst, dpi, work)
            pages[dpi] = [psnr(a, b) for a, b in zip(ref[dpi], out)]
        results[label] = (os.path.getsize(src), os.path.getsize(dst), dct_bytes(dst), pages,
                          user)
        os.remove(dst)
    shutil.rmtree(work, ignore_errors=True)
    return name, results


def main():
    corpus = sys.argv[1]
    configs = []
    for arg in sys.argv[2:]:
        label, rest = arg.split("=", 1)
        binary, _, args = rest.partition(":")
        configs.append((label, binary, [a for a in args.split(",") if a]))
    files = sorted(glob.glob(os.path.join(corpus, "*.pdf")) + glob.glob(os.path.join(corpus, "*.PDF")))
    tmp = tempfile.mkdtemp()
    per = {}
    with concurrent.futures.ThreadPoolExecutor(max_workers=3) as ex:
        for name, res in ex.map(lambda f: one_file(f, configs, tmp), files):
            per[name] = res
    print("| config | files | out/in total | out/in geo-mean | DCT bytes | "
          "lowest page PSNR 72 / 150 dpi | pages < 30 dB 72 / 150 | "
          "pages 1 dB below %s 72 / 150 | user s |" % configs[0][0])
    print("|---|---|---|---|---|---|---|---|---|")
    first = configs[0][0]
    for label, _, _ in configs:
        tin = tout = dct = 0
        logs = []
        low = {d: 99.0 for d in DPIS}
        under = {d: 0 for d in DPIS}
        worse = {d: 0 for d in DPIS}
        user = 0.0
        n = 0
        for name, res in per.items():
            r = res.get(label)
            if r is None:
                continue
            n += 1
            tin += r[0]
            tout += r[1]
            dct += r[2]
            logs.append(math.log(r[1] / r[0]))
            user += r[4]
            ref = res.get(first)
            for d in DPIS:
                for i, p in enumerate(r[3][d]):
                    low[d] = min(low[d], p)
                    under[d] += p < 30
                    if ref is not None and i < len(ref[3][d]) and p < ref[3][d][i] - 1:
                        worse[d] += 1
        print("| %s | %d | %.4f | %.4f | %d | %.1f / %.1f | %d / %d | %d / %d | %.1f |" %
              (label, n, tout / tin, math.exp(sum(logs) / len(logs)), dct, low[72], low[150],
               under[72], under[150], worse[72], worse[150], user))
    if os.environ.get("SSIM_CORPUS_PAGES"):
        for name in sorted(per):
            for label, _, _ in configs:
                r = per[name].get(label)
                if r is None:
                    continue
                worst = {d: min(r[3][d]) if r[3][d] else 99.0 for d in DPIS}
                print("%s %s out=%d dct=%d worst72=%.1f worst150=%.1f user=%.2f" %
                      (name, label, r[1], r[2], worst[72], worst[150], r[4]))


if __name__ == "__main__":
    main()
