#!/usr/bin/env python3
"""Whole-corpus speed: the recommended settings against qpdf's lossless rewrite.

    bench/corpus_speed.py [DIR ...] [--varnel build-rel/varnel] [--runs 3] [--level 0]

Over every PDF of the directories given (default ../shared/corpus), one process per file, runs

    varnel --level=L --threads=1      the recommended level on one thread
    varnel --level=L --threads=0      the same on every core
    varnel --classic                  the classic path
    qpdf --recompress-flate --compression-level=9 --object-streams=generate

alternating the tools file by file (so that a change in the machine's load falls on all of
them alike) and keeping each tool's best of --runs runs per file. Prints per tool the total wall
time, the total user+sys CPU time, each as a ratio to qpdf's, the total output bytes, the core
count and the load average before and after. On a shared machine compare one-thread runs by
their CPU time: it does not count the time other processes hold the cores.

Outputs go to a temporary directory, removed at the end (--keep DIR keeps them there).
Not run by the tests: the figures depend on the machine.
"""
import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def run_timed(argv):
    """(wall seconds, user+sys seconds, exit status) of one process, its output discarded."""
    t = time.monotonic()
    p = subprocess.Popen(argv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    _, status, ru = os.wait4(p.pid, 0)
    wall = time.monotonic() - t
    p.returncode = os.waitstatus_to_exitcode(status)
    return wall, ru.ru_utime + ru.ru_stime, p.returncode


def pdfs(dirs):
    files = []
    for d in dirs:
        for r, _, names in os.walk(d):
            for n in sorted(names):
                if n.lower().endswith(".pdf"):
                    files.append(os.path.join(r, n))
    return sorted(files)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("dirs", nargs="*", default=[os.path.join(ROOT, "..", "shared", "corpus")])
    ap.add_argument("--varnel", default=os.path.join(ROOT, "build-rel", "varnel"))
    ap.add_argument("--qpdf", default=shutil.which("qpdf") or "qpdf")
    ap.add_argument("--level", type=int, default=0)
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--keep", help="keep the outputs in this directory")
    ap.add_argument("--per-file", action="store_true", help="print each file's CPU times")
    args = ap.parse_args()

    files = pdfs(args.dirs)
    if not files:
        sys.exit("no PDF files under " + " ".join(args.dirs))
    out_dir = args.keep or tempfile.mkdtemp(prefix="corpus_speed.")
    os.makedirs(out_dir, exist_ok=True)
    v, lvl = args.varnel, "--level=%d" % args.level
    tools = [
        ("varnel L%d -t1" % args.level, lambda i, o: [v, lvl, "--threads=1", i, "-o", o]),
        ("varnel L%d -t0" % args.level, lambda i, o: [v, lvl, "--threads=0", i, "-o", o]),
        ("varnel --classic", lambda i, o: [v, "--classic", i, "-o", o]),
        ("qpdf", lambda i, o: [args.qpdf, "--recompress-flate", "--compression-level=9",
                               "--object-streams=generate", i, o]),
    ]
    load0 = os.getloadavg()
    wall = [0.0] * len(tools)
    cpu = [0.0] * len(tools)
    size = [0] * len(tools)
    failed = [0] * len(tools)
    rows = []
    for n, f in enumerate(files):
        best_w = [float("inf")] * len(tools)
        best_c = [float("inf")] * len(tools)
        outs = [os.path.join(out_dir, "%d-%d.pdf" % (n, k)) for k in range(len(tools))]
        for _ in range(args.runs):
            for k, (_, argv) in enumerate(tools):
                w, c, rc = run_timed(argv(f, outs[k]))
                best_w[k] = min(best_w[k], w)
                best_c[k] = min(best_c[k], c)
        for k in range(len(tools)):
            wall[k] += best_w[k]
            cpu[k] += best_c[k]
            # A file a tool refuses (encrypted, no pages) counts as its input's size.
            if os.path.exists(outs[k]):
                size[k] += os.path.getsize(outs[k])
            else:
                size[k] += os.path.getsize(f)
                failed[k] += 1
        rows.append((os.path.basename(f), best_c))
    load1 = os.getloadavg()

    if args.per_file:
        print("%-60s %s" % ("file (CPU s)", " ".join("%16s" % t[0] for t in tools)))
        for name, c in rows:
            print("%-60s %s" % (name[:60], " ".join("%16.3f" % x for x in c)))
        print()
    q = len(tools) - 1
    in_bytes = sum(os.path.getsize(f) for f in files)
    print("%d files, %d bytes in; %d cores; best of %d; load average %.2f before, %.2f after"
          % (len(files), in_bytes, os.cpu_count(), args.runs, load0[0], load1[0]))
    print("%-18s %9s %9s %9s %9s %12s %7s" %
          ("tool", "wall s", "wall/qpdf", "cpu s", "cpu/qpdf", "out bytes", "failed"))
    for k, (name, _) in enumerate(tools):
        print("%-18s %9.2f %9.3f %9.2f %9.3f %12d %7d" %
              (name, wall[k], wall[k] / wall[q], cpu[k], cpu[k] / cpu[q], size[k], failed[k]))
    if not args.keep:
        shutil.rmtree(out_dir)


if __name__ == "__main__":
    main()
