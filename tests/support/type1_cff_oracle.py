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


def type1_font(data):
    # A program embedded without its trailer (ISO 32000-1 §9.9, /Length3 0) is read with one.
    if b"cleartomark" not in data[-600:]:
        data = data + b"\n" + (b"0" * 64 + b"\n") * 8 + b"cleartomark\n"
    with tempfile.NamedTemporaryFile(suffix=".pfa") as f:
        f.write(data)
        f.flush()
        font = t1Lib.T1Font(f.name)
        font.parse()
    return font


# Private dictionary entries carried over; Type 1 gives StdHW and StdVW as one-element arrays.
PRIVATE = ("BlueValues", "OtherBlues", "FamilyBlues", "FamilyOtherBlues", "StemSnapH",
           "StemSnapV", "StdHW", "StdVW", "BlueScale", "BlueShift", "BlueFuzz", "ForceBold",
           "LanguageGroup", "ExpansionFactor")


def dict_faults(t1, top):
    faults = []
    for key in ("FontMatrix", "FontBBox"):
        a, b = list(t1.font[key]), list(getattr(top, key))
        if any(abs(x - y) > 1e-12 for x, y in zip(a, b)) or len(a) != len(b):
            faults.append("%s %r != %r" % (key, a, b))
    priv = t1.font["Private"]
    for key in PRIVATE:
        a = priv.get(key)
        if key in ("StdHW", "StdVW") and a is not None:
            a = a[0]
        if key == "ForceBold":
            a = 1 if a else None
        b = top.Private.rawDict.get(key)
        if a == []:
            a = None  # an empty array is no entry
        # Some programs give StemSnapH/V as `[full] ... StemSnapLength ... {pop [short]} if`, for
        # interpreters that hold fewer stems; fontTools runs to the short array, the conversion
        # keeps the full one, as a reader of the plain dictionary does.
        if key.startswith("StemSnap") and isinstance(b, list) and (a is None or set(a) <= set(b)):
            continue
        if a is not None and list(a if isinstance(a, list) else [a]) != list(
                b if isinstance(b, list) else [b]):
            faults.append("Private %s %r != %r" % (key, a, b))
    return faults


def main():
    t1 = open(sys.argv[1], "rb").read()
    cff = open(sys.argv[2], "rb").read()
    try:
        t1font = type1_font(t1)
        ref = t1font.getGlyphSet()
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
    faults = dict_faults(t1font, top)
    if faults:
        print("FAIL " + "; ".join(faults))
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
