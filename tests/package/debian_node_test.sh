#!/usr/bin/env bash
# The page on Debian 12's own Node.js and npm (the packages nodejs and npm), as a machine with
# only Debian's packages builds it: every package of the lock file accepts that Node.js, and in a
# minimal Debian 12 root (scripts/debian-root.sh, made once and reused) npm ci installs the lock
# file, the type check and Vitest pass, Vite builds the page (the same page this machine's
# Node.js builds) and the page's Chromium tests (playwright-core with Debian's chromium, the fake
# bridge) pass on it. Needs root (chroot) and the npm registry.
# Usage: debian_node_test.sh
set -uo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../../scripts/lib.sh"
source "$root/scripts/debian-root.sh"

source "$root/tests/package/results.sh"

debian_root node18 nodejs npm ca-certificates chromium fonts-wqy-microhei || { fail debian_root "no Debian 12 root"; finish; }
node_root=$root_dir
node_version=$(in_root "$node_root" -- node --version) || { fail debian_root "no node in $node_root"; finish; }
node_version=${node_version#v}
echo "   Debian's Node.js $node_version, npm $(in_root "$node_root" -- npm --version)"

out=$(python3 "$root/scripts/check-node-engines.py" --node "$node_version" 2>&1)
if [[ $? -eq 0 ]]; then pass lock_file_accepts_debian_node; else fail lock_file_accepts_debian_node "$out"; fi

# A folder of this run's own in the root: the page's sources without what a build left, in
# web/ beside the one file of the core's the page's build reads (velmar's version).
work=$(mktemp -d "$node_root/var/tmp/page.XXXXXX")
host_dist=$(mktemp -d)
trap 'rm -rf "$work" "$host_dist"' EXIT
mkdir -p "$work/web" "$work/src/commands"
tar -C "$root/web" --exclude=./node_modules --exclude=./dist --exclude=./.npm-ci.lock -cf - . | tar -C "$work/web" -xf -
cp "$root/src/commands/system.hpp" "$work/src/commands/"
inner=/var/tmp/${work##*/}/web

# npm's cache stays in the root (/root/.npm), so a later run installs without downloading.
step() {
  local name=$1
  shift
  local log="$work/$name.log" t0=$SECONDS
  if in_root "$node_root" -- /bin/sh -c "cd $inner && HOME=/root $*" >"$log" 2>&1; then
    pass "$name ($((SECONDS - t0)) s)"
  else
    # The failing subtests whole (name, error, stack), not the summary at the end of the log; the
    # log stays in build/test-logs after the run.
    local failures
    failures=$(awk '/^ *not ok /{p=1} p{print} p&&/^ *\.\.\.$/{p=0}' "$log" | head -n 80)
    fail "$name" "${failures:-$(tail -n 15 "$log")}"
    mkdir -p "$root/build/test-logs" && cp "$log" "$root/build/test-logs/"
    return 1
  fi
}
step npm_ci_on_debian_node "npm ci --no-audit --no-fund --loglevel=error" || finish
step page_types_on_debian_node "npx tsc -p ."
step page_logic_on_debian_node "npx vitest run --reporter=dot" && grep -E '^ +(Test Files|Tests) ' "$work/page_logic_on_debian_node.log"
if step page_builds_on_debian_node "npx vite build --logLevel warn --outDir $inner/dist --emptyOutDir"; then
  # The same lock file makes the same page on either Node.js.
  (cd "$root/web" && npx vite build --logLevel warn --outDir "$host_dist" --emptyOutDir) >"$work/host-build.log" 2>&1
  if diff -r "$host_dist" "$work/web/dist" >"$work/diff.log" 2>&1; then
    pass page_same_on_both_node_versions
  else
    fail page_same_on_both_node_versions "$(head -n 5 "$work/diff.log") $(tail -n 3 "$work/host-build.log")"
  fi
  # The Chromium tests that need no velmar of their own; Node.js 18 has no --test-timeout, so
  # the run has one limit as a whole.
  pages=$(cd "$root/web/e2e" && grep -L -e 'process\.env\.VELMAR\b' -e 'velmar-driver' -- *.test.mjs | sed 's|^|e2e/|' | tr '\n' ' ')
  if step page_in_chromium_on_debian_node "VELMAR_WEB_DIST=$inner/dist/ timeout 600 node --test $pages"; then
    grep -E '^# (tests|pass|fail) ' "$work/page_in_chromium_on_debian_node.log" | tr '\n' ' '
    echo
  fi
fi
finish
