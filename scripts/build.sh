#!/usr/bin/env bash
# build.sh [normal|sanitize|valgrind] [target...]: configures (once) and builds one
# configuration, all of it or the targets named.
# "valgrind" is the thread-checking build (an instruction set valgrind can run).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
kind=${1:-normal}
[ $# -gt 0 ] && shift
case "$kind" in
  normal) dir="$root/build"; extra=() ;;
  # Benchmarks are timed in the normal build only: none is run under the sanitizers.
  sanitize) dir="$root/build-san"; extra=(-DZP_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug -DZP_BENCH=OFF) ;;
  valgrind) dir="$root/build-vg"; extra=(-DZP_VALGRIND_ISA=ON) ;;
  *) echo "usage: $0 [normal|sanitize|valgrind]" >&2; exit 2 ;;
esac
export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=1
# Room for the normal and the sanitizer objects together, so neither evicts the other.
export CCACHE_MAXSIZE="${CCACHE_MAXSIZE:-12G}"
[ -f "$dir/build.ninja" ] || cmake -S "$root" -B "$dir" -G Ninja "${extra[@]}" >/dev/null
targets=()
for t in "$@"; do targets+=(--target "$t"); done
cmake --build "$dir" -j "${ZP_JOBS:-$(nproc)}" "${targets[@]}"
