#!/usr/bin/env bash
# Builds and runs every test: a normal build, the Windows build with its installer under Wine,
# then AddressSanitizer with UndefinedBehaviorSanitizer, then ThreadSanitizer, each fuzz target
# briefly under libFuzzer (the ordinary builds replay their corpora as tests), and the browser tests.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh

jobs=$(nproc)
run_suite() {
  local dir=$1; shift
  cmake -S . -B "$dir" -G Ninja "$@"
  cmake --build "$dir" -j"$jobs"
  (cd "$dir" && ctest --output-on-failure --timeout 600 -j"$jobs")
}

echo "== normal build"
run_suite build -DCMAKE_BUILD_TYPE=RelWithDebInfo

echo "== Windows (mingw-w64, tests under Wine, installer)"
# The Windows tests use the development firewall of the normal build.
TARN_SETUP_DONE=1 bash scripts/windows.sh --test

echo "== AddressSanitizer + UndefinedBehaviorSanitizer"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  run_suite build-asan -DCMAKE_BUILD_TYPE=Debug -DTARN_SANITIZE=address -DTARN_BUILD_BENCH=OFF

echo "== ThreadSanitizer"
# ThreadSanitizer's options and suppressions are set per test by CMake (cmake/tsan.supp).
run_suite build-tsan -DCMAKE_BUILD_TYPE=Debug -DTARN_SANITIZE=thread -DTARN_BUILD_BENCH=OFF

echo "== fuzz targets (libFuzzer, a few seconds each)"
bash scripts/fuzz.sh 5

echo "== browser tests (Debian's Chromium against the normal build)"
TARN_BUILD="$PWD/build" bash tests/web/run.sh

echo "all test suites passed"
