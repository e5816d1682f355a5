#!/usr/bin/env bash
# Builds and runs every test: a normal build and its Debian package, the Windows build with its
# installer under Wine, then AddressSanitizer with UndefinedBehaviorSanitizer, then
# ThreadSanitizer, each fuzz target briefly under libFuzzer (the normal build replays their
# corpora as tests), and the browser tests. Each stage prints its wall time when it ends, and the run ends with all of them.
set -euo pipefail
cd "$(dirname "$0")/.."

jobs=$(nproc)
stage=""
stage_started=0
run_started=$(date +%s)
times=()

minutes() { printf '%d min %02d s' $(($1 / 60)) $(($1 % 60)); }
begin() {
  stage=$1
  stage_started=$(date +%s)
  echo "== $stage"
}
finish() {
  local took=$(($(date +%s) - stage_started))
  echo "== $stage: done in $(minutes $took)"
  times+=("$(printf '%-50s %s' "$stage" "$(minutes $took)")")
  stage=""
}
summary() {
  local code=$?
  if [ -n "$stage" ]; then
    times+=("$(printf '%-50s %s' "$stage" "failed after $(minutes $(($(date +%s) - stage_started)))")")
  fi
  echo "== wall time per stage"
  printf '   %s\n' "${times[@]}"
  echo "   $(printf '%-50s %s' total "$(minutes $(($(date +%s) - run_started)))")"
  exit $code
}
trap summary EXIT

# configure DIR CMAKE-ARGS...; build DIR; check DIR
configure() {
  local dir=$1
  shift
  cmake -S . -B "$dir" -G Ninja -DTARN_BUILD_TESTS=ON "$@"
}
check() {
  (cd "$1" && ctest --output-on-failure --timeout 600 -j"$jobs")
}

begin "set-up (Debian packages)"
bash scripts/steps/setup.sh test
finish

begin "normal build"
configure build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARN_BUILD_BENCH=ON -DTARN_FUZZ_REPLAY=ON
cmake --build build -j"$jobs"
check build
finish

begin "Debian package (lintian, install, run, purge)"
# Packs the program of the normal build, then installs it on this machine and removes it again.
bash scripts/steps/package.sh --check build
finish

begin "Windows (mingw-w64, tests under Wine, installer)"
# The Windows tests use the development firewall of the normal build; the libraries are built
# once and then taken from /var/cache/tarnwick-mingw.
TARN_SETUP_DONE=1 bash scripts/windows.sh --test
finish

# The sanitizer builds leave out the benchmarks and the replays of the fuzz corpora: the fuzz
# stage below runs every corpus input under AddressSanitizer and UBSan already, and the
# single-threaded readers give ThreadSanitizer nothing to watch.
begin "AddressSanitizer + UndefinedBehaviorSanitizer"
configure build-asan -DCMAKE_BUILD_TYPE=Debug -DTARN_SANITIZE=address -DTARN_BUILD_BENCH=OFF \
  -DTARN_FUZZ_REPLAY=OFF
cmake --build build-asan -j"$jobs"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  check build-asan
finish

begin "ThreadSanitizer"
# ThreadSanitizer's options and suppressions are set per test by CMake (cmake/tsan.supp).
configure build-tsan -DCMAKE_BUILD_TYPE=Debug -DTARN_SANITIZE=thread -DTARN_BUILD_BENCH=OFF \
  -DTARN_FUZZ_REPLAY=OFF
cmake --build build-tsan -j"$jobs"
check build-tsan
finish

begin "fuzz targets (libFuzzer, five seconds each)"
bash scripts/steps/fuzz.sh 5
finish

begin "browser tests (Debian's Chromium against the normal build)"
TARN_BUILD="$PWD/build" bash tests/web/run.sh
finish

echo "all test suites passed"
