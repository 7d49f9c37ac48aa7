#!/usr/bin/env bash
# Builds the fuzz targets (fuzz/) with clang in build-fuzz/ and runs each for
# a bounded time from its corpus in fuzz/corpus/<target>/.
#   tools/fuzz.sh [SECONDS]     seconds per target: 30 unless given here or in
#                               QUILLORA_FUZZ_SECONDS
# New inputs libFuzzer finds go to build-fuzz/corpus/<target>/ (the tree's
# corpus is only read); a finding stops the run and is kept in
# build-fuzz/findings/ with the command that reproduces it.
set -euo pipefail
cd "$(dirname "$0")/.."
source tools/deps.sh
quillora_ensure_packages "${QUILLORA_FUZZ_PACKAGES[@]}"

seconds=${1:-${QUILLORA_FUZZ_SECONDS:-30}}
case "$seconds" in ''|*[!0-9]*) echo "seconds must be a whole number, not '$seconds'" >&2; exit 2;; esac
jobs=$(nproc 2>/dev/null || echo 2)
dir=build-fuzz

CXX=clang++-16 cmake -S fuzz -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$dir" -j"$jobs"

mkdir -p "$dir/findings"
for corpus in fuzz/corpus/*/; do
  target=$(basename "$corpus")
  mkdir -p "$dir/corpus/$target"
  echo "== fuzz_$target for ${seconds}s"
  if ! "$dir/fuzz_$target" -max_total_time="$seconds" -print_final_stats=1 \
      -artifact_prefix="$dir/findings/$target-" "$dir/corpus/$target" "$corpus"; then
    echo "fuzz_$target found a fault; reproduce with: $dir/fuzz_$target $dir/findings/$target-*" >&2
    exit 1
  fi
done
