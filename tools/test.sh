#!/usr/bin/env bash
# Builds the shell and runs every test (unit, integration, desktop under Xvfb).
#   tools/test.sh             the normal build in build/
#   tools/test.sh --sanitize  the same suites, on the in-memory backend, under
#                             AddressSanitizer + UndefinedBehaviorSanitizer, in build-asan/
set -euo pipefail
cd "$(dirname "$0")/.."
source tools/deps.sh
quillora_ensure_packages

jobs=$(nproc 2>/dev/null || echo 2)
if [ "${1:-}" = "--sanitize" ]; then
  dir=build-asan
  cmake -S . -B "$dir" -DQUILLORA_SANITIZE=ON -DQUILLORA_PLATFORM=headless -DQUILLORA_BENCH=OFF -DCMAKE_BUILD_TYPE=Debug
  export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
  export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
else
  dir=build
  cmake -S . -B "$dir"
fi
cmake --build "$dir" -j"$jobs"
ctest --test-dir "$dir" --output-on-failure -j"$jobs" --timeout 300
