#!/usr/bin/env bash
# Builds the page and embeds it: its modules (lib.sh's web_modules), Vite into OUT/dist (with
# OUT/bundle-modules.json, what the bundle is made of, for the package's copyright file), then a
# compressed GResource bundle (the page under /com/lunder/velmar/dist, the window picture under
# /com/lunder/velmar/icons) as C source.
# Usage: build-web.sh OUT_DIR C_FILE   (VELMAR_UPDATE_ENDPOINTS / VELMAR_UPDATE_PUBKEY and the about
# card's VELMAR_ABOUT_AUTHOR, VELMAR_CONTACT_*, VELMAR_WEBSITE_URL, VELMAR_DOWNLOAD_URL go into the page)
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
out=$1
c_file=$2
web="$root/web"

web_modules

dist="$out/dist"
rm -rf "$dist"
(cd "$web" && VITE_UPDATE_ENDPOINTS="${VELMAR_UPDATE_ENDPOINTS:-}" VITE_UPDATE_PUBKEY="${VELMAR_UPDATE_PUBKEY:-}" \
  VITE_ABOUT_AUTHOR="${VELMAR_ABOUT_AUTHOR-Quessa}" VITE_CONTACT_QQ_GROUP="${VELMAR_CONTACT_QQ_GROUP:-}" \
  VITE_CONTACT_QQ="${VELMAR_CONTACT_QQ:-}" VITE_CONTACT_WECHAT="${VELMAR_CONTACT_WECHAT:-}" \
  VITE_WEBSITE_URL="${VELMAR_WEBSITE_URL:-}" VITE_DOWNLOAD_URL="${VELMAR_DOWNLOAD_URL:-}" \
  VELMAR_BUNDLE_MODULES="$out/bundle-modules.json" npx vite build --logLevel warn --outDir "$dist" --emptyOutDir)

stage="$out/resources"
rm -rf "$stage"
mkdir -p "$stage/dist" "$stage/icons"
cp -R "$dist/." "$stage/dist/"
cp "$root/assets/icons/app-icon.png" "$stage/icons/app-icon.png"
xml="$out/velmar.gresource.xml"
{
  echo '<?xml version="1.0" encoding="UTF-8"?>'
  echo '<gresources><gresource prefix="/com/lunder/velmar">'
  (cd "$stage" && find . -type f | sed 's|^\./||' | LC_ALL=C sort) | while read -r f; do
    case "$f" in
      *.js|*.css|*.html|*.svg|*.json|*.txt) echo "  <file compressed=\"true\">$f</file>" ;;
      *) echo "  <file>$f</file>" ;;
    esac
  done
  echo '</gresource></gresources>'
} >"$xml"
glib-compile-resources --sourcedir="$stage" --generate-source --manual-register --c-name velmar_web --target="$c_file" "$xml"
