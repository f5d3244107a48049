#!/usr/bin/env python3
"""Compresses one PDF with the varnel package (python3 -m pip install --no-build-isolation ./python).

Use: python3 compress.py INPUT OUTPUT [LEVEL]
"""
import sys

import varnel


def main():
    if len(sys.argv) < 3:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    level = int(sys.argv[3]) if len(sys.argv) > 3 else 0
    try:
        stats = varnel.compress(sys.argv[1], sys.argv[2], level=level)
    except varnel.Error as e:
        print("error:", e, file=sys.stderr)
        return 1
    print(f"{stats['input_size']} -> {stats['output_size']} bytes ({stats['ratio']}%)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
