#!/usr/bin/env bash
# Installs what the build and the tests need, and nothing that is already there.
set -euo pipefail

# valgrind (scripts/threadcheck.sh) aborts at start-up on a 32-bit image
# without the 32-bit C library's debug symbols: libc6-dbg:i386.
# rapidjson-dev is header-only (architecture "all"), so it serves the 32-bit build as it is;
# libgemmlowp-dev is header-only too (the GEMM the matrix benches compare with).
# lld links the test and bench programs (about a quarter of the default linker's CPU time).
native=(cmake ninja-build g++ g++-multilib flatbuffers-compiler ccache valgrind rapidjson-dev libgemmlowp-dev lld)
i386=(libfmt-dev:i386 libflatbuffers-dev:i386 libgtest-dev:i386 libbenchmark-dev:i386 libc6-dbg:i386)

missing=()
for p in "${native[@]}" "${i386[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q '^install ok installed$' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
if ! dpkg --print-foreign-architectures | grep -qx i386; then
  $sudo dpkg --add-architecture i386
fi
echo "installing: ${missing[*]}"
$sudo apt-get update -qq
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
