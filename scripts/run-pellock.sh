#!/usr/bin/env bash
# Builds pellock and runs the full loopback check; starts its own Xvfb when no display is set.
# pellock never reads PELLOCK_FAULT; only pellock-faults of the test trees does.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

# The velmar of this tree is the one a user starts: no developer extras, no automation.
build_tree "$root/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELMAR_DEVELOPER_BUILD=OFF
if [[ -z "${DISPLAY:-}" ]]; then
  trap stop_xvfb EXIT
  start_xvfb
fi
"$root/build/pellock" "$@"
