#!/usr/bin/env bash
# The package as a user of a stock Debian 12 installs it: in a minimal Debian 12 root that never
# saw the build (scripts/debian-root.sh: Debian's base, dbus and passwd; made once and kept), apt
# installs what the package depends on from Debian's archive and then the package; the installed
# velmar, started as a new user with a fresh HOME under Xvfb, shows its main window; dpkg -r
# removes it and leaves /usr as it was before. Each run works on an overlay of the kept root,
# which stays as made; the packages apt downloads stay in the root cache for the next run.
# Needs root (mounts, chroot) and the Debian archive.
# Usage: clean_root_test.sh PACKAGE.deb
set -uo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../../scripts/lib.sh"
source "$root/scripts/debian-root.sh"

package=$(realpath "${1:?usage: clean_root_test.sh PACKAGE.deb}")
# A mount namespace of the test's own: the overlay and the root's mounts end with it.
if [[ -z "${VELMAR_CLEAN_ROOT_NS:-}" ]]; then
  VELMAR_CLEAN_ROOT_NS=1 exec unshare --mount --propagation private "$0" "$package"
fi

source "$root/tests/package/results.sh"
timed() { echo "   $1: $(($(date +%s) - started)) s"; started=$(date +%s); }

started=$(date +%s)
debian_root package dbus passwd || { fail clean_root "no Debian 12 root"; finish; }
base=$root_dir
timed "the root (made once, then reused)"

# One run at a time: runs share the downloaded packages.
exec 8>"$root_cache/.package-run.lock"
flock 8
archives="$root_cache/package-archives"
mkdir -p "$archives/partial"
run=$(mktemp -d "$root_cache/run.XXXXXX")
velmar_pid=""
session_pid=""
cleanup() {
  [[ -n "$session_pid" ]] && kill "$session_pid" 2>/dev/null && wait "$session_pid" 2>/dev/null
  stop_xvfb
  umount "$run/root" 2>/dev/null
  rm -rf "$run"
}
trap cleanup EXIT
mkdir -p "$run/upper" "$run/work" "$run/root"
mount -t overlay overlay -o "lowerdir=$base,upperdir=$run/upper,workdir=$run/work" "$run/root" ||
  { fail clean_root "no overlay over $base"; finish; }
cp "$package" "$run/root/tmp.velmar.deb"
log="$run/apt.log"
apt_opts="-y -q -o Dpkg::Use-Pty=0 -o APT::Install-Recommends=false -o Dpkg::Options::=--force-unsafe-io"
root_do() { in_root "$run/root" --bind "$archives" /var/cache/apt/archives --bind /tmp/.X11-unix /tmp/.X11-unix -- "$@"; }
usr_list() { root_do find /usr -xdev | LC_ALL=C sort; }

# Depends alone must carry velmar (no recommended package helps): apt resolves and installs them
# from the archive, then the package itself.
depends=$(dpkg-deb -f "$package" Depends)
if root_do apt-get update -q >"$log" 2>&1 && root_do apt-get satisfy $apt_opts "$depends" >>"$log" 2>&1; then
  pass dependencies_install_from_debian
else
  fail dependencies_install_from_debian "$(tail -n 15 "$log")"
  finish
fi
echo "   $(root_do dpkg-query -W -f '${Status}\n' | grep -c ' installed$') packages in the root"
timed "apt: the dependencies"
before=$(usr_list)
if root_do apt-get install $apt_opts /tmp.velmar.deb >>"$log" 2>&1 && [[ "$(root_do dpkg-query -W -f '${Status}' velmar)" == "install ok installed" ]]; then
  pass package_installs_with_apt
else
  fail package_installs_with_apt "$(tail -n 15 "$log")"
  finish
fi
owned=$(root_do dpkg-query -L velmar | LC_ALL=C sort)
timed "apt: the package"

# A new user, as on a fresh system: a home of its own, a login session's bus and runtime folder.
root_do useradd -m -u 4242 -s /bin/bash corvane || { fail package_starts_for_new_user "useradd"; finish; }
root_do install -d -m 700 -o corvane -g corvane /run/user/4242
start_xvfb || { fail package_starts_for_new_user "no Xvfb"; finish; }
fonts=$(root_do /bin/sh -c 'fc-list :lang=zh family 2>/dev/null || dpkg-query -W fonts-wqy-microhei fonts-noto-cjk 2>/dev/null' | head -n 1)
if [[ -n "$fonts" ]]; then pass chinese_font_installed; else fail chinese_font_installed "no font with Chinese characters"; fi
# In a process namespace of its own: what the session starts (the bus, WebKit's processes) ends
# with it.
in_root "$run/root" --pid --bind /tmp/.X11-unix /tmp/.X11-unix -- \
  setpriv --reuid=4242 --regid=4242 --init-groups /usr/bin/env -i HOME=/home/corvane USER=corvane LOGNAME=corvane \
  SHELL=/bin/bash PATH=/usr/bin:/bin LANG=C.UTF-8 DISPLAY="$DISPLAY" XDG_RUNTIME_DIR=/run/user/4242 \
  dbus-run-session -- /usr/bin/velmar >"$run/velmar.log" 2>&1 &
session_pid=$!
# The root's velmar, seen from here: the process whose root is the overlay and whose program is
# the installed /usr/bin/velmar.
root_velmar() {
  local p
  for p in /proc/[0-9]*; do
    [[ "$(readlink "$p/root" 2>/dev/null)" == "$run/root" && "$(readlink "$p/exe" 2>/dev/null)" == "$run/root/usr/bin/velmar" ]] &&
      { echo "${p#/proc/}"; return 0; }
  done
  return 1
}
window=""
for _ in $(seq 1 300); do
  window=$(xdotool search --all --onlyvisible --name '^Corvane$' 2>/dev/null | head -n 1)
  [[ -n "$window" ]] && break
  kill -0 "$session_pid" 2>/dev/null || break
  sleep 0.1
done
velmar_pid=$(root_velmar)
if [[ -z "$window" ]]; then
  fail package_starts_for_new_user "no visible window \"Corvane\"; log: $(tail -n 5 "$run/velmar.log")"
elif [[ -z "$velmar_pid" || "$(stat -c %u "/proc/$velmar_pid")" != 4242 ]]; then
  fail package_starts_for_new_user "the window is not of the root's velmar run by the new user (${velmar_pid:-none})"
else
  pass package_starts_for_new_user
  wm_class=$(xprop -id "$window" WM_CLASS 2>/dev/null | sed -n 's/^WM_CLASS(STRING) = "[^"]*", "\([^"]*\)"$/\1/p')
  echo "   main window $window of velmar $velmar_pid (class $wm_class), HOME $(root_do ls -A /home/corvane | tr '\n' ' ')"
  # A picture of the screen beside the package, for a person to look at (the page's Chinese text).
  sleep 2
  picture="$(dirname "$package")/clean-root-screen.png"
  ffmpeg -loglevel error -y -f x11grab -i "$DISPLAY" -frames:v 1 "$picture" 2>/dev/null && echo "   the screen: $picture"
fi
timed "velmar: start to its main window"
[[ -n "$velmar_pid" ]] && kill "$velmar_pid" 2>/dev/null
for _ in $(seq 1 100); do kill -0 "$session_pid" 2>/dev/null || break; sleep 0.1; done
kill "$session_pid" 2>/dev/null
wait "$session_pid" 2>/dev/null
velmar_pid=""

# Removed, velmar leaves nothing under /usr: what is left is what was there before it came.
if root_do dpkg -r velmar >>"$log" 2>&1; then
  after=$(usr_list)
  added=$(comm -13 <(echo "$before") <(echo "$after"))
  # Gone, besides velmar's own files: nothing (a folder velmar shares with another package stays).
  gone=$(comm -23 <(echo "$before") <(echo "$after") | comm -23 - <(echo "$owned"))
  left=$(comm -12 <(echo "$owned") <(echo "$after") | while read -r p; do
    [[ -d "$run/root$p" ]] && root_do dpkg-query -S "$p" >/dev/null 2>&1 || echo "$p"
  done)
  if [[ -z "$added$gone$left" ]]; then
    pass removal_leaves_usr_as_before
  else
    fail removal_leaves_usr_as_before "new: ${added//$'\n'/ }; gone: ${gone//$'\n'/ }; velmar's left: ${left//$'\n'/ }"
  fi
else
  fail removal_leaves_usr_as_before "dpkg -r: $(tail -n 5 "$log")"
fi
timed "dpkg -r and the check of /usr"
finish
