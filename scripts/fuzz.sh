#!/usr/bin/env bash
# fuzz.sh READER [EXECUTIONS]: runs one of the suite's fuzzers longer than the
# suite does (EXECUTIONS inputs, default 100000), from the built test programs.
# fuzz.sh list names the readers.
#
#   ZP_FUZZ_BUILD  normal (default) or sanitize: which build's programs run
#   ZP_FUZZ_SEED   the first seed (default: the time); job k runs seed + k
#   ZP_FUZZ_JOBS   processes sharing the executions (default 1)
#   ZP_FUZZ_LOGS   where each job's output goes (default BUILD/fuzz-logs), less
#                  the library's own log lines (one or more an input)
#
# A finding fails its job; the job's log names the seed and the iteration, and
# ZP_FUZZ_SEED=seed ZP_FUZZ_ITERATIONS=iteration+1 with the test's filter repeats it.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

# reader: test program (under the build directory) and test filter.
readers=(
  "context-binaries tests/tools/tools_tests ReaderFuzz.ContextBinaries"
  "execute-requests tests/tools/tools_tests ReaderFuzz.ExecuteRequests"
  "graph-patches tests/tools/tools_tests ReaderFuzz.GraphPatches"
  "flat-messages tests/tools/tools_tests ReaderFuzz.FlatMessages"
  "op-packages tests/tools/tools_tests ReaderFuzz.OpPackages"
  "async-requests tests/tools/tools_tests ReaderFuzz.AsyncRequests"
  "polling-packets tests/tools/tools_tests ReaderFuzz.PollingPackets"
  "torb-interface tests/container_host/container_host_tests TorbHostFuzz.*"
  "record-names tests/container/container_tests RecordNamesFuzz.*"
  "updater tests/container/container_tests UpdaterFuzz.*"
  "zip-archives tests/container/container_tests ZipArchiveFuzz.*"
  "torb-metadata tests/container/container_tests TorbMetadataFuzz.*"
  "gpe tests/engine/gpe/engine_gpe_tests GpeFuzz.MutatedProgramsLoadOrAreRefused"
  "gpe-parsers tests/engine/gpe/engine_gpe_tests ParsersFuzz.*"
)

usage() {
  echo "usage: $0 READER [EXECUTIONS] | list" >&2
  exit 2
}
[ $# -ge 1 ] || usage
if [ "$1" = list ]; then
  for r in "${readers[@]}"; do echo "${r%% *}"; done
  exit 0
fi
reader=$1
executions=${2:-100000}
[[ "$executions" =~ ^[0-9]+$ ]] && [ "$executions" -gt 0 ] || usage
program="" filter=""
for r in "${readers[@]}"; do
  read -r name p f <<<"$r"
  if [ "$name" = "$reader" ]; then program=$p filter=$f; fi
done
[ -n "$program" ] || { echo "unknown reader '$reader' (see $0 list)" >&2; exit 2; }

case "${ZP_FUZZ_BUILD:-normal}" in
  normal) build="$root/build" ;;
  sanitize) build="$root/build-san" ;;
  *) usage ;;
esac
[ -x "$build/$program" ] || { echo "$build/$program is not built (scripts/build.sh ${ZP_FUZZ_BUILD:-normal})" >&2; exit 2; }
jobs=${ZP_FUZZ_JOBS:-1}
seed=${ZP_FUZZ_SEED:-$(( $(date +%s) % 1000000 ))}
logs=${ZP_FUZZ_LOGS:-$build/fuzz-logs}
mkdir -p "$logs"

each=$(( (executions + jobs - 1) / jobs ))
pids=()
for ((k = 0; k < jobs; ++k)); do
  log="$logs/$reader-$((seed + k)).log"
  ZP_FUZZ_SEED=$((seed + k)) ZP_FUZZ_ITERATIONS=$each \
    ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1} \
    UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1} \
    "$build/$program" --gtest_filter="$filter" 2>&1 | grep -av '^\[[0-9]\] ' >"$log" &
  pids+=($!)
done
failed=0
for ((k = 0; k < jobs; ++k)); do
  log="$logs/$reader-$((seed + k)).log"
  if wait "${pids[$k]}" && grep -q '^\[  PASSED  \]' "$log"; then
    echo "$reader seed $((seed + k)): $each executions, no finding"
  else
    echo "$reader seed $((seed + k)): FINDING, see $log"
    failed=1
  fi
done
echo "$reader: $((each * jobs)) executions in $jobs jobs from seed $seed, $([ $failed = 0 ] && echo 'no finding' || echo 'findings')"
exit $failed
