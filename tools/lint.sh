#!/usr/bin/env bash
# Runs clang-tidy (Debian's clang-tidy 16, with clang 16 and libc++, which
# has std::expected) with the root .clang-tidy over every C++ file of the
# in-memory build: the program's layers and the tests, as CMake compiles
# them (build-lint/compile_commands.json). Every warning fails the run.
#   tools/lint.sh [FILE-REGEX]    only the files whose path matches
set -euo pipefail
cd "$(dirname "$0")/.."
source tools/deps.sh
quillora_ensure_packages "${QUILLORA_LINT_PACKAGES[@]}"
dir=build-lint
jobs=$(nproc 2>/dev/null || echo 2)
CC=clang-16 CXX=clang++-16 cmake -S . -B "$dir" -DQUILLORA_PLATFORM=headless -DQUILLORA_BENCH=OFF \
  -DCMAKE_EXPORT_COMPILE_COMMANDS=ON -DCMAKE_CXX_FLAGS=-stdlib=libc++ -DCMAKE_EXE_LINKER_FLAGS=-stdlib=libc++ >/dev/null
# The files generated at build time that the sources include.
cmake --build "$dir" --target quillora_manifest -j"$jobs" >/dev/null
run-clang-tidy-16 -p "$dir" -quiet -j "$jobs" "${1:-/(src|tests)/}"
