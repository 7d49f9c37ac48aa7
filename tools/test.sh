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
#                               TMPDIR set to a fresh folder reached through a
#                               symbolic link (as /var is on a Mac), a search path
#                               with only the commands macOS ships, and exactly the
#                               tests the macOS workflow runs (tests/macos-selection.sh)
# On a Mac every mode runs the macOS workflow's selection. On Linux the tests
# run in a process namespace of their own where the machine allows one (root):
# a test that signals a process it did not start reaches nothing outside it.
# Written for the bash 3.2 that macOS ships.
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
    # Fresh for every run, and gone afterwards, like a login's own TMPDIR; and
    # like a Mac's (/var/folders/.../T/, where /var links to /private/var) its
    # path passes through a symbolic link and ends in a slash.
    tmproot=$(mktemp -d "${TMPDIR:-/tmp}/quillora-macos-like.XXXXXX")
    trap 'rm -rf "$tmproot"' EXIT
    mkdir -p "$tmproot/private/var/T"
    ln -s private/var "$tmproot/var"
    tmpdir="$tmproot/var/T/"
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
# ${exclude[@]+...}: bash before 4.4 calls an empty array unbound under set -u.
run=(ctest --test-dir "$dir" --output-on-failure -j"$jobs" --timeout 300 ${exclude[@]+"${exclude[@]}"})
if [ "$(uname -s)" = Linux ]; then
  if unshare --pid --fork --mount-proc --kill-child true 2>/dev/null; then
    # bash as the namespace's first process reaps the orphans the tests leave;
    # when this script ends, the kernel ends everything inside.
    run=("$(type -P unshare)" --pid --fork --mount-proc --kill-child -- "$BASH" -c '"$@"; exit' bash "${run[@]}")
  else
    echo "note: the tests run without a process namespace of their own (unshare --pid needs root here)" >&2
  fi
fi
# The tests see the fresh TMPDIR and the Mac's commands alone; the build above
# used the caller's.
if [ -n "${tmpdir:-}" ]; then
  export TMPDIR="$tmpdir"
  commands="$PWD/$dir/macos-commands"
  rm -rf "$commands"
  mkdir -p "$commands"
  for name in $QUILLORA_MACOS_COMMANDS $QUILLORA_MACOS_ADDED_COMMANDS; do
    found=$(type -P "$name" 2>/dev/null) || continue
    ln -s "$found" "$commands/$name"
  done
  # The interpreter the build laid the stand-ins out with, not a version
  # manager's shim that needs its own commands.
  python=$(sed -n 's/^Python3_EXECUTABLE:FILEPATH=//p' "$dir/CMakeCache.txt")
  if [ -n "$python" ]; then
    ln -sf "$python" "$commands/python3"
  fi
  export PATH="$commands"
fi
"${run[@]}"
