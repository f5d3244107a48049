"""varnel: makes PDF files smaller.

Calls the C interface of the libvarnel.so shipped inside this package (VARNEL_LIBRARY names
another one). Every function may be called from several threads at once; the library keeps its
error and statistics texts per thread.

    stats = varnel.compress("in.pdf", "out.pdf", level=1)
    data, stats = varnel.compress_bytes(open("in.pdf", "rb").read(), threads=0)

Inputs: a path (str or os.PathLike), a bytes-like object holding the PDF itself (bytes,
bytearray, memoryview, ...: a bytes object is never read as a file name) or a binary file
object open for reading. Outputs: a path or a binary file object open for writing.

Failures raise subclasses of varnel.Error, chosen by the library's status (STATUS_KINDS):
NotPDFError, EncryptedError (PasswordError under it), DamagedError, OptionError (also a
ValueError), OutOfMemoryError, and for
what the operating system refused FileError with FileNotFoundError, PermissionError and
IsADirectoryError under it (these are also the built-in exceptions of the same names).
Arguments of the wrong type raise TypeError.
"""
from __future__ import annotations

import builtins
import ctypes
import errno as _errno
import io
import json
import os
import subprocess
import tempfile
from typing import IO, Any, Dict, List, Optional, Tuple, Type, Union

__all__ = [
    "Error", "NotPDFError", "EncryptedError", "PasswordError", "DamagedError",
    "OptionError", "OutOfMemoryError", "FileError", "FileNotFoundError", "PermissionError",
    "IsADirectoryError", "STATUS_KINDS", "PRESETS", "OPTIONS", "compress", "compress_bytes",
    "check", "estimate", "info", "defaults", "normalize_options", "error_from_status",
    "version",
]

PathLike = Union[str, "os.PathLike[str]"]
Source = Union[PathLike, bytes, bytearray, memoryview, IO[bytes]]
Destination = Union[PathLike, IO[bytes]]


# ---- Exceptions -------------------------------------------------------------------------------


class Error(Exception):
    """A failed call; str() is the library's message."""

    def __init__(self, message: str) -> None:
        super().__init__(message)
        self.message = message

    def __str__(self) -> str:
        return self.message


class NotPDFError(Error):
    """The input is not a PDF file (no %PDF header, no objects, or empty)."""


class EncryptedError(Error):
    """The document is encrypted in a way the library does not open (another security handler,
    a damaged /Encrypt dictionary), or only varnel_file's classic path was asked for."""


class PasswordError(EncryptedError):
    """The document needs a password to open (or to be written unencrypted), or the password
    given does not open it."""


class DamagedError(Error):
    """The PDF is too damaged to compress (it does not parse, or has no pages)."""


class OptionError(Error, ValueError):
    """An option's value is out of range (also a ValueError)."""


class OutOfMemoryError(Error, MemoryError):
    """The library ran out of memory."""


class FileError(Error, OSError):
    """The operating system refused to read or write a file; errno, strerror and filename are
    set where known (the library's message does not carry the error number, so it is asked
    again of the system)."""

    def __init__(self, message: str, errno: Optional[int] = None,
                 filename: Optional[str] = None) -> None:
        if errno is not None:
            OSError.__init__(self, errno, os.strerror(errno), filename)
        else:
            OSError.__init__(self, message)
            self.filename = filename
        self.message = message

    def __str__(self) -> str:
        return self.message


class FileNotFoundError(FileError, builtins.FileNotFoundError):
    """A file or directory named does not exist."""


class PermissionError(FileError, builtins.PermissionError):
    """The system refused access to a file or directory."""


class IsADirectoryError(FileError, builtins.IsADirectoryError):
    """A directory was named where a file is needed."""


# The kinds of failure by the library's status (varnel_last_status, enum varnel_status of
# varnel.h); "path" says which argument a file-system failure concerns, so that the system can
# be asked for the error number (the library's message does not carry it).
STATUS_KINDS: Dict[int, Tuple[Type[Error], Optional[str]]] = {
    1: (OptionError, None),      # VARNEL_E_ARGUMENT
    2: (NotPDFError, None),      # VARNEL_E_NOT_PDF
    3: (DamagedError, None),     # VARNEL_E_DAMAGED
    4: (EncryptedError, None),   # VARNEL_E_ENCRYPTED
    5: (PasswordError, None),    # VARNEL_E_PASSWORD_NEEDED
    6: (PasswordError, None),    # VARNEL_E_WRONG_PASSWORD
    7: (FileError, "input"),     # VARNEL_E_READ
    8: (FileError, "output"),    # VARNEL_E_WRITE
    9: (OutOfMemoryError, None),  # VARNEL_E_NO_MEMORY
}

_OS_KINDS: Dict[Type[OSError], Type[FileError]] = {
    builtins.FileNotFoundError: FileNotFoundError,
    builtins.PermissionError: PermissionError,
    builtins.IsADirectoryError: IsADirectoryError,
}


def _os_kind(code: Optional[int]) -> Type[FileError]:
    if code is None:
        return FileError
    return _OS_KINDS.get(type(OSError(code, "")), FileError)


def _probe(path: Optional[str], role: Optional[str]) -> Optional[int]:
    """The error number the system gives now for reading `path` (role "input") or creating a
    file beside it (role "output"); None when it gives none."""
    if not path:
        return None
    try:
        if role == "input":
            os.close(os.open(path, os.O_RDONLY))
            return _errno.EISDIR if os.path.isdir(path) else None
        if os.path.isdir(path):
            return _errno.EISDIR
        parent = os.path.dirname(os.path.abspath(path))
        os.stat(parent)
        if not os.access(parent, os.W_OK | os.X_OK):
            return _errno.EACCES
        if os.path.exists(path) and not os.access(path, os.W_OK):
            return _errno.EACCES
    except OSError as e:
        return e.errno
    return None


def error_from_status(status: int, message: str,
                      paths: Optional[Dict[str, str]] = None) -> Error:
    """The exception for one of the library's failures: its status (varnel_last_status) chooses
    the kind, the message is its text. paths maps "input" and "output" to the call's file
    names, so that a file-system failure gets the system's error number and the kind for it
    (FileNotFoundError, PermissionError, IsADirectoryError)."""
    kind, role = STATUS_KINDS.get(status, (Error, None))
    if kind is FileError:
        path = (paths or {}).get(role or "")
        code = _probe(path, role)
        return _os_kind(code)(message, code, path)
    return kind(message)


def _from_os(e: OSError, message: str, filename: Optional[str] = None) -> FileError:
    return _os_kind(e.errno)(message, e.errno, filename or e.filename)


# ---- The library ------------------------------------------------------------------------------

_HERE = os.path.dirname(os.path.abspath(__file__))
_lib = ctypes.CDLL(os.environ.get("VARNEL_LIBRARY") or os.path.join(_HERE, "libvarnel.so"))
# The varnel command built with the library; info() runs its "info" sub-command, which reads
# what the library's C interface does not export (the images and their resolution).
_COMMAND = os.path.join(_HERE, "bin", "varnel")


class _Options(ctypes.Structure):
    # varnel_options of varnel/varnel.h, field for field.
    _fields_ = [
        ("size", ctypes.c_size_t),
        ("level", ctypes.c_int32),
        ("classic", ctypes.c_int32),
        ("object_streams", ctypes.c_int32),
        ("drop_unused", ctypes.c_int32),
        ("merge_duplicates", ctypes.c_int32),
        ("threads", ctypes.c_int32),
        ("lossless", ctypes.c_int32),
        ("report", ctypes.c_char_p),
        ("target_ppi", ctypes.c_int32),
        ("subset_fonts", ctypes.c_int32),
        ("unsign", ctypes.c_int32),
        ("always_rewrite", ctypes.c_int32),
        ("decrypt", ctypes.c_int32),
        ("password", ctypes.c_char_p),
        ("jpeg_quality", ctypes.c_int32),
        ("progress", ctypes.c_void_p),  # a C function pointer; never set from Python
        ("progress_ctx", ctypes.c_void_p),
        ("min_ssim", ctypes.c_double),
    ]


# The keyword options of compress and compress_bytes, besides level.
OPTIONS = tuple(name for name, _ in _Options._fields_
                if name not in ("size", "level", "progress", "progress_ctx"))

# The command's presets (tools/cli_options.cpp): what each sets of the options; options given
# beside a preset change what it set.
PRESETS: Dict[str, Dict[str, Any]] = {
    "lossless": {"level": 0, "lossless": True},
    "printer": {"level": 1},
    "ebook": {"level": 2},
    "screen": {"level": 2, "target_ppi": 72, "jpeg_quality": 40},
}

# The switches (0 or 1) and the whole-number options with their ranges, as the varnel command
# accepts them (-l, --threads, --ppi; -1 is the library's "by the level").
_FLAGS = ("classic", "object_streams", "drop_unused", "merge_duplicates", "lossless",
          "subset_fonts", "unsign", "always_rewrite", "decrypt")
_RANGES = {"level": (0, 2), "threads": (0, 256), "target_ppi": (-1, 100000),
           "jpeg_quality": (0, 100)}


# The records of folium/folium.h that info reads when the command is not there.
class _Xref(ctypes.Structure):
    _fields_ = [
        ("has_startxref", ctypes.c_int32),
        ("has_table", ctypes.c_int32),
        ("startxref", ctypes.c_int64),
        ("root", ctypes.c_int64),
        ("info", ctypes.c_int64),
        ("has_header", ctypes.c_uint8),
        ("version", ctypes.c_char * 16),
        ("offsets", ctypes.c_void_p),
        ("gens", ctypes.c_void_p),
        ("in_use", ctypes.c_void_p),
        ("cap", ctypes.c_int64),
        ("first_num", ctypes.c_int64),
        ("encrypted", ctypes.c_int32),
    ]


class _Page(ctypes.Structure):
    _fields_ = [
        ("num", ctypes.c_int64),
        ("parent", ctypes.c_int64),
        ("inherited_rotate", ctypes.c_int64),
        ("box_x0", ctypes.c_double),
        ("box_y0", ctypes.c_double),
        ("box_x1", ctypes.c_double),
        ("box_y1", ctypes.c_double),
        ("rotate", ctypes.c_int64),
    ]


class _Vec(ctypes.Structure):
    _fields_ = [("items", ctypes.c_void_p), ("count", ctypes.c_int32), ("cap", ctypes.c_int32)]


class _Doc(ctypes.Structure):
    _fields_ = [
        ("data", ctypes.c_void_p),
        ("len", ctypes.c_int64),
        ("xref", _Xref),
        ("objs", _Vec),
        ("arena", _Vec),
        ("pages", _Vec),
        ("root", ctypes.c_int64),
        ("info", ctypes.c_int64),
        ("max_num", ctypes.c_int64),
        ("loaded", ctypes.c_int32),
    ]


def _declare(name: str, restype: Any, *argtypes: Any) -> Any:
    f = getattr(_lib, name)
    f.restype = restype
    f.argtypes = list(argtypes)
    return f


_init = _declare("varnel_init", ctypes.c_int)
_options_init = _declare("varnel_options_init", None, ctypes.POINTER(_Options), ctypes.c_size_t)
_compress = _declare("varnel_compress", ctypes.c_int, ctypes.c_char_p, ctypes.c_char_p,
                     ctypes.POINTER(_Options))
_compress_mem = _declare("varnel_compress_mem", ctypes.c_int, ctypes.c_void_p, ctypes.c_size_t,
                         ctypes.POINTER(ctypes.c_void_p), ctypes.POINTER(ctypes.c_size_t),
                         ctypes.POINTER(_Options))
_free = _declare("varnel_free", None, ctypes.c_void_p)
_check = _declare("varnel_check", ctypes.c_int, ctypes.c_char_p)
_estimate = _declare("varnel_estimate", ctypes.c_int, ctypes.c_char_p, ctypes.POINTER(_Options),
                     ctypes.POINTER(ctypes.c_int64))
_last_status = _declare("varnel_last_status", ctypes.c_int)
_stats = _declare("varnel_stats", ctypes.c_char_p)
_last_error = _declare("varnel_last_error", ctypes.c_char_p)
_version = _declare("varnel_version", ctypes.c_char_p)
_load = _declare("folium_load", ctypes.c_int, ctypes.c_char_p, ctypes.POINTER(_Doc))
_doc_free = _declare("folium_doc_free", None, ctypes.POINTER(_Doc))
_folium_error = _declare("folium_last_error", ctypes.c_char_p)


def version() -> str:
    """The library's version, "MAJOR.MINOR.PATCH"."""
    return _version().decode()


__version__ = version()


def _text(p: Optional[bytes]) -> str:
    return (p or b"").decode(errors="replace")


def _failure(paths: Optional[Dict[str, str]] = None, message: Optional[str] = None) -> Error:
    """The exception for the calling thread's last failure in the library."""
    return error_from_status(_last_status(),
                             _text(_last_error()) if message is None else message, paths)


# ---- Options ----------------------------------------------------------------------------------


def defaults() -> Dict[str, Any]:
    """The library's recommended settings, what the varnel command uses: level and every
    name of OPTIONS with its value (report None)."""
    o = _Options()
    _options_init(ctypes.byref(o), ctypes.sizeof(o))
    return {name: getattr(o, name) for name in ("level",) + OPTIONS}


def _whole(name: str, value: Any) -> int:
    if isinstance(value, bool) or not isinstance(value, int):
        raise TypeError("option %s must be a whole number, not %s" % (name, type(value).__name__))
    lo, hi = _RANGES[name]
    if not lo <= value <= hi:
        raise OptionError("option %s must be from %d to %d (got %d)" % (name, lo, hi, value))
    return value


def _fraction(name: str, value: Any) -> float:
    # The library's range: 0 (by the level) or strictly between 0 and 1.
    if isinstance(value, bool) or not isinstance(value, (int, float)):
        raise TypeError("option %s must be a number, not %s" % (name, type(value).__name__))
    if not (value == 0 or 0 < value < 1):
        raise OptionError("option %s must be 0 (by the level) or between 0 and 1 (got %r)"
                          % (name, value))
    return float(value)


def _flag(name: str, value: Any) -> int:
    if isinstance(value, bool):
        return int(value)
    if isinstance(value, int) and value in (0, 1):
        return value
    if isinstance(value, int):
        raise OptionError("option %s must be True or False (got %d)" % (name, value))
    raise TypeError("option %s must be True or False, not %s" % (name, type(value).__name__))


def normalize_options(**options: Any) -> Dict[str, Any]:
    """Checks options as compress takes them and returns them with their values as the
    library reads them (switches 0 or 1, report a str); options left out or None stay out.
    Raises TypeError for an unknown name or a value of the wrong type, ValueError for one out
    of range."""
    out: Dict[str, Any] = {}
    for name, value in options.items():
        if name != "level" and name not in OPTIONS:
            raise TypeError("unknown option %r (known: level, %s)" % (name, ", ".join(OPTIONS)))
        if value is None:
            continue
        if name in _RANGES:
            out[name] = _whole(name, value)
        elif name == "min_ssim":
            out[name] = _fraction(name, value)
        elif name == "report":
            if not isinstance(value, (str, os.PathLike)):
                raise TypeError("option report must be a path, not %s" % type(value).__name__)
            out[name] = os.fsdecode(value)
        elif name == "password":
            if not isinstance(value, (str, bytes)):
                raise TypeError("option password must be a str or bytes, not %s"
                                % type(value).__name__)
            out[name] = value
        else:
            out[name] = _flag(name, value)
    return out


def _record(options: Dict[str, Any]) -> _Options:
    o = _Options()
    _options_init(ctypes.byref(o), ctypes.sizeof(o))
    for name, value in normalize_options(**options).items():
        if name == "report":
            o.report = os.fsencode(value)
        elif name == "password":
            # UTF-8, as the standard security handler takes AES-256 passwords (ISO 32000-2).
            o.password = value.encode("utf-8") if isinstance(value, str) else bytes(value)
        else:
            setattr(o, name, value)
    return o


_OPTION_DOC = """
    Options (None or left out: the library's recommended setting, as the varnel command):
      level: 0 (default), 1 or 2 as the command's -l: 0 images as JPEG keeping SSIM 0.98 at
        most quality 85; 1 SSIM 0.97 at most quality 70 and images drawn above 450 ppi brought
        to 300; 2 SSIM 0.93 at most quality 45 and images drawn above 225 ppi brought to 150.
      target_ppi: bring images drawn above 1.5 times this many pixels per inch down to it, 0
        to 100000 (0: never; -1, the default: by the level), as --ppi.
      lossless: True re-encodes no image lossily (JPEGs keep their pixels), as --lossless.
      jpeg_quality: 1 to 100, the quality of images re-encoded as JPEG (the Annex K tables
        scaled for it), as --jpeg-quality; 0 (default): the level's.
      min_ssim: between 0 and 1, the SSIM each image re-encoded as JPEG keeps, its quality
        searched up to 100, as --min-ssim; 0 (default): the level's floor; jpeg_quality wins.
      subset_fonts: True (default) keeps only the glyphs the pages show; False keeps embedded
        fonts whole, as --keep-fonts.
      classic: True writes the library's first output form (PDF 1.4, every object kept,
        classic cross-reference table); the options below it are then ignored.
      object_streams: True (default) packs objects into object streams (PDF 1.5); False as
        --no-object-streams.
      drop_unused: True (default) drops objects nothing refers to; False as --keep-unused.
      merge_duplicates: True (default) writes identical objects once; False as
        --keep-duplicates.
      unsign: True compresses a signed document and removes its signatures; False (default)
        writes it unchanged, so its signatures stay valid.
      always_rewrite: True writes the rewrite even when it is not smaller than the input;
        False (default) writes the input's bytes then.
      password: the user or owner password of an encrypted document (str, as UTF-8, or
        bytes); without it only the empty user password is tried. The output is protected as
        the input was.
      decrypt: True writes an encrypted document unencrypted, allowed only when the owner
        password opened it or it restricts nothing, as --decrypt.
      threads: threads within the one file, 0 to 256 (0: one per core; default 1); the
        output is the same whatever the number.
      report: a path for an HTML report of every image decision (not with classic).
    Switches take True/False (or 1/0); whole numbers out of range raise ValueError, values of
    the wrong type (level=1.7, level="1") TypeError."""


# ---- Inputs and outputs -----------------------------------------------------------------------


def _is_path(x: Any) -> bool:
    return isinstance(x, (str, os.PathLike))


def _read_source(src: Any) -> Any:
    """The input as an object with the buffer protocol (the caller's own when it has one)."""
    if isinstance(src, (bytes, bytearray, memoryview)):
        return src
    if hasattr(src, "read"):
        if isinstance(src, io.TextIOBase):
            raise TypeError("a binary file object is needed, not a text file")
        data = src.read()
        if not isinstance(data, (bytes, bytearray)):
            raise TypeError("the file object's read() gave %s, not bytes" %
                            type(data).__name__)
        return data
    try:
        return memoryview(src)
    except TypeError:
        raise TypeError("input must be a path, a bytes-like object or a binary file object, "
                        "not %s" % type(src).__name__) from None


def _write_target(dst: Any, data: bytes) -> None:
    if isinstance(dst, io.TextIOBase):
        raise TypeError("a binary file object is needed, not a text file")
    view = memoryview(data)
    while view:
        n = dst.write(view)
        if n is None:  # a non-blocking raw file that took nothing
            raise BlockingIOError(_errno.EAGAIN, "the output file object took no bytes")
        view = view[n:]


def _check_destination(dst: Any) -> None:
    if not _is_path(dst) and not hasattr(dst, "write"):
        raise TypeError("output must be a path or a binary file object, not %s" %
                        type(dst).__name__)


def _compress_buffer(data: Any, options: Dict[str, Any]) -> Tuple[bytes, Dict[str, Any]]:
    o = _record(options)
    if isinstance(data, bytes):
        address, length, keep = ctypes.cast(ctypes.c_char_p(data), ctypes.c_void_p), len(data), data
    else:
        view = memoryview(data)
        if not view.contiguous:
            view = memoryview(view.tobytes())
        view = view.cast("B")
        length = view.nbytes
        if view.readonly:
            keep = view.tobytes()
            address = ctypes.cast(ctypes.c_char_p(keep), ctypes.c_void_p)
        else:
            keep = (ctypes.c_char * max(length, 1)).from_buffer(view) if length else b""
            address = ctypes.cast(keep, ctypes.c_void_p) if length else None
    if length == 0:
        # The library refuses empty input; a null pointer would be read as a wrong call.
        address = ctypes.cast(ctypes.c_char_p(b"\0"), ctypes.c_void_p)
    out = ctypes.c_void_p()
    n = ctypes.c_size_t()
    rc = _compress_mem(address, length, ctypes.byref(out), ctypes.byref(n), ctypes.byref(o))
    del keep
    if rc != 0:
        raise _failure()
    try:
        result = ctypes.string_at(out, n.value)
    finally:
        _free(out)
    return result, json.loads(_stats())


def compress(src: Source, dst: Destination, level: Optional[int] = None,
             **options: Any) -> Dict[str, Any]:
    """Compresses the PDF src into dst; returns the statistics as a dict.

    src: a path, a bytes-like object holding the PDF, or a binary file object to read;
    dst: a path or a binary file object to write. From path to path the library writes dst
    through a temporary file renamed over it, so a failure leaves dst as it was; with a file
    object on either side the document goes through memory (messages then name "input").

    The statistics say when the input was kept (kept_original, signed_kept) and name the
    signed fields (signed_fields).
    """
    _check_destination(dst)
    options["level"] = level
    if _is_path(src) and _is_path(dst):
        o = _record(options)
        s, d = os.fspath(src), os.fspath(dst)
        if _compress(os.fsencode(s), os.fsencode(d), ctypes.byref(o)) != 0:
            raise _failure({"input": s, "output": d})
        return json.loads(_stats())
    normalize_options(**options)  # refuse bad options before anything is read
    if _is_path(src):
        s = os.fspath(src)
        try:
            with open(s, "rb") as f:
                data: Any = f.read()
        except OSError as e:
            raise _from_os(e, "cannot open %s" % s, s) from None
    else:
        data = _read_source(src)
    out, stats = _compress_buffer(data, options)
    if _is_path(dst):
        d = os.fspath(dst)
        # Through a temporary file beside dst, renamed over it, as the library writes; a new
        # file gets what the umask leaves of 0666, a replaced one keeps its mode.
        tmp = os.path.join(os.path.dirname(os.path.abspath(d)),
                           ".varnel-%d-%s.tmp" % (os.getpid(), os.urandom(6).hex()))
        try:
            mode = os.stat(d).st_mode & 0o7777 if os.path.isfile(d) else None
            fd = os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_CLOEXEC, 0o666)
        except OSError as e:
            raise _from_os(e, "cannot write %s" % d, d) from None
        try:
            with os.fdopen(fd, "wb") as f:
                if mode is not None:
                    os.fchmod(f.fileno(), mode)
                f.write(out)
            os.replace(tmp, d)
        except OSError as e:
            os.unlink(tmp)
            raise _from_os(e, "cannot write %s" % d, d) from None
    else:
        _write_target(dst, out)
    return stats


def compress_bytes(data: Union[bytes, bytearray, memoryview, IO[bytes]],
                   level: Optional[int] = None, **options: Any) -> Tuple[bytes, Dict[str, Any]]:
    """Compresses a PDF held in memory (any bytes-like object, or a binary file object that is
    read whole); returns (the output bytes, the statistics dict)."""
    options["level"] = level
    normalize_options(**options)
    if _is_path(data):
        raise TypeError("compress_bytes takes the PDF's bytes; for a path use compress")
    return _compress_buffer(_read_source(data), options)




class _AsPath:
    """A path for the library to read: src itself, or a temporary file holding its bytes
    (removed afterwards); messages then name "input" instead of the temporary name."""

    def __init__(self, src: Source) -> None:
        self.src = src
        self.tmp: Optional[str] = None

    def __enter__(self) -> str:
        if _is_path(self.src):
            return os.fspath(self.src)  # type: ignore[arg-type]
        data = _read_source(self.src)
        fd, self.tmp = tempfile.mkstemp(prefix="varnel-", suffix=".pdf")
        with os.fdopen(fd, "wb") as f:
            f.write(data)
        return self.tmp

    def __exit__(self, *exc: Any) -> None:
        if self.tmp is not None:
            os.unlink(self.tmp)

    def message(self, text: str) -> str:
        return text.replace(self.tmp, "input") if self.tmp else text


def _preset_options(preset: Optional[str], level: Optional[int],
                    options: Dict[str, Any]) -> Dict[str, Any]:
    """The options a preset sets, changed by level and the options given beside it."""
    chosen: Dict[str, Any] = {}
    if preset is not None:
        if not isinstance(preset, str):
            raise TypeError("preset must be a str, not %s" % type(preset).__name__)
        if preset not in PRESETS:
            raise OptionError("preset must be %s (got %r)" % (", ".join(PRESETS), preset))
        chosen.update(PRESETS[preset])
    chosen.update({k: v for k, v in options.items() if v is not None})
    if level is not None:
        chosen["level"] = level
    # The estimate writes nothing: no report either.
    chosen.pop("report", None)
    normalize_options(**chosen)
    return chosen


def _estimate_sizes(src: Source, options: Dict[str, Any]) -> Tuple[int, int]:
    """(input size, output size) of the compression with these options, made in memory."""
    if _is_path(src):
        s = os.fspath(src)
        o = _record(options)
        size = ctypes.c_int64()
        if _estimate(os.fsencode(s), ctypes.byref(o), ctypes.byref(size)) != 0:
            raise _failure({"input": s})
        return json.loads(_stats())["input_size"], size.value
    out, stats = _compress_buffer(_read_source(src), options)
    return stats["input_size"], len(out)


def estimate(src: Source, level: Optional[int] = None, preset: Optional[str] = None,
             **options: Any) -> int:
    """The size in bytes compress would write for src with these settings, found by the
    compression itself run in memory: nothing is written (a report option is ignored). preset
    is one of PRESETS ("lossless", "printer", "ebook", "screen"), as the command's --preset;
    level and the options given beside it change what it set. src as compress takes it; raises
    what compress raises."""
    return _estimate_sizes(src, _preset_options(preset, level, options))[1]


def check(src: Source, level: Optional[int] = None, preset: Optional[str] = None,
          **options: Any) -> bool:
    """True when compressing src with these settings (as estimate takes them) would save at
    least 1 % of its size, as `varnel check` answers with exit status 0; False when it would
    save less (or the input would be kept as it is). Raises what compress raises for an input
    it cannot read (a missing file: varnel.FileNotFoundError)."""
    size, out = _estimate_sizes(src, _preset_options(preset, level, options))
    return size > 0 and (size - out) * 100 >= size


for _documented in (compress, compress_bytes, estimate, check):
    _documented.__doc__ = (_documented.__doc__ or "") + _OPTION_DOC


def info(src: Source) -> Dict[str, Any]:
    """What the document core finds in a PDF, as `varnel info` prints it: version, objects,
    max_object, root, info, pages, page_boxes ([x0, y0, x1, y1, rotate] per page) and images
    (per image XObject: obj, width, height, ppi at its largest drawing or None, placed; None
    when they could not be measured). src as compress takes it. Raises the Error kind of why
    it cannot be loaded."""
    p = _AsPath(src)
    with p as path:
        if os.access(_COMMAND, os.X_OK):
            run = subprocess.run([_COMMAND, "info", path], capture_output=True)
            if run.returncode == 0:
                return json.loads(run.stdout)
            message = _text(run.stderr).strip()
            if message.startswith("varnel: "):
                message = message[len("varnel: "):]
            raise _load_failure(path, p, message or "info failed")
        return _info_here(path, p)


def _load_failure(path: str, p: _AsPath, message: str) -> Error:
    # The document core's load failed; varnel_check loads the file the same way and gives the
    # kind of the failure as the library's status.
    _init()
    _check(os.fsencode(path))
    return _failure({"input": path}, p.message(message))


def _info_here(path: str, p: _AsPath) -> Dict[str, Any]:
    # Without the command (a library named by VARNEL_LIBRARY alone): the document core's
    # records, read directly; the images need the command.
    doc = _Doc()
    try:
        if _load(os.fsencode(path), ctypes.byref(doc)) != 1:
            raise _load_failure(path, p, _text(_folium_error()))
        pages = ctypes.cast(doc.pages.items, ctypes.POINTER(_Page))
        boxes = []
        for i in range(doc.pages.count):
            pg = pages[i]
            boxes.append([pg.box_x0, pg.box_y0, pg.box_x1, pg.box_y1, pg.rotate])
        return {
            "version": "".join(c for c in doc.xref.version.decode("latin-1") if c in "0123456789."),
            "objects": doc.objs.count,
            "max_object": doc.max_num,
            "root": doc.root,
            "info": doc.info,
            "pages": doc.pages.count,
            "page_boxes": boxes,
            "images": None,
        }
    finally:
        _doc_free(ctypes.byref(doc))
