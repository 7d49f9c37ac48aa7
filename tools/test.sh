#!/usr/bin/env bash
# Builds the shell and runs every test (unit, integration, desktop under Xvfb).
#   tools/test.sh               the normal build in build/
#   tools/test.sh --sanitize    the same suites, on the in-memory backend, under
#                               AddressSanitizer + UndefinedBehaviorSanitizer, in build-asan/
#   tools/test.sh --posix-spawn children started with posix_spawn, as on macOS
#                               (no parent-death signal), on the in-memory backend,
#                               in build-spawn/; the tests that need the signal
#                               (label parent_death) are left out
#   tools/test.sh --macos-like  the macOS configuration, as far as Linux can run it,
#                               in build-macos-like/: posix_spawn and no parent-death
#                               signal, no child subreaper (a service's descendants
#                               are stopped as on macOS), the in-memory backend,
#                               TMPDIR set to a fresh folder as macOS always sets it,
#                               and exactly the tests the macOS workflow runs
#                               (tests/macos-selection.sh)
# On a Mac every mode runs the macOS workflow's selection. Written for the
# bash 3.2 that macOS ships.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ "$(uname -s)" = Darwin ]; then
  # macOS: the tools come from Homebrew (see the README); nothing is installed here.
  for tool in cmake pkg-config python3 curl; do
    command -v "$tool" >/dev/null || { echo "Missing $tool: brew install cmake pkg-config python googletest google-benchmark" >&2; exit 1; }
  done
  jobs=$(sysctl -n hw.ncpu 2>/dev/null || echo 2)
  # LeakSanitizer does not run on Apple silicon.
  leaks=0
  macos=1
else
  source tools/deps.sh
  quillora_ensure_packages
  jobs=$(nproc 2>/dev/null || echo 2)
  leaks=1
  macos=0
fi
# QUILLORA_WERROR=ON (as CI sets it) turns every warning into an error.
werror="-DQUILLORA_WERROR=${QUILLORA_WERROR:-OFF}"
exclude=()
case "${1:-}" in
  --sanitize)
    dir=build-asan
    cmake -S . -B "$dir" -DQUILLORA_SANITIZE=ON -DQUILLORA_PLATFORM=headless -DQUILLORA_BENCH=OFF -DCMAKE_BUILD_TYPE=Debug "$werror"
    export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=$leaks:abort_on_error=0}
    export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
    ;;
  --posix-spawn)
    dir=build-spawn
    cmake -S . -B "$dir" -DQUILLORA_PARENT_DEATH_SIGNAL=OFF -DQUILLORA_PLATFORM=headless -DQUILLORA_BENCH=OFF "$werror"
    exclude=(-LE parent_death)
    ;;
  --macos-like)
    dir=build-macos-like
    cmake -S . -B "$dir" -DQUILLORA_PARENT_DEATH_SIGNAL=OFF -DQUILLORA_SUBREAPER=OFF -DQUILLORA_PLATFORM=headless \
      -DQUILLORA_BENCH=OFF "$werror"
    macos=1
    # Fresh for every run, and gone afterwards, like a login's own TMPDIR.
    tmpdir=$(mktemp -d "${TMPDIR:-/tmp}/quillora-macos-like.XXXXXX")
    trap 'rm -rf "$tmpdir"' EXIT
    ;;
  "")
    dir=build
    cmake -S . -B "$dir" "$werror"
    ;;
  *)
    echo "usage: tools/test.sh [--sanitize | --posix-spawn | --macos-like]" >&2
    exit 2
    ;;
esac
if [ "$macos" = 1 ]; then
  source tests/macos-selection.sh
  exclude=(-LE "$QUILLORA_MACOS_EXCLUDED_LABELS")
fi
cmake --build "$dir" -j"$jobs"
# The tests see the fresh TMPDIR; the build above used the caller's.
if [ -n "${tmpdir:-}" ]; then
  export TMPDIR="$tmpdir"
fi
# ${exclude[@]+...}: bash before 4.4 calls an empty array unbound under set -u.
ctest --test-dir "$dir" --output-on-failure -j"$jobs" --timeout 300 ${exclude[@]+"${exclude[@]}"}
