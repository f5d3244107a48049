"""Compress a whole archive of PDF files on a Dask cluster.

    python3 -m varnel.batch SRC DST [--scheduler ADDRESS] [--level N] [...]

SRC is a directory tree or a text file listing one path a line; every PDF is compressed to
the same relative path under DST, and one row per file goes to a CSV manifest.  Without
--scheduler a local cluster with one single-threaded worker process per core is started;
with it, the run connects to an existing scheduler whose workers see SRC and DST at the same
paths (for example over a network file system).

Each task is one file.  It runs in a worker process, and there in a child process of its
own, so a crash, a memory blow-up or a time-out of the library stays inside one task and
becomes one failed row.  A worker that dies is replaced by Dask and its task retried once;
a second death marks the file failed.  Outputs are written under a temporary name and
renamed, so a half-written output never looks finished.  Files are submitted in bounded
batches, so a listing of millions of paths never sits in the scheduler at once, and the
manifest is appended to as results arrive, so an interrupted run can be resumed.
"""

from __future__ import annotations

import argparse
import csv
import glob
import hashlib
import json
import os
import pickle
import select
import signal
import sys
import time
import uuid
from collections import Counter
from dataclasses import dataclass, field
from typing import Dict, Iterable, Iterator, List, Optional, Tuple

MANIFEST_FIELDS = [
    "path",
    "input_bytes",
    "output_bytes",
    "seconds",
    "status",
    "message",
    "stats",
    "sha256",
]

# Status values of a manifest row.
OK = "ok"
FAILED = "failed"
SKIPPED = "skipped"

DEFAULT_BATCH = 1000


# ---- Walking the source -------------------------------------------------------------------


def _is_pdf_name(name: str) -> bool:
    return name.lower().endswith(".pdf")


def iter_sources(src: str) -> Iterator[Tuple[str, str]]:
    """Yields (absolute input path, path relative to the output root), lazily.

    A directory is walked in sorted order, symbolic links to directories not followed (a
    link cycle would never end).  A file is read as a listing: one path a line, blank lines
    and lines starting with '#' skipped; relative paths are taken from the listing's
    directory, and a path's place under DST is its path relative to that directory (or,
    for a path outside it, the path without its leading '/').
    """
    src = os.path.abspath(src)
    if os.path.isdir(src):
        for root, dirs, files in os.walk(src):
            dirs.sort()
            for name in sorted(files):
                if _is_pdf_name(name):
                    full = os.path.join(root, name)
                    yield full, os.path.relpath(full, src)
        return
    base = os.path.dirname(src)
    with open(src, "r", encoding="utf-8", errors="surrogateescape") as listing:
        for line in listing:
            line = line.rstrip("\r\n")
            if not line.strip() or line.lstrip().startswith("#"):
                continue
            full = os.path.normpath(os.path.join(base, line))
            rel = os.path.relpath(full, base)
            if rel == os.pardir or rel.startswith(os.pardir + os.sep):
                rel = full.lstrip(os.sep)
            yield full, rel


# ---- One task -----------------------------------------------------------------------------


def _sha256_of(path: str) -> str:
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            h.update(block)
    return h.hexdigest()


def _compress_here(src: str, tmp: str, options: dict) -> dict:
    import varnel  # imported in the process that runs the library

    return varnel.compress(src, tmp, **options)


def _run_child(src: str, tmp: str, options: dict, timeout: Optional[float],
               memory: Optional[int]) -> Tuple[bool, object]:
    """Runs the library in a forked child: (True, stats) or (False, message)."""
    rd, wr = os.pipe()
    pid = os.fork()
    if pid == 0:  # the child: compress, report through the pipe, leave without cleanup
        status = 1
        try:
            os.close(rd)
            _die_with_parent()
            if memory:
                import resource

                resource.setrlimit(resource.RLIMIT_AS, (memory, memory))
            try:
                result = (True, _compress_here(src, tmp, options))
                status = 0
            except Exception as e:  # the library's message, or anything else that went wrong
                result = (False, str(e) or e.__class__.__name__)
            data = pickle.dumps(result)
            view = memoryview(data)
            while view:
                n = os.write(wr, view)
                view = view[n:]
        finally:
            os._exit(status)
    os.close(wr)
    chunks: List[bytes] = []
    deadline = None if timeout is None else time.monotonic() + timeout
    timed_out = False
    try:
        while True:
            wait = None if deadline is None else max(0.0, deadline - time.monotonic())
            ready, _, _ = select.select([rd], [], [], wait)
            if not ready:
                timed_out = True
                os.kill(pid, signal.SIGKILL)
                break
            block = os.read(rd, 1 << 16)
            if not block:
                break
            chunks.append(block)
    finally:
        os.close(rd)
        _, wstatus = os.waitpid(pid, 0)
    if timed_out:
        return False, "timed out after %g s" % timeout
    if os.WIFSIGNALED(wstatus):
        sig = os.WTERMSIG(wstatus)
        return False, "compression process killed by signal %d" % sig
    try:
        return pickle.loads(b"".join(chunks))
    except Exception:
        if memory:
            return False, "compression process ended without a result (memory limit %d)" % memory
        return False, "compression process ended without a result"


def _die_with_parent() -> None:
    """Linux: the child is killed when the worker that forked it dies, so a killed worker
    leaves no compression running behind it."""
    try:
        import ctypes

        libc = ctypes.CDLL(None, use_errno=True)
        libc.prctl(1, int(signal.SIGKILL), 0, 0, 0)  # PR_SET_PDEATHSIG
    except (OSError, AttributeError):
        pass


def _temp_prefix(dst: str) -> str:
    return os.path.join(os.path.dirname(dst) or ".", ".%s." % os.path.basename(dst))


def compress_one(src: str, dst: str, options: dict, resume_sha: Optional[str] = None,
                 timeout: Optional[float] = None, memory: Optional[int] = None) -> dict:
    """The task: compresses src into dst and returns its manifest row (a dict).

    When resume_sha is given and equals the input's SHA-256 while dst exists, nothing is
    done and the row says so.  Never raises for a file's own problems: they become a failed
    row with the reason.
    """
    start = time.monotonic()
    row = {
        "path": src,
        "input_bytes": "",
        "output_bytes": "",
        "seconds": "",
        "status": FAILED,
        "message": "",
        "stats": "",
        "sha256": "",
    }

    def finish(status: str, message: str = "") -> dict:
        row["status"] = status
        row["message"] = message
        row["seconds"] = "%.3f" % (time.monotonic() - start)
        return row

    try:
        row["input_bytes"] = os.path.getsize(src)
        row["sha256"] = _sha256_of(src)
    except OSError as e:
        return finish(FAILED, "cannot read %s: %s" % (src, e.strerror or e))
    if resume_sha is not None and resume_sha == row["sha256"] and os.path.exists(dst):
        row["output_bytes"] = os.path.getsize(dst)
        return finish(SKIPPED, "unchanged since the last run")
    out_dir = os.path.dirname(dst) or "."
    try:
        os.makedirs(out_dir, exist_ok=True)
    except OSError as e:
        return finish(FAILED, "cannot create %s: %s" % (out_dir, e.strerror or e))
    # The temporary name sits beside the output so the rename stays on one file system; its
    # leading dot and suffix keep it from looking like a finished PDF.
    prefix = _temp_prefix(dst)
    # A temporary left by a run that was killed is removed before this one starts.
    for stale in glob.glob(glob.escape(prefix) + "*.varnel-tmp"):
        try:
            os.unlink(stale)
        except OSError:
            pass
    tmp = "%s%s.varnel-tmp" % (prefix, uuid.uuid4().hex)
    try:
        if hasattr(os, "fork"):
            ok, result = _run_child(src, tmp, options, timeout, memory)
        else:
            try:
                ok, result = True, _compress_here(src, tmp, options)
            except Exception as e:
                ok, result = False, str(e)
        if not ok:
            return finish(FAILED, str(result))
        os.replace(tmp, dst)
    except OSError as e:
        return finish(FAILED, "cannot write %s: %s" % (dst, e.strerror or e))
    finally:
        if os.path.exists(tmp):
            try:
                os.unlink(tmp)
            except OSError:
                pass
    row["output_bytes"] = os.path.getsize(dst)
    row["stats"] = json.dumps(result, sort_keys=True, separators=(",", ":"))
    return finish(OK)


# ---- The manifest -------------------------------------------------------------------------


def read_manifest(path: str) -> Dict[str, dict]:
    """The last row of each input path in an existing manifest (empty when there is none)."""
    rows: Dict[str, dict] = {}
    if not path or not os.path.exists(path):
        return rows
    with open(path, newline="", encoding="utf-8") as f:
        for row in csv.DictReader(f):
            if row.get("path"):
                rows[row["path"]] = row
    return rows


class _ManifestWriter:
    def __init__(self, path: str):
        self.path = path
        new = not os.path.exists(path) or os.path.getsize(path) == 0
        parent = os.path.dirname(os.path.abspath(path))
        os.makedirs(parent, exist_ok=True)
        self.f = open(path, "a", newline="", encoding="utf-8")
        self.w = csv.DictWriter(self.f, fieldnames=MANIFEST_FIELDS)
        if new:
            self.w.writeheader()
            self.f.flush()

    def write(self, row: dict) -> None:
        self.w.writerow({k: row.get(k, "") for k in MANIFEST_FIELDS})
        # Flushed a row at a time: a run stopped at any point keeps every finished row.
        self.f.flush()

    def close(self) -> None:
        self.f.close()


# ---- The run ------------------------------------------------------------------------------


@dataclass
class Summary:
    files: int = 0
    succeeded: int = 0
    skipped: int = 0
    failed: int = 0
    bytes_in: int = 0
    bytes_out: int = 0
    seconds: float = 0.0
    failures: Counter = field(default_factory=Counter)

    def add(self, row: dict) -> None:
        self.files += 1
        if row["status"] == OK:
            self.succeeded += 1
            self.bytes_in += int(row["input_bytes"] or 0)
            self.bytes_out += int(row["output_bytes"] or 0)
        elif row["status"] == SKIPPED:
            self.skipped += 1
        else:
            self.failed += 1
            self.failures[_failure_kind(row["message"])] += 1

    def as_dict(self) -> dict:
        secs = self.seconds if self.seconds > 0 else 0.0
        return {
            "files": self.files,
            "succeeded": self.succeeded,
            "skipped": self.skipped,
            "failed": self.failed,
            "bytes_in": self.bytes_in,
            "bytes_out": self.bytes_out,
            "saved_bytes": self.bytes_in - self.bytes_out,
            "seconds": round(secs, 3),
            "files_per_second": round(self.files / secs, 2) if secs else 0.0,
            "mb_per_second": round(self.bytes_in / 1e6 / secs, 2) if secs else 0.0,
            "failures": dict(self.failures.most_common()),
        }


def _failure_kind(message: str) -> str:
    """A message without the file's name, so failures group by their reason."""
    for sep in (": /", ": ."):
        i = message.find(sep)
        if i > 0:
            return message[:i]
    return message


def _error_row(src: str, exc: BaseException) -> dict:
    name = exc.__class__.__name__
    if name == "KilledWorker":
        message = "worker died twice while compressing this file"
    else:
        message = "%s: %s" % (name, exc)
    return {"path": src, "status": FAILED, "message": message, "input_bytes": "",
            "output_bytes": "", "seconds": "", "stats": "", "sha256": ""}


def _batches(items: Iterable, size: int) -> Iterator[list]:
    batch: list = []
    for item in items:
        batch.append(item)
        if len(batch) >= size:
            yield batch
            batch = []
    if batch:
        yield batch


def run(src: str, dst: str, client=None, manifest: Optional[str] = None, resume: bool = False,
        task_timeout: Optional[float] = None, task_memory: Optional[int] = None,
        batch_size: int = DEFAULT_BATCH, progress: Optional[bool] = None,
        workers: Optional[int] = None, **options) -> dict:
    """Compresses every PDF under src into dst on a Dask cluster; returns the summary.

    client: an existing dask.distributed.Client (None: a local cluster is started and shut
    down again).  manifest: the CSV file (default DST/manifest.csv).  resume: skip files
    whose manifest row is done and whose input is unchanged.  The other keyword arguments
    are varnel.compress's options (level=..., and the rest).
    """
    from dask.distributed import as_completed

    if batch_size < 1:
        raise ValueError("batch_size must be at least 1")
    if task_timeout is not None and task_timeout <= 0:
        raise ValueError("task_timeout must be positive")
    dst = os.path.abspath(dst)
    if manifest is None:
        manifest = os.path.join(dst, "manifest.csv")
    previous = read_manifest(manifest) if resume else {}
    if progress is None:
        progress = sys.stderr.isatty()

    own_cluster = None
    if client is None:
        own_cluster, client = _local_client(workers)
    summary = Summary()
    started = time.monotonic()
    writer = _ManifestWriter(manifest)
    try:
        for batch in _batches(iter_sources(src), batch_size):
            futures = {}
            for full, rel in batch:
                out = os.path.join(dst, rel)
                if os.path.abspath(out) == os.path.abspath(manifest):
                    continue
                before = previous.get(full)
                resume_sha = None
                if before is not None and before.get("status") in (OK, SKIPPED):
                    resume_sha = before.get("sha256") or None
                fut = client.submit(compress_one, full, out, options, resume_sha, task_timeout,
                                    task_memory, pure=False, retries=1)
                futures[fut] = full
            if progress:
                from dask.distributed import progress as dask_progress

                dask_progress(list(futures), multi=False)
                print(file=sys.stderr)
            for fut in as_completed(list(futures)):
                try:
                    row = fut.result()
                except Exception as e:  # the task itself never raises; this is Dask's word
                    row = _error_row(futures[fut], e)
                # A skipped file keeps the row of the run that did it.
                if row["status"] != SKIPPED:
                    writer.write(row)
                summary.add(row)
                fut.release()
    finally:
        writer.close()
        summary.seconds = time.monotonic() - started
        if own_cluster is not None:
            client.close()
            own_cluster.close()
    return summary.as_dict()


def _local_client(workers: Optional[int]):
    import dask
    from dask.distributed import Client, LocalCluster

    n = workers or os.cpu_count() or 1
    # A task whose worker dies is tried once more, then reported (Dask's allowed failures
    # count the deaths beyond the first run).
    dask.config.set({"distributed.scheduler.allowed-failures": 1})
    cluster = LocalCluster(n_workers=n, threads_per_worker=1, processes=True,
                           dashboard_address=":0")
    return cluster, Client(cluster)


# ---- The command --------------------------------------------------------------------------


def _positive_float(text: str) -> float:
    v = float(text)
    if not v > 0:
        raise argparse.ArgumentTypeError("must be positive: %s" % text)
    return v


def _positive_int(text: str) -> int:
    v = int(text)
    if v < 1:
        raise argparse.ArgumentTypeError("must be at least 1: %s" % text)
    return v


def _level(text: str) -> int:
    v = int(text)
    if not 0 <= v <= 9:
        raise argparse.ArgumentTypeError("level must be 0 to 9: %s" % text)
    return v


def _parser() -> argparse.ArgumentParser:
    p = argparse.ArgumentParser(
        prog="python3 -m varnel.batch",
        description="Compress every PDF under SRC to the same relative path under DST on a "
        "Dask cluster, with a CSV manifest of one row per file.")
    p.add_argument("src", metavar="SRC", help="a directory tree, or a file listing one path a line")
    p.add_argument("dst", metavar="DST", help="the output directory")
    p.add_argument("--scheduler", metavar="ADDRESS",
                   help="connect to this Dask scheduler (default: start a local cluster)")
    p.add_argument("--workers", type=_positive_int, metavar="N",
                   help="worker processes of the local cluster (default: one per core)")
    p.add_argument("--level", type=_level, default=0, help="compression level (default 0)")
    p.add_argument("--classic", action="store_true", help="the classic PDF 1.4 output")
    p.add_argument("--no-object-streams", action="store_true",
                   help="do not pack objects into object streams")
    p.add_argument("--keep-unused", action="store_true", help="keep unreachable objects")
    p.add_argument("--keep-duplicates", action="store_true", help="keep repeated objects")
    p.add_argument("--unsign", action="store_true",
                   help="compress signed documents and remove their signatures (default: "
                   "write them unchanged)")
    p.add_argument("--always-rewrite", action="store_true",
                   help="write the rewrite even when it is not smaller than the input")
    p.add_argument("--manifest", metavar="FILE", help="the CSV manifest (default DST/manifest.csv)")
    p.add_argument("--resume", action="store_true",
                   help="skip files done in an earlier run whose input is unchanged")
    p.add_argument("--task-timeout", type=_positive_float, metavar="SECONDS",
                   help="fail a file whose compression takes longer")
    p.add_argument("--task-memory", type=_positive_int, metavar="BYTES",
                   help="fail a file whose compression needs more address space")
    p.add_argument("--batch-size", type=_positive_int, default=DEFAULT_BATCH, metavar="N",
                   help="files submitted to the scheduler at a time (default %d)" % DEFAULT_BATCH)
    p.add_argument("-q", "--quiet", action="store_true", help="no progress bar and no summary")
    return p


def main(argv: Optional[List[str]] = None) -> int:
    args = _parser().parse_args(argv)
    if not os.path.exists(args.src):
        print("varnel.batch: cannot read %s" % args.src, file=sys.stderr)
        return 2
    options = {"level": args.level}
    if args.classic:
        options["classic"] = True
    if args.no_object_streams:
        options["object_streams"] = False
    if args.keep_unused:
        options["drop_unused"] = False
    if args.keep_duplicates:
        options["merge_duplicates"] = False
    if args.unsign:
        options["unsign"] = True
    if args.always_rewrite:
        options["always_rewrite"] = True
    client = None
    if args.scheduler:
        from dask.distributed import Client

        client = Client(args.scheduler)
    try:
        summary = run(args.src, args.dst, client=client, manifest=args.manifest,
                      resume=args.resume, task_timeout=args.task_timeout,
                      task_memory=args.task_memory, batch_size=args.batch_size,
                      progress=False if args.quiet else None, workers=args.workers, **options)
    finally:
        if client is not None:
            client.close()
    if not args.quiet:
        _print_summary(summary)
    return 1 if summary["failed"] else 0


def _print_summary(s: dict) -> None:
    saved = s["saved_bytes"]
    pct = 100.0 * saved / s["bytes_in"] if s["bytes_in"] else 0.0
    print("%d files: %d compressed, %d skipped, %d failed" %
          (s["files"], s["succeeded"], s["skipped"], s["failed"]), file=sys.stderr)
    print("%d -> %d bytes, saved %d (%.1f%%)" % (s["bytes_in"], s["bytes_out"], saved, pct),
          file=sys.stderr)
    print("%.1f s, %.2f files/s, %.2f MB/s" %
          (s["seconds"], s["files_per_second"], s["mb_per_second"]), file=sys.stderr)
    for message, n in s["failures"].items():
        print("  %d failed: %s" % (n, message), file=sys.stderr)


if __name__ == "__main__":
    sys.exit(main())
