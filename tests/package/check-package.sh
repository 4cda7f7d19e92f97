#!/usr/bin/env bash
# Installs the build into a scratch prefix, then builds and runs a consumer project through
# find_package(ORXLibLocal), and a second one through pkg-config.
#   check-package.sh BUILD_DIR SOURCE_DIR
set -euo pipefail
build=$1
here=$2
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

cmake --install "$build" --prefix "$scratch/prefix" >/dev/null
cmake -S "$here/consumer" -B "$scratch/consumer" -G Ninja \
  -DCMAKE_PREFIX_PATH="$scratch/prefix" >/dev/null
cmake --build "$scratch/consumer" >/dev/null
LD_LIBRARY_PATH="$scratch/prefix/lib:$scratch/prefix/lib64:${LD_LIBRARY_PATH:-}" \
  "$scratch/consumer/consumer" | grep -q '^linked .* 1$'

export PKG_CONFIG_PATH="$scratch/prefix/lib/pkgconfig:$scratch/prefix/lib64/pkgconfig"
# shellcheck disable=SC2046
c++ -std=c++20 "$here/consumer/main.cpp" -o "$scratch/pc-consumer" $(pkg-config --cflags --libs orxliblocal)
LD_LIBRARY_PATH="$scratch/prefix/lib:$scratch/prefix/lib64:${LD_LIBRARY_PATH:-}" \
  "$scratch/pc-consumer" | grep -q '^linked .* 1$'
echo "package ok"
