#!/usr/bin/env bash
# test.sh [normal|sanitize|all]: installs what is missing, builds and runs every
# test. "all" (the default) runs the normal suite, then the sanitizer suite.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
kind=${1:-all}
"$root/scripts/setup.sh"
run() {
  local k=$1 dir=$2
  "$root/scripts/build.sh" "$k"
  # Sanitizer runtime settings: fail on the first report, keep leak checks on.
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    ctest --test-dir "$dir" -j "$(nproc)" --output-on-failure --timeout 600
}
case "$kind" in
  normal) run normal "$root/build" ;;
  sanitize) run sanitize "$root/build-san" ;;
  all) run normal "$root/build"; run sanitize "$root/build-san" ;;
  *) echo "usage: $0 [normal|sanitize|all]" >&2; exit 2 ;;
esac
