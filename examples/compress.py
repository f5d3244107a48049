#!/usr/bin/env python3
"""Compresses one PDF through libvarnel with ctypes.

Use: python3 compress.py INPUT OUTPUT [LEVEL]   (LIBVARNEL=path/to/libvarnel.so to override)
"""
import ctypes
import json
import os
import sys

here = os.path.dirname(os.path.abspath(__file__))
lib = ctypes.CDLL(os.environ.get("LIBVARNEL", os.path.join(here, "..", "build", "libvarnel.so")))
lib.varnel_file.argtypes = [ctypes.c_char_p, ctypes.c_char_p, ctypes.c_int]
lib.varnel_file.restype = ctypes.c_int
lib.varnel_stats.restype = ctypes.c_char_p
lib.varnel_last_error.restype = ctypes.c_char_p


def main():
    if len(sys.argv) < 3:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    level = int(sys.argv[3]) if len(sys.argv) > 3 else 0
    if lib.varnel_file(os.fsencode(sys.argv[1]), os.fsencode(sys.argv[2]), level) != 0:
        print("error:", lib.varnel_last_error().decode(), file=sys.stderr)
        return 1
    stats = json.loads(lib.varnel_stats())
    print(f"{stats['input_size']} -> {stats['output_size']} bytes ({stats['ratio']}%)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
