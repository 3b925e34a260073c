#!/usr/bin/env bash
# build_times.sh [--cold | --build] [--suites] [--dir D] [normal|sanitize] [target...]:
# where the build's time goes.
#
# Without --cold or --build it reads the .ninja_log of build/ (or build-san/) as it is.
# --cold builds from nothing into a scratch directory (build-times/ or
# build-times-san/, or --dir D; removed first) with ccache off; --build builds
# build/ (or build-san/, or D) as it stands, ccache on (a warm rebuild). Both are
# timed on ZP_JOBS jobs (default: all cores; ZP_CPUS="0-7" also pins the build to
# those CPUs), and then only the steps that build ran are read.
# Prints the slowest objects and links, the sum of the per-step times, the load,
# and for a timed build its wall time and CPU seconds (user + system of every
# compiler and linker: the rusage of the build's children).
# --suites then runs the directory's tests one label at a time and prints each
# label's wall time (and the sanitizer runtime settings of scripts/test.sh).
# ZP_TOP=N lists N steps (default 25); ZP_CMAKE_ARGS adds options to a new configuration.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
mode=read suites=0 dir_opt=""
while [ $# -gt 0 ]; do
  case "$1" in
    --cold) mode=cold ;;
    --build) mode=build ;;
    --suites) suites=1 ;;
    --dir) dir_opt=$(realpath -m "$2"); shift ;;
    *) break ;;
  esac
  shift
done
kind=${1:-normal}
[ $# -gt 0 ] && shift
case "$kind" in
  normal) dir="$root/build"; scratch="$root/build-times"; extra=() ;;
  sanitize) dir="$root/build-san"; scratch="$root/build-times-san"; extra=(-DZP_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug -DZP_BENCH=OFF) ;;
  *) echo "usage: $0 [--cold | --build] [--suites] [--dir D] [normal|sanitize] [target...]" >&2; exit 2 ;;
esac
[ $mode = cold ] && dir=$scratch
[ -n "$dir_opt" ] && dir=$dir_opt
top=${ZP_TOP:-25}
jobs=${ZP_JOBS:-$(nproc)}
load() { cut -d' ' -f1-3 /proc/loadavg; }
echo "$kind build in $dir; load average at start: $(load) ($(nproc) cores)"

first=2
if [ $mode != read ]; then
  export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=1 CCACHE_MAXSIZE="${CCACHE_MAXSIZE:-12G}"
  if [ $mode = cold ]; then
    export CCACHE_DISABLE=1
    rm -rf "$dir"
  fi
  pin=()
  [ -n "${ZP_CPUS:-}" ] && pin=(taskset -c "$ZP_CPUS")
  times=$(mktemp)
  targets=()
  for t in "$@"; do targets+=(--target "$t"); done
  [ -f "$dir/build.ninja" ] || cmake -S "$root" -B "$dir" -G Ninja "${extra[@]}" ${ZP_CMAKE_ARGS:-} >/dev/null
  # Only the records this build appends count.
  [ -f "$dir/.ninja_log" ] && first=$(($(wc -l <"$dir/.ninja_log") + 1))
  out="$dir/build_times.out"
  "${pin[@]}" /usr/bin/time -f "%e %U %S" -o "$times" \
    cmake --build "$dir" -j "$jobs" "${targets[@]}" >"$out" 2>&1 || { tail -n 30 "$out"; exit 1; }
  read -r wall user sys <"$times"
  rm -f "$times"
fi
[ -f "$dir/.ninja_log" ] || { echo "no $dir/.ninja_log: build first" >&2; exit 1; }

# .ninja_log v5: start ms, end ms, mtime, output, hash; a step rebuilt later
# appears again (the last entry counts).
steps() { tail -n +"$first" "$dir/.ninja_log" | awk -F'\t' '!/^#/ { t[$4] = ($2 - $1) / 1000.0 } END { for (k in t) printf "%.1f\t%s\n", t[k], k }'; }
echo "slowest steps (s):"
steps | sort -rn | awk -v n="$top" 'NR <= n'
steps | awk -F'\t' '{ if ($2 ~ /\.o$/) { o += $1; no++ } else { l += $1; nl++ } }
  END { printf "objects: %d, %.0f s of compile steps; other steps (links, generators): %d, %.0f s; sum %.0f s\n", no, o, nl, l, o + l }'
if [ $mode != read ]; then
  awk -v w="$wall" -v u="$user" -v s="$sys" -v j="$jobs" -v c="${ZP_CPUS:+, CPUs $ZP_CPUS}" -v m="$([ $mode = cold ] && echo "cold build" || echo rebuild)" -v l="$(load)" 'BEGIN {
    printf "%s (configure excluded): wall %.0f s, CPU %.0f s (user %.0f, system %.0f) on %s jobs%s; load average at end: %s\n", m, w, u + s, u, s, j, c, l }'
fi

if [ $suites = 1 ]; then
  echo "suites (ctest -j $jobs, one label at a time), wall s:"
  start=$(date +%s.%N)
  status=0
  for l in $(ctest --test-dir "$dir" --print-labels | sed -n 's/^  //p'); do
    s=$(date +%s.%N)
    ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
      ctest --test-dir "$dir" -j "$jobs" -L "^$l\$" --output-on-failure --timeout 600 >"$dir/build_times_ctest_$l.out" 2>&1 || status=1
    printf "%8.1f  %-20s %s\n" "$(echo "$(date +%s.%N) - $s" | bc)" "$l" \
      "$(grep -Eo '[0-9]+% tests passed.*' "$dir/build_times_ctest_$l.out" || echo '(no summary)')"
  done
  printf "%8.1f  all labels; load average now %s\n" "$(echo "$(date +%s.%N) - $start" | bc)" "$(load)"
  [ $status = 0 ] || { echo "a suite failed: see $dir/build_times_ctest_<label>.out" >&2; exit 1; }
fi
