#!/usr/bin/env bash
# Builds pellock and runs the full loopback check; starts its own Xvfb when no display is set.
# pellock never reads PELLOCK_FAULT; only pellock-faults of the test trees does.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

# A tree of its own that builds pellock alone: the test trees' options never rebuild it.
build_named_tree run "$root/build-run"
if [[ -z "${DISPLAY:-}" ]]; then
  trap stop_xvfb EXIT
  start_xvfb
fi
"$root/build-run/pellock" "$@"
