#!/usr/bin/env bash
# Builds the regular and the sanitizer trees, runs the test program of the sanitizer tree under a
# private Xvfb and a private session bus with the fake desktop, then the page's own tests, the
# package's test (which builds the release tree, build-package/) and the end-to-end tests of the
# real velmar of the regular tree.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

# The layers first: an include that looks up fails the run before anything is built.
echo "== include rules"
python3 "$root/scripts/check-includes.py"

# The sanitizer tree builds and runs the test program; the regular tree builds what users run,
# the benchmarks, and the velmar and pellock that the end-to-end tests drive (lib.sh's
# tree_options says what each holds).
build_named_tree regular "$root/build"
build_named_tree asan "$root/build-asan"

trap stop_xvfb EXIT
start_xvfb

export ASAN_OPTIONS=detect_leaks=0:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
status=0
echo "== page types (TypeScript)"
(cd "$root/web" && npx tsc -p .) || status=1
echo "== page logic (Vitest)"
(cd "$root/web" && npx vitest run --reporter=dot) || status=1
echo "== tests (AddressSanitizer + UndefinedBehaviorSanitizer)"
"$root/scripts/with-desktop.sh" "$root/build-asan" ctest --test-dir "$root/build-asan" -j "$jobs" --output-on-failure || status=1
echo "== the package a user installs (make package): its files, its menu entry, its velmar"
"$root/scripts/with-desktop.sh" "$root/build" "$root/tests/package/package_test.sh" || status=1
echo "== the built page in Chromium, the real velmar under WebDriver"
# A test without a time limit of its own gets five minutes: one that hangs fails, not the run.
VELMAR="$root/build/velmar" VELMAR_WEB_DIST="$root/build/web/dist" \
  "$root/scripts/with-desktop.sh" "$root/build" node --test --test-timeout=300000 "$root/web/e2e/" || status=1
exit $status
