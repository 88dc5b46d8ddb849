#!/usr/bin/env bash
# Lays out the C and C++ sources by .clang-format: scripts/format.sh [--check] [FILE...]
# (no file: every source under src/, tests/ and bench/). --check changes nothing and lists the
# files whose layout differs, exiting 1 when there is one.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
check=0
if [[ ${1:-} == --check ]]; then check=1; shift; fi
if (($# == 0)); then
  mapfile -t files < <(cd "$root" && git ls-files -- 'src/*.cpp' 'src/*.hpp' 'tests/*.cpp' 'tests/*.hpp' 'tests/*.c' 'bench/*.cpp' 'bench/*.hpp')
  cd "$root"
else
  files=("$@")
fi
if ((check)); then
  status=0
  for f in "${files[@]}"; do
    if ! clang-format --style=file "$f" | cmp -s - "$f"; then echo "$f"; status=1; fi
  done
  exit $status
fi
clang-format --style=file -i "${files[@]}"
