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

The manifest holds one row per file: its last.  Each row records the options that shaped the
output and the number of tries; --resume skips a file whose input (SHA-256) and options are
those recorded, and tries a file that failed once more (a file that failed twice is left as
it is until its input or the options change).  A row is written whole or not at all: when the
manifest cannot be written (a full disk), the run stops with exit status 3, and a line left
unfinished by a run that died is ended, and its row passed over, before anything is appended.
"""

from __future__ import annotations

import argparse
import csv
import glob
import hashlib
import io
import json
import os
import pickle
import re
import select
import signal
import sys
import tempfile
import time
import uuid
from collections import Counter
from dataclasses import dataclass, field
from typing import Any, Dict, Iterable, Iterator, List, Optional, Tuple

MANIFEST_FIELDS = [
    "path",
    "input_bytes",
    "output_bytes",
    "seconds",
    "status",
    "message",
    "stats",
    "sha256",
    "options",
    "attempts",
]

# Status values of a manifest row.
OK = "ok"
FAILED = "failed"
SKIPPED = "skipped"

DEFAULT_BATCH = 1000
# A file that failed is tried once more on a resumed run, then left failed.
MAX_ATTEMPTS = 2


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


def options_key(options: dict) -> str:
    """The options that shape the output, as recorded in the manifest: those that differ from
    the library's defaults, as sorted JSON (threads leave the output as it is)."""
    import varnel

    given = varnel.normalize_options(**options)
    defaults = varnel.defaults()
    shaping = {k: v for k, v in given.items()
               if k not in ("threads", "report") and v != defaults.get(k)}
    return json.dumps(shaping, sort_keys=True, separators=(",", ":"))


def _attempt(previous: Optional[dict], row: dict) -> int:
    """This try's number: one more than the recorded one when the same input with the same
    options failed before, else 1."""
    if (previous is None or previous.get("status") != FAILED
            or previous.get("sha256") != row["sha256"]
            or previous.get("options") != row["options"]):
        return 1
    try:
        return int(previous.get("attempts") or 1) + 1
    except ValueError:
        return 2


def _temp_prefix(dst: str) -> str:
    return os.path.join(os.path.dirname(dst) or ".", ".%s." % os.path.basename(dst))


def compress_one(src: str, dst: str, options: dict, previous: Optional[dict] = None,
                 timeout: Optional[float] = None, memory: Optional[int] = None) -> dict:
    """The task: compresses src into dst and returns its manifest row (a dict).

    previous is the file's row of an earlier run (when resuming), with its status, sha256,
    options and attempts.  When the input's SHA-256 and the options are those recorded, a
    file done before whose output exists is skipped (status "skipped"), and a file that failed
    twice is not tried again (its row comes back with "kept" set); a file that failed once is
    tried a second time.  Never raises for a file's own problems: they become a failed row
    with the reason.
    """
    start = time.monotonic()
    key = options_key(options)
    row = {
        "path": src,
        "input_bytes": "",
        "output_bytes": "",
        "seconds": "",
        "status": FAILED,
        "message": "",
        "stats": "",
        "sha256": "",
        "options": key,
        "attempts": 1,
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
        row["attempts"] = _attempt(previous, row)
        return finish(FAILED, "cannot read %s: %s" % (src, e.strerror or e))
    same = (previous is not None and previous.get("sha256") == row["sha256"]
            and previous.get("options") == key)
    if same and previous["status"] in (OK, SKIPPED) and os.path.exists(dst):
        row["output_bytes"] = os.path.getsize(dst)
        return finish(SKIPPED, "unchanged since the last run")
    row["attempts"] = _attempt(previous, row)
    if same and previous["status"] == FAILED and row["attempts"] > MAX_ATTEMPTS:
        kept = dict(previous)
        kept["kept"] = True
        return kept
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


class ManifestError(OSError):
    """The manifest could not be read or written (a full disk, say); the run stops. errno is
    the system's, strerror the whole message."""

    def __str__(self) -> str:
        return str(self.strerror)


def _manifest_error(path: str, e: OSError, doing: str = "write") -> ManifestError:
    return ManifestError(e.errno, "cannot %s the manifest %s: %s" %
                         (doing, path, e.strerror or e), path)


def _row_complete(row: dict) -> bool:
    # A row cut short by a run that died mid-write lacks its last fields (csv gives None).
    return bool(row.get("path")) and all(row.get(k) is not None for k in MANIFEST_FIELDS
                                         if k not in ("options", "attempts"))


def _read_rows(path: str) -> Tuple[List[str], List[dict]]:
    with open(path, newline="", encoding="utf-8", errors="surrogateescape") as f:
        reader = csv.DictReader(f)
        rows = list(reader)
        return list(reader.fieldnames or []), rows


def read_manifest(path: str) -> Dict[str, dict]:
    """The last complete row of each input path in an existing manifest (empty when there is
    none)."""
    rows: Dict[str, dict] = {}
    if not path or not os.path.isfile(path):
        return rows
    for row in _read_rows(path)[1]:
        if _row_complete(row):
            rows[row["path"]] = row
    return rows


def _encode_row(row: dict) -> bytes:
    text = io.StringIO()
    csv.writer(text).writerow([row.get(k, "") for k in MANIFEST_FIELDS])
    return text.getvalue().encode("utf-8", "surrogateescape")


def _header() -> bytes:
    return _encode_row({k: k for k in MANIFEST_FIELDS})


def _rewrite(path: str, rows: Iterable[dict]) -> None:
    """Replaces the manifest by one with these rows under the current header, through a
    temporary file renamed over it, so that it is never seen half written."""
    fd, tmp = tempfile.mkstemp(prefix=".manifest-", suffix=".tmp",
                               dir=os.path.dirname(os.path.abspath(path)))
    try:
        with os.fdopen(fd, "wb") as f:
            f.write(_header())
            for row in rows:
                f.write(_encode_row(row))
            f.flush()
            os.fsync(f.fileno())
        os.replace(tmp, path)
    except BaseException:
        try:
            os.unlink(tmp)
        except OSError:
            pass
        raise


class _ManifestWriter:
    """Appends whole rows to the manifest: a row is written in one piece and, when the write
    fails part way (a full disk), cut off again, so that no half row stays behind."""

    def __init__(self, path: str) -> None:
        self.path = path
        parent = os.path.dirname(os.path.abspath(path))
        try:
            os.makedirs(parent, exist_ok=True)
            self.regular = not os.path.exists(path) or os.path.isfile(path)
            self.fd = os.open(path, os.O_WRONLY | os.O_APPEND | os.O_CREAT | os.O_CLOEXEC, 0o666)
        except OSError as e:
            raise _manifest_error(path, e) from None
        try:
            size = os.fstat(self.fd).st_size if self.regular else 0
            if size == 0:
                self._append(_header())
            else:
                self._end_partial_line(size)
        except BaseException:
            os.close(self.fd)
            raise

    def _end_partial_line(self, size: int) -> None:
        # A run that died mid-row left a line without its end: end it, closing a quoted field
        # it left open (an odd count of quotes in the file), so that the next row starts a
        # line of its own and the cut row reads as incomplete and is passed over.
        with open(self.path, "rb") as f:
            f.seek(size - 1)
            if f.read(1) == b"\n":
                return
            f.seek(0)
            quotes = 0
            for block in iter(lambda: f.read(1 << 20), b""):
                quotes += block.count(b'"')
        self._append((b'"' if quotes % 2 else b"") + b"\r\n")

    def _append(self, data: bytes) -> None:
        before = os.fstat(self.fd).st_size if self.regular else 0
        view = memoryview(data)
        try:
            while view:
                view = view[os.write(self.fd, view):]
        except OSError as e:
            if self.regular and len(view) != len(data):
                try:
                    os.ftruncate(self.fd, before)
                except OSError:
                    pass
            raise _manifest_error(self.path, e) from None

    def write(self, row: dict) -> None:
        # A row at a time, unbuffered: a run stopped at any point keeps every finished row.
        self._append(_encode_row(row))

    def close(self) -> None:
        os.close(self.fd)


def _prepare_manifest(path: str) -> Dict[str, dict]:
    """Reads an existing manifest and, when it holds a row cut short, more than one row for a
    path or an older header, rewrites it with the last complete row of each path under the
    current header. Returns those rows by path."""
    if not os.path.isfile(path) or os.path.getsize(path) == 0:
        return {}
    try:
        _ManifestWriter(path).close()  # ends a partial last line
        fields, rows = _read_rows(path)
    except ManifestError:
        raise
    except OSError as e:
        raise _manifest_error(path, e, "read") from None
    last: Dict[str, dict] = {}
    for row in rows:
        if _row_complete(row):
            last.pop(row["path"], None)
            last[row["path"]] = row
    if fields != MANIFEST_FIELDS or len(last) != len(rows):
        try:
            _rewrite(path, last.values())
        except OSError as e:
            raise _manifest_error(path, e) from None
    return last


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


def _error_row(src: str, exc: BaseException, key: str) -> dict:
    name = exc.__class__.__name__
    if name == "KilledWorker":
        message = "worker died twice while compressing this file"
    else:
        message = "%s: %s" % (name, exc)
    return {"path": src, "status": FAILED, "message": message, "input_bytes": "",
            "output_bytes": "", "seconds": "", "stats": "", "sha256": "", "options": key,
            "attempts": 1}


def _batches(items: Iterable, size: int) -> Iterator[list]:
    batch: list = []
    for item in items:
        batch.append(item)
        if len(batch) >= size:
            yield batch
            batch = []
    if batch:
        yield batch


def run(src: str, dst: str, client: Any = None, manifest: Optional[str] = None,
        resume: bool = False, task_timeout: Optional[float] = None,
        task_memory: Optional[int] = None, batch_size: int = DEFAULT_BATCH,
        progress: Optional[bool] = None, workers: Optional[int] = None,
        **options: Any) -> dict:
    """Compresses every PDF under src into dst on a Dask cluster; returns the summary.

    client: an existing dask.distributed.Client (None: a local cluster is started and shut
    down again).  manifest: the CSV file (default DST/manifest.csv), one row per file with
    the options that shaped its output.  resume: skip files whose manifest row is done and
    whose input and options are unchanged, and try a file that failed once more (a file
    keeps one row, its last).  The other keyword arguments are varnel.compress's options
    (level=..., and the rest; see help(varnel.compress)), checked before anything starts.
    Raises ManifestError, after stopping the run, when the manifest cannot be written.
    """
    from dask.distributed import as_completed

    if batch_size < 1:
        raise ValueError("batch_size must be at least 1")
    if task_timeout is not None and task_timeout <= 0:
        raise ValueError("task_timeout must be positive")
    key = options_key(options)  # refuses unknown options and values out of range
    dst = os.path.abspath(dst)
    if manifest is None:
        manifest = os.path.join(dst, "manifest.csv")
    if progress is None:
        progress = sys.stderr.isatty()
    if client is None:
        _refuse_while_bootstrapping()
    # A manifest left with a cut row or several rows for a file is mended first.
    recorded = _prepare_manifest(manifest)
    previous = recorded if resume else {}
    writer = _ManifestWriter(manifest)

    own_cluster = None
    hidden = _MainHidden()
    summary = Summary()
    started = time.monotonic()
    replaced = False  # whether a file got a row beside one of an earlier run
    futures: dict = {}
    try:
        if client is None:
            hidden.__enter__()
            own_cluster, client = _local_client(workers)
        for batch in _batches(iter_sources(src), batch_size):
            futures = {}
            for full, rel in batch:
                out = os.path.join(dst, rel)
                if os.path.abspath(out) == os.path.abspath(manifest):
                    continue
                before = previous.get(full)
                if before is not None:
                    before = {k: before.get(k) for k in MANIFEST_FIELDS}
                fut = client.submit(compress_one, full, out, options, before, task_timeout,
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
                    row = _error_row(futures[fut], e, key)
                # A skipped file keeps the row of the run that did it, and a file that failed
                # twice its row of then.
                if row["status"] != SKIPPED and not row.get("kept"):
                    writer.write(row)
                    replaced = replaced or row["path"] in recorded
                summary.add(row)
                fut.release()
    except ManifestError:
        if futures:
            client.cancel(list(futures))
        raise
    finally:
        writer.close()
        summary.seconds = time.monotonic() - started
        if own_cluster is not None:
            client.close()
            own_cluster.close()
        hidden.__exit__()
    if replaced:
        _prepare_manifest(manifest)  # one row per file: the last
    return summary.as_dict()


_GUARD = """varnel.batch.run() was called while a worker process of its local cluster was \
starting: that process imports the main script again (multiprocessing's spawn start method), \
and without a guard the script starts another run there. Put the call under
    if __name__ == "__main__":
in {script}, or pass client= a dask.distributed.Client of your own."""


def _refuse_while_bootstrapping() -> None:
    """Fails at once when this is a child process importing the main script: a run started
    there would start processes of its own before the child is ready, and Dask would restart
    it again and again."""
    import multiprocessing

    if getattr(multiprocessing.current_process(), "_inheriting", False):
        main = sys.modules.get("__main__")
        script = getattr(main, "__file__", None) or "the script"
        raise RuntimeError(_GUARD.format(script=script))


class _MainHidden:
    """Hides the main script from multiprocessing while the local cluster lives. Its worker
    processes are started (and restarted, when one dies) with the spawn method, which imports
    the main script again in each unless it is hidden; the workers need nothing of it (the
    tasks are this module's), and a plain script without a __main__ guard would start a run
    again in each of them."""

    def __init__(self) -> None:
        self.main: Any = None
        self.saved: Dict[str, Any] = {}

    def __enter__(self) -> None:
        self.main = sys.modules.get("__main__")
        if self.main is None:
            return
        if "__file__" in self.main.__dict__:
            self.saved["__file__"] = self.main.__dict__.pop("__file__")
        if getattr(self.main, "__spec__", None) is not None:
            self.saved["__spec__"] = self.main.__spec__
            self.main.__spec__ = None

    def __exit__(self, *exc: Any) -> None:
        if self.main is not None:
            self.main.__dict__.update(self.saved)
        self.main, self.saved = None, {}


def _local_client(workers: Optional[int]) -> Tuple[Any, Any]:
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

# Exit statuses: 0 every file done, 1 some failed, 2 a usage error, 3 the manifest could not
# be written (the run stopped there).
EXIT_FAILED = 1
EXIT_USAGE = 2
EXIT_MANIFEST = 3


def _positive_float(text: str) -> float:
    try:
        v = float(text)
    except ValueError:
        v = float("nan")
    if not v > 0:
        raise argparse.ArgumentTypeError("must be positive: %s" % text)
    return v


def _positive_int(text: str) -> int:
    if not re.fullmatch(r"\s*\+?[0-9]+", text) or int(text) < 1:
        raise argparse.ArgumentTypeError("must be a whole number of at least 1: %s" % text)
    return int(text)


def _whole(lo: int, hi: int, message: str) -> Any:
    """A whole number from lo to hi as the varnel command reads one (strtol in base 10, the
    whole text), refused with the command's own message."""

    def parse(text: str) -> int:
        if not re.fullmatch(r"\s*[+-]?[0-9]+", text) or not lo <= int(text) <= hi:
            raise argparse.ArgumentTypeError('%s (got "%s")' % (message, text))
        return int(text)

    return parse


def _parser() -> argparse.ArgumentParser:
    p = argparse.ArgumentParser(
        prog="python3 -m varnel.batch",
        description="Compress every PDF under SRC to the same relative path under DST on a "
        "Dask cluster, with a CSV manifest of one row per file. The compression options are "
        "the varnel command's, checked as it checks them.",
        epilog="Exit status: 0 every file done, 1 some files failed, 2 a usage error, 3 the "
        "manifest could not be written (the run stopped; --resume goes on from there).")
    p.add_argument("src", metavar="SRC", help="a directory tree, or a file listing one path a line")
    p.add_argument("dst", metavar="DST", help="the output directory")
    run = p.add_argument_group("the run")
    run.add_argument("--scheduler", metavar="ADDRESS",
                     help="connect to this Dask scheduler (default: start a local cluster)")
    run.add_argument("--workers", type=_positive_int, metavar="N",
                     help="worker processes of the local cluster, files compressed at once "
                     "(default: one per core)")
    run.add_argument("--manifest", metavar="FILE",
                     help="the CSV manifest (default DST/manifest.csv)")
    run.add_argument("--resume", action="store_true",
                     help="skip files done in an earlier run whose input and options are "
                     "unchanged; a file that failed is tried once more")
    run.add_argument("--task-timeout", type=_positive_float, metavar="SECONDS",
                     help="fail a file whose compression takes longer")
    run.add_argument("--task-memory", type=_positive_int, metavar="BYTES",
                     help="fail a file whose compression needs more address space")
    run.add_argument("--batch-size", type=_positive_int, default=DEFAULT_BATCH, metavar="N",
                     help="files submitted to the scheduler at a time (default %d)" %
                     DEFAULT_BATCH)
    run.add_argument("-q", "--quiet", action="store_true",
                     help="no progress bar and no summary")
    c = p.add_argument_group("how hard to compress (as the varnel command)")
    c.add_argument("-l", "--level", type=_whole(0, 2, "--level must be 0, 1 or 2"), default=None,
                   metavar="N", help="0: images as JPEG quality 85 (default); 1: quality 70 and "
                   "images drawn above 450 ppi brought to 300; 2: quality 55 and images drawn "
                   "above 225 ppi brought to 150")
    c.add_argument("--ppi", type=_whole(0, 100000, "--ppi must be a whole number from 0 to "
                                        "100000"), metavar="N",
                   help="bring images drawn above 1.5 x N pixels per inch down to N (0: "
                   "never), instead of the level's resolution")
    c.add_argument("--preset", choices=sorted(PRESETS), metavar="P",
                   help="options chosen together, as the command's --preset: lossless, printer "
                   "(-l 1), ebook (-l 2), screen (-l 2, 72 ppi, JPEG quality 40); the other "
                   "options given change what it sets")
    c.add_argument("--jpeg-quality", type=_whole(1, 100, "--jpeg-quality must be a whole "
                                                 "number from 1 to 100"), metavar="N",
                   help="re-encode images as JPEG at quality N instead of the level's")
    c.add_argument("--lossless", action="store_true",
                   help="re-encode no image lossily (JPEGs keep their pixels)")
    c.add_argument("--classic", action="store_true",
                   help="the library's first output form (PDF 1.4, every object kept)")
    c.add_argument("--no-object-streams", action="store_true",
                   help="write no object streams (PDF 1.4 readers need this)")
    c.add_argument("--keep-unused", action="store_true",
                   help="keep objects that nothing refers to")
    c.add_argument("--keep-duplicates", action="store_true",
                   help="keep identical objects separate")
    c.add_argument("--keep-fonts", action="store_true",
                   help="keep embedded fonts whole instead of keeping only the glyphs shown")
    c.add_argument("--unsign", action="store_true",
                   help="compress signed documents and remove their signatures (default: "
                   "write them unchanged)")
    c.add_argument("--always-rewrite", action="store_true",
                   help="write the rewrite even when it is not smaller than the input")
    c.add_argument("--threads", type=_whole(0, 256, "--threads must be a whole number from 0 "
                                            "to 256"), metavar="N",
                   help="threads within each file (0: one per core; default 1)")
    return p


# The command's presets (tools/cli_options.cpp): what each sets of varnel.compress's options.
PRESETS: Dict[str, Dict[str, Any]] = {
    "lossless": {"level": 0, "lossless": True},
    "printer": {"level": 1},
    "ebook": {"level": 2},
    "screen": {"level": 2, "target_ppi": 72, "jpeg_quality": 40},
}


def options_from(args: argparse.Namespace) -> Dict[str, Any]:
    """varnel.compress's options for the command's arguments."""
    options: Dict[str, Any] = dict(PRESETS[args.preset]) if args.preset else {}
    if args.jpeg_quality is not None:
        options["jpeg_quality"] = args.jpeg_quality
    if args.level is not None:
        options["level"] = args.level
    if args.ppi is not None:
        options["target_ppi"] = args.ppi
    if args.threads is not None:
        options["threads"] = args.threads
    for flag, name, value in (("lossless", "lossless", True), ("classic", "classic", True),
                              ("no_object_streams", "object_streams", False),
                              ("keep_unused", "drop_unused", False),
                              ("keep_duplicates", "merge_duplicates", False),
                              ("keep_fonts", "subset_fonts", False), ("unsign", "unsign", True),
                              ("always_rewrite", "always_rewrite", True)):
        if getattr(args, flag):
            options[name] = value
    return options


def main(argv: Optional[List[str]] = None) -> int:
    args = _parser().parse_args(argv)
    if not os.path.exists(args.src):
        print("varnel.batch: cannot read %s" % args.src, file=sys.stderr)
        return EXIT_USAGE
    client = None
    if args.scheduler:
        from dask.distributed import Client

        client = Client(args.scheduler)
    try:
        summary = run(args.src, args.dst, client=client, manifest=args.manifest,
                      resume=args.resume, task_timeout=args.task_timeout,
                      task_memory=args.task_memory, batch_size=args.batch_size,
                      progress=False if args.quiet else None, workers=args.workers,
                      **options_from(args))
    except ManifestError as e:
        print("varnel.batch: %s; the run stopped (the files with a row are done: --resume "
              "goes on from there)" % e.strerror, file=sys.stderr)
        return EXIT_MANIFEST
    finally:
        if client is not None:
            client.close()
    if not args.quiet:
        _print_summary(summary)
    return EXIT_FAILED if summary["failed"] else 0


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
    # Run as `python3 -m varnel.batch`: the module's own copy, so that the tasks sent to the
    # workers name varnel.batch and not __main__.
    from varnel.batch import main as _main

    sys.exit(_main())
