#!/usr/bin/env bash
# Formats the C, C++ and Objective-C++ sources git tracks with the root
# .clang-format, using Debian's clang-format 14 (what CI installs): another
# version lays some lines out differently.
#   tools/format.sh           rewrites the files in place
#   tools/format.sh --check   changes nothing; lists the files that differ and
#                             fails when there is one (for CI)
set -euo pipefail
cd "$(dirname "$0")/.."
format=clang-format-14
if ! command -v "$format" >/dev/null; then
  if [ "$(uname -s)" = Darwin ]; then
    echo "Missing $format (Debian's clang-format 14; CI runs the check on Linux)" >&2
    exit 1
  fi
  source tools/deps.sh
  quillora_ensure_packages clang-format-14
fi

mapfile -t files < <(git ls-files -- '*.cpp' '*.hpp' '*.h' '*.c' '*.mm')
case "${1:-}" in
  --check)
    status=0
    for file in "${files[@]}"; do
      if ! "$format" --style=file "$file" | cmp -s - "$file"; then
        echo "not formatted: $file"
        status=1
      fi
    done
    [ "$status" = 0 ] || echo "run tools/format.sh to format them" >&2
    exit "$status"
    ;;
  "")
    "$format" --style=file -i "${files[@]}"
    ;;
  *)
    echo "usage: tools/format.sh [--check]" >&2
    exit 2
    ;;
esac
