#!/usr/bin/env bash
# The main job: installs what is missing, builds, writes the sample graph and
# runs it end to end through the library's exported graph interface (see
# README.md). Arguments: the sample's dims (default 1,8,8,32).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dims=${1:-1,8,8,32}
"$root/scripts/setup.sh"
"$root/scripts/build.sh" normal
"$root/build/tools/zp_sample_graph" "$root/build/sample_graph.bin" "$dims"
"$root/build/tools/zp_host_runner" "$root/build/sample_graph.bin" "$dims"
