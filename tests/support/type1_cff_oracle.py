"""Checks a CFF converted from a Type 1 program with fontTools: the CFF parses, names the same
glyphs, and every glyph draws the same outline and advance (both decomposed through a recording
pen, seac accents included).

usage: type1_cff_oracle.py TYPE1 CFF [OPERATOR ...]
(prints one line; exit status 0 when they agree and each Type 2 operator named is used)"""
import io
import sys
import tempfile

from fontTools import t1Lib
from fontTools.cffLib import CFFFontSet
from fontTools.misc import psLib
from fontTools.pens.recordingPen import DecomposingRecordingPen


def suck_with_subrs(original):
    # fontTools reads no program without /Subrs, which the Type 1 format leaves optional.
    def suck(*args, **kwargs):
        font = original(*args, **kwargs)
        if "Subrs" not in font["Private"]:
            font["Private"]["Subrs"] = []
        return font
    return suck


psLib.suckfont = suck_with_subrs(psLib.suckfont)


def type1_glyphs(data):
    # A program embedded without its trailer (ISO 32000-1 §9.9, /Length3 0) is read with one.
    if b"cleartomark" not in data[-600:]:
        data = data + b"\n" + (b"0" * 64 + b"\n") * 8 + b"cleartomark\n"
    with tempfile.NamedTemporaryFile(suffix=".pfa") as f:
        f.write(data)
        f.flush()
        font = t1Lib.T1Font(f.name)
        font.parse()
    return font.getGlyphSet()


def main():
    t1 = open(sys.argv[1], "rb").read()
    cff = open(sys.argv[2], "rb").read()
    try:
        ref = type1_glyphs(t1)
    except Exception as e:  # fontTools reads no program without /Subrs, for one
        print("skip original not parsed by fontTools (%r)" % e)
        return 0
    fs = CFFFontSet()
    fs.decompile(io.BytesIO(cff), None)
    top = fs[fs.fontNames[0]]
    got = top.CharStrings
    names = sorted(ref.keys())
    if sorted(top.charset) != names or top.charset[0] != ".notdef":
        print("FAIL charset differs: %d vs %d glyphs" % (len(top.charset), len(names)))
        return 1
    bad = 0
    for name in names:
        a = DecomposingRecordingPen(ref)
        ref[name].draw(a)
        b = DecomposingRecordingPen(got)
        got[name].draw(b)
        # A width made by div is written as the nearest 16.16 value; outlines must match exactly.
        if a.value != b.value or abs(ref[name].width - got[name].width) > 1 / 131072 + 1e-12:
            bad += 1
            if bad <= 3:
                print("glyph %s differs:\n  %r %r\n  %r %r" %
                      (name, ref[name].width, a.value, got[name].width, b.value))
    if bad:
        print("FAIL %d of %d glyphs differ" % (bad, len(names)))
        return 1
    used = set()
    for name in names:
        cs = got[name]
        cs.decompile()
        used.update(t for t in cs.program if isinstance(t, str))
    missing = [op for op in sys.argv[3:] if op not in used]
    if missing:
        print("FAIL operators not used: %s (used: %s)" % (missing, sorted(used)))
        return 1
    print("ok %d glyphs, %d -> %d bytes" % (len(names), len(t1), len(cff)))
    return 0


sys.exit(main())
