# Shared by the run scripts: building and a private Xvfb.

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
jobs=${VELMAR_JOBS:-$(nproc 2>/dev/null || echo 2)}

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
# Starts Xvfb on a free display and exports DISPLAY; stop_xvfb ends it. -noreset: by default
# the server resets when its last client leaves and refuses the connections that arrive
# meanwhile, which a test that opens the display right after closing it then sees.
start_xvfb() {
  local n
  for n in $(seq 90 140); do
    [[ -e /tmp/.X$n-lock || -e /tmp/.X11-unix/X$n ]] && continue
    Xvfb ":$n" -screen 0 1920x1080x24 -nolisten tcp +extension RANDR -noreset >/dev/null 2>&1 &
    xvfb_pid=$!
    for _ in $(seq 1 100); do
      [[ -e /tmp/.X11-unix/X$n ]] && { export DISPLAY=":$n"; return 0; }
      kill -0 "$xvfb_pid" 2>/dev/null || break
      sleep 0.05
    done
  done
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
