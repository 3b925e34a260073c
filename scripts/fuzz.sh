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
  "perf-messages tests/backend/dispatch/backend_dispatch_tests PerfRowsFuzz.*"
  "control-messages tests/backend/loading/backend_loading_tests ControlFuzz.*"
  "load-payloads tests/backend/loading/backend_loading_tests PayloadFuzz.*"
  "core-tables tests/backend/loading/backend_loading_tests Multicore.MutatedCoreTablesAreAnsweredAndTheNextPacketRuns"
  "io-binding tests/backend/objects/backend_objects_tests BindingFuzz.*"
  "profile-records tests/backend/profiling/backend_profiling_tests ProfileRecordFuzz.*"
  "gbc-containers tests/backend/transport/backend_transport_tests GbcFuzz.*"
  "binary-info tests/backend/context/backend_context_tests ContextBinaryInfo.MutationsRunClean"
  "context-blobs tests/backend/context/backend_context_tests ContextBlob.SeededMutationsGiveOnly0Or5005"
  "blob-readers tests/backend/context/backend_context_tests Mutations.*"
  "spill-fill-barrels tests/backend/context/backend_context_tests SpillFill.MutatedBarrelsRunClean"
  "graph-loads tests/engine/api/engine_api_tests LoadFuzz.*"
  "graph-patch-apply tests/engine/api/engine_api_tests GraphPatch.MutatedPatchesAreAppliedOrRefusedWhole"
  "segmented-loads tests/engine/api/engine_api_tests SegmentedLoad.FuzzedTablesLoadRightOrFail"
  "allocator-sections tests/engine/graph/engine_graph_tests FuzzTest.*"
  "graph-runs tests/engine/graph/engine_graph_tests GraphLoadFuzz.Damaged*"
  "mc-blocks tests/engine/graph/engine_graph_tests McOps.MutatedBlocksStayInsideTheirRegions"
  "spill-fill-programs tests/engine/graph/engine_graph_tests SpillFill.MutatedProgramsStayInsideTheirRegions"
  "streams tests/engine/serial/engine_serial_tests StreamFuzz.RandomMutationsEndOnlyInTheReadersOwnErrors"
  "segment-records tests/engine/serial/engine_serial_tests SegmentTableFuzz.*"
  "op-param-words tests/ops/ops_tests ParamWordsFuzz.*"
  "op-conv-sparse tests/ops/ops_tests SparseFuzz.*"
  "op-fp16-detection tests/ops/ops_tests Fp16DetectionFuzz.*"
  "op-nms tests/ops/ops_tests NmsFuzz.*"
  "op-nms-multiclass tests/ops/ops_tests MultiClassNmsFast.FuzzedParametersAndSelectionInputs:MultiClassNmsReg.FuzzedTablesAndParametersAreRefusedOrRun"
  "op-int32-logical tests/ops/ops_tests Int32LogicalCumSumFuzz.*"
  "op-gather-fp16 tests/ops/ops_tests GatherFuzz.*"
  "op-index-copy tests/ops/ops_tests IndexCopyFuzz.*"
  "op-index-words tests/ops/ops_tests IndexWordsFuzz.*"
  "op-scatternd tests/ops/ops_tests ScatterNdCopy.FuzzedParameterWordsNeverWritePastTheOutput"
  "op-compose-weights tests/ops/ops_tests ComposeWeightsFuzz.*"
  "op-run-time-positions tests/ops/ops_tests PosFuzz.*"
  "op-write-placeholder tests/ops/ops_tests WritePlaceholderFuzz.*"
  "op-layout-shapes tests/ops/ops_tests LayoutShapesFuzz.*"
  "op-slice-windows tests/ops/ops_tests SliceWindowsFuzz.*"
  "op-edgepad tests/ops/ops_tests EdgePad.FuzzedAmountsPadLikeTheModelOrAreRefused"
  "op-decimate tests/ops/ops_tests DecimateOp.FuzzedStridesDecimateLikeTheModelOrAreRefused"
  "op-fp16-transformer tests/ops/ops_tests Fp16TransformerFuzz.*"
  "op-matmul tests/ops/ops_tests MatmulOpsFuzz.*"
  "op-moe-token-map tests/ops/ops_tests MoeTokenMapFuzz.*"
  "op-batch-ops tests/ops/ops_tests BatchOpsFuzz.*"
  "op-layernorm tests/ops/ops_tests LayernormFuzz.*"
  "op-norm-precalc tests/ops/ops_tests NormPrecalcFuzz.*"
  "op-reduce tests/ops/ops_tests ReduceFuzz.*"
  "op-fp16-grid-sample tests/ops/ops_tests Fp16GridSampleFuzz.*"
  "op-grid-sample tests/ops/ops_tests GridSampleFuzz.*"
  "op-fp16-resize tests/ops/ops_tests Fp16ResizeFuzz.*"
  "op-resize-bilinear tests/ops/ops_tests ResizeBilinearFuzz.*"
  "op-resize-near tests/ops/ops_tests ResizeNearFuzz.*"
  "op-roi-attn tests/ops/ops_tests RoiAttnFuzz.BoundaryWordsEndInAStatusAndStayInsideTheOutputs"
  "op-extract-glimpse tests/ops/ops_tests ExtractGlimpse.FuzzWindowsAndFlagsAgainstTheModel"
  "op-masked-softmax tests/ops/ops_tests MaskedSoftmaxFuzz.*"
  "op-activations16 tests/ops/ops_tests Activation16Fuzz.*"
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
