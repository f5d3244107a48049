#!/usr/bin/env bash
# Installs what is missing (Debian, as root), builds, and runs every test:
# the unit tests under AddressSanitizer + UBSan, the integration tests on the release build, the
# thread tests on the release build and under ThreadSanitizer, a downstream project built
# against an installed prefix (pkg-config, find_package) and through add_subdirectory, the
# Python package's tests, and the batch command over the shared corpus.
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
have_cmd jbig2dec || need+=(jbig2dec)
have_cmd tiffcp || need+=(libtiff-tools)
have_cmd python3 || need+=(python3)
have_cmd chromium || need+=(chromium)
have_cmd pkg-config || need+=(pkg-config)
# The Python package is tested with Debian's interpreter and its setuptools and pytest.
py=/usr/bin/python3
[ -x "$py" ] || py=$(command -v python3 || echo python3)
"$py" -c 'import setuptools' 2>/dev/null || need+=(python3-setuptools)
"$py" -c 'import pytest' 2>/dev/null || need+=(python3-pytest)
# pip builds the package's wheel with the interpreter's own setuptools and wheel.
"$py" -c 'import wheel' 2>/dev/null || need+=(python3-wheel)
"$py" -c 'import ensurepip' 2>/dev/null || need+=(python3-venv)
"$py" -c 'import distributed' 2>/dev/null || need+=(python3-distributed)
"$py" -c 'import skimage' 2>/dev/null || need+=(python3-skimage)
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
ctest --test-dir build -L threads --output-on-failure --no-tests=error || status=1

root=$PWD
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
version=$(sed -n 's/^#define VARNEL_VERSION_STRING "\([0-9.]*\)"$/\1/p' varnel/varnel.h)

# ---- concurrent calls under ThreadSanitizer ----
echo "test.sh: thread test under ThreadSanitizer"
cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVARNEL_TSAN=ON -DVARNEL_WERROR=ON \
    -DVARNEL_BENCH=OFF -DVARNEL_TESTS=ON >/dev/null
cmake --build build-tsan --target varnel_threads_test -j "$jobs" >/dev/null
TSAN_OPTIONS="halt_on_error=1 history_size=4" build-tsan/tests/varnel_threads_test \
    >"$scratch/tsan.log" 2>&1 || { tail -60 "$scratch/tsan.log" >&2; status=1; }

# ---- downstream projects: installed (find_package, pkg-config) and add_subdirectory ----
echo "test.sh: downstream builds"
downstream() {  # name, then the command that builds the program $scratch/$1/downstream
    local name=$1
    shift
    if ! "$@" >"$scratch/$name.log" 2>&1; then
        cat "$scratch/$name.log" >&2
        echo "test.sh: downstream build ($name) failed" >&2
        status=1
        return
    fi
    for exe in "$scratch/$name"/downstream*; do
        "$exe" examples/sample.pdf "$version" >/dev/null ||
            { echo "test.sh: $exe failed" >&2; status=1; }
    done
}
prefix="$scratch/prefix"
cmake --install build --prefix "$prefix" >/dev/null
[ -L "$prefix/lib/libvarnel.so" ] && [ -e "$prefix/lib/libvarnel.so.${version%%.*}" ] &&
    [ -e "$prefix/lib/libvarnel.so.$version" ] && [ -e "$prefix/lib/libvarnel.a" ] &&
    [ -x "$prefix/bin/varnel" ] && [ -e "$prefix/include/varnel/varnel.h" ] ||
    { echo "test.sh: the install misses files" >&2; status=1; }
downstream package sh -c "cmake -S tests/downstream -B '$scratch/package' \
    -DCMAKE_PREFIX_PATH='$prefix' && cmake --build '$scratch/package'"
downstream subdir sh -c "cmake -S tests/downstream -B '$scratch/subdir' \
    -DVARNEL_SOURCE_DIR='$PWD' && cmake --build '$scratch/subdir' -j $jobs"
export PKG_CONFIG_PATH="$prefix/lib/pkgconfig"
downstream pkgconfig sh -c "mkdir -p '$scratch/pkgconfig' && cc tests/downstream/main.c \
    -o '$scratch/pkgconfig/downstream' \$(pkg-config --cflags --libs varnel) \
    -Wl,-rpath,\$(pkg-config --variable=libdir varnel)"
unset PKG_CONFIG_PATH
# The README's C example as the build makes it.
build/examples/compress examples/sample.pdf "$scratch/example.pdf" 1 >/dev/null ||
    { echo "test.sh: build/examples/compress failed" >&2; status=1; }

# ---- the Python package, installed into a scratch environment ----
echo "test.sh: Python package"
if "$py" -m venv --system-site-packages "$scratch/venv" >"$scratch/venv.log" 2>&1 &&
    "$scratch/venv/bin/python" -m pip install -q --no-build-isolation --no-index ./python \
        >"$scratch/pip.log" 2>&1; then
    rm -rf python/build python/varnel.egg-info
    py_status=0
    # From the scratch directory, so that the package imported is the installed one.
    (cd "$scratch" && VARNEL_CLI="$root/build/varnel" "$scratch/venv/bin/python" -m pytest -q \
        -p no:cacheprovider "$root/python/tests") || py_status=$?
    if [ "$py_status" = 5 ]; then
        echo "test.sh: pytest collected no Python tests" >&2
        status=1
    elif [ "$py_status" != 0 ]; then
        status=1
    fi
else
    rm -rf python/build python/varnel.egg-info
    cat "$scratch/venv.log" "$scratch/pip.log" >&2 2>/dev/null || true
    echo "test.sh: the Python package did not install" >&2
    status=1
fi

# ---- the batch command over the corpus, against single-file runs ----
corpus=../shared/corpus
if [ -d "$corpus" ]; then
    echo "test.sh: batch command over $corpus"
    mkdir -p "$scratch/batch" "$scratch/single"
    shopt -s nullglob
    files=("$corpus"/*.pdf "$corpus"/*.PDF)
    build/varnel -q -j 4 -o "$scratch/batch" "${files[@]}" 2>/dev/null || true
    mismatched=0
    for f in "${files[@]}"; do
        name=$(basename "$f")
        build/varnel -q "$f" "$scratch/single/$name" 2>/dev/null || true
        if [ -e "$scratch/single/$name" ] || [ -e "$scratch/batch/$name" ]; then
            cmp -s "$scratch/single/$name" "$scratch/batch/$name" ||
                { echo "test.sh: batch output differs for $name" >&2; mismatched=1; }
        fi
    done
    [ "$mismatched" = 0 ] || status=1
else
    echo "test.sh: no $corpus: batch comparison skipped"
fi
exit $status
