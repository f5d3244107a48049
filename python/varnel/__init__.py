"""varnel: makes PDF files smaller.

Calls the C interface of the libvarnel.so shipped inside this package (VARNEL_LIBRARY names
another one). Every function may be called from several threads at once; the library keeps its
error and statistics texts per thread.

    stats = varnel.compress("in.pdf", "out.pdf", level=1)
    data, stats = varnel.compress_bytes(open("in.pdf", "rb").read(), threads=0)
"""
import ctypes
import json
import os

__all__ = ["Error", "compress", "compress_bytes", "check", "info", "version", "OPTIONS"]


class Error(Exception):
    """A failed call; the message is the library's."""


_lib = ctypes.CDLL(os.environ.get("VARNEL_LIBRARY")
                   or os.path.join(os.path.dirname(os.path.abspath(__file__)), "libvarnel.so"))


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
    ]


# The keyword options compress and compress_bytes accept (besides level).
OPTIONS = tuple(name for name, _ in _Options._fields_ if name not in ("size", "level"))


# The records of folium/folium.h that info reads.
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


def _declare(name, restype, *argtypes):
    f = getattr(_lib, name)
    f.restype = restype
    f.argtypes = list(argtypes)
    return f


_options_init = _declare("varnel_options_init", None, ctypes.POINTER(_Options), ctypes.c_size_t)
_compress = _declare("varnel_compress", ctypes.c_int, ctypes.c_char_p, ctypes.c_char_p,
                     ctypes.POINTER(_Options))
_compress_mem = _declare("varnel_compress_mem", ctypes.c_int, ctypes.c_char_p, ctypes.c_size_t,
                         ctypes.POINTER(ctypes.c_void_p), ctypes.POINTER(ctypes.c_size_t),
                         ctypes.POINTER(_Options))
_free = _declare("varnel_free", None, ctypes.c_void_p)
_check = _declare("varnel_check", ctypes.c_int, ctypes.c_char_p)
_stats = _declare("varnel_stats", ctypes.c_char_p)
_last_error = _declare("varnel_last_error", ctypes.c_char_p)
_version = _declare("varnel_version", ctypes.c_char_p)
_load = _declare("folium_load", ctypes.c_int, ctypes.c_char_p, ctypes.POINTER(_Doc))
_doc_free = _declare("folium_doc_free", None, ctypes.POINTER(_Doc))
_folium_error = _declare("folium_last_error", ctypes.c_char_p)


def version():
    """The library's version, "MAJOR.MINOR.PATCH"."""
    return _version().decode()


__version__ = version()


def _options(level, options):
    o = _Options()
    _options_init(ctypes.byref(o), ctypes.sizeof(o))
    for name, value in options.items():
        if name not in OPTIONS:
            raise TypeError("unknown option %r (known: level, %s)" % (name, ", ".join(OPTIONS)))
        if name == "report":
            o.report = None if value is None else os.fsencode(value)
        else:
            setattr(o, name, int(value))
    o.level = int(level)
    return o


def _error():
    return Error(_last_error().decode(errors="replace"))


def compress(src, dst, level=0, **options):
    """Compresses the PDF file src into dst; returns the statistics as a dict.

    level: 0, 1 or 2 (as the command's -l); options: classic, object_streams, drop_unused,
    merge_duplicates, lossless (0 or 1), threads (0: one per core), target_ppi (resample
    images drawn above 1.5 times it; 0 never, -1 by the level), subset_fonts (0 or 1),
    unsign (1: compress a signed document and remove its signatures; 0, the default, writes
    it unchanged), always_rewrite (1: write the rewrite even when it is not smaller than the
    input; 0, the default, writes the input's bytes then) and report (a path for the HTML
    report of every image decision). The statistics say when the input was kept
    (kept_original, signed_kept) and name the signed fields (signed_fields). Raises Error
    with the library's message; dst is then left as it was."""
    o = _options(level, options)
    if _compress(os.fsencode(src), os.fsencode(dst), ctypes.byref(o)) != 0:
        raise _error()
    return json.loads(_stats())


def compress_bytes(data, level=0, **options):
    """Compresses a PDF held in memory; returns (the output bytes, the statistics dict)."""
    data = bytes(data)
    o = _options(level, options)
    out = ctypes.c_void_p()
    n = ctypes.c_size_t()
    if _compress_mem(data, len(data), ctypes.byref(out), ctypes.byref(n), ctypes.byref(o)) != 0:
        raise _error()
    try:
        result = ctypes.string_at(out, n.value)
    finally:
        _free(out)
    return result, json.loads(_stats())


def check(path):
    """True when the PDF holds streams stored plain or with LZW or ASCII filters (worth
    compressing). Raises OSError when the file cannot be opened."""
    with open(path, "rb"):
        pass
    return _check(os.fsencode(path)) == 1


def info(path):
    """What the document core finds in a PDF: version, objects, max_object, root, info,
    pages and page_boxes ([x0, y0, x1, y1, rotate] per page). Raises Error when it cannot be
    loaded."""
    doc = _Doc()
    try:
        if _load(os.fsencode(path), ctypes.byref(doc)) != 1:
            raise Error(_folium_error().decode(errors="replace"))
        pages = ctypes.cast(doc.pages.items, ctypes.POINTER(_Page))
        boxes = []
        for i in range(doc.pages.count):
            p = pages[i]
            boxes.append([p.box_x0, p.box_y0, p.box_x1, p.box_y1, p.rotate])
        return {
            "version": "".join(c for c in doc.xref.version.decode("latin-1") if c in "0123456789."),
            "objects": doc.objs.count,
            "max_object": doc.max_num,
            "root": doc.root,
            "info": doc.info,
            "pages": doc.pages.count,
            "page_boxes": boxes,
        }
    finally:
        _doc_free(ctypes.byref(doc))
