#!/usr/bin/python3
"""Bytes by kind of a PDF, read with pikepdf (an independent reader).

    page_bytes_oracle.py FILE

prints one line per page, "content images fonts": the stored stream data of the page's
/Contents, of the form XObjects its resources (inherited ones too) name, followed into their own
resources, of the image XObjects with their /SMask and /Mask streams, and of the font programs
(/FontFile, /FontFile2, /FontFile3, of Type 0 descendants too) of its fonts. An object counts at
the first page that reaches it. Exit status 2 when pikepdf is missing.
"""
import sys

try:
    import pikepdf
except ImportError:
    sys.exit(2)

MAX_DEPTH = 12


def key(o):
    return o.objgen if o.is_indirect else id(o)


def stream_len(o):
    return len(o.read_raw_bytes())


class Pages:
    def __init__(self):
        self.seen = set()

    def once(self, o):
        if not o.is_indirect:
            return False
        k = key(o)
        if k in self.seen:
            return False
        self.seen.add(k)
        return True

    def stream(self, o):
        if isinstance(o, pikepdf.Stream) and self.once(o):
            return stream_len(o)
        return 0

    def font(self, f, row, depth=0):
        d = f.get("/FontDescriptor")
        if isinstance(d, pikepdf.Dictionary):
            for k in ("/FontFile", "/FontFile2", "/FontFile3"):
                if k in d:
                    row[2] += self.stream(d[k])
        if depth == 0 and isinstance(f.get("/DescendantFonts"), pikepdf.Array):
            for kid in f.DescendantFonts:
                if isinstance(kid, pikepdf.Dictionary):
                    self.font(kid, row, 1)

    def resources(self, res, row, depth):
        if not isinstance(res, pikepdf.Dictionary) or depth >= MAX_DEPTH:
            return
        xo = res.get("/XObject")
        if isinstance(xo, pikepdf.Dictionary):
            for _, x in xo.items():
                if not isinstance(x, pikepdf.Stream):
                    continue
                if x.get("/Subtype") == "/Image":
                    if not self.once(x):
                        continue
                    row[1] += stream_len(x)
                    for m in ("/SMask", "/Mask"):
                        row[1] += self.stream(x.get(m))
                elif x.get("/Subtype") == "/Form" and self.once(x):
                    row[0] += stream_len(x)
                    self.resources(x.get("/Resources"), row, depth + 1)
        fonts = res.get("/Font")
        if isinstance(fonts, pikepdf.Dictionary):
            for _, f in fonts.items():
                if isinstance(f, pikepdf.Dictionary) and (not f.is_indirect or self.once(f)):
                    self.font(f, row)

    def page(self, p):
        row = [0, 0, 0]
        c = p.get("/Contents")
        for piece in (c if isinstance(c, pikepdf.Array) else [c]):
            row[0] += self.stream(piece)
        res, node = None, p
        while node is not None and res is None:
            res = node.get("/Resources")
            node = node.get("/Parent")
        self.resources(res, row, 0)
        return row


def main():
    pdf = pikepdf.open(sys.argv[1])
    walk = Pages()
    for p in pdf.pages:
        print(*walk.page(p.obj))


main()
