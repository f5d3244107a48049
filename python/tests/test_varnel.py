"""The installed varnel package against the library's own command and the corpus."""
import json
import os
import subprocess
import sys
import threading

import pytest

import varnel

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SAMPLE = os.path.join(ROOT, "examples", "sample.pdf")
CLI = os.environ.get("VARNEL_CLI", os.path.join(ROOT, "build", "varnel"))
CORPUS = os.path.join(os.path.dirname(ROOT), "shared", "corpus")


def test_runs_from_the_installed_package():
    assert not varnel.__file__.startswith(os.path.join(ROOT, "python") + os.sep), varnel.__file__
    with open(os.path.join(ROOT, "CMakeLists.txt")) as f:
        assert "project(varnel VERSION %s " % varnel.version() in f.read()


def test_compress_and_compress_bytes_agree(tmp_path):
    out = tmp_path / "out.pdf"
    stats = varnel.compress(SAMPLE, out, level=1)
    assert stats["output_size"] == out.stat().st_size
    assert stats["input_size"] == os.path.getsize(SAMPLE)
    data, mem_stats = varnel.compress_bytes(open(SAMPLE, "rb").read(), level=1)
    assert data == out.read_bytes()
    assert mem_stats == stats
    classic, _ = varnel.compress_bytes(open(SAMPLE, "rb").read(), level=1, classic=True)
    cli = subprocess.run([CLI, "--classic", "-l1", SAMPLE, "-"], capture_output=True, check=True)
    assert classic == cli.stdout


@pytest.mark.parametrize("call, message", [
    (lambda p: varnel.compress(p / "missing.pdf", p / "o.pdf"), "cannot open "),
    (lambda p: varnel.compress_bytes(b"hello"), "not a PDF file (missing %PDF header): input"),
    (lambda p: varnel.compress_bytes(b""), "not a PDF file (missing %PDF header): empty input"),
    (lambda p: varnel.compress_bytes(open(SAMPLE, "rb").read(), threads=-1),
     "option threads must be 0 (one per core) or more (got -1)"),
    (lambda p: varnel.info(p / "missing.pdf"), "cannot open "),
])
def test_failures_raise_the_library_message(tmp_path, call, message):
    with pytest.raises(varnel.Error) as e:
        call(tmp_path)
    assert str(e.value).startswith(message)


def test_unknown_option_is_refused():
    with pytest.raises(TypeError, match="unknown option 'colour'"):
        varnel.compress_bytes(b"%PDF-1.4", colour=1)


def test_check_and_info_match_the_command(tmp_path):
    assert varnel.check(SAMPLE) is True
    out = tmp_path / "out.pdf"
    varnel.compress(SAMPLE, out)
    assert varnel.check(out) is False
    with pytest.raises(OSError):
        varnel.check(tmp_path / "missing.pdf")
    files = [SAMPLE, str(out)]
    if os.path.isdir(CORPUS):
        files += sorted(os.path.join(CORPUS, n) for n in os.listdir(CORPUS)
                        if n.lower().endswith(".pdf"))
    compared = 0
    for path in files:
        cli = subprocess.run([CLI, "info", path], capture_output=True, text=True)
        if cli.returncode != 0:
            with pytest.raises(varnel.Error):
                varnel.info(path)
            continue
        expected = json.loads(cli.stdout)
        got = varnel.info(path)
        # The command prints the boxes with ten significant digits.
        got["page_boxes"] = [[float("%.10g" % v) for v in box] for box in got["page_boxes"]]
        assert {k: expected[k] for k in got} == got, path
        compared += 1
    assert compared >= 2


def test_threads_read_their_own_statistics():
    data = open(SAMPLE, "rb").read()
    expected = varnel.compress_bytes(data)
    results = [None] * 4

    def work(i):
        results[i] = varnel.compress_bytes(data) if i % 2 == 0 else _failure()

    def _failure():
        try:
            varnel.compress_bytes(b"nope")
        except varnel.Error as e:
            return str(e)

    threads = [threading.Thread(target=work, args=(i,)) for i in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert results[0] == expected and results[2] == expected
    assert results[1] == results[3] == "not a PDF file (missing %PDF header): input"


def test_the_readme_example_runs(tmp_path):
    out = tmp_path / "out.pdf"
    run = subprocess.run([sys.executable, os.path.join(ROOT, "examples", "compress.py"), SAMPLE,
                          str(out), "1"], capture_output=True, text=True)
    assert run.returncode == 0, run.stderr
    assert run.stdout.endswith("%)\n") and out.stat().st_size > 0


def test_signed_and_tiny_inputs_are_kept_unless_asked(tmp_path):
    signed = open(os.path.join(CORPUS, "pdf.js--signed_verified.pdf"), "rb").read()
    data, stats = varnel.compress_bytes(signed)
    assert data == signed
    assert (stats["signed_kept"], stats["kept_original"]) == (1, 1)
    assert stats["signed_fields"] == ["Signature1"]
    data, stats = varnel.compress_bytes(signed, unsign=True)
    assert len(data) < len(signed) and b"/ByteRange" not in data
    assert (stats["signed_kept"], stats["signatures_removed"]) == (0, 1)
    # The classic output keeps rewriting, whatever the two options say.
    classic, stats = varnel.compress_bytes(signed, classic=True, unsign=False)
    assert classic != signed and "signed_kept" not in stats

    # One empty page: the rewrite (a cross-reference stream, an /ID) is larger.
    objs = [b"<</Type/Catalog/Pages 2 0 R>>", b"<</Type/Pages/Kids[3 0 R]/Count 1>>",
            b"<</Type/Page/Parent 2 0 R/MediaBox[0 0 9 9]>>"]
    tiny, offsets = b"%PDF-1.4\n", []
    for n, body in enumerate(objs, 1):
        offsets.append(len(tiny))
        tiny += b"%d 0 obj\n%s\nendobj\n" % (n, body)
    xref = len(tiny)
    tiny += b"xref\n0 4\n0000000000 65535 f\r\n"
    tiny += b"".join(b"%010d 00000 n\r\n" % o for o in offsets)
    tiny += b"trailer\n<</Size 4/Root 1 0 R>>\nstartxref\n%d\n%%%%EOF\n" % xref
    path = tmp_path / "tiny.pdf"
    path.write_bytes(tiny)
    stats = varnel.compress(path, path)
    assert path.read_bytes() == tiny and stats["kept_original"] == 1
    again, stats = varnel.compress_bytes(tiny, always_rewrite=True)
    assert again != tiny and stats["kept_original"] == 0 and stats["output_size"] == len(again)
    assert "unsign" in varnel.OPTIONS and "always_rewrite" in varnel.OPTIONS
