#!/usr/bin/env bash
# Formats the tree's C and C++ files (*.cpp, *.hpp, *.h) with clang-format
# and the style of .clang-format, or checks them.
#
#   tools/format.sh           rewrite every file that differs from the style
#   tools/format.sh --check   change nothing; list the files that differ, exit 1 if any
#   tools/format.sh [--check] FILE...   only these files
#
# Files git does not track (build folders, generated code) are left alone.
set -euo pipefail
cd "$(dirname "$0")/.."

check=0
if [ "${1:-}" = "--check" ]; then
  check=1
  shift
fi
clang_format="${CLANG_FORMAT:-clang-format}"
if ! command -v "$clang_format" >/dev/null 2>&1; then
  echo "format.sh: $clang_format not found (tools/bootstrap.sh --system installs Debian's clang-format)" >&2
  exit 2
fi

if (($#)); then
  files=("$@")
  for file in "${files[@]}"; do
    [ -f "$file" ] || { echo "format.sh: no file $file" >&2; exit 2; }
  done
else
  mapfile -t files < <(git ls-files -- '*.cpp' '*.hpp' '*.h')
fi

if ((check == 0)); then
  "$clang_format" -i --style=file "${files[@]}"
  exit 0
fi
differing=()
for file in "${files[@]}"; do
  if ! "$clang_format" --style=file --dry-run --Werror "$file" >/dev/null 2>&1; then
    differing+=("$file")
  fi
done
if ((${#differing[@]})); then
  printf 'format.sh: not in the style of .clang-format: %s\n' "${differing[@]}" >&2
  echo "format.sh: ${#differing[@]} of ${#files[@]} files differ (tools/format.sh rewrites them)" >&2
  exit 1
fi
echo "format.sh: all ${#files[@]} files follow .clang-format"
