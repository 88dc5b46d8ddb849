#!/usr/bin/env bash
# Builds one of the trees the scripts build, from an empty folder with ccache off and with the
# options the scripts give it (scripts/lib.sh's tree_options), and prints the wall time of the
# configure and of the build, the ten slowest steps from ninja's log, and the machine's load
# beside them (other builds share the machine, so the figures only mean something with it).
# Usage: bench/build_times.sh run|regular|asan|package [BUILD_DIR] [SOURCE_DIR]
#   run      make run's tree (pellock alone)
#   regular  make test's build/
#   asan     make test's build-asan/ (with the test program)
#   package  make package's build-package/ (the velmar a user gets)
# BUILD_DIR defaults to SOURCE_DIR/build-times-CONFIG and is emptied first; SOURCE_DIR
# defaults to this checkout (give a clone's to time another branch with this script).
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../scripts/lib.sh"

config=${1:-}
src=$(cd "${3:-$root}" && pwd)
dir=${2:-$src/build-times-$config}
tree_options "$config" 2>/dev/null || { echo "usage: $0 run|regular|asan|package [BUILD_DIR] [SOURCE_DIR]" >&2; exit 2; }

# Empties only a folder that is a build tree (or nothing yet), never one the caller mistyped.
if [[ -e $dir ]]; then
  if [[ ! -f $dir/CMakeCache.txt && -n $(ls -A "$dir") ]]; then
    echo "$dir is not a build tree; not emptying it" >&2
    exit 2
  fi
  rm -rf "$dir"
fi

export CCACHE_DISABLE=1
load() { cut -d' ' -f1-3 /proc/loadavg; }
now() { date +%s.%N; }

echo "config:        $config ($src, $(git -C "$src" rev-parse --short HEAD 2>/dev/null || echo '?'))"
echo "cores:         $(nproc), building with -j$jobs"
echo "load before:   $(load)"
t0=$(now)
cmake -S "$src" -B "$dir" -G Ninja "${configure[@]}" >"$dir.configure.log" 2>&1 ||
  { cat "$dir.configure.log" >&2; exit 1; }
t1=$(now)
# The load is sampled through the build: its average is the fairest single figure of how much
# else ran.
(while sleep 30; do load; done) >"$dir.load.log" &
sampler=$!
status=0
cmake --build "$dir" -j "$jobs" "${build[@]}" >"$dir.build.log" 2>&1 || status=$?
t2=$(now)
kill "$sampler" 2>/dev/null || true
wait "$sampler" 2>/dev/null || true
if ((status != 0)); then
  tail -40 "$dir.build.log" >&2
  echo "build failed (log: $dir.build.log)" >&2
  exit "$status"
fi

awk -v a="$t0" -v b="$t1" -v c="$t2" 'BEGIN {
  printf "configure:     %7.1f s\n", b - a
  printf "build:         %7.1f s\n", c - b
  printf "total:         %7.1f s (%.1f min)\n", c - a, (c - a) / 60 }'
echo "load after:    $(load)"
awk '{ n++; s += $1; if ($1 > m) m = $1 } END {
  if (n) printf "load in build: mean %.2f, peak %.2f (1-min average, %d samples)\n", s / n, m, n }' "$dir.load.log"

# .ninja_log v5: start_ms end_ms mtime output hash; the last line of an output is its latest run.
awk -F'\t' '!/^#/ { t[$4] = $2 - $1 } END {
  for (o in t) if (o ~ /\.(o|gch|pch)$/) { n++; s += t[o] }
  printf "compile steps: %d, summed %.1f s (%.1f min)\n", n, s / 1000, s / 60000
  for (o in t) if (o ~ /\.(o|gch|pch)$/) printf "%9.1f s  %s\n", t[o] / 1000, o
}' "$dir/.ninja_log" | {
  read -r summary
  echo "$summary"
  echo "ten slowest:"
  sort -rn | head -10
}
