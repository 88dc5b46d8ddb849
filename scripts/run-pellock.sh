#!/usr/bin/env bash
# Builds pellock and runs the full loopback check; starts its own Xvfb when no display is set.
# pellock never reads PELLOCK_FAULT; only pellock-faults of the test trees does.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

# A tree of its own that builds pellock alone: the test trees' options never rebuild it.
build_tree "$root/build-run" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELMAR_CHECKER_ONLY=ON -- --target pellock
if [[ -z "${DISPLAY:-}" ]]; then
  trap stop_xvfb EXIT
  start_xvfb
fi
"$root/build-run/pellock" "$@"
