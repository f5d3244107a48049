#!/usr/bin/env bash
# Installs what is missing (Debian, as root), builds, and runs every test:
# the unit tests under AddressSanitizer + UBSan, the integration tests on the release build.
set -euo pipefail
cd "$(dirname "$0")"

jobs=$(nproc 2>/dev/null || echo 2)

# ---- tools and test-only oracles ----
need=()
have_cmd() { command -v "$1" >/dev/null 2>&1; }
have_hdr() { [ -e "/usr/include/$1" ]; }
have_cmd cmake || need+=(cmake)
have_cmd g++ || need+=(g++)
have_cmd clang-format || need+=(clang-format)
have_hdr gtest/gtest.h || need+=(libgtest-dev)
have_hdr benchmark/benchmark.h || need+=(libbenchmark-dev)
have_hdr zlib.h || need+=(zlib1g-dev)
have_hdr jpeglib.h || need+=(libjpeg-dev)
have_hdr png.h || need+=(libpng-dev)
have_cmd qpdf || need+=(qpdf)
have_cmd mutool || need+=(mupdf-tools)
have_cmd pdftoppm || need+=(poppler-utils)
have_cmd gs || need+=(ghostscript)
have_cmd python3 || need+=(python3)
[ -e /usr/share/fonts/truetype/dejavu/DejaVuSans.ttf ] || need+=(fonts-dejavu-core)
if [ ${#need[@]} -gt 0 ]; then
    if [ "$(id -u)" = 0 ] && have_cmd apt-get; then
        echo "test.sh: installing ${need[*]}"
        export DEBIAN_FRONTEND=noninteractive
        # A failed install is reported, not fatal: the tests that need a missing tool fail
        # with their own messages, and nothing else is held up by it.
        apt-get update -qq || echo "test.sh: apt-get update failed" >&2
        apt-get install -y -qq --no-install-recommends "${need[@]}" >/dev/null ||
            echo "test.sh: could not install all of ${need[*]}" >&2
    else
        echo "test.sh: missing ${need[*]} (run as root on Debian to install them)" >&2
    fi
fi

# ---- formatting ----
mapfile -t sources < <(git ls-files -co --exclude-standard -- '*.h' '*.cpp' 2>/dev/null || true)
if [ ${#sources[@]} -gt 0 ] && have_cmd clang-format; then
    if ! clang-format --dry-run --Werror "${sources[@]}" 2>/tmp/varnel-format.$$; then
        head -40 /tmp/varnel-format.$$ >&2
        rm -f /tmp/varnel-format.$$
        echo "test.sh: sources are not clang-formatted (clang-format -i them)" >&2
        exit 1
    fi
    rm -f /tmp/varnel-format.$$
fi

# ---- builds ----
cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DVARNEL_SANITIZE=ON -DVARNEL_WERROR=ON \
    -DVARNEL_BENCH=OFF -DVARNEL_TESTS=ON >/dev/null
cmake --build build-asan -j "$jobs"
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DVARNEL_WERROR=ON -DVARNEL_TESTS=ON >/dev/null
cmake --build build -j "$jobs"

# ---- tests ----
status=0
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
    ctest --test-dir build-asan -L unit -j "$jobs" --output-on-failure --no-tests=error || status=1
ctest --test-dir build -L integration -j "$jobs" --output-on-failure --no-tests=error || status=1
exit $status
