# Shared by the run scripts: building and a private Xvfb.

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
jobs=${VELMAR_JOBS:-$(nproc 2>/dev/null || echo 2)}

# The page's modules (web/node_modules) as its lock file has them: npm ci when they are missing
# or older than the lock file. The build trees (scripts/build-web.sh) and make test share it; two
# trees may build at once, so one npm ci at a time.
web_modules() {
  (
    flock 9
    if [[ ! -f "$root/web/node_modules/.package-lock.json" ||
      "$root/web/package-lock.json" -nt "$root/web/node_modules/.package-lock.json" ]]; then
      cd "$root/web" && npm ci --no-audit --no-fund --loglevel=error
    fi
  ) 9>"$root/web/.npm-ci.lock"
}

# The options of each tree the scripts build, in one place so that bench/build_times.sh times
# exactly what they build. tree_options NAME sets `configure` and `build` (the targets).
#   run      make run's tree: pellock alone
#   regular  make test's build/: what users run, the benchmarks and the velmar and pellock the
#            end-to-end tests drive (both with developer extras: WebDriver drives velmar), and
#            pellock-faults, the pellock of the checker's fault tests
#   asan     make test's build-asan/: the same under the sanitizers, with the test program and
#            without the benchmarks
#   fuzz     the fuzzers of bench/fuzz under the sanitizers (build-fuzz/), e.g.
#            build-fuzz/proof_failure_fuzz -max_total_time=600 corpus/, or
#            build-fuzz/sctp_receive_fuzz -max_len=4096 corpus/ bench/fuzz/corpus/sctp_receive_fuzz
#   package  make package's build-package/: the velmar a user gets, with Debian's hardening
#            flags (debian_build_flags); VELMAR_DEFAULT_RENDEZVOUS_HOST in the environment names
#            the rendezvous host its built-in endpoints use
# The test trees build with line tables only (-g1: file and line in every stack trace for a
# quarter less compile time than -g), and a warning fails their build.
tree_options() {
  build=()
  case $1 in
    run) configure=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELMAR_CHECKER_ONLY=ON) build=(--target pellock) ;;
    regular) configure=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DPELLOCK_FAULT_INJECTION=ON -DVELMAR_DEVELOPER_BUILD=ON
      -DVELMAR_TESTS=OFF -DVELMAR_WERROR=ON -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG"
      -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG") ;;
    asan) configure=(-DCMAKE_BUILD_TYPE=Debug -DVELMAR_SANITIZE=ON -DPELLOCK_FAULT_INJECTION=ON -DVELMAR_BENCHES=OFF
      -DVELMAR_DEVELOPER_BUILD=ON -DVELMAR_WERROR=ON -DCMAKE_CXX_FLAGS_DEBUG="-g1" -DCMAKE_C_FLAGS_DEBUG="-g1") ;;
    fuzz) configure=(-DCMAKE_BUILD_TYPE=Debug -DVELMAR_SANITIZE=ON -DVELMAR_CHECKER_ONLY=ON -DVELMAR_FUZZERS=ON
      -DVELMAR_WERROR=ON -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g1" -DCMAKE_C_FLAGS_DEBUG="-O1 -g1")
      build=(--target proof_failure_fuzz sctp_receive_fuzz) ;;
    package)
      debian_build_flags || return 2
      configure=(-DCMAKE_BUILD_TYPE=Release -DVELMAR_DEVELOPER_BUILD=OFF -DVELMAR_TESTS=OFF -DVELMAR_BENCHES=OFF
        -DPELLOCK_FAULT_INJECTION=OFF -DVELMAR_WERROR=OFF -DCMAKE_CXX_FLAGS_RELEASE="$debian_cxxflags -DNDEBUG"
        -DCMAKE_C_FLAGS_RELEASE="$debian_cflags -DNDEBUG" -DCMAKE_EXE_LINKER_FLAGS="$debian_ldflags")
      if [[ -n ${VELMAR_DEFAULT_RENDEZVOUS_HOST:-} ]]; then
        configure+=(-DVELMAR_DEFAULT_RENDEZVOUS_HOST="$VELMAR_DEFAULT_RENDEZVOUS_HOST")
      fi
      build=(--target velmar) ;;
    *) echo "tree_options: no tree named $1" >&2; return 2 ;;
  esac
}

# The flags a Debian package is built with (dpkg-buildflags, every hardening feature on: stack
# protector, _FORTIFY_SOURCE, format checks, -z relro and -z now; PIE is GCC's default), less
# -g (the package is stripped) and -ffile-prefix-map (it names this checkout's path, so that
# ccache could not share the tree's objects with another checkout's).
debian_build_flags() {
  debian_cflags="$(debian_flag CFLAGS) $(debian_flag CPPFLAGS)" &&
    debian_cxxflags="$(debian_flag CXXFLAGS) $(debian_flag CPPFLAGS)" && debian_ldflags=$(debian_flag LDFLAGS) ||
    { echo "debian_build_flags: no dpkg-buildflags (dpkg-dev)" >&2; return 1; }
}
debian_flag() {
  local out
  out=$(DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --get "$1") || return 1
  out=$(tr ' ' '\n' <<<"$out" | grep -v -e '^-g$' -e '^-ffile-prefix-map=' | tr '\n' ' ')
  echo "${out% }"
}

# build_named_tree NAME DIR: builds DIR with NAME's options.
build_named_tree() {
  tree_options "$1"
  build_tree "$2" "${configure[@]}" -- "${build[@]}"
}

# build_tree DIR [cmake args...] [-- build args...]: configure (the settings apply to a tree
# configured before too, so that a setting added later reaches it), then build.
build_tree() {
  local dir=$1
  shift
  local configure=() build=()
  while (($# > 0)); do
    if [[ $1 == -- ]]; then
      shift
      build=("$@")
      break
    fi
    configure+=("$1")
    shift
  done
  if [[ ! -f "$dir/build.ninja" ]]; then
    cmake -S "$root" -B "$dir" -G Ninja "${configure[@]}"
  elif ((${#configure[@]} > 0)); then
    cmake -S "$root" -B "$dir" "${configure[@]}" >/dev/null
  fi
  cmake --build "$dir" -j "$jobs" "${build[@]}"
}

xvfb_pid=""
# Starts Xvfb on a free display and exports DISPLAY; stop_xvfb ends it. Xvfb chooses the display
# itself and names it once it takes connections (-displayfd), so that two started at once (a run's
# stages beside each other) never take the same one. -noreset: by default the server resets when
# its last client leaves and refuses the connections that arrive meanwhile, which a test that
# opens the display right after closing it then sees.
start_xvfb() {
  local named n=""
  named=$(mktemp)
  Xvfb -displayfd 3 -screen 0 1920x1080x24 -nolisten tcp +extension RANDR -noreset 3>"$named" >/dev/null 2>&1 &
  xvfb_pid=$!
  # The number comes with its line end in one write.
  for _ in $(seq 1 400); do
    read -r n <"$named" && break
    n=""
    kill -0 "$xvfb_pid" 2>/dev/null || break
    sleep 0.05
  done
  rm -f "$named"
  [[ -n $n ]] && { export DISPLAY=":$n"; return 0; }
  stop_xvfb
  echo "could not start Xvfb" >&2
  return 1
}

stop_xvfb() {
  if [[ -n "$xvfb_pid" ]]; then
    kill "$xvfb_pid" 2>/dev/null || true
    wait "$xvfb_pid" 2>/dev/null || true
    xvfb_pid=""
  fi
}
