#!/usr/bin/env bash
# Builds a fuzzer of bench/fuzz with clang's libFuzzer (Debian's clang and libclang-rt-14-dev)
# and runs it on its kept inputs and a working corpus; a fault's input lands in the working
# folder (crash-*). Keep it in bench/fuzz/corpus/<fuzzer>/ under a name that says what it shows.
#   scripts/fuzz.sh sctp_receive_fuzz [SECONDS] [libFuzzer options...]
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
harness=${1:?fuzzer name, e.g. sctp_receive_fuzz}
seconds=${2:-600}
shift $(($# >= 2 ? 2 : 1))
work=${FUZZ_WORK_DIR:-$root/build-clang-fuzz/$harness}
mkdir -p "$work/corpus"
case $harness in
  sctp_receive_fuzz)
    sources=("$root/bench/fuzz/sctp_receive_fuzz.cpp" "$root/src/remote_control/transport/sctp/message_joiner.cpp")
    libs=$(pkg-config --libs usrsctp) ;;
  *) echo "no fuzzer named $harness" >&2; exit 2 ;;
esac
clang++ -std=c++20 -O1 -g -fsanitize=fuzzer,address,undefined -I"$root/src" "${sources[@]}" $libs -o "$work/fuzz"
cd "$work"
exec ./fuzz -max_total_time="$seconds" -max_len=4096 -timeout=60 -rss_limit_mb=4096 "$@" corpus "$root/bench/fuzz/corpus/$harness"
