#!/usr/bin/python3
"""Image figures over a corpus, per level: sizes, image bytes by coding, page fidelity and CPU
time for a baseline varnel, the current varnel and Ghostscript's pdfwrite at a comparable
setting, printed as one Markdown table per level.

usage: image_figures.py CORPUS_DIR --before BINARY --after BINARY [--gs gs] [--no-gs]
                        [--levels 0,1,2] [--jobs 4] [--max-pages 12] [--timeout 120]
                        [--files]
  e.g. image_figures.py ../shared/corpus --before /tmp/imgq-base/build-rel/varnel \\
                        --after build-rel/varnel

Each corpus file (*.pdf, *.PDF) is handled by one worker of a pool of --jobs processes (at most
4). Per level N the file is written by `BINARY --threads=1 -lN IN OUT` for before and after, and
by `gs -sDEVICE=pdfwrite -dPDFSETTINGS=S -dNOPAUSE -dBATCH -dQUIET -sOutputFile=OUT IN` with S =
/default beside level 0, /printer beside level 1 and /ebook beside level 2. Every run is timed by
its own rusage (wait4), so runs side by side do not blur each other's times; a run still going
after --timeout seconds (wall) is killed and counts as failed.

Columns: "input" (the corpus files as they are; image rows only), then one per configuration.
Rows:
  files                 files the configuration wrote (a failed run, an empty or missing output
                        leaves the file out of that column only; the failures are listed below
                        the table)
  out/in total          summed output bytes over summed input bytes of those files
  out/in geo-mean       geometric mean of the per-file output/input ratios
  out/in total, files every column wrote
                        the total over the files that every column of the level wrote, so the
                        columns compare on one set of files
  image bytes CODING    raw (still encoded) stream lengths of image XObjects, that is streams
                        with /Subtype /Image, soft masks included, each object once, summed by
                        coding: DCTDecode, FlateDecode, JPXDecode, CCITTFaxDecode, JBIG2Decode
                        (with the /JBIG2Globals streams they use), other/none (LZW, RunLength,
                        ASCII filters alone, no filter). A chain is named by its image coding if
                        it has one, else Flate if it has Flate. Inline images are not XObjects
                        and are not counted. Bytes are read with pikepdf.
  image bytes all       the sum of the six
  inline image bytes    raw data of inline images (BI ID EI) in pages' and forms' content
                        streams, all codings: outside the rows above, which count XObjects only
  image bytes vs before change of "image bytes all" against before at the same level, over the
                        files both wrote; "per-file geo-mean" is the geometric mean of the
                        per-file ratios over the files where both have image bytes (their count
                        in brackets), which one image-heavy file cannot carry alone
  lowest PSNR D dpi     the lowest page PSNR (dB, RGB) over all compared pages at D = 72 and
                        150 dpi; identical renders count as 99 dB
  pages < 30 dB D dpi   how many compared pages fall under 30 dB at D dpi
  pages compared        pages per resolution that entered the PSNR rows
  user CPU s            summed user seconds of the column's compressing runs (failed runs and
                        renders not included)

Fidelity: the input and the output are drawn with pdftoppm (-r D, RGB PPM), their first
--max-pages pages (default 12, as ssim_corpus.py), and compared page by page. A page whose render
differs in size by at most 2 pixels in each direction (box rounding) is compared over the common
top-left area; a page with a larger difference, or missing from the output, counts as 0 dB and
is named under the table. Files pdftoppm cannot draw as input compare no pages.
--files also prints one line per file and configuration: output bytes, image bytes (by coding in
the order of the rows), the worst page PSNR at each resolution and the user seconds.
"""
import argparse
import concurrent.futures
import glob
import hashlib
import math
import os
import shutil
import subprocess
import sys
import tempfile
import threading

import numpy as np
import pikepdf

DPIS = (72, 150)
CODINGS = ("DCTDecode", "FlateDecode", "JPXDecode", "CCITTFaxDecode", "JBIG2Decode", "other")
GS_SETTING = {0: "/default", 1: "/printer", 2: "/ebook"}
SIZE_SLACK = 2  # pixels of render-size difference taken as box rounding
TIMEOUT = 900


def render(pdf, dpi, out_dir, max_pages):
    """The first max_pages pages as H x W x 3 uint8 arrays; [] when pdftoppm draws nothing."""
    prefix = os.path.join(out_dir, "r%d" % dpi)
    try:
        subprocess.run(["pdftoppm", "-r", str(dpi), "-l", str(max_pages), pdf, prefix],
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=TIMEOUT)
    except subprocess.TimeoutExpired:
        pass
    pages = []
    # pdftoppm pads the page number to the width of the last one: sort by the number itself.
    paths = glob.glob(prefix + "-*.ppm")
    paths.sort(key=lambda p: int(p[len(prefix) + 1:-4]))
    for path in paths:
        with open(path, "rb") as f:
            data = f.read()
        os.remove(path)
        # P6 header: magic, width, height, maxval, then one whitespace byte.
        parts = data.split(maxsplit=4)
        w, h = int(parts[1]), int(parts[2])
        pages.append(np.frombuffer(parts[4][: w * h * 3], dtype=np.uint8).reshape(h, w, 3))
    return pages


def psnr(a, b):
    """Page PSNR in dB, or None when the sizes differ beyond rounding (counted as 0 dB)."""
    if abs(a.shape[0] - b.shape[0]) > SIZE_SLACK or abs(a.shape[1] - b.shape[1]) > SIZE_SLACK:
        return None
    h, w = min(a.shape[0], b.shape[0]), min(a.shape[1], b.shape[1])
    d = a[:h, :w].astype(np.float64) - b[:h, :w].astype(np.float64)
    mse = float(np.mean(d * d))
    return 99.0 if mse == 0 else min(99.0, 10 * math.log10(255.0 * 255.0 / mse))


def coding_of(filters):
    for name in ("DCTDecode", "JPXDecode", "CCITTFaxDecode", "JBIG2Decode", "FlateDecode"):
        if "/" + name in filters:
            return name
    return "other"


def image_bytes(pdf):
    """{coding: raw bytes} over the image XObjects of pdf (None when pikepdf cannot open it)."""
    sums = dict.fromkeys(CODINGS, 0)
    try:
        with pikepdf.open(pdf) as doc:
            globals_seen = set()
            for obj in doc.objects:
                if not isinstance(obj, pikepdf.Stream) or obj.get("/Subtype") != "/Image":
                    continue
                f = obj.get("/Filter")
                if f is None:
                    filters = []
                elif isinstance(f, pikepdf.Array):
                    filters = [str(x) for x in f]
                else:
                    filters = [str(f)]
                coding = coding_of(filters)
                sums[coding] += len(obj.read_raw_bytes())
                if coding == "JBIG2Decode":
                    parms = obj.get("/DecodeParms")
                    for p in parms if isinstance(parms, pikepdf.Array) else [parms]:
                        g = p.get("/JBIG2Globals") if isinstance(p, pikepdf.Dictionary) else None
                        if isinstance(g, pikepdf.Stream) and g.objgen not in globals_seen:
                            globals_seen.add(g.objgen)
                            sums[coding] += len(g.read_raw_bytes())
    except Exception:
        return None
    return sums


def inline_bytes(pdf):
    """Raw data bytes of the inline images (BI ... ID ... EI) in the pages' and forms' content
    streams; 0 when pikepdf cannot read them."""
    n = 0
    try:
        with pikepdf.open(pdf) as doc:
            holders = list(doc.pages)
            holders += [o for o in doc.objects
                        if isinstance(o, pikepdf.Stream) and o.get("/Subtype") == "/Form"]
            for h in holders:
                try:
                    ops = pikepdf.parse_content_stream(h)
                except Exception:
                    continue
                for op in ops:
                    if isinstance(op, pikepdf.ContentStreamInlineImage):
                        n += len(op.iimage._data._inline_image_raw_bytes())
    except Exception:
        return 0
    return n


def run_timed(cmd, limit):
    """(exit status, user seconds) of one run, from its own rusage; a run still going after
    limit seconds is killed and fails (Ghostscript can loop on a damaged file)."""
    p = subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    timer = threading.Timer(limit, p.kill)
    timer.start()
    try:
        _, status, usage = os.wait4(p.pid, 0)
    except ChildProcessError:
        return -1, 0.0
    finally:
        timer.cancel()
    return os.waitstatus_to_exitcode(status), usage.ru_utime


def command(kind, binary, level, src, dst):
    if kind == "gs":
        return [binary, "-sDEVICE=pdfwrite", "-dPDFSETTINGS=" + GS_SETTING[level], "-dNOPAUSE",
                "-dBATCH", "-dQUIET", "-sOutputFile=" + dst, src]
    return [binary, "--threads=1", "-l%d" % level, src, dst]


def one_file(task):
    """Per configuration label: None (failed) or a record of sizes, image bytes, page PSNRs."""
    src, configs, max_pages, limit = task
    work = tempfile.mkdtemp(prefix="imgfig-")
    try:
        ref = {dpi: render(src, dpi, work, max_pages) for dpi in DPIS}
        results = {"input": image_bytes(src), "input_inline": inline_bytes(src)}
        seen = {}
        for label, kind, binary, level in configs:
            dst = os.path.join(work, "out.pdf")
            rc, user = run_timed(command(kind, binary, level, src, dst), limit)
            if rc != 0 or not os.path.exists(dst) or os.path.getsize(dst) == 0:
                results[label] = None
                if os.path.exists(dst):
                    os.remove(dst)
                continue
            with open(dst, "rb") as f:
                digest = hashlib.sha256(f.read()).hexdigest()
            if digest in seen:  # same bytes as another configuration: same figures
                results[label] = dict(results[seen[digest]], user=user)
                os.remove(dst)
                continue
            seen[digest] = label
            pages = {}
            for dpi in DPIS:
                out = render(dst, dpi, work, max_pages)
                vals = []
                for i, a in enumerate(ref[dpi]):
                    vals.append(psnr(a, out[i]) if i < len(out) else None)
                pages[dpi] = vals
            results[label] = {"in": os.path.getsize(src), "out": os.path.getsize(dst),
                              "img": image_bytes(dst), "inline": inline_bytes(dst),
                              "pages": pages, "user": user}
            os.remove(dst)
        return os.path.basename(src), results
    finally:
        shutil.rmtree(work, ignore_errors=True)


def fmt_bytes(n):
    return "{:,}".format(n)


def level_table(level, cols, per, out):
    """One Markdown table for one level; cols are (label, heading)."""
    rows = []
    notes = []
    head = ["", "input"] + [h for _, h in cols]
    stats = {}
    for label, _ in cols:
        s = {"files": 0, "in": 0, "out": 0, "logs": [], "img": dict.fromkeys(CODINGS, 0),
             "low": dict.fromkeys(DPIS, 99.0), "under": dict.fromkeys(DPIS, 0),
             "n": dict.fromkeys(DPIS, 0), "user": 0.0, "inline": 0, "failed": [], "bad_pages": []}
        for name in sorted(per):
            r = per[name].get(label)
            if r is None:
                s["failed"].append(name)
                continue
            s["files"] += 1
            s["in"] += r["in"]
            s["out"] += r["out"]
            s["logs"].append(math.log(r["out"] / r["in"]))
            s["user"] += r["user"]
            s["inline"] += r["inline"]
            for c in CODINGS:
                s["img"][c] += (r["img"] or {}).get(c, 0)
            for d in DPIS:
                for i, p in enumerate(r["pages"][d]):
                    s["n"][d] += 1
                    if p is None:
                        s["bad_pages"].append("%s p%d @%d" % (name, i + 1, d))
                        p = 0.0
                    s["low"][d] = min(s["low"][d], p)
                    s["under"][d] += p < 30
        stats[label] = s
    inp = dict.fromkeys(CODINGS, 0)
    for name in per:
        for c in CODINGS:
            inp[c] += (per[name]["input"] or {}).get(c, 0)

    def row(title, first, fn):
        rows.append([title, first] + [fn(stats[label]) for label, _ in cols])

    row("files", str(len(per)), lambda s: str(s["files"]))
    row("out/in total", "", lambda s: "%.4f" % (s["out"] / s["in"]) if s["in"] else "-")
    row("out/in geo-mean", "",
        lambda s: "%.4f" % math.exp(sum(s["logs"]) / len(s["logs"])) if s["logs"] else "-")
    for c in CODINGS:
        row("image bytes " + (c if c != "other" else "other/none"), fmt_bytes(inp[c]),
            lambda s, c=c: fmt_bytes(s["img"][c]))
    row("image bytes all", fmt_bytes(sum(inp.values())),
        lambda s: fmt_bytes(sum(s["img"].values())))
    before = "before-l%d" % level

    def versus(label):
        # Over the files both wrote, so a file one side failed on does not tilt the figure.
        a = b = 0
        for name in per:
            x, y = per[name].get(label), per[name].get(before)
            if x is None or y is None:
                continue
            a += sum((x["img"] or {}).values())
            b += sum((y["img"] or {}).values())
        return "%+.1f %%" % (100.0 * (a - b) / b) if b else "-"

    row("inline image bytes", fmt_bytes(sum(per[n]["input_inline"] for n in per)),
        lambda s: fmt_bytes(s["inline"]))
    def versus_geo(label):
        # Per-file ratios, so one file with much image data cannot carry the figure alone.
        logs = []
        for name in per:
            x, y = per[name].get(label), per[name].get(before)
            if x is None or y is None:
                continue
            a, b = sum((x["img"] or {}).values()), sum((y["img"] or {}).values())
            if a and b:
                logs.append(math.log(a / b))
        return "%+.1f %% (%d)" % (100.0 * (math.exp(sum(logs) / len(logs)) - 1), len(logs)) \
            if logs else "-"

    def common_ratio(label):
        a = b = 0
        for name in per:
            if all(per[name].get(lb) is not None for lb, _ in cols):
                a += per[name][label]["out"]
                b += per[name][label]["in"]
        return "%.4f" % (a / b) if b else "-"

    rows.append(["image bytes vs before", ""] + [versus(label) for label, _ in cols])
    rows.append(["image bytes vs before, per-file geo-mean (files)", ""] +
                [versus_geo(label) for label, _ in cols])
    rows.insert(3, ["out/in total, files every column wrote", ""] +
                [common_ratio(label) for label, _ in cols])
    for d in DPIS:
        row("lowest PSNR %d dpi" % d, "", lambda s, d=d: "%.1f" % s["low"][d])
    for d in DPIS:
        row("pages < 30 dB %d dpi" % d, "", lambda s, d=d: str(s["under"][d]))
    row("pages compared 72 / 150", "", lambda s: "%d / %d" % (s["n"][72], s["n"][150]))
    row("user CPU s", "", lambda s: "%.1f" % s["user"])

    out.write("\n### Level %d\n\n" % level)
    out.write("| " + " | ".join(head) + " |\n")
    out.write("|" + "---|" * len(head) + "\n")
    for r in rows:
        out.write("| " + " | ".join(r) + " |\n")
    for label, h in cols:
        s = stats[label]
        if s["failed"]:
            notes.append("%s failed on (left out of its column): %s" % (h, ", ".join(s["failed"])))
        if s["bad_pages"]:
            notes.append("%s pages of another size or missing (0 dB): %s" %
                         (h, ", ".join(s["bad_pages"])))
    if notes:
        out.write("\n")
        for n in notes:
            out.write("- " + n + "\n")
    return stats


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("corpus")
    ap.add_argument("--before", required=True)
    ap.add_argument("--after", required=True)
    ap.add_argument("--gs", default="gs")
    ap.add_argument("--no-gs", action="store_true")
    ap.add_argument("--levels", default="0,1,2")
    ap.add_argument("--jobs", type=int, default=4)
    ap.add_argument("--max-pages", type=int, default=12)
    ap.add_argument("--files", action="store_true")
    ap.add_argument("--timeout", type=float, default=120.0)
    a = ap.parse_args()
    levels = [int(x) for x in a.levels.split(",")]
    configs = []
    for lv in levels:
        configs.append(("before-l%d" % lv, "varnel", a.before, lv))
        configs.append(("after-l%d" % lv, "varnel", a.after, lv))
        if not a.no_gs:
            configs.append(("gs-l%d" % lv, "gs", a.gs, lv))
    files = sorted(glob.glob(os.path.join(a.corpus, "*.pdf")) +
                   glob.glob(os.path.join(a.corpus, "*.PDF")))
    per = {}
    jobs = max(1, min(4, a.jobs))
    with concurrent.futures.ProcessPoolExecutor(max_workers=jobs) as ex:
        for name, res in ex.map(one_file, [(f, configs, a.max_pages, a.timeout) for f in files]):
            per[name] = res
    out = sys.stdout
    out.write("Corpus %s: %d files; pages compared: the first %d of each file; PSNR over RGB "
              "renders by pdftoppm.\n" % (a.corpus, len(files), a.max_pages))
    for lv in levels:
        cols = [("before-l%d" % lv, "before -l%d" % lv), ("after-l%d" % lv, "after -l%d" % lv)]
        if not a.no_gs:
            cols.append(("gs-l%d" % lv, "gs %s" % GS_SETTING[lv]))
        level_table(lv, cols, per, out)
    if a.files:
        out.write("\n")
        for name in sorted(per):
            for label, _, _, _ in configs:
                r = per[name].get(label)
                if r is None:
                    out.write("%s %s failed\n" % (name, label))
                    continue
                worst = {d: min([p if p is not None else 0.0 for p in r["pages"][d]] or [99.0])
                         for d in DPIS}
                img = r["img"] or {}
                out.write("%s %s out=%d img=%d (%s) worst72=%.1f worst150=%.1f user=%.2f\n" %
                          (name, label, r["out"], sum(img.values()),
                           "/".join(str(img.get(c, 0)) for c in CODINGS), worst[72],
                           worst[150], r["user"]))


if __name__ == "__main__":
    main()
