#!/usr/bin/env bash
# The main job: installs what is missing, builds the library and the two
# tools it needs (not the test suites or benches), writes a sample context
# binary and runs it end to end through the remote-call skeleton (see
# README.md).
#
#   scripts/main.sh                  the sample classifier (cnn)
#   scripts/main.sh transformer      the sample encoder block
#   scripts/main.sh add [dims]       the two-op sample (default dims 1,8,8,32)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
model=${1:-cnn}
case "$model" in
  cnn | transformer) extra=() ;;
  add) extra=("${2:-1,8,8,32}") ;;
  *) echo "usage: $0 [cnn | transformer | add [dims]]" >&2; exit 2 ;;
esac
"$root/scripts/setup.sh"
"$root/scripts/build.sh" normal ZeltoPexilV81Skel zp_sample_context_gen zp_host_runner
# The DSP's debug output goes to the device log, not the runner's report.
export ZP_DEVICE_LOG="${ZP_DEVICE_LOG:-$root/build/device.log}"
: > "$ZP_DEVICE_LOG"
"$root/build/tools/zp_sample_context" --model "$model" "$root/build/sample_context.bin" "${extra[@]}"
"$root/build/tools/zp_host_runner" --graph "$root/build/sample_context.bin" --num_runs 50 --warmup_runs 2 \
  --enable_op_profiling
echo "device log: $ZP_DEVICE_LOG"
