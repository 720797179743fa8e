#!/usr/bin/env bash
# Installs the build into a fresh prefix, then builds examples/cpp against it
# twice, with CMake (find_package(Gapbird)) and with pkg-config (gapbird.pc),
# and runs both: nothing from the build tree is used after the install.
#   tests/package/consumer.sh BUILD_DIR CXX
set -euo pipefail
build=$1
cxx=$2
source_dir=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cmake --install "$build" --prefix "$work/prefix" >/dev/null

check() {  # the output of one consumer
  grep -q '^one game: [0-9]* ticks, score ' "$1"
  grep -q '^final state: (struct-state ' "$1"
  grep -q '^batch: 256 games, 2000 steps, [0-9]* episodes ended$' "$1"
}

cmake -S "$source_dir/examples/cpp" -B "$work/with-cmake" -DCMAKE_PREFIX_PATH="$work/prefix" \
  -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$work/with-cmake" >/dev/null
"$work/with-cmake/gapbird-example" >"$work/cmake.out"
check "$work/cmake.out"

export PKG_CONFIG_PATH="$work/prefix/lib/pkgconfig"
# shellcheck disable=SC2046
"$cxx" -O2 "$source_dir/examples/cpp/main.cpp" -o "$work/with-pkg-config" \
  $(pkg-config --cflags --libs gapbird)
"$work/with-pkg-config" >"$work/pkg-config.out"
check "$work/pkg-config.out"
# The same program gives the same games however it was built.
cmp "$work/cmake.out" "$work/pkg-config.out"
echo "consumer.sh: built and ran examples/cpp with CMake and with pkg-config"
