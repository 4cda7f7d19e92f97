#!/usr/bin/env bash
# Makes the Debian packages of a build folder with cpack and checks what each one holds and
# depends on. Exits 77 (skipped) where dpkg-deb is missing.
#   check-deb.sh BUILD_DIR
set -euo pipefail
build=$1
command -v dpkg-deb >/dev/null || { echo "no dpkg-deb: skipped"; exit 77; }
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

fail() {
  echo "deb: FAILED: $*" >&2
  exit 1
}

cpack -G DEB --config "$build/CPackConfig.cmake" -B "$scratch" >/dev/null
runtime=$(echo "$scratch"/orxliblocal_*.deb)
dev=$(echo "$scratch"/orxliblocal-dev_*.deb)
[[ -f $runtime ]] || fail "no runtime package"
[[ -f $dev ]] || fail "no -dev package"

listing() { dpkg-deb -c "$1" | awk '{print $6}' | sed 's|^\./|/|'; }
listing "$runtime" >"$scratch/runtime.txt"
listing "$dev" >"$scratch/dev.txt"

expect() {  # expect LIST PATTERN: some entry of LIST matches PATTERN
  grep -qE "$2" "$scratch/$1.txt" || fail "$1 package lacks $2"
}
refuse() {
  if grep -qE "$2" "$scratch/$1.txt"; then fail "$1 package holds $2"; fi
}
expect runtime '^/usr/bin/orxlocal$'
for lib in ORXCommon ORXCore ORXMessage ORXLibLocal; do
  expect runtime "^/usr/lib/.*lib$lib\.so\.0$"
  expect runtime "^/usr/lib/.*lib$lib\.so\.[0-9]+\.[0-9]+\.[0-9]+$"
  expect dev "^/usr/lib/.*lib$lib\.so$"
  refuse runtime "^/usr/lib/.*lib$lib\.so$"
done
refuse runtime '^/usr/include/'
refuse runtime '\.(pc|cmake)$'
expect dev '^/usr/include/ORX/ORXLibLocal/ORXLibLocal\.h$'
expect dev '^/usr/include/ORX/ORXLibLocal/ORXPerfDataProducer\.h$'
expect dev '^/usr/lib/.*cmake/ORXLibLocal/ORXLibLocalConfig\.cmake$'
expect dev '^/usr/lib/.*cmake/ORXLibLocal/ORXLibLocalTargets\.cmake$'
expect dev '^/usr/lib/.*pkgconfig/orxliblocal\.pc$'
refuse dev '^/usr/include/ORX/ORXCore/ORXNamedEventFormat\.h$'
refuse dev '^/usr/bin/'

depends=$(dpkg-deb -f "$runtime" Depends)
for need in libssl libpugixml libuuid libstdc; do
  [[ $depends == *"$need"* ]] || fail "runtime Depends lacks $need: $depends"
done
[[ $(dpkg-deb -f "$dev" Depends) == *"orxliblocal (="* ]] || fail "-dev does not depend on the runtime"

# Release builds package stripped binaries.
if grep -qE '^CMAKE_BUILD_TYPE:[A-Z]+=(Release|RelWithDebInfo|MinSizeRel)$' "$build/CMakeCache.txt"; then
  dpkg-deb -x "$runtime" "$scratch/root"
  for f in "$scratch/root/usr/bin/orxlocal" "$scratch"/root/usr/lib/libORXLibLocal.so.0.*; do
    if readelf -S "$f" | grep -q '\.debug_info'; then fail "$f is not stripped"; fi
  done
fi
echo "deb ok"
