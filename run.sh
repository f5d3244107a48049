#!/usr/bin/env bash
# Builds the release configuration when needed, then compresses a PDF.
#   ./run.sh                      compresses the bundled sample into build/sample.min.pdf
#   ./run.sh INPUT OUTPUT [LEVEL]
set -euo pipefail
root="$(cd "$(dirname "$0")" && pwd)"
if [ ! -x "$root/build/varnel" ] || [ -n "$(find "$root/varnel" "$root/folium" "$root/fonts" "$root/codecs" \
        "$root/images" "$root/tools" -newer "$root/build/varnel" -name '*.[ch]*' 2>/dev/null)" ]; then
    if [ ! -f "$root/build/CMakeCache.txt" ]; then
        cmake -S "$root" -B "$root/build" -DCMAKE_BUILD_TYPE=Release >/dev/null
    fi
    cmake --build "$root/build" --target varnel_cli varnel_shared -j "$(nproc 2>/dev/null || echo 2)" >/dev/null
fi
if [ $# -eq 0 ]; then
    in="$root/examples/sample.pdf"
    out="$root/build/sample.min.pdf"
    echo "compressing $in -> $out"
    exec "$root/build/varnel" "$in" "$out"
fi
if [ $# -lt 2 ] || [ $# -gt 3 ]; then
    echo "usage: ./run.sh [INPUT OUTPUT [LEVEL]]" >&2
    exit 2
fi
exec "$root/build/varnel" -l "${3:-0}" "$1" "$2"
