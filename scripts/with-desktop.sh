#!/usr/bin/env bash
# Runs a command inside a private session bus with the fake desktop (tray watcher and
# notification server) of the build tree BUILD_DIR; never without a bus address, so GLib does
# not start buses of its own that outlive the run.
# Usage: with-desktop.sh BUILD_DIR command...
set -euo pipefail
build=$1
shift
# Everything run here draws or reads windows; without a display it would fail minutes later
# without saying why.
if [[ -z "${DISPLAY:-}" ]]; then
  echo "with-desktop.sh: DISPLAY is not set; start a display first (source scripts/lib.sh && start_xvfb)" >&2
  exit 2
fi
export NO_AT_BRIDGE=1 GTK_A11Y=none
# Runs inside dbus-run-session: the fake desktop first, the command, then the fake stopped by pid.
exec dbus-run-session -- bash -c '
  fake_log=$(mktemp)
  "$0"/fake_desktop_bus >"$fake_log" 2>&1 &
  fake=$!
  for _ in $(seq 1 100); do grep -q "OWNED org.freedesktop.Notifications" "$fake_log" && break; sleep 0.05; done
  export VELMAR_FAKE_DESKTOP_LOG=$fake_log
  status=0
  "${@}" || status=$?
  kill "$fake" 2>/dev/null || true
  wait "$fake" 2>/dev/null || true
  rm -f "$fake_log"
  exit $status' "$build" "$@" 2> >(grep -v -E "^dbus-daemon|SpiRegistry|Failed to set fd limit" >&2)
