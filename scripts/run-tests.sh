#!/usr/bin/env bash
# Checks the include rules, the lock file and the sources' layout, builds the regular and the
# sanitizer trees, runs the test program of the sanitizer tree under a private Xvfb and a private
# session bus with the fake desktop, then the page's layout and its own tests, and the end-to-end
# tests of the real velmar of the regular tree. Beside the builds and the sanitizer tests, in the
# background: the page on Debian's Node.js 18 in a minimal Debian 12 root, and the package (its
# release tree, build-package/, its test and its install in a clean Debian 12 root). The Debian 12
# roots need root (sudo otherwise); they stay in /var/cache/velmar-roots between runs.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

# Each stage's time, printed at the end of the run whatever ends it: where a slow run's time goes.
stage_times=()
stage_name=""
stage_start=$SECONDS
end_stage() {
  if [[ -n $stage_name ]]; then
    stage_times+=("$(printf '%6ds  %s' $((SECONDS - stage_start)) "$stage_name")")
  fi
  stage_name=""
}
stage() {
  end_stage
  stage_name=$1
  stage_start=$SECONDS
  echo "== $1"
}
print_stage_times() {
  end_stage
  echo "== stage times"
  if ((${#stage_times[@]} > 0)); then printf '%s\n' "${stage_times[@]}"; fi
  printf '%6ds  in all\n' "$SECONDS"
}

# Stages beside the builds: each lane runs its stages one after the other in the background, in a
# process group of its own; each stage writes a log of its own (build/test-logs/beside/), printed
# whole when the run waits for the lane, and its exit status and time beside it. A run that ends
# early ends the lanes, process group and all.
beside_dir="$root/build/test-logs/beside"
rm -rf "$beside_dir"
mkdir -p "$beside_dir"
lane_pids=()
lane_stages=()  # each lane's stages, as their ids
declare -A beside_names=()
# beside ID COMMAND...: one stage of a lane, run in the lane.
beside() {
  local id=$1 t0=$SECONDS rc=0
  shift
  "$@" >"$beside_dir/$id.log" 2>&1 </dev/null || rc=$?
  echo "$rc $((SECONDS - t0))" >"$beside_dir/$id.end"
  return "$rc"
}
# start_lane FUNCTION ID=NAME...: FUNCTION runs the lane's stages (IDs, named NAME in the run's
# output), each whatever the one before it ended with unless it needs what that one made. Job
# control is on for the start alone, which gives the lane its process group.
start_lane() {
  local fn=$1 ids=() pair
  shift
  for pair in "$@"; do
    ids+=("${pair%%=*}")
    beside_names[${pair%%=*}]=${pair#*=}
  done
  set -m
  (
    set +e
    exec {regular_lock}>&-
    "$fn"
  ) </dev/null &
  lane_pids+=($!)
  set +m
  lane_stages+=("${ids[*]}")
}
# Waits for every lane and prints its stages: their logs, their times among the stage times, a
# failure in the run's status.
wait_lanes() {
  local i id rc took
  for i in "${!lane_pids[@]}"; do
    wait "${lane_pids[$i]}" || true
    for id in ${lane_stages[$i]}; do
      echo "== ${beside_names[$id]} (beside the builds)"
      if [[ -f "$beside_dir/$id.end" ]]; then
        cat "$beside_dir/$id.log"
        read -r rc took <"$beside_dir/$id.end"
        stage_times+=("$(printf '%6ds  %s (beside)' "$took" "${beside_names[$id]}")")
        ((rc == 0)) || status=1
      else
        echo "   not run: a stage before it in its lane failed"
        status=1
      fi
    done
  done
  lane_pids=()
}
# Whether a process of these process groups runs; a zombie does not (an orphan's may wait long
# to be reaped).
groups_running() {
  ps -e -o pgid=,stat= | awk -v groups=" $* " 'index(groups, " " $1 " ") && $2 !~ /^Z/ { found = 1 } END { exit !found }'
}
# The lanes still running when the run ends early, ended with their process groups. Their
# stages clean up as they end (a root's copy of the page, an overlay), which on a busy machine
# takes seconds: 30 s before the rest is killed.
end_lanes() {
  local pid alive=()
  for pid in "${lane_pids[@]}"; do
    kill -TERM -- "-$pid" 2>/dev/null && alive+=("$pid")
  done
  ((${#alive[@]} > 0)) || return 0
  echo "== ended early: the stages beside the builds (their logs: $beside_dir)"
  for _ in $(seq 1 300); do
    groups_running "${alive[@]}" || return 0
    sleep 0.1
  done
  for pid in "${alive[@]}"; do kill -KILL -- "-$pid" 2>/dev/null || true; done
}
finish() {
  end_lanes
  stop_xvfb
  print_stage_times
}
trap finish EXIT
# A signal ends the run through its EXIT trap, the lanes with it.
trap 'exit 130' INT
trap 'exit 143' TERM

# The layers first: an include that looks up fails the run before anything is built.
stage "include rules"
python3 "$root/scripts/check-includes.py"
# Debian 12's Node.js builds the page: a package of the lock file that refuses it fails the run.
stage "the page's lock file accepts Debian 12's Node.js"
python3 "$root/scripts/check-node-engines.py"
# The layout of the sources by .clang-format: a file that differs fails the run, after the rest.
status=0
stage "layout of the C and C++ sources (scripts/format.sh --check)"
"$root/scripts/format.sh" --check || status=1

# The page's modules, which the builds and the stages beside them use.
stage "the page's modules (npm ci)"
web_modules

as_root() { if [[ $(id -u) -eq 0 ]]; then "$@"; else sudo -E "$@"; fi; }
# sudo asks here, once, not in a lane in the background.
[[ $(id -u) -eq 0 ]] || sudo -v

# Memory: a compile job of the sanitizer tree takes about 1 GB (some up to 1.6 GB), one of the
# release tree up to 0.8 GB. The regular and the sanitizer trees build with all $jobs jobs, and
# the release tree beside them with a quarter of them, at least one: with 15 processors, 15
# sanitizer jobs and 3 release ones stay within 23 GiB, with the page's tests in their root beside.
beside_jobs=$((jobs / 4 > 1 ? jobs / 4 : 1))

# The package's test runs velmar under the fake desktop of the regular tree: its lane waits on
# this lock, which the run holds until that tree is built.
exec {regular_lock}>"$beside_dir/regular-tree.lock"
flock "$regular_lock"
node_lane() { beside node as_root "$root/tests/package/debian_node_test.sh"; }
package_lane() {
  beside package env VELMAR_JOBS="$beside_jobs" "$root/scripts/package.sh" || return
  local package
  package=$(tail -n 1 "$beside_dir/package.log")
  beside package_test package_test_beside "$package"
  beside clean_root as_root "$root/tests/package/clean_root_test.sh" "$package"
}
# On a display of its own: nothing of it shows among the windows of the tests of the run's display.
package_test_beside() {
  flock -s "$beside_dir/regular-tree.lock" true
  start_xvfb || return 1
  local rc=0
  "$root/scripts/with-desktop.sh" "$root/build" "$root/tests/package/package_test.sh" "$1" || rc=$?
  stop_xvfb
  return "$rc"
}
start_lane node_lane "node=the page on Debian 12's Node.js and npm (a minimal Debian 12 root)"
start_lane package_lane "package=the package's release tree (build-package/, make package)" \
  "package_test=the package a user installs: its files, Debian's rules, its menu entry, its velmar" \
  "clean_root=the package in a clean Debian 12 root: apt, a new user, the removal"

# The sanitizer tree builds and runs the test program; the regular tree builds what users run,
# the benchmarks, and the velmar and pellock that the end-to-end tests drive (lib.sh's
# tree_options says what each holds).
stage "build the regular tree (build/)"
build_named_tree regular "$root/build"
flock -u "$regular_lock"
stage "build the sanitizer tree (build-asan/)"
build_named_tree asan "$root/build-asan"

# The standard peer of the transport's tests and the benches' anchor: libwebrtc for Node.
anchor="$root/bench/webrtc-anchor"
if [[ ! -e "$anchor/node_modules/@roamhq/wrtc-linux-x64/wrtc.node" || "$anchor/package-lock.json" -nt "$anchor/node_modules" ]]; then
  stage "libwebrtc for Node (bench/webrtc-anchor)"
  (cd "$anchor" && npm ci --no-audit --no-fund --loglevel=error)
fi

start_xvfb

export ASAN_OPTIONS=detect_leaks=0:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
stage "page layout (Prettier, web/.prettierrc.json)"
(cd "$root/web" && npx prettier --check .) || status=1
stage "page types (TypeScript)"
(cd "$root/web" && npx tsc -p .) || status=1
stage "page logic (Vitest)"
(cd "$root/web" && npx vitest run --reporter=dot) || status=1
stage "tests (AddressSanitizer + UndefinedBehaviorSanitizer)"
"$root/scripts/with-desktop.sh" "$root/build-asan" ctest --test-dir "$root/build-asan" -j "$jobs" --output-on-failure || status=1
stage "waiting for the stages beside the builds"
wait_lanes
stage "the built page in Chromium, the real velmar under WebDriver"
# A test without a time limit of its own gets five minutes: one that hangs fails, not the run.
# Debian 12's Node.js 18 has no per-test limit; there the run as a whole gets one.
limit=(node --test --test-timeout=300000)
node --test-timeout=1 -e '' 2>/dev/null || limit=(timeout 1800 node --test)
VELMAR="$root/build/velmar" VELMAR_WEB_DIST="$root/build/web/dist" \
  "$root/scripts/with-desktop.sh" "$root/build" "${limit[@]}" "$root/web/e2e/" || status=1
exit $status
