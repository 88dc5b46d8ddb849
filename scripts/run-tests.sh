#!/usr/bin/env bash
# Checks the include rules, the lock file and the sources' layout, builds the regular and the
# sanitizer trees, runs the test program of the sanitizer tree under a private Xvfb and a private
# session bus with the fake desktop, then the page's layout and its own tests, the page on
# Debian's Node.js 18 in a minimal Debian 12 root, the package's test (which builds the
# release tree, build-package/), the package installed in a clean Debian 12 root, and the
# end-to-end tests of the real velmar of the regular tree. The Debian 12 roots need root (sudo
# otherwise); they stay in /var/cache/velmar-roots between runs.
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
trap print_stage_times EXIT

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

# The sanitizer tree builds and runs the test program; the regular tree builds what users run,
# the benchmarks, and the velmar and pellock that the end-to-end tests drive (lib.sh's
# tree_options says what each holds).
stage "build the regular tree (build/)"
build_named_tree regular "$root/build"
stage "build the sanitizer tree (build-asan/)"
build_named_tree asan "$root/build-asan"

# The standard peer of the transport's tests and the benches' anchor: libwebrtc for Node.
anchor="$root/bench/webrtc-anchor"
if [[ ! -e "$anchor/node_modules/@roamhq/wrtc-linux-x64/wrtc.node" || "$anchor/package-lock.json" -nt "$anchor/node_modules" ]]; then
  stage "libwebrtc for Node (bench/webrtc-anchor)"
  (cd "$anchor" && npm ci --no-audit --no-fund --loglevel=error)
fi

trap 'stop_xvfb; print_stage_times' EXIT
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
as_root() { if [[ $(id -u) -eq 0 ]]; then "$@"; else sudo -E "$@"; fi; }
stage "the page on Debian 12's Node.js and npm (a minimal Debian 12 root)"
as_root "$root/tests/package/debian_node_test.sh" || status=1
stage "the package a user installs (make package): its files, Debian's rules, its menu entry, its velmar"
"$root/scripts/with-desktop.sh" "$root/build" "$root/tests/package/package_test.sh" || status=1
stage "the package in a clean Debian 12 root: apt, a new user, the removal"
package=$(find "$root/build-package/packages" -maxdepth 1 -name 'velmar_*.deb' -print -quit 2>/dev/null)
if [[ -n "$package" ]]; then as_root "$root/tests/package/clean_root_test.sh" "$package" || status=1; else status=1; fi
stage "the built page in Chromium, the real velmar under WebDriver"
# A test without a time limit of its own gets five minutes: one that hangs fails, not the run.
# Debian 12's Node.js 18 has no per-test limit; there the run as a whole gets one.
limit=(node --test --test-timeout=300000)
node --test-timeout=1 -e '' 2>/dev/null || limit=(timeout 1800 node --test)
VELMAR="$root/build/velmar" VELMAR_WEB_DIST="$root/build/web/dist" \
  "$root/scripts/with-desktop.sh" "$root/build" "${limit[@]}" "$root/web/e2e/" || status=1
exit $status
