#!/usr/bin/env bash
# Builds the fuzz targets with clang and libFuzzer (AddressSanitizer + UBSan) in build-fuzz/ and
# runs each for a bounded time, starting from its committed corpus under fuzz/corpus/.
#   scripts/steps/fuzz.sh [SECONDS_PER_TARGET] [TARGET...]
# New inputs go to a scratch folder, never into the committed corpus; a crashing input is kept in
# build-fuzz/artifacts/ and ends the script with a failure.
set -euo pipefail
cd "$(dirname "$0")/../.."

seconds=${1:-5}
shift || true
targets=("$@")
if [ "${#targets[@]}" -eq 0 ]; then
  targets=(json profile management address quote options report)
fi

cxx=${TARN_FUZZ_CXX:-clang++-16}
cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER="$cxx" \
  -DTARN_FUZZ=ON >/dev/null
cmake --build build-fuzz -j"$(nproc)" --target "${targets[@]/%/_fuzz}"

mkdir -p build-fuzz/artifacts
for t in "${targets[@]}"; do
  scratch=$(mktemp -d)
  echo "== fuzz $t for ${seconds}s"
  # -timeout: an input that takes longer than this is a hang, reported as a failure.
  if ! ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
      "build-fuzz/fuzz/${t}_fuzz" "$scratch" "fuzz/corpus/$t" -max_total_time="$seconds" \
      -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
      -artifact_prefix="build-fuzz/artifacts/${t}-" 2>"build-fuzz/${t}.log"; then
    tail -40 "build-fuzz/${t}.log"
    rm -rf "$scratch"
    echo "fuzz: $t failed; the input is in build-fuzz/artifacts/" >&2
    exit 1
  fi
  grep -E "stat::number_of_executed_runs|Done [0-9]+ runs" "build-fuzz/${t}.log" | tail -2 || true
  rm -rf "$scratch"
done
echo "fuzz: all targets ran clean"
