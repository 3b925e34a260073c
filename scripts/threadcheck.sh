#!/usr/bin/env bash
# threadcheck.sh [drd|helgrind] [<test executable> <gtest filter>]
# Runs threaded tests under a valgrind thread checker (ThreadSanitizer does not
# support this 32-bit image), in the valgrind build (build-vg/). Without a test
# named, runs every entry of the list below.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
tool=${1:-drd}
"$root/scripts/setup.sh"
"$root/scripts/build.sh" valgrind >/dev/null

# <test executable> <gtest filter>: the threaded tests of each folder.
default_list=(
  "kernels_tests" "ContinueBkgrnd.*:ContinueDual.*"
  "engine_os_tests" "Dma*:Overlapped*:Futex*:OsThread*:Tolm*:Vtcm*:*VtcmYield*:Mc*:ChildGraph*:Env*:InitWorker*:Pmu.*"
  "platform_tests" "FenroSignal.*:VirtualClock.*:Crm.*:FenroMutex.*:FenroCond.*:SeduTimer.*"
  "engine_graph_tests" "Registry.*:Construction*:DirectConstruction.*:Compile.*:ExecTest.*:YieldTest.*:SubgraphTest.*:PmuSampling*"
  "backend_transport_tests" "DspMutex.*:DspCondVar.*:DspSignal.*:DspThread.*:SleepMicroseconds.*"
  "backend_objects_tests" "*Threads*"
  "backend_provider_tests" "ProviderSingleton.*:*Threads*:Restart.ASecond*:Restart.Concurrent*:Restart.Waiters*:Restart.MultiCore*"
  "backend_transport_host_tests" "SkelThreads.*"
  "skel_tests" "*Threads*"
  "engine_api_tests" "Execute.TwoThreads*"
  "engine_gpe_tests" "Wrappers.TwoThreads*"
  "socinfo_tests" "LoggerTest.ThreadsLogToOneFileWithoutTornWrites"
  # The container interface: eight threads on two containers.
  "container_tests" "TorbInterfaceThreads.*"
  "kernels_tests" "Tolm1x1.FourThreads*"
  "platform_tests" "TolmUnit.EveryThread*"
  "backend_context_tests" "ContextGroupRegistry.Threads*"
  "backend_loading_tests" "LoadThreads.*:ContextBin.AnAbort*:GraphEnvThreads.*"
  # Mxfp4 decompression slices on threads at once.
  "ops_tests" "Mxfp4Decompress.SlicesConvertEachBlockOnceAndNothingElse"
  "ops_tests" "CroutonAddCompile.*"
  "ops_tests" "FusedBiasScaleCompile.*"
  "ops_tests" "SoftmaxCroutonCompiled.*"
  # DSP queues: the stand-in and the queue import.
  "platform_tests" "DspQueue.*"
  "backend_transport_tests" "DspQueueImport.*"
  "backend_router_tests" "*Threads*"
  # Weight preparation ops divided among concurrent slices.
  "ops_tests" "ConvertToSigned.TheDividedPath*:TokenKScale.Slices*:VectorQuantExpansion.RoundTrips*:BlockQuantExpansion.RowWalks*"
  "ops_tests" "PowerVector.ThreeSlices*"
  "engine_graph_tests" "McOps.*:McGraph.*:SpillFillGraph.*:DmaCheckpoints.*"
  # The 16-to-8-bit crouton requantization, two slices at once.
  "ops_tests" "RequantizeOptCrouton.TwoSlices*"
  "ops_tests" "PluginPackageThreads.*:OpClassesPackageThreads.*"
  # Executions by the remote call and the polling queues while a graph goes.
  "backend_loading_tests" "ExecuteThreads.*:Multicore.*:Polling.QueuePackets*:Polling.AFailedRelease*:Polling.ClosingAfter*:Polling.AnExecutePacketMet*"
  # Staging copies held by the paused DMA engine, and graphs run for the cached-weights bound.
  "ops_tests" "DynamicDma.BlockingForms*:Staging.TheBlockAfterAFullRing*:CachedBound.*"
  # Hadamard passes, up to four slices at once.
  "ops_tests" "HadamardSlices.*"
  # The MoE ops' slices on threads at once.
  "ops_tests" "MoeTokenMap.SlicesOwn*:MoeGather.SlicesWrite*:MoeSwish.ActiveBlocksInSlices:MoeMul.ActiveBlocksInSlices:MoeScatter.SlicesOwn*"
  # Score filter masks, up to twelve slices at once.
  "ops_tests" "ScoreMasks.SlicesWithoutAShare*:ScoreMasksCoarse.*"
  # Segmented reading on the deserialization workers.
  "engine_graph_tests" "DeserWorkerPool.*:DeserJobScheduling.*"
  # Segmented graphs loaded on the workers through the exported interface.
  "engine_api_tests" "SegmentedLoad.*"
  # Asynchronous requests, their workers and aborts; patches and configuration beside executions.
  "backend_loading_tests" "Async*:ThreadContext.*:ThreadWrapper.*:ThreadPools.*:Patch.APatchDuring*:Patch.AContexts*:Configured.AConfigurationWaits*:ContextCreateAbort.DuringATwoGraph*"
  "tools_tests" "AsyncRoad.*:HostRoad.ExecutionsRunOnWhileAnotherThread*"
  # A plug-in kernel that takes every thread of the run at once.
  "ops_tests" "PluginExclusiveThreads.*"
  # Constant node ids taken on several threads.
  "backend_translate_tests" "ConstNodes.ConcurrentIdsNeverRepeat"
  # GPE prepare on worker threads.
  "engine_gpe_tests" "Build.PrepareSplitsTheNodesStridedOverTheWorkers:Build.RacingFailuresReportExactlyOneNode:PrepareWork.OneCompareAndSwapWinsTheErrorFlag"
)

# DRD takes the atomic instructions on the futex primitives' own words for plain
# accesses; their suppressions cover only those words.
# The compiler takes operator new to return 16-byte aligned blocks (it fills
# them with aligned vector stores); valgrind's allocator gives 8 by default.
tool_opts=(--alignment=16)
[ "$tool" = drd ] && tool_opts+=(--suppressions="$root/tests/engine/os/drd.supp")

run_one() {
  local exe path
  exe=$1
  path=$(find "$root/build-vg/tests" -type f -name "$exe" -perm -u+x | head -1)
  [ -n "$path" ] || { echo "no test executable $exe" >&2; return 1; }
  echo "== $tool: $exe --gtest_filter=$2"
  valgrind --tool="$tool" "${tool_opts[@]}" --error-exitcode=1 --quiet "$path" --gtest_filter="$2" --gtest_brief=1
}

if [ $# -ge 3 ]; then
  run_one "$2" "$3"
else
  for ((i = 0; i < ${#default_list[@]}; i += 2)); do
    run_one "${default_list[i]}" "${default_list[i+1]}"
  done
fi
