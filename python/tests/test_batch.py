"""The Dask batch runner on a local cluster: outputs, manifest rows, failures, a worker
killed mid-run, and resuming an interrupted run."""

import csv
import errno
import hashlib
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
        # The expectations describe varnel_file; the recommended settings open encrypted files.
        if expect.get(name, "").startswith("refuse") and "encrypted" not in expect[name]:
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
    assert enc["status"] == "failed" and "a password is needed" in enc["message"]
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


TINY = (b"%PDF-1.4\n1 0 obj\n<</Type/Catalog/Pages 2 0 R>>\nendobj\n"
        b"2 0 obj\n<</Type/Pages/Kids[3 0 R]/Count 1>>\nendobj\n"
        b"3 0 obj\n<</Type/Page/Parent 2 0 R/MediaBox[0 0 9 9]>>\nendobj\n"
        b"trailer\n<</Root 1 0 R>>\n%%EOF\n")


def command(*args, timeout=300):
    return subprocess.run([sys.executable, "-m", "varnel.batch", *map(str, args)],
                          capture_output=True, text=True, timeout=timeout)


def test_a_manifest_that_cannot_be_written_stops_the_run_with_its_own_status(tmp_path):
    src = tmp_path / "src"
    src.mkdir()
    (src / "a.pdf").write_bytes(TINY)
    run = command(src, tmp_path / "out", "--workers", "1", "--manifest", "/dev/full")
    assert run.returncode == batch.EXIT_MANIFEST, run.stderr
    assert "cannot write the manifest /dev/full: No space left on device" in run.stderr
    assert "Traceback" not in run.stderr


def test_a_row_cut_by_a_full_disk_is_taken_back(tmp_path):
    import resource

    path = str(tmp_path / "m.csv")
    row = {"path": "/a/b.pdf", "status": "ok", "message": "x" * 300, "sha256": "0" * 64,
           "input_bytes": 1, "output_bytes": 1, "seconds": "0.1", "stats": "{}",
           "options": "{}", "attempts": 1}
    writer = batch._ManifestWriter(path)
    writer.write(row)
    limit = os.path.getsize(path) + 100  # the next row stops part way through
    soft, hard = resource.getrlimit(resource.RLIMIT_FSIZE)
    old = signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
    resource.setrlimit(resource.RLIMIT_FSIZE, (limit, hard))
    try:
        with pytest.raises(batch.ManifestError) as e:
            writer.write(dict(row, path="/a/c.pdf"))
    finally:
        resource.setrlimit(resource.RLIMIT_FSIZE, (soft, hard))
        signal.signal(signal.SIGXFSZ, old)
    assert e.value.errno == errno.EFBIG
    writer.close()
    assert list(batch.read_manifest(path)) == ["/a/b.pdf"]
    assert open(path, "rb").read().endswith(b"\r\n")


def test_a_half_row_left_behind_is_ended_and_passed_over(client, tmp_path):
    src = tmp_path / "src"
    src.mkdir()
    (src / "a.pdf").write_bytes(TINY)
    (src / "b.pdf").write_bytes(TINY)
    out = tmp_path / "out"
    batch.run(str(src), str(out), client=client)
    manifest = out / "manifest.csv"
    whole = manifest.read_bytes()
    # A run that died inside b.pdf's row, in its quoted statistics. Rows come in the order the
    # files finish, so the cut row is moved last, every other row kept whole.
    lines = whole.split(b"\r\n")
    cut = next(i for i, line in enumerate(lines) if b"b.pdf" in line)
    others = [line for i, line in enumerate(lines) if i != cut and line]
    manifest.write_bytes(b"\r\n".join(others) + b"\r\n" + lines[cut][:lines[cut].index(b'"') + 9])
    summary = batch.run(str(src), str(out), client=client, resume=True)
    assert (summary["skipped"], summary["succeeded"]) == (1, 1)
    rows = rows_of(manifest)
    assert sorted(os.path.basename(r["path"]) for r in rows) == ["a.pdf", "b.pdf"]
    assert all(r["status"] == "ok" and r["attempts"] == "1" for r in rows)


def test_resume_follows_the_options_and_retries_a_failure_once(client, tmp_path):
    src = tmp_path / "src"
    src.mkdir()
    (src / "good.pdf").write_bytes(open(os.path.join(ROOT, "examples", "sample.pdf"), "rb").read())
    (src / "bad.pdf").write_bytes(b"%PDF-1.4\nnothing of a document\n")
    out = tmp_path / "out"
    manifest = out / "manifest.csv"

    def state():
        rows = rows_of(manifest)
        assert len(rows) == len({r["path"] for r in rows}) == 2, rows  # one row per file
        return {os.path.basename(r["path"]): (r["status"], r["options"], r["attempts"])
                for r in rows}

    s = batch.run(str(src), str(out), client=client)
    assert (s["succeeded"], s["failed"]) == (1, 1)
    assert state() == {"good.pdf": ("ok", "{}", "1"), "bad.pdf": ("failed", "{}", "1")}
    # Resumed with the same options: the failure is tried again, once.
    s = batch.run(str(src), str(out), client=client, resume=True)
    assert (s["skipped"], s["failed"]) == (1, 1)
    assert state()["bad.pdf"] == ("failed", "{}", "2")
    s = batch.run(str(src), str(out), client=client, resume=True)
    assert (s["skipped"], s["failed"]) == (1, 1)
    assert state()["bad.pdf"] == ("failed", "{}", "2")
    # Other options give other outputs: both files are done again under them.
    before = (out / "good.pdf").read_bytes()
    s = batch.run(str(src), str(out), client=client, resume=True, object_streams=False,
                  lossless=False, threads=2)
    assert (s["succeeded"], s["skipped"], s["failed"]) == (1, 0, 1)
    assert state() == {"good.pdf": ("ok", '{"object_streams":0}', "1"),
                       "bad.pdf": ("failed", '{"object_streams":0}', "1")}
    assert (out / "good.pdf").read_bytes() != before
    # A repaired input is compressed, and its failed row replaced.
    (src / "bad.pdf").write_bytes(TINY)
    s = batch.run(str(src), str(out), client=client, resume=True, object_streams=0)
    assert (s["succeeded"], s["skipped"], s["failed"]) == (1, 1, 0)
    assert state()["bad.pdf"] == ("ok", '{"object_streams":0}', "1")


@pytest.mark.parametrize("args, message", [
    (["-l", "3"], '--level must be 0, 1 or 2 (got "3")'),
    (["--level=1.5"], '--level must be 0, 1 or 2 (got "1.5")'),
    (["--ppi", "-1"], '--ppi must be a whole number from 0 to 100000 (got "-1")'),
    (["--ppi=100001"], '--ppi must be a whole number from 0 to 100000 (got "100001")'),
    (["--threads", "x"], '--threads must be a whole number from 0 to 256 (got "x")'),
    (["--jpeg-quality", "101"], '--jpeg-quality must be a whole number from 1 to 100 (got "101")'),
    (["--workers", "0"], "must be a whole number of at least 1: 0"),
    (["--task-timeout", "nan"], "must be positive: nan"),
])
def test_options_are_checked_as_the_command_checks_them(tmp_path, capsys, args, message):
    with pytest.raises(SystemExit) as e:
        batch.main([str(tmp_path), str(tmp_path / "out"), *args])
    assert e.value.code == batch.EXIT_USAGE
    assert message in capsys.readouterr().err
    cli = subprocess.run([CLI, *args, "a.pdf", "b.pdf"], capture_output=True, text=True)
    if args[0] not in ("--workers", "--task-timeout"):
        assert cli.returncode == 2 and message in cli.stderr


def test_every_compression_option_of_the_command_reaches_the_library():
    args = batch._parser().parse_args(
        ["s", "d", "-l2", "--ppi", "200", "--lossless", "--classic", "--no-object-streams",
         "--keep-unused", "--keep-duplicates", "--keep-fonts", "--unsign", "--always-rewrite",
         "--threads", "0"])
    assert batch.options_from(args) == {
        "level": 2, "target_ppi": 200, "threads": 0, "lossless": True, "classic": True,
        "object_streams": False, "drop_unused": False, "merge_duplicates": False,
        "subset_fonts": False, "unsign": True, "always_rewrite": True}
    assert batch.options_from(batch._parser().parse_args(["s", "d"])) == {}
    # A preset sets what the command's does; the other options given change it.
    assert batch.options_from(batch._parser().parse_args(["s", "d", "--preset", "screen"])) == {
        "level": 2, "target_ppi": 72, "jpeg_quality": 40}
    assert batch.options_from(batch._parser().parse_args(
        ["s", "d", "--preset=screen", "--ppi", "0", "--jpeg-quality", "90"])) == {
        "level": 2, "target_ppi": 0, "jpeg_quality": 90}
    with pytest.raises(ValueError):
        batch.run("s", "d", level=3)
    with pytest.raises(TypeError):
        batch.run("s", "d", colour=1)


def test_a_plain_script_without_a_main_guard_runs(tmp_path):
    src = tmp_path / "src"
    src.mkdir()
    (src / "a.pdf").write_bytes(TINY)
    script = tmp_path / "plain.py"
    script.write_text("from varnel import batch\n"
                      "s = batch.run(%r, %r, workers=2, progress=False)\n"
                      "print(s['succeeded'])\n" % (str(src), str(tmp_path / "out")))
    run = subprocess.run([sys.executable, str(script)], capture_output=True, text=True,
                         timeout=120)
    assert run.returncode == 0 and run.stdout == "1\n", run.stderr[-2000:]


def test_a_run_started_while_a_spawned_process_bootstraps_fails_at_once(monkeypatch, tmp_path):
    import multiprocessing

    monkeypatch.setattr(multiprocessing.current_process(), "_inheriting", True, raising=False)
    start = time.monotonic()
    with pytest.raises(RuntimeError, match='if __name__ == "__main__":'):
        batch.run(str(tmp_path), str(tmp_path / "out"))
    assert time.monotonic() - start < 5 and not (tmp_path / "out").exists()


def test_a_manifest_of_the_older_form_is_carried_over(client, tmp_path):
    src = tmp_path / "src"
    src.mkdir()
    (src / "a.pdf").write_bytes(TINY)
    out = tmp_path / "out"
    out.mkdir()
    sha = hashlib.sha256(TINY).hexdigest()
    old = ("path,input_bytes,output_bytes,seconds,status,message,stats,sha256\r\n"
           "%s,%d,1,0.1,ok,,{},%s\r\n" % (src / "a.pdf", len(TINY), sha))
    (out / "manifest.csv").write_text(old)
    (out / "a.pdf").write_bytes(b"stale")
    # Its rows name no options, so the file is compressed again under the ones given.
    summary = batch.run(str(src), str(out), client=client, resume=True)
    assert summary["succeeded"] == 1
    rows = rows_of(out / "manifest.csv")
    assert list(rows[0]) == batch.MANIFEST_FIELDS and len(rows) == 1
    assert (rows[0]["options"], rows[0]["attempts"]) == ("{}", "1")
