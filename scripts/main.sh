#!/usr/bin/env bash
# The main job: installs what is missing, builds, and runs the host runner
# against the DSP-side library.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh"
"$root/scripts/build.sh" normal
"$root/build/tools/zp_host_runner" "$@"
