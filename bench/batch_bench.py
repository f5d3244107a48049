#!/usr/bin/env python3
"""Throughput of the Dask batch runner on a local cluster against `xargs -P` of the command.

    python3 bench/batch_bench.py [CORPUS] [--copies N]

Runs every PDF of CORPUS (default ../shared/corpus), repeated N times (default 4) so that a
run lasts long enough to measure, with 1, 2, 4 and all cores, and prints files/s, MB/s and
the overhead per file against xargs at the same parallelism.  A benchmark, not a test: the
figures depend on the machine.
"""
import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
# The package from this tree, with the library of this tree's build (the workers inherit both).
sys.path.insert(0, os.path.join(ROOT, "python"))
os.environ.setdefault("VARNEL_LIBRARY", os.path.join(ROOT, "build", "libvarnel.so"))
os.environ["PYTHONPATH"] = os.pathsep.join(
    [os.path.join(ROOT, "python")] + [p for p in [os.environ.get("PYTHONPATH")] if p])


def tree(corpus, copies, top):
    src = os.path.join(top, "src")
    names = sorted(n for n in os.listdir(corpus) if n.lower().endswith(".pdf"))
    total = 0
    for i in range(copies):
        d = os.path.join(src, "c%d" % i)
        os.makedirs(d)
        for n in names:
            os.symlink(os.path.join(corpus, n), os.path.join(d, n))
            total += os.path.getsize(os.path.join(corpus, n))
    return src, len(names) * copies, total


def xargs_run(cli, src, dst, jobs):
    files = []
    for r, _, fs in os.walk(src):
        for n in fs:
            files.append(os.path.relpath(os.path.join(r, n), src))
    for f in files:
        os.makedirs(os.path.dirname(os.path.join(dst, f)), exist_ok=True)
    script = 'for f; do "$0" "%s/$f" "%s/$f" >/dev/null 2>&1; done' % (src, dst)
    t = time.monotonic()
    subprocess.run(["xargs", "-0", "-P", str(jobs), "-n", "4", "sh", "-c", script, cli],
                   input="\0".join(files).encode(), check=False)
    return time.monotonic() - t


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("corpus", nargs="?", default=os.path.join(ROOT, "..", "shared", "corpus"))
    ap.add_argument("--copies", type=int, default=4)
    ap.add_argument("--cli", default=os.path.join(ROOT, "build", "varnel"))
    args = ap.parse_args()
    import distributed

    from varnel import batch

    cores = os.cpu_count() or 1
    counts = sorted({1, 2, 4, cores} & set(range(1, cores + 1)))
    top = tempfile.mkdtemp(prefix="varnel-batch-bench-")
    try:
        src, nfiles, nbytes = tree(os.path.abspath(args.corpus), args.copies, top)
        print("%d files, %.1f MB, %d cores" % (nfiles, nbytes / 1e6, cores))
        print("| workers | dask s | files/s | MB/s | xargs -P s | overhead per file |")
        print("|---|---|---|---|---|---|")
        for n in counts:
            cluster = distributed.LocalCluster(n_workers=n, threads_per_worker=1,
                                               processes=True, dashboard_address=":0")
            client = distributed.Client(cluster)
            dst = os.path.join(top, "dask%d" % n)
            t = time.monotonic()
            batch.run(src, dst, client=client, progress=False)
            secs = time.monotonic() - t
            client.close()
            cluster.close()
            xs = xargs_run(args.cli, src, os.path.join(top, "xargs%d" % n), n)
            over = (secs - xs) * n / nfiles * 1000
            print("| %d | %.2f | %.1f | %.1f | %.2f | %.1f ms |" %
                  (n, secs, nfiles / secs, nbytes / 1e6 / secs, xs, over))
    finally:
        shutil.rmtree(top, ignore_errors=True)


if __name__ == "__main__":
    main()
