#!/usr/bin/env bash
# Wall time of the command over the shared corpus with one file at a time and with one file per
# core, and of one large file with one thread and with one thread per core; prints the
# speed-ups. Each figure is the best of three runs.
#   bench/batch_bench.sh [VARNEL [LARGE_FILE]]
set -euo pipefail
cd "$(dirname "$0")/.."
varnel=${1:-build/varnel}
corpus=../shared/corpus
large=${2:-$corpus/pdf.js--images.pdf}
[ -d "$corpus" ] || { echo "no $corpus" >&2; exit 1; }
cores=$(nproc)
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
shopt -s nullglob
files=("$corpus"/*.pdf "$corpus"/*.PDF)

best() {  # prints the best wall time in seconds of three runs of "$@"
    local best=""
    for _ in 1 2 3; do
        local t0 t1
        t0=$(date +%s.%N)
        "$@" >/dev/null 2>&1 || true
        t1=$(date +%s.%N)
        best=$(echo "$t0 $t1 ${best:-1e9}" | awk '{d = $2 - $1; print (d < $3 ? d : $3)}')
    done
    echo "$best"
}

j1=$(best "$varnel" -q -j 1 -o "$out" "${files[@]}")
jn=$(best "$varnel" -q -j "$cores" -o "$out" "${files[@]}")
t1=$(best "$varnel" -q --threads=1 "$large" "$out/large.pdf")
tn=$(best "$varnel" -q --threads=0 "$large" "$out/large.pdf")
awk -v j1="$j1" -v jn="$jn" -v t1="$t1" -v tn="$tn" -v n="${#files[@]}" -v c="$cores" \
    -v f="$(basename "$large")" 'BEGIN {
    printf "corpus, %d files: -j 1 %.3f s, -j %d %.3f s, speed-up %.2f\n", n, j1, c, jn, j1 / jn
    printf "%s: --threads=1 %.3f s, --threads=0 (%d cores) %.3f s, speed-up %.2f\n", f, t1, c, tn,
        t1 / tn
}'
