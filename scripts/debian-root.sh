# Minimal Debian 12 roots for the tests that must see a stock Debian 12 rather than this machine:
# made once with mmdebstrap from the Debian archive this machine's apt uses, kept in a cache and
# reused. Needs root (chroot and mounts). Sourced after lib.sh.
#   debian_root NAME PACKAGES...   sets root_dir: a root holding Debian's base and PACKAGES
#   in_root DIR [--pid] [--bind HOST DIR]... -- COMMAND...
#                                  runs COMMAND in DIR with /proc, /dev, /sys, /dev/shm and /tmp
#                                  mounted and this machine's certificate bundle, in a mount
#                                  namespace of its own (nothing outlives it); with --pid in a
#                                  process namespace too, so that whatever COMMAND leaves running
#                                  ends with it

root_cache=${VELMAR_ROOT_CACHE:-/var/cache/velmar-roots}

# The Debian entries of this machine's apt sources, one sources.list line each: taken from what
# apt reads (origin Debian, suite bookworm*), not from the files, so that a mirror configured
# here is used and a repository from outside Debian is not.
debian_sources() {
  apt-cache policy | awk '
    /^ *[0-9]+ [a-z]+:\/\// { uri = $2; split($3, sc, "/"); suite = sc[1]; comp = sc[2]; next }
    /^ *release / && uri != "" {
      if ($0 ~ /o=Debian,/ && suite ~ /^bookworm/) {
        key = uri " " suite
        if (!(key in comps)) order[n++] = key
        if (index(" " comps[key] " ", " " comp " ") == 0) comps[key] = comps[key] (comps[key] == "" ? "" : " ") comp
      }
      uri = ""
    }
    END { for (i = 0; i < n; i++) print "deb " order[i] " " comps[order[i]] }'
}

debian_root() {
  local name=$1
  shift
  local sources
  sources=$(debian_sources)
  if [[ -z "$sources" ]]; then
    echo "debian_root: apt knows no Debian 12 archive (apt-cache policy)" >&2
    return 1
  fi
  local mirrors=()
  mapfile -t mirrors <<<"$sources"
  # A change of the package list or of the archive makes a new root; the old one stays until
  # the cache is cleared.
  local key
  key=$(printf '%s\n' "$name" "$@" "$sources" | sha256sum | cut -c1-12)
  root_dir="$root_cache/$name-$key"
  mkdir -p "$root_cache"
  (
    flock 9
    if [[ ! -f "$root_dir/.made" ]]; then
      echo "   making the Debian 12 root $root_dir (once; later runs reuse it)"
      rm -rf "$root_dir.new"
      local include
      include=$(IFS=,; echo "$*")
      # The variant apt: the essential packages and apt, nothing of priority important or
      # standard; what a test needs beyond that is in PACKAGES.
      mmdebstrap --quiet --variant=apt --include="$include" bookworm "$root_dir.new" "${mirrors[@]}" ||
        { rm -rf "$root_dir.new"; exit 1; }
      touch "$root_dir.new/.made"
      mv "$root_dir.new" "$root_dir"
    fi
  ) 9>"$root_cache/.$name.lock"
}

in_root() {
  local dir=$1
  shift
  local binds=() pid=()
  while (($# > 0)) && [[ $1 != -- ]]; do
    case $1 in
      --pid) pid=(--pid --fork --kill-child); shift ;;
      --bind) binds+=("$2" "$3"); shift 3 ;;
      *) echo "in_root: unknown option $1" >&2; return 2 ;;
    esac
  done
  shift
  unshare --mount --propagation private "${pid[@]}" /bin/bash -c '
    set -e
    dir=$1
    shift
    mount -t proc proc "$dir/proc"
    mount --rbind /sys "$dir/sys"
    mount --bind /dev "$dir/dev"
    mount -t tmpfs -o mode=1777 shm "$dir/dev/shm"
    mount -t devpts -o newinstance,ptmxmode=0666 devpts "$dir/dev/pts" 2>/dev/null || true
    mount -t tmpfs -o mode=1777 tmp "$dir/tmp"
    while [[ $1 != -- ]]; do
      mkdir -p "$dir$2"
      mount --bind "$1" "$dir$2"
      shift 2
    done
    shift
    cp /etc/resolv.conf "$dir/etc/resolv.conf" 2>/dev/null || true
    # The root reaches the network as this machine does, so it trusts the certificates this
    # machine trusts (a proxy of its own, say).
    bundle=/etc/ssl/certs/ca-certificates.crt
    if [[ -f $bundle && -f $dir$bundle ]]; then
      mount --bind "$bundle" "$dir$bundle"
      mount -o remount,bind,ro "$dir$bundle"
    fi
    exec chroot "$dir" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 "$@"
  ' in_root "$dir" "${binds[@]}" -- "$@"
}
