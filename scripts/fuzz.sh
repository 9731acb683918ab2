#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for SECONDS (default 60), all at once,
# each in a network namespace of its own (loopback only), with a corpus under build-fuzz/.
# Fails if any target finds a crash; prints the seconds and executions of every target.
#   scripts/fuzz.sh [SECONDS]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-60}
build=$root/build-fuzz
targets=(text_args spki c_calls datagrams initials server_flight established)

if ! command -v clang++ >/dev/null || ! ls /usr/lib/llvm-*/lib/clang/*/lib/linux/libclang_rt.fuzzer-x86_64.a >/dev/null 2>&1; then
  apt-get install -y clang libclang-rt-14-dev >/dev/null
fi
cmake -S "$root/fuzz" -B "$build" -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_COMPILER=clang >/dev/null
ninja -C "$build" -j6 >/dev/null

namespaces=()
cleanup() { for ns in "${namespaces[@]}"; do ip netns del "$ns" 2>/dev/null || true; done; }
trap cleanup EXIT

# Seeds: real texts, a well-formed key encoding, the library's own Initial packets, and the frame
# targets' own inputs (hello edits and frames they write themselves).
seed_corpus() {
  local name=$1 dir=$build/corpus/$1
  mkdir -p "$dir"
  [[ -n $(ls -A "$dir") ]] && return
  case $name in
    text_args)
      printf '\x03127.0.0.1:5000\0norvane-quic-v1' >"$dir/v4"
      printf '\x03  [::1]:443\n\0 a ' >"$dir/v6"
      printf '\x02[fe80::1%%2]:9\0peer.example' >"$dir/scope" ;;
    spki)
      { printf '\x30\x2a\x30\x05\x06\x03\x2b\x65\x70\x03\x21\x00'; head -c 32 /dev/urandom; } >"$dir/key" ;;
    c_calls)
      head -c 256 /dev/urandom >"$dir/random" ;;
    datagrams|initials|server_flight|established)
      NQ_FUZZ_CAPTURE_DIR=$dir "$build/fuzz_$name" >/dev/null ;;
  esac
}

run_target() {
  local name=$1 ns=nqfuzz_${1}_$$
  ip netns exec "$ns" env NQ_FUZZ_ISOLATED=1 ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
    UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    "$build/fuzz_$name" "$build/corpus/$name" -max_total_time="$seconds" -timeout=30 -rss_limit_mb=4096 \
    -print_final_stats=1 -artifact_prefix="$build/artifacts/$name-" >"$build/logs/$name.log" 2>&1
}

mkdir -p "$build/logs" "$build/artifacts"
pids=()
for t in "${targets[@]}"; do
  ns=nqfuzz_${t}_$$
  ip netns add "$ns"
  namespaces+=("$ns")
  ip netns exec "$ns" ip link set lo up
  seed_corpus "$t"
  run_target "$t" &
  pids+=($!)
done

failed=0
printf '%-14s %8s %12s %10s  %s\n' target seconds executions corpus result
for i in "${!targets[@]}"; do
  t=${targets[$i]}
  rc=0
  wait "${pids[$i]}" || rc=$?
  log=$build/logs/$t.log
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
  secs=$(sed -n 's/^Done [0-9]* runs in \([0-9]*\) second.*/\1/p' "$log" | tail -n 1)
  files=$(ls "$build/corpus/$t" | wc -l)
  result=ok
  if [[ $rc -ne 0 ]]; then result="FAILED (exit $rc, see $log)"; failed=1; fi
  printf '%-14s %8s %12s %10s  %s\n' "$t" "${secs:-?}" "${runs:-?}" "$files" "$result"
  grep -h '^[a-z ]* fuzzing:' "$log" || true
done
exit $failed
