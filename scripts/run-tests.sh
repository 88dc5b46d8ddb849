#!/usr/bin/env bash
# Builds the regular and the sanitizer trees and runs every test in both under a private Xvfb
# and a private session bus with the fake desktop; then the page's own tests and the smoke
# tests of the real velmar (once, with the regular tree).
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

# The layers first: an include that looks up fails the run before anything is built.
echo "== include rules"
python3 "$root/scripts/check-includes.py"

# Test trees build pellock-faults too, the pellock of the checker's fault tests, and a velmar
# with developer extras: WebDriver drives it (--automation). VELMAR_WERROR stays off here until
# both trees have had a build without a warning since the build's last changes.
build_tree "$root/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPELLOCK_FAULT_INJECTION=ON -DVELMAR_DEVELOPER_BUILD=ON \
  -DVELMAR_WERROR=OFF
build_tree "$root/build-asan" -DCMAKE_BUILD_TYPE=Debug -DVELMAR_SANITIZE=ON -DPELLOCK_FAULT_INJECTION=ON -DVELMAR_BENCHES=OFF \
  -DVELMAR_DEVELOPER_BUILD=ON -DVELMAR_WERROR=OFF

trap stop_xvfb EXIT
start_xvfb

export ASAN_OPTIONS=detect_leaks=0:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
status=0
echo "== page types (TypeScript)"
(cd "$root/web" && npx tsc -p .) || status=1
echo "== page logic (Vitest)"
(cd "$root/web" && npx vitest run --reporter=dot) || status=1
echo "== tests (RelWithDebInfo)"
"$root/scripts/with-desktop.sh" "$root/build" ctest --test-dir "$root/build" -j "$jobs" --output-on-failure || status=1
echo "== tests (AddressSanitizer + UndefinedBehaviorSanitizer)"
"$root/scripts/with-desktop.sh" "$root/build-asan" ctest --test-dir "$root/build-asan" -j "$jobs" --output-on-failure || status=1
echo "== the built page in Chromium, the real velmar under WebDriver"
VELMAR="$root/build/velmar" VELMAR_WEB_DIST="$root/build/web/dist" \
  "$root/scripts/with-desktop.sh" "$root/build" node --test "$root/web/e2e/" || status=1
exit $status
