#!/usr/bin/python3
"""What a person keeps a PDF for, read with pikepdf (an independent reader), and compared.

    pdf_facts.py INPUT OUTPUT...

prints one line for every fact of an OUTPUT that differs from the INPUT's: the page count, every
document-information entry, the outline titles, the form's field names, the structure tree's
element count, the XMP metadata bytes, the embedded files' names and the annotation types of
each page. Nothing printed: every output keeps them all. Exit status 2 when pikepdf is missing.
"""
import hashlib
import sys

try:
    import pikepdf
except ImportError:
    sys.exit(2)

# Trees are walked with explicit stacks and these bounds, so a hostile file cannot make the
# comparison itself run away.
MAX_NODES = 200000


def text(v):
    if isinstance(v, pikepdf.String):
        return bytes(v).hex()
    if isinstance(v, pikepdf.Name):
        return str(v)
    try:
        return repr(v)
    except Exception:  # pragma: no cover - a value pikepdf cannot show
        return "?"


def outline_titles(pdf):
    out = []
    root = pdf.Root.get("/Outlines")
    if root is None:
        return out
    stack = [root.get("/First")]
    seen = set()
    while stack and len(out) < MAX_NODES:
        item = stack.pop()
        if item is None or not isinstance(item, pikepdf.Dictionary):
            continue
        key = item.objgen
        if key != (0, 0) and key in seen:
            continue
        seen.add(key)
        out.append(text(item.get("/Title")))
        stack.append(item.get("/Next"))
        stack.append(item.get("/First"))
    return out


def field_names(pdf):
    form = pdf.Root.get("/AcroForm")
    if form is None:
        return []
    names = []
    stack = [(f, "") for f in reversed(list(form.get("/Fields", [])))]
    seen = set()
    while stack and len(names) < MAX_NODES:
        f, prefix = stack.pop()
        if not isinstance(f, pikepdf.Dictionary):
            continue
        if f.objgen != (0, 0):
            if f.objgen in seen:
                continue
            seen.add(f.objgen)
        t = f.get("/T")
        name = prefix + ("." if prefix and t is not None else "") + (str(t) if t is not None else "")
        names.append(name)
        for k in reversed(list(f.get("/Kids", []))):
            stack.append((k, name))
    return sorted(names)


def struct_count(pdf):
    root = pdf.Root.get("/StructTreeRoot")
    if root is None:
        return -1
    n = 0
    stack = [root.get("/K")]
    seen = set()
    while stack and n < MAX_NODES:
        k = stack.pop()
        if isinstance(k, pikepdf.Array):
            stack.extend(k)
        elif isinstance(k, pikepdf.Dictionary):
            if k.objgen != (0, 0):
                if k.objgen in seen:
                    continue
                seen.add(k.objgen)
            if k.get("/Type") in (None, "/StructElem") and "/S" in k:
                n += 1
                stack.append(k.get("/K"))
    return n


def xmp_digest(pdf):
    md = pdf.Root.get("/Metadata")
    if md is None:
        return ""
    return hashlib.sha256(md.read_bytes()).hexdigest()


def embedded_names(pdf):
    names = pdf.Root.get("/Names")
    tree = names.get("/EmbeddedFiles") if names is not None else None
    if tree is None:
        return []
    out = []
    stack = [tree]
    seen = set()
    while stack and len(out) < MAX_NODES:
        node = stack.pop()
        if not isinstance(node, pikepdf.Dictionary):
            continue
        if node.objgen != (0, 0):
            if node.objgen in seen:
                continue
            seen.add(node.objgen)
        arr = list(node.get("/Names", []))
        out.extend(text(arr[i]) for i in range(0, len(arr) - 1, 2))
        stack.extend(node.get("/Kids", []))
    return sorted(out)


def annots(pdf):
    out = []
    for page in pdf.pages:
        row = []
        for a in page.obj.get("/Annots", []) or []:
            if isinstance(a, pikepdf.Dictionary):
                row.append(str(a.get("/Subtype")))
        out.append(sorted(row))
    return out


def facts(path):
    got = {}
    with pikepdf.open(path) as pdf:
        got["pages"] = len(pdf.pages)
        info = pdf.trailer.get("/Info")
        got["info"] = (
            {str(k): text(v) for k, v in info.items()}
            if isinstance(info, pikepdf.Dictionary) else {})
        for name, fn in (("outline", outline_titles), ("fields", field_names),
                         ("structure", struct_count), ("xmp", xmp_digest),
                         ("embedded", embedded_names), ("annots", annots)):
            try:
                got[name] = fn(pdf)
            except Exception as e:  # a tree pikepdf cannot walk: compare what it says
                got[name] = "unreadable: %s" % type(e).__name__
    return got


def main():
    src = facts(sys.argv[1])
    for out in sys.argv[2:]:
        try:
            dst = facts(out)
        except Exception as e:
            print("%s: does not open: %s" % (out, e))
            continue
        for key, want in src.items():
            have = dst.get(key)
            if key == "info":
                for k, v in want.items():
                    if have.get(k) != v:
                        print("%s: /Info %s: %r, was %r" % (out, k, have.get(k), v))
            elif have != want:
                print("%s: %s: %.200r, was %.200r" % (out, key, have, want))


if __name__ == "__main__":
    main()
