#!/usr/bin/env bash
# Checks the rooms of ops/: a room includes ops/common/ and the layers below
# ops/ (engine, kernels, common, platform), never another room; ops/common/
# includes no room; no layer below ops/ includes an op header; and every source
# file sits in a room. A sideways include that is part of the design is listed
# in `allowed` with its reason.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
# "<file>:<included room file>" pairs, each with its reason.
allowed=" "
bad=0
for f in ops/*; do
  [ -d "$f" ] || [ "$f" = ops/CMakeLists.txt ] || { echo "$f is not in a room"; bad=1; }
done
while IFS= read -r -d '' f; do
  room=${f#ops/}
  room=${room%%/*}
  while read -r inc; do
    r=${inc%%/*}
    [ "$r" = "$room" ] && continue
    [ "$r" = common ] && [ "$room" != common ] && continue
    if [[ "$allowed" != *" $f:$inc "* ]]; then
      echo "$f includes ops/$inc (room $r; a room includes only itself and ops/common/)"
      bad=1
    fi
  done < <(sed -n 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*"ops\/\([^"]*\)".*/\1/p' "$f")
done < <(find ops -mindepth 2 -type f \( -name '*.h' -o -name '*.cpp' \) -print0)
for layer in common platform kernels engine; do
  while IFS= read -r hit; do
    echo "$hit: a layer below ops/ includes an op header"
    bad=1
  done < <(grep -rn --include='*.h' --include='*.cpp' --include='*.c' -E '^[[:space:]]*#[[:space:]]*include[[:space:]]*"ops/' "$layer" || true)
done
exit $bad
