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
  # A file a job on every processor: one after another, the check of the whole tree took
  # minutes on a busy machine. The names come back in the order the jobs end, so sorted.
  differ=$(printf '%s\0' "${files[@]}" | xargs -0 -r -n 1 -P "$(nproc)" \
    sh -c 'clang-format --style=file "$1" | cmp -s - "$1" || echo "$1"' check | LC_ALL=C sort)
  [[ -z $differ ]] || { echo "$differ"; exit 1; }
  exit 0
fi
clang-format --style=file -i "${files[@]}"
