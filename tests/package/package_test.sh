#!/usr/bin/env bash
# The package a user installs (make package): what it holds, that it meets Debian's rules
# (lintian, the hardening flags of its binary, the copyright file, the changelog, the manual
# page), that its menu entry and AppStream description are valid, that cmake --install places the
# same files, and that its velmar, unpacked into a temporary folder, starts on a fresh profile,
# prints its usage, shows its main window, keeps its web cache among the user's caches, has no
# WebDriver automation and writes an autostart entry that names itself. Needs DISPLAY.
# tests/package/clean_root_test.sh installs it in a clean Debian 12.
# Usage: package_test.sh [PACKAGE.deb]   (without one, builds build-package/ through
# scripts/package.sh; one given is that tree's, which the test installs from)
set -uo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../../scripts/lib.sh"

source "$root/tests/package/results.sh"

tmp=$(mktemp -d)
velmar_pid=""
cleanup() {
  if [[ -n "$velmar_pid" ]]; then
    kill "$velmar_pid" 2>/dev/null
    wait "$velmar_pid" 2>/dev/null
  fi
  rm -rf "$tmp"
}
trap cleanup EXIT

if (($# > 0)); then
  package=$(realpath "$1")
  [[ -f "$package" ]] || { fail package_given "no package $1"; finish; }
else
  echo "-- make package"
  if ! package=$("$root/scripts/package.sh" | tail -n 1) || [[ ! -f "$package" ]]; then
    fail package_builds "scripts/package.sh made no package"
    finish
  fi
  pass package_builds
fi
echo "   $package ($(du -h "$package" | cut -f1))"

app=com.lunder.velmar
expected=(
  ./usr/bin/velmar
  ./usr/share/applications/$app.desktop
  ./usr/share/icons/hicolor/32x32/apps/$app.png
  ./usr/share/icons/hicolor/48x48/apps/$app.png
  ./usr/share/icons/hicolor/128x128/apps/$app.png
  ./usr/share/icons/hicolor/128x128@2/apps/$app.png
  ./usr/share/icons/hicolor/512x512/apps/$app.png
  ./usr/share/icons/hicolor/scalable/apps/$app.svg
  ./usr/share/metainfo/$app.metainfo.xml
  ./usr/share/doc/velmar/copyright
  ./usr/share/doc/velmar/changelog.gz
  ./usr/share/man/man1/velmar.1.gz
)
listed=$(dpkg-deb -c "$package" | awk '$1 !~ /^d/ { print $6 }' | sort)
if [[ "$listed" == "$(printf '%s\n' "${expected[@]}" | sort)" ]]; then
  pass package_lists_its_files
else
  fail package_lists_its_files "$(echo "$listed" | tr '\n' ' ')"
fi

# The libraries come from the binary (dpkg-shlibdeps), the plug-ins and the font from us.
depends=$(dpkg-deb -f "$package" Depends)
missing=""
for d in libwebkit2gtk-4.1-0 libgtk-3-0 libgstreamer1.0-0 libsodium23 libusrsctp2 gstreamer1.0-plugins-bad gstreamer1.0-nice fonts-wqy-microhei; do
  [[ ",$depends," =~ [,\ ]"$d"[\ ,] ]] || missing+=" $d"
done
if [[ -z "$missing" ]]; then pass package_depends_on_its_libraries; else fail package_depends_on_its_libraries "no$missing in: $depends"; fi

unpacked="$tmp/root"
dpkg-deb -x "$package" "$unpacked"
entry="$unpacked/usr/share/applications/$app.desktop"
if out=$(desktop-file-validate "$entry" 2>&1) && [[ -z "$out" ]]; then
  pass desktop_entry_validates
else
  fail desktop_entry_validates "$out"
fi
for line in "Name=Corvane" "Exec=/usr/bin/velmar" "Icon=$app" "Categories=Network;RemoteAccess;"; do
  grep -qxF "$line" "$entry" || fail desktop_entry_fields "no $line"
done
if out=$(appstreamcli validate --no-net "$unpacked/usr/share/metainfo/$app.metainfo.xml" 2>&1); then
  pass metainfo_validates
else
  fail metainfo_validates "$out"
fi

# Each picture of the icon theme is the size its folder names (128x128@2: twice that), and the
# scalable one is SVG.
wrong=""
for png in "$unpacked"/usr/share/icons/hicolor/*/apps/$app.png; do
  dir=$(basename "$(dirname "$(dirname "$png")")")
  side=${dir%%x*}
  [[ $dir == *@2 ]] && side=$((side * 2))
  [[ "$(file -b "$png")" == "PNG image data, $side x $side, "* ]] || wrong+=" $dir: $(file -b "$png");"
done
svg="$unpacked/usr/share/icons/hicolor/scalable/apps/$app.svg"
[[ "$(file -b "$svg")" == SVG* ]] || wrong+=" scalable: $(file -b "$svg")"
if [[ -z "$wrong" ]]; then pass icons_are_their_sizes; else fail icons_are_their_sizes "$wrong"; fi

# Debian's rules. The binary: every hardening feature of Debian 12's dpkg-buildflags (PIE, stack
# protector, _FORTIFY_SOURCE, read-only relocations, immediate binding); stack clash protection
# and control flow protection are not among them before Debian 13's dpkg (this hardening-check
# reports the first as unknown and fails on the second).
if out=$(hardening-check --nocfprotection "$unpacked/usr/bin/velmar" 2>&1); then
  pass binary_is_hardened
else
  fail binary_is_hardened "$out"
fi
# lintian: no error and no warning (as root it says it would rather not be).
if out=$(lintian --fail-on error,warning --tag-display-limit 0 "$package" 2>&1); then
  pass package_meets_lintian
  grep -v '^running with root privileges' <<<"$out" | sed 's/^/   lintian: /'
else
  fail package_meets_lintian "$out"
fi
# The copyright file in Debian's machine-readable format, the changelog naming this version, and
# the release of the AppStream description taken from it.
version=$(dpkg-deb -f "$package" Version)
doc="$unpacked/usr/share/doc/velmar"
if ! head -n 1 "$doc/copyright" | grep -qxF "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/"; then
  fail package_documents_itself "copyright: $(head -n 1 "$doc/copyright")"
elif ! zcat "$doc/changelog.gz" >"$tmp/changelog" || [[ "$(dpkg-parsechangelog -l "$tmp/changelog" -S Version)" != "$version" ]]; then
  fail package_documents_itself "changelog: $(head -n 1 "$tmp/changelog")"
elif ! grep -q "<release version=\"$version\" date=\"$(date -u -d "$(dpkg-parsechangelog -l "$tmp/changelog" -S Date)" +%F)\">" \
  "$unpacked/usr/share/metainfo/$app.metainfo.xml"; then
  fail package_documents_itself "the metainfo's release: $(grep '<release ' "$unpacked/usr/share/metainfo/$app.metainfo.xml")"
elif ! out=$(zcat "$unpacked/usr/share/man/man1/velmar.1.gz" | LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l - 2>&1 >/dev/null) || [[ -n "$out" ]]; then
  fail package_documents_itself "the manual page: $out"
else
  pass package_documents_itself
fi

# Every library whose code the page's bundle holds is in the copyright file.
if out=$(/usr/bin/python3 "$root/tests/package/copyright_covers_bundle.py" "$doc/copyright" "$root/build-package/web" "$root/web" 2>&1); then
  pass copyright_names_bundled_libraries
  echo "   $out"
else
  fail copyright_names_bundled_libraries "$out"
fi

# The user's install without root: the same files under the prefix, the entry naming its binary.
prefix="$tmp/prefix"
if ! cmake --install "$root/build-package" --prefix "$prefix" >"$tmp/install.log" 2>&1; then
  fail install_prefix_same_files "$(cat "$tmp/install.log")"
else
  installed=$(cd "$prefix" && find . -type f | sed 's|^\./|./usr/|' | sort)
  if [[ "$installed" != "$listed" ]]; then
    fail install_prefix_same_files "$(echo "$installed" | tr '\n' ' ')"
  elif ! grep -qxF "Exec=$prefix/bin/velmar" "$prefix/share/applications/$app.desktop"; then
    fail install_prefix_same_files "$(grep ^Exec= "$prefix/share/applications/$app.desktop")"
  elif ! cmp -s "$prefix/share/metainfo/$app.metainfo.xml" "$unpacked/usr/share/metainfo/$app.metainfo.xml"; then
    fail install_prefix_same_files "the metainfo differs"
  else
    pass install_prefix_same_files
  fi
fi

# The packaged velmar on a profile of its own, asked for WebDriver automation it does not have:
# it starts as a user's velmar does, main window shown at once (under automation a developer
# build leaves that window to the driver), and a second start hands over to it and ends (a
# developer build under automation skips the single-instance guard).
binary="$unpacked/usr/bin/velmar"
home="$tmp/home"
mkdir -p "$home/rt" && chmod 700 "$home/rt"
export HOME="$home" XDG_CONFIG_HOME="$home/config" XDG_DATA_HOME="$home/data" XDG_STATE_HOME="$home/state" \
  XDG_CACHE_HOME="$home/cache" XDG_RUNTIME_DIR="$home/rt" \
  REMOTE_RENDEZVOUS_ENDPOINT=http://127.0.0.1:9/v1/rendezvous/resolve \
  REMOTE_HOST_RENDEZVOUS_ENDPOINT=http://127.0.0.1:9/v1/rendezvous/host/listen
unset NO_AT_BRIDGE GTK_A11Y
# Asked for its usage, it prints the options a user has and starts nothing.
usage=$("$binary" --help 2>&1)
helped=$?
made=$(find "$home" -mindepth 1 ! -path "$home/rt" -printf '%P ' 2>/dev/null)
if ((helped != 0)) || [[ "$usage" != *--from-autostart* || "$usage" == *--automation* || -n "$made" ]]; then
  fail packaged_velmar_prints_usage "exit $helped, made: ${made:-nothing}; $usage"
else
  pass packaged_velmar_prints_usage
fi
"$binary" --automation >"$tmp/velmar.log" 2>&1 &
velmar_pid=$!
window=""
for _ in $(seq 1 300); do
  window=$(xdotool search --all --onlyvisible --pid "$velmar_pid" --name '^Corvane$' 2>/dev/null | head -n 1)
  [[ -n "$window" ]] && break
  kill -0 "$velmar_pid" 2>/dev/null || break
  sleep 0.1
done
if [[ -z "$window" ]]; then
  fail packaged_velmar_shows_main_window "no visible window \"Corvane\"; log: $(tail -n 5 "$tmp/velmar.log")"
  finish
fi
pass packaged_velmar_shows_main_window
# The web view's cache among the user's caches, private to the user; none among the data.
cache_dir="$XDG_CACHE_HOME/$app/webview"
if [[ "$(stat -c %a "$cache_dir" 2>/dev/null)" != 700 ]]; then
  fail web_view_cache_in_cache_folder "$cache_dir: $(ls -ld "$cache_dir" 2>&1)"
elif [[ -e "$XDG_DATA_HOME/$app/webview-cache" ]]; then
  fail web_view_cache_in_cache_folder "a cache under $XDG_DATA_HOME/$app"
else
  pass web_view_cache_in_cache_folder
fi
# The menu entry's StartupWMClass is the class GTK gives the window (WM_CLASS: instance, class).
wm_class=$(xprop -id "$window" WM_CLASS 2>/dev/null | sed -n 's/^WM_CLASS(STRING) = "[^"]*", "\([^"]*\)"$/\1/p')
if [[ -n "$wm_class" ]] && grep -qxF "StartupWMClass=$wm_class" "$entry"; then
  pass desktop_entry_names_window_class
else
  fail desktop_entry_names_window_class "the main window's class is \"$wm_class\", the entry's $(grep StartupWMClass "$entry")"
fi
timeout 20 "$binary" --automation >"$tmp/second.log" 2>&1
second=$?
if ((second == 0)) && kill -0 "$velmar_pid" 2>/dev/null; then
  pass packaged_velmar_refuses_automation
else
  fail packaged_velmar_refuses_automation "a second start under --automation ended with $second; $(tail -n 3 "$tmp/second.log")"
fi

# Autostart turned on from the settings page, as a user does; the entry names this binary.
autostart="$XDG_CONFIG_HOME/autostart/$app.desktop"
if ! out=$(/usr/bin/python3 "$root/tests/package/switch_autostart.py" "$velmar_pid" 2>&1); then
  fail autostart_entry_names_binary "$out"
else
  for _ in $(seq 1 100); do [[ -f "$autostart" ]] && break; sleep 0.1; done
  exec_line=$(grep '^Exec=' "$autostart" 2>/dev/null)
  if [[ "$exec_line" != "Exec=\"$binary\" --from-autostart" ]]; then
    fail autostart_entry_names_binary "entry: ${exec_line:-none}"
  elif ! grep -qxF "TryExec=$binary" "$autostart"; then
    # Without it, every login after a removal tries to start a program that is gone.
    fail autostart_entry_names_binary "no TryExec=$binary: $(grep '^TryExec=' "$autostart")"
  elif ! out=$(desktop-file-validate "$autostart" 2>&1) || [[ -n "$out" ]]; then
    fail autostart_entry_names_binary "$out"
  else
    # An upgrade puts a new binary at the same path; the entry's command still starts velmar
    # (here a second start, which hands over to the running one and ends).
    dpkg-deb -x "$package" "$unpacked"
    timeout 20 "$binary" --from-autostart >"$tmp/autostart.log" 2>&1
    started=$?
    if ((started == 0)); then
      pass autostart_entry_names_binary
    else
      fail autostart_entry_names_binary "the entry's command after the upgrade ended with $started; $(tail -n 3 "$tmp/autostart.log")"
    fi
  fi
fi
finish
