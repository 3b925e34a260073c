#!/usr/bin/env bash
# build_times.sh [--cold] [normal|sanitize] [target...]: where the build's time goes.
#
# Without --cold it reads the .ninja_log of build/ (or build-san/) as it is.
# With --cold it builds from nothing into a scratch directory (build-times/ or
# build-times-san/, removed first) with ccache off, timed, on ZP_JOBS jobs
# (default: all cores; ZP_CPUS="0-7" also pins the build to those CPUs), then
# reads that log. Prints the slowest objects and links, the sum of the
# per-step times, and for a cold build its wall time and CPU seconds.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cold=0
if [ "${1:-}" = --cold ]; then cold=1; shift; fi
kind=${1:-normal}
[ $# -gt 0 ] && shift
case "$kind" in
  normal) dir="$root/build"; scratch="$root/build-times"; extra=() ;;
  sanitize) dir="$root/build-san"; scratch="$root/build-times-san"; extra=(-DZP_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug) ;;
  *) echo "usage: $0 [--cold] [normal|sanitize] [target...]" >&2; exit 2 ;;
esac
top=${ZP_TOP:-25}

if [ $cold = 1 ]; then
  dir=$scratch
  rm -rf "$dir"
  pin=()
  [ -n "${ZP_CPUS:-}" ] && pin=(taskset -c "$ZP_CPUS")
  times=$(mktemp)
  targets=()
  for t in "$@"; do targets+=(--target "$t"); done
  CCACHE_DISABLE=1 cmake -S "$root" -B "$dir" -G Ninja "${extra[@]}" >/dev/null
  CCACHE_DISABLE=1 "${pin[@]}" /usr/bin/time -f "%e %U %S" -o "$times" \
    cmake --build "$dir" -j "${ZP_JOBS:-$(nproc)}" "${targets[@]}" >/dev/null
  read -r wall user sys < "$times"
  rm -f "$times"
fi
[ -f "$dir/.ninja_log" ] || { echo "no $dir/.ninja_log: build first" >&2; exit 1; }

# .ninja_log v5: start ms, end ms, mtime, output, hash; a step rebuilt later
# appears again (the last entry counts).
steps() { awk -F'\t' 'NR > 1 { t[$4] = ($2 - $1) / 1000.0 } END { for (k in t) printf "%.1f\t%s\n", t[k], k }' "$dir/.ninja_log"; }
echo "slowest steps (s):"
steps | sort -rn | head -n "$top"
steps | awk -F'\t' '{ if ($2 ~ /\.o$/) { o += $1; no++ } else { l += $1; nl++ } }
  END { printf "objects: %d, %.0f s of compile steps; other steps (links, generators): %d, %.0f s\n", no, o, nl, l }'
if [ $cold = 1 ]; then
  awk -v w="$wall" -v u="$user" -v s="$sys" -v j="${ZP_JOBS:-$(nproc)}" -v c="${ZP_CPUS:+, CPUs $ZP_CPUS}" 'BEGIN {
    printf "cold build (configure excluded): wall %.0f s, CPU %.0f s (user %.0f, system %.0f) on %s jobs%s\n", w, u + s, u, s, j, c }'
fi
