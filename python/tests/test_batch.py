"""The Dask batch runner on a local cluster: outputs, manifest rows, failures, a worker
killed mid-run, and resuming an interrupted run."""

import csv
import os
import shutil
import signal
import subprocess
import sys
import threading
import time

import pytest

distributed = pytest.importorskip("distributed")

import varnel  # noqa: E402
from varnel import batch  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
CORPUS = os.path.join(ROOT, "..", "shared", "corpus")
CLI = os.environ.get("VARNEL_CLI", os.path.join(ROOT, "build", "varnel"))

needs_corpus = pytest.mark.skipif(not os.path.isdir(CORPUS), reason="corpus absent")


def rows_of(manifest):
    with open(manifest, newline="") as f:
        return list(csv.DictReader(f))


def temporaries(top):
    return [os.path.join(r, n) for r, _, files in os.walk(top) for n in files
            if n.endswith(".varnel-tmp")]


@pytest.fixture(scope="module")
def client():
    cluster = distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                                       dashboard_address=":0")
    c = distributed.Client(cluster)
    yield c
    c.close()
    cluster.close()


@needs_corpus
def test_corpus_matches_single_file_runs(client, tmp_path):
    src = os.path.abspath(CORPUS)
    dst = tmp_path / "out"
    summary = batch.run(src, str(dst), client=client)
    names = sorted(n for n in os.listdir(src) if n.lower().endswith(".pdf"))
    rows = {os.path.basename(r["path"]): r for r in rows_of(dst / "manifest.csv")}
    assert sorted(rows) == names and summary["files"] == len(names)

    with open(os.path.join(src, "expect.csv"), newline="") as f:
        expect = {r["file"]: r["expect"] for r in csv.DictReader(f)}
    for name in names:
        row = rows[name]
        if expect.get(name, "").startswith("refuse"):
            assert row["status"] == "failed" and row["message"], name
            assert not (dst / name).exists()
            continue
        if row["status"] != "ok":
            continue  # best-effort files may fail; their message is checked below
        single = tmp_path / ("single-" + name)
        subprocess.run([CLI, os.path.join(src, name), str(single)], check=True,
                       stdout=subprocess.DEVNULL)
        assert (dst / name).read_bytes() == single.read_bytes(), name
        assert int(row["output_bytes"]) == single.stat().st_size
        assert len(row["sha256"]) == 64 and row["stats"].startswith("{")
    assert all(r["message"] for r in rows.values() if r["status"] == "failed")
    enc = rows["synth--gdocs--enc-aes256.pdf"]
    assert enc["status"] == "failed" and "encrypted" in enc["message"]
    assert not temporaries(str(dst))


def test_bad_sources_and_outputs_are_failed_rows(client, tmp_path):
    good = tmp_path / "good.pdf"
    good.write_bytes(b"%PDF-1.4\n1 0 obj\n<</Type/Catalog/Pages 2 0 R>>\nendobj\n"
                     b"2 0 obj\n<</Type/Pages/Kids[3 0 R]/Count 1>>\nendobj\n"
                     b"3 0 obj\n<</Type/Page/Parent 2 0 R/MediaBox[0 0 9 9]>>\nendobj\n"
                     b"trailer\n<</Root 1 0 R>>\n%%EOF\n")
    damaged = tmp_path / "damaged.pdf"
    damaged.write_bytes(b"%PDF-1.4\nnothing of a document\n")
    listing = tmp_path / "list.txt"
    listing.write_text("good.pdf\n# a comment\n\nmissing.pdf\ndamaged.pdf\n")
    summary = batch.run(str(listing), str(tmp_path / "out"), client=client)
    rows = {os.path.basename(r["path"]): r for r in rows_of(tmp_path / "out" / "manifest.csv")}
    assert rows["good.pdf"]["status"] == "ok"
    assert rows["missing.pdf"]["status"] == "failed"
    assert rows["missing.pdf"]["message"].startswith("cannot read")
    assert rows["damaged.pdf"]["status"] == "failed" and rows["damaged.pdf"]["message"]
    assert summary["failed"] == 2 and summary["succeeded"] == 1

    # An output directory that cannot be created, and a time limit no file can meet.
    blocker = tmp_path / "blocker"
    blocker.write_text("a file where the output directory should be")
    batch.run(str(listing), str(blocker / "out"), client=client,
              manifest=str(tmp_path / "m2.csv"))
    # Rows come in the order the files finish: good.pdf's is looked up by its path.
    blocked = {os.path.basename(r["path"]): r["message"] for r in rows_of(tmp_path / "m2.csv")}
    assert blocked["good.pdf"].startswith("cannot create")
    batch.run(str(listing), str(tmp_path / "slow"), client=client, task_timeout=1e-6,
              manifest=str(tmp_path / "m3.csv"))
    timed = {os.path.basename(r["path"]): r["message"] for r in rows_of(tmp_path / "m3.csv")}
    assert timed["good.pdf"].startswith("timed out")


def copies(tmp_path, n):
    """A source tree of n copies of the corpus's largest image file, for runs long enough
    to interrupt."""
    big = os.path.join(CORPUS, "pdf.js--images.pdf")
    src = tmp_path / "src"
    for i in range(n):
        d = src / ("d%d" % (i % 3))
        d.mkdir(parents=True, exist_ok=True)
        shutil.copy(big, d / ("f%03d.pdf" % i))
    return src


@needs_corpus
def test_killed_worker_loses_no_file(tmp_path):
    cluster = distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                                       dashboard_address=":0")
    c = distributed.Client(cluster)
    try:
        src = copies(tmp_path, 24)
        dst = tmp_path / "out"
        result = {}
        t = threading.Thread(target=lambda: result.update(batch.run(str(src), str(dst),
                                                                    client=c)))
        t.start()
        # Kill one worker process once work is under way; Dask replaces it and runs its
        # file again.
        busy = []
        deadline = time.time() + 60
        while time.time() < deadline and not busy:
            busy = [w for w, tasks in c.processing().items() if tasks]
            time.sleep(0.02)
        assert busy, "no worker ever took a task"
        pid = c.run(os.getpid, workers=busy[:1])[busy[0]]
        os.kill(pid, signal.SIGKILL)
        t.join(timeout=300)
        assert not t.is_alive()
        rows = rows_of(dst / "manifest.csv")
        assert len(rows) == 24 and all(r["status"] == "ok" for r in rows), rows
        assert result["succeeded"] == 24
        assert not temporaries(str(dst))
        reference = (dst / "d0" / "f000.pdf").read_bytes()
        for r in rows:
            out = dst / os.path.relpath(r["path"], src)
            assert out.read_bytes() == reference
    finally:
        c.close()
        cluster.close()


@needs_corpus
def test_resume_processes_only_what_was_left(tmp_path):
    src = copies(tmp_path, 30)
    dst = tmp_path / "out"
    manifest = dst / "manifest.csv"
    env = dict(os.environ)
    cmd = [sys.executable, "-m", "varnel.batch", str(src), str(dst), "--workers", "2",
           "--batch-size", "4", "-q"]
    proc = subprocess.Popen(cmd, env=env, start_new_session=True)
    deadline = time.time() + 120
    while time.time() < deadline and proc.poll() is None:
        if manifest.exists() and len(rows_of(manifest)) >= 6:
            break
        time.sleep(0.05)
    assert proc.poll() is None, "the first run ended before it could be interrupted"
    os.killpg(proc.pid, signal.SIGKILL)
    proc.wait()
    done = [r["path"] for r in rows_of(manifest) if r["status"] == "ok"]
    assert 0 < len(done) < 30

    out = subprocess.run(cmd[:-1] + ["--resume"], env=env, capture_output=True, text=True)
    assert out.returncode == 0, out.stderr
    rows = rows_of(manifest)
    paths = [r["path"] for r in rows]
    # Every file has exactly one row, and none done before was compressed again.
    assert sorted(set(paths)) == sorted(paths) and len(paths) == 30
    assert "%d skipped" % len(done) in out.stderr
    assert not temporaries(str(dst))

    # A changed input is compressed again on the next resume.
    changed = src / "d0" / "f000.pdf"
    changed.write_bytes(changed.read_bytes() + b"\n% changed\n")
    out = subprocess.run(cmd[:-1] + ["--resume"], env=env, capture_output=True, text=True)
    assert "1 compressed, 29 skipped" in out.stderr, out.stderr
