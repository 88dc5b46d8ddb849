#!/usr/bin/env bash
# Builds pellock and runs the full loopback check; starts its own Xvfb when no display is set.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

build_tree "$root/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo
if [[ -z "${DISPLAY:-}" ]]; then
  trap stop_xvfb EXIT
  start_xvfb
fi
"$root/build/pellock" "$@"
