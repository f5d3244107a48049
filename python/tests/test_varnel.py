"""The installed varnel package against the library's own command and the corpus."""
import array
import errno
import io
import json
import os
import pathlib
import re
import shutil
import subprocess
import tarfile
import sys
import threading

import pytest

import varnel

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SAMPLE = os.path.join(ROOT, "examples", "sample.pdf")
CLI = os.environ.get("VARNEL_CLI", os.path.join(ROOT, "build", "varnel"))
CORPUS = os.path.join(os.path.dirname(ROOT), "shared", "corpus")


def test_runs_from_the_installed_package():
    from importlib import metadata

    assert not varnel.__file__.startswith(os.path.join(ROOT, "python") + os.sep), varnel.__file__
    with open(os.path.join(ROOT, "varnel", "varnel.h")) as f:
        assert '#define VARNEL_VERSION_STRING "%s"' % varnel.version() in f.read()
    meta = metadata.metadata("varnel")
    assert meta["Version"] == varnel.version() == varnel.__version__
    assert meta["License"] and "batch" in (meta.get_all("Provides-Extra") or [])
    assert os.path.exists(os.path.join(os.path.dirname(varnel.__file__), "py.typed"))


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


ENCRYPTED = os.path.join(CORPUS, "synth--gdocs--enc-aes256.pdf")
# A catalog without /Pages: the document core refuses it as damaged.
NO_PAGES = (b"%PDF-1.4\n1 0 obj\n<</Type/Catalog>>\nendobj\ntrailer\n<</Root 1 0 R>>\n"
            b"%%EOF\n")


@pytest.mark.parametrize("status, kind", [
    # enum varnel_status of varnel.h, each to its kind; the message is carried, never read.
    (1, varnel.OptionError), (2, varnel.NotPDFError), (3, varnel.DamagedError),
    (4, varnel.EncryptedError), (5, varnel.PasswordError), (6, varnel.PasswordError),
    (7, varnel.FileNotFoundError), (8, varnel.FileNotFoundError), (9, varnel.OutOfMemoryError),
    (42, varnel.Error),
])
def test_each_library_status_maps_to_its_kind(status, kind):
    # The paths name nothing that exists, so the system's answer is "no such file".
    e = varnel.error_from_status(status, "any text", {"input": "/x/a.pdf", "output": "/x/o.pdf"})
    assert type(e) is kind and str(e) == "any text"
    assert isinstance(e, varnel.Error)


def test_os_errors_are_the_builtin_kinds_too():
    import builtins

    e = varnel.error_from_status(7, "cannot open /nowhere/a.pdf", {"input": "/nowhere/a.pdf"})
    assert isinstance(e, builtins.FileNotFoundError) and e.errno == errno.ENOENT
    assert e.filename == "/nowhere/a.pdf" and str(e) == "cannot open /nowhere/a.pdf"
    assert isinstance(varnel.PermissionError("m", errno.EACCES), builtins.PermissionError)
    assert issubclass(varnel.PasswordError, varnel.EncryptedError)
    assert issubclass(varnel.OptionError, ValueError)
    assert issubclass(varnel.OutOfMemoryError, MemoryError)


def test_every_call_raises_the_same_kind(tmp_path):
    missing = tmp_path / "missing.pdf"
    damaged = tmp_path / "damaged.pdf"
    damaged.write_bytes(NO_PAGES)
    junk = tmp_path / "junk.pdf"
    junk.write_bytes(b"hello")
    calls = {
        "compress": lambda src: varnel.compress(src, tmp_path / "o.pdf"),
        "compress_bytes": lambda src: varnel.compress_bytes(
            open(src, "rb").read() if isinstance(src, os.PathLike) else src),
        "check": varnel.check,
        "estimate": varnel.estimate,
        "info": varnel.info,
    }
    cases = [(missing, varnel.FileNotFoundError), (tmp_path, varnel.IsADirectoryError),
             (junk, varnel.NotPDFError), (b"hello", varnel.NotPDFError),
             (b"", varnel.NotPDFError), (damaged, varnel.DamagedError),
             (NO_PAGES, varnel.DamagedError)]
    if os.path.exists(ENCRYPTED):
        cases.append((pathlib.Path(ENCRYPTED), varnel.EncryptedError))
    if os.geteuid() != 0:  # the superuser reads everything
        locked = tmp_path / "locked.pdf"
        locked.write_bytes(open(SAMPLE, "rb").read())
        locked.chmod(0)
        cases.append((locked, varnel.PermissionError))
    for src, kind in cases:
        for name, call in calls.items():
            if name == "compress_bytes" and kind in (varnel.FileNotFoundError,
                                                     varnel.IsADirectoryError,
                                                     varnel.PermissionError):
                continue  # nothing to open
            with pytest.raises(kind) as e:
                call(src)
            if kind is varnel.EncryptedError and name != "info":
                # compress (and check and estimate, which run it) opens encrypted documents:
                # this one needs its password. info reads no encrypted document; both kinds
                # are EncryptedErrors.
                assert type(e.value) is varnel.PasswordError, (name, src, e.value)
            else:
                assert type(e.value) is kind, (name, src, e.value)
            if isinstance(e.value, OSError):
                assert e.value.filename == str(src) and e.value.errno, (name, src)
    assert not (tmp_path / "o.pdf").exists()
    # Outputs: a directory that does not exist, and a directory where the file should be.
    with pytest.raises(varnel.FileNotFoundError) as e:
        varnel.compress(SAMPLE, tmp_path / "none" / "o.pdf")
    assert e.value.errno == errno.ENOENT
    with pytest.raises(varnel.IsADirectoryError):
        varnel.compress(SAMPLE, tmp_path)
    with pytest.raises(varnel.FileNotFoundError):
        varnel.compress(io.BytesIO(open(SAMPLE, "rb").read()), tmp_path / "none" / "o.pdf")


@pytest.mark.parametrize("options, error", [
    ({"level": 3}, ValueError), ({"level": -1}, ValueError), ({"level": 1.7}, TypeError),
    ({"level": "1"}, TypeError), ({"level": True}, TypeError), ({"lossless": 2}, ValueError),
    ({"lossless": "yes"}, TypeError), ({"threads": -1}, ValueError),
    ({"threads": 257}, ValueError), ({"target_ppi": -2}, ValueError),
    ({"target_ppi": 100001}, ValueError), ({"report": 5}, TypeError),
    ({"colour": 1}, TypeError), ({"min_ssim": 1.0}, ValueError), ({"min_ssim": -0.2}, ValueError),
    ({"min_ssim": "0.9"}, TypeError),
])
def test_options_out_of_range_or_of_the_wrong_type_are_refused(tmp_path, options, error):
    data = open(SAMPLE, "rb").read()
    with pytest.raises(error):
        varnel.compress_bytes(data, **options)
    with pytest.raises(error):
        varnel.compress(SAMPLE, tmp_path / "o.pdf", **options)
    assert not (tmp_path / "o.pdf").exists()


def test_options_in_range_reach_the_library():
    data = open(SAMPLE, "rb").read()
    plain, _ = varnel.compress_bytes(data, level=2)
    assert varnel.compress_bytes(data, level=2, lossless=False, threads=0, target_ppi=-1,
                                 subset_fonts=1)[0] == plain
    kept, stats = varnel.compress_bytes(data, target_ppi=0, lossless=True, object_streams=False)
    cli = subprocess.run([CLI, "--ppi=0", "--lossless", "--no-object-streams", SAMPLE, "-"],
                         capture_output=True, check=True)
    assert kept == cli.stdout
    floor, _ = varnel.compress_bytes(data, min_ssim=0.5)
    cli = subprocess.run([CLI, "--min-ssim=0.5", SAMPLE, "-"], capture_output=True, check=True)
    assert floor == cli.stdout
    assert varnel.defaults()["level"] == 0 and varnel.defaults()["subset_fonts"] == 1
    assert set(varnel.defaults()) == {"level"} | set(varnel.OPTIONS)


def test_inputs_and_outputs_of_every_form(tmp_path):
    data = open(SAMPLE, "rb").read()
    expected, stats = varnel.compress_bytes(data, level=1)
    sources = [SAMPLE, pathlib.Path(SAMPLE), data, bytearray(data), memoryview(data),
               array.array("B", data), io.BytesIO(data), open(SAMPLE, "rb")]
    for i, src in enumerate(sources):
        out = tmp_path / ("o%d.pdf" % i)
        assert varnel.compress(src, out, level=1)["output_size"] == len(expected), type(src)
        assert out.read_bytes() == expected, type(src)
        sink = io.BytesIO()
        varnel.compress(src if not hasattr(src, "seek") else io.BytesIO(data), sink, level=1)
        assert sink.getvalue() == expected
    for src in (bytearray(data), memoryview(data), io.BytesIO(data)):
        assert varnel.compress_bytes(src, level=1)[0] == expected
    with open(tmp_path / "raw.pdf", "wb", buffering=0) as raw:
        varnel.compress(data, raw, level=1)
    assert (tmp_path / "raw.pdf").read_bytes() == expected
    assert varnel.check(data) is True and varnel.check(io.BytesIO(expected)) is False
    assert varnel.info(data) == varnel.info(SAMPLE)
    with pytest.raises(TypeError):
        varnel.compress(SAMPLE, io.StringIO())
    with pytest.raises(TypeError):
        varnel.compress(open(SAMPLE), tmp_path / "t.pdf")
    with pytest.raises(TypeError):
        varnel.compress_bytes(SAMPLE)
    with pytest.raises(TypeError):
        varnel.compress(SAMPLE, 5)


def test_help_documents_every_option():
    for call in (varnel.compress, varnel.compress_bytes, varnel.estimate, varnel.check):
        for name in ("level",) + varnel.OPTIONS:
            assert "\n      %s: " % name in call.__doc__, (call.__name__, name)
    import typing

    hints = typing.get_type_hints(varnel.compress)
    assert "src" in hints and "return" in hints


def test_check_and_info_match_the_command(tmp_path):
    assert varnel.check(SAMPLE) is True
    out = tmp_path / "out.pdf"
    varnel.compress(SAMPLE, out)
    assert varnel.check(out) is False
    with pytest.raises(varnel.FileNotFoundError):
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
        assert got == expected, path
        compared += 1
    assert compared >= 2
    if not os.path.isdir(CORPUS):
        return
    images = varnel.info(os.path.join(CORPUS, "pdf.js--images.pdf"))["images"]
    assert images and all(set(i) == {"obj", "width", "height", "ppi", "placed"} for i in images)


def test_estimate_is_the_size_compress_writes_and_check_agrees_with_the_command(tmp_path):
    data = open(SAMPLE, "rb").read()
    for settings in ({}, {"level": 2}, {"preset": "screen"}, {"preset": "screen", "level": 1},
                     {"preset": "lossless", "lossless": False}):
        options = dict(varnel.PRESETS.get(settings.get("preset"), {}))
        options.update({k: v for k, v in settings.items() if k != "preset"})
        out, _ = varnel.compress_bytes(data, **options)
        assert varnel.estimate(SAMPLE, **settings) == len(out), settings
        assert varnel.estimate(data, **settings) == len(out), settings
    # A report is not written: the estimate writes nothing.
    varnel.estimate(SAMPLE, report=tmp_path / "r.html")
    assert not (tmp_path / "r.html").exists()
    with pytest.raises(ValueError):
        varnel.estimate(SAMPLE, preset="tiny")
    with pytest.raises(TypeError):
        varnel.estimate(SAMPLE, preset=2)
    # check says what `varnel check` says with its exit status, for the same settings.
    small = tmp_path / "small.pdf"
    varnel.compress(SAMPLE, small)
    for path, args in ((SAMPLE, []), (str(small), []), (SAMPLE, ["--preset=ebook"])):
        cli = subprocess.run([CLI, "check"] + args + [path], capture_output=True)
        preset = args[0].split("=")[1] if args else None
        assert varnel.check(path, preset=preset) == (cli.returncode == 0), (path, args)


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


@pytest.mark.skipif(shutil.which("cmake") is None, reason="cmake absent")
def test_the_source_distribution_builds_and_installs_outside_the_tree(tmp_path):
    # The archive, made without writing into the tree (egg-info under tmp_path).
    subprocess.run([sys.executable, "setup.py", "-q", "egg_info", "-e", str(tmp_path), "sdist",
                    "-d", str(tmp_path)], cwd=os.path.join(ROOT, "python"), check=True,
                   capture_output=True)
    archive = tmp_path / ("varnel-%s.tar.gz" % varnel.version())
    with tarfile.open(archive) as tar:
        names = set(tar.getnames())
    top = "varnel-%s/" % varnel.version()
    for needed in ("csrc/CMakeLists.txt", "csrc/varnel/varnel.h", "csrc/varnel/varnel.map",
                   "csrc/tools/varnel_main.cpp", "varnel/py.typed", "setup.py", "PKG-INFO"):
        assert top + needed in names, needed
    with open(os.path.join(ROOT, "CMakeLists.txt")) as f:
        modules = re.findall(r"^varnel_module\(\w+ (\S+)\)", f.read(), re.M)
    assert len(modules) >= 5
    for module in modules:
        assert any(n.startswith(top + "csrc/" + module + "/") for n in names), module
    # The test's own interpreter's site packages (setuptools, wheel) serve the build, as the
    # installs of the package do.
    env_dir = tmp_path / "venv"
    subprocess.run([sys.executable, "-m", "venv", "--system-site-packages", str(env_dir)],
                   check=True, capture_output=True)
    python = str(env_dir / "bin" / "python")
    env = dict(os.environ, CMAKE_BUILD_PARALLEL_LEVEL="4")
    env.pop("VARNEL_LIBRARY", None)
    env.pop("VARNEL_COMMAND", None)
    subprocess.run([python, "-m", "pip", "install", "-q", "--no-index", "--no-build-isolation",
                    str(archive)], cwd=str(tmp_path), env=env, check=True, capture_output=True)
    out = tmp_path / "out.pdf"
    probe = ("import sys, varnel; s = varnel.compress(sys.argv[1], sys.argv[2]); "
             "print(varnel.__file__, varnel.version(), s['output_size'], "
             "len(varnel.info(sys.argv[2])['images']))")
    run = subprocess.run([python, "-c", probe, SAMPLE, str(out)], cwd=str(tmp_path), env=env,
                         capture_output=True, text=True, check=True)
    where, version, size, _ = run.stdout.split()
    assert where.startswith(str(env_dir)) and version == varnel.version()
    assert int(size) == out.stat().st_size > 0


def test_info_without_the_command_reads_the_document_core(monkeypatch, tmp_path):
    # A library named by VARNEL_LIBRARY alone: everything but the images, which need the
    # command.
    expected = varnel.info(SAMPLE)
    monkeypatch.setattr(varnel, "_COMMAND", str(tmp_path / "none"))
    got = varnel.info(SAMPLE)
    assert got.pop("images") is None and expected.pop("images") is not None
    got["page_boxes"] = [[float("%.10g" % v) for v in box] for box in got["page_boxes"]]
    assert got == expected
    with pytest.raises(varnel.NotPDFError):
        varnel.info(b"hello")


@pytest.mark.skipif(not os.path.exists(ENCRYPTED), reason="no corpus")
def test_an_encrypted_document_opens_with_its_password(tmp_path):
    out = tmp_path / "out.pdf"
    with pytest.raises(varnel.PasswordError):
        varnel.compress(ENCRYPTED, out)
    with pytest.raises(varnel.PasswordError):
        varnel.compress(ENCRYPTED, out, password="not it")
    stats = varnel.compress(ENCRYPTED, out, password="user")
    assert stats["opened_with"] == "user" and stats["encryption"].startswith("R6")
    # Still protected as it was: the output needs the password too.
    with pytest.raises(varnel.PasswordError):
        varnel.compress(out, tmp_path / "again.pdf")
