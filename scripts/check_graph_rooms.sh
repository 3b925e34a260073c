#!/usr/bin/env bash
# Checks that the rooms of engine/graph/ include only rooms below them:
# ops and memory (side by side), then runlists, then exec. The top of the
# folder (graph.h and its company) is where they meet and may be included by all.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root/engine/graph"
declare -A level=([ops]=0 [memory]=0 [runlists]=1 [exec]=2)
# A sideways include that is part of the design: persistent state tensors
# belong to ops.
allowed=" memory/persistent_state.cpp:ops/op.h "
bad=0
for room in ops memory runlists exec; do
  for f in "$room"/*; do
    while read -r inc; do
      r=${inc%%/*}
      [ "$r" = "$inc" ] && continue            # top of the folder
      [ "$r" = "$room" ] && continue
      if [ "${level[$r]}" -ge "${level[$room]}" ] && [[ "$allowed" != *" $f:$inc "* ]]; then
        echo "$f includes engine/graph/$inc (room $r is not below $room)"
        bad=1
      fi
    done < <(sed -n 's/^#include "engine\/graph\/\([^"]*\)".*/\1/p' "$f")
  done
done
exit $bad
