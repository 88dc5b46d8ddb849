#!/usr/bin/env bash
# Builds the velmar a user gets (no developer extras, optimised, without the tests and the
# benchmarks) in build-package/ and makes its Debian package there; prints the package's path.
# The same tree installs without root: cmake --install build-package [--prefix DIR] (~/.local).
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

tree="$root/build-package"
build_named_tree package "$tree"
rm -rf "$tree/packages"
(cd "$tree" && cpack -G DEB >"$tree/cpack.log" 2>&1) || { cat "$tree/cpack.log" >&2; exit 1; }
package=$(find "$tree/packages" -maxdepth 1 -name 'velmar_*.deb' -print -quit)
[[ -n "$package" ]] || { echo "package.sh: cpack made no package" >&2; exit 1; }
echo "$package"
