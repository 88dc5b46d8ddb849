#!/usr/bin/env bash
# The Debian 12 packages the project needs. `install-deps.sh run` installs what building and
# running pellock needs (make run); `install-deps.sh package` also the desktop application's
# (make package); with no argument, also the tests' and the benchmarks' (make test).
# Quick when everything is present: apt-get runs only for what is missing.
set -euo pipefail

packages=(
  # build
  build-essential cmake ninja-build pkg-config ccache git
  # libraries
  libboost1.81-dev libboost-url1.81-dev libssl-dev ca-certificates
  libsqlite3-dev libsodium-dev nlohmann-json3-dev libspdlog-dev libfmt-dev libicu-dev
  libgstreamer1.0-dev libgstreamer-plugins-base1.0-dev libgstreamer-plugins-bad1.0-dev libnice-dev libusrsctp-dev
  gstreamer1.0-plugins-base gstreamer1.0-plugins-good gstreamer1.0-plugins-bad gstreamer1.0-nice
  libavcodec-dev libavutil-dev libswscale-dev libyuv-dev libturbojpeg0-dev
  libx11-dev libxext-dev libxrandr-dev libxtst-dev libxfixes-dev libxdamage-dev libglib2.0-dev
  # the display pellock's host captures when none is set
  xvfb
)
if [[ "${1:-}" != run ]]; then
  packages+=(
    # desktop shell and page
    libgtk-3-dev libwebkit2gtk-4.1-dev libayatana-appindicator3-dev libnotify-dev libglib2.0-dev-bin
    fonts-wqy-microhei nodejs npm
    # the Debian package: cpack finds the binaries whose libraries it looks up with file(1)
    file
  )
fi
if [[ -z "${1:-}" ]]; then
  packages+=(
    # tests and benchmarks
    libgtest-dev libgmock-dev libbenchmark-dev xauth x11-xserver-utils coturn openssl
    webkit2gtk-driver chromium dbus dbus-daemon libglib2.0-bin xdotool sqlite3
    # the layout check of the C and C++ sources (scripts/format.sh --check)
    clang-format
    # packet loss (nft) and link delay (vde_switch, wirefilter) inside the network namespaces
    # the loss test and benches make
    nftables vde2
    # the X clipboard owner of the page tests (GTK from Python)
    python3-gi gir1.2-gtk-3.0
    # the accessibility bus a test's session bus starts on demand, and its tree read from Python
    at-spi2-core gir1.2-atspi-2.0
    # the package's test: its menu entry and AppStream checks, the window's class (xprop), Debian's
    # checks of a package (lintian, hardening-check from devscripts), the minimal Debian 12 roots
    # that the package is installed in and the page is built in on Debian's Node.js (mmdebstrap)
    desktop-file-utils appstream x11-utils lintian devscripts mmdebstrap
    # benchmark only, never run by the product: the anchor of bench/host_video_bench
    ffmpeg
  )
fi

# What is installed, and what an installed package provides: a Node.js from outside Debian
# carries its own npm and provides the name, and Debian's npm would not install beside it.
present=" $(dpkg-query -W -f='${db:Status-Abbrev} ${Package} ${Provides}\n' 2>/dev/null |
  awk '$1 == "ii" { $1 = ""; gsub(/\([^)]*\)/, ""); gsub(/,/, " "); print }' | tr -s ' \n' '  ') "
missing=()
for p in "${packages[@]}"; do
  [[ "$present" == *" $p "* ]] || missing+=("$p")
done

if ((${#missing[@]} == 0)); then
  exit 0
fi

echo "install-deps: installing ${missing[*]}"
sudo_cmd=()
if [[ $(id -u) -ne 0 ]]; then sudo_cmd=(sudo); fi
export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get update -qq
"${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
