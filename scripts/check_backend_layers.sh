#!/usr/bin/env bash
# Checks that the backend's folders depend one way: messages at the top, data
# formats at the bottom. A folder includes and links only folders of a lower
# rank (or itself); folders of one rank do not reach each other.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
declare -A rank=([loading]=8 [provider]=7 [router]=6 [translate]=5 [oppackage]=4 [profiling]=4 [context]=3
                 [objects]=2 [transport]=1)
bad=0
# The exported headers under backend/<folder>/include/ are included by bare name.
declare -A owner=()
while IFS= read -r -d '' h; do
  d=${h#backend/}; owner[$(basename "$h")]=${d%%/*}
done < <(find backend -path '*/include/*' -name '*.h' -print0)
for d in backend/*/; do
  d=${d%/}; d=${d#backend/}
  [ -n "${rank[$d]:-}" ] || { echo "backend/$d has no rank in $0"; bad=1; }
done
while IFS= read -r -d '' f; do
  from=${f#backend/}; from=${from%%/*}
  while read -r to; do
    [ "$to" = "$from" ] && continue
    if [ -z "${rank[$to]:-}" ] || [ "${rank[$to]}" -ge "${rank[$from]}" ]; then
      echo "$f includes backend/$to/ (rank ${rank[$to]:-?}; backend/$from/ is rank ${rank[$from]})"
      bad=1
    fi
  done < <({ sed -n 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*"backend\/\([a-z_]*\)\/.*/\1/p' "$f"
             sed -n 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*"\([^"/]*\)".*/\1/p' "$f" |
               while read -r n; do [ -n "${owner[$n]:-}" ] && echo "${owner[$n]}"; done; } | sort -u)
done < <(find backend -mindepth 2 -type f \( -name '*.h' -o -name '*.cpp' \) -print0)
for d in "${!rank[@]}"; do
  lists=backend/$d/CMakeLists.txt
  [ -f "$lists" ] || continue
  for to in $(grep -o 'backend_[a-z]*' "$lists" | sed 's/^backend_//' | sort -u); do
    [ "$to" = "$d" ] && continue
    [ "$to" = context_schemas ] && continue
    if [ -z "${rank[$to]:-}" ] || [ "${rank[$to]}" -ge "${rank[$d]}" ]; then
      echo "$lists links backend_$to (rank ${rank[$to]:-?}; backend/$d/ is rank ${rank[$d]})"
      bad=1
    fi
  done
done
exit $bad
