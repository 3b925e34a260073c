#!/usr/bin/env bash
# The main job: installs what is missing, builds, writes the sample context
# binary and runs it end to end through the remote-call skeleton (see
# README.md). Arguments: the sample's dims (default 1,8,8,32).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dims=${1:-1,8,8,32}
"$root/scripts/setup.sh"
"$root/scripts/build.sh" normal
"$root/build/tools/zp_sample_context" "$root/build/sample_context.bin" "$dims"
"$root/build/tools/zp_host_runner" --graph "$root/build/sample_context.bin" --num_runs 50 --warmup_runs 2 \
  --enable_op_profiling
