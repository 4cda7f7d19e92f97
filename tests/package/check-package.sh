#!/usr/bin/env bash
# Installs the build into a scratch prefix and uses it the way an agent module would: a CMake
# project through find_package(ORXLibLocal) (with no C++ standard of its own and OpenSSL
# hidden from it), a plain compiler line through pkg-config, the installed orxlocal, and the
# examples. Nothing runs with LD_LIBRARY_PATH: the installed files find their libraries by RPATH.
# Before that it checks the interface in its physical form: only public headers are installed,
# each complete with what it includes; the libraries export no internal name, and every export
# carries the library's version node.
#   check-package.sh BUILD_DIR SOURCE_DIR
set -euo pipefail
build=$1
here=$2
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
unset LD_LIBRARY_PATH
prefix=$scratch/prefix

fail() {
  echo "package: FAILED: $*" >&2
  exit 1
}

cmake --install "$build" --prefix "$prefix" >/dev/null
"$prefix/bin/orxlocal" --version >/dev/null || fail "the installed orxlocal does not start"

# What a module never includes: every header under an internal/ folder of the sources (the SID
# cache's store, the named-event file and folder, the log targets, the module's own entry and
# statics...). Matched by name too, so such a header installed under another folder is caught.
mapfile -t internal_headers < <(find "$here/../../agent/core/src" -path '*/internal/*.h' -printf '%f\n' | sort)
[[ ${#internal_headers[@]} -gt 0 ]] || fail "no internal headers found under $here/../../agent/core/src"
# What no library exports (extended regular expressions over nm -DC): the same internals, by
# the names they define.
internal_symbols=(
  'ORX::detail::' 'ORX::(cachefile|cachecheck|cachemend|cachemark|logtarget)::'
  'ORXSIDCacheImpl' 'ORXSIDCacheLogic' 'ORXCacheLogic' 'ORXMappedMemoryManager'
  'ORXSharedMemoryManager' 'ORXFlatSortedArray' 'ORXPrivateCacheFile' 'ORXRegionReader'
  'ORXHeapReport' 'ORXHeapBlockInfo' 'ORXCacheFileHeader' 'ORXCacheFileLockPolicy'
  'ORXCacheCheck' 'ORXCacheSalvage' 'ORXCacheMend' 'ORXHashSlots' 'ORXIndexHints'
  'ORXNamedEventHeader'
  'ORX::(checkSharedMemoryHeap|resolveThrough|moduleEntryPoint)\('
  'ORX::(checkOwnedFolder|makeReplacementFile|discardReplacementFile|moveReplacementIntoPlace)\('
  'ORX::(replaceFileWith|keepDamagedCopy|keepDamagedCopyOf|isZeroRange|pathNamesDescriptor)\('
  'ORX::(hasRandomSuffix|lockWholeFile|removeUnusedFile)\('
)

# Only public headers are installed, and each includes only installed headers: quoted includes
# are ours (beside the header or by folder), and so are <ORXCommon/...> and its siblings.
includedir=$prefix/include/ORX
[[ -f $includedir/ORXLibLocal/ORXLibLocal.h ]] || fail "no headers under $includedir"
mapfile -t headers < <(cd "$includedir" && find . -type f | sed 's|^\./||' | sort)
for header in "${headers[@]}"; do
  [[ $header == */internal/* || $header == internal/* ]] && fail "an internal header is installed: $header"
  for internal in "${internal_headers[@]}"; do
    [[ ${header##*/} == "$internal" ]] && fail "an internal header is installed: $header"
  done
  while IFS= read -r include; do
    name=${include:1}
    case $include in
      '"'*) [[ -f $includedir/$(dirname "$header")/$name || -f $includedir/$name ]] ;;
      '<'ORXCommon/* | '<'ORXCore/* | '<'ORXMessage/* | '<'ORXLibLocal/*) [[ -f $includedir/$name ]] ;;
      *) true ;;
    esac || fail "$header includes $name, which is not installed"
  done < <(sed -nE 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*([<"][^>"]+).*/\1/p' "$includedir/$header")
done
# Each compiles alone against the installed tree, as a module's first include.
# shellcheck disable=SC2016
printf '%s\n' "${headers[@]}" | xargs -P "$(nproc)" -I{} sh -c \
  'echo "#include <$2>" | g++ -std=c++20 -fsyntax-only -x c++ -I"$1" - 2>/dev/null || echo "$2"' \
  sh "$includedir" {} >"$scratch/incomplete.txt"
[[ -s $scratch/incomplete.txt ]] && fail "headers that do not compile alone: $(tr '\n' ' ' <"$scratch/incomplete.txt")"

# Only the API leaves the shared libraries, under the library's version node <NAME>_<MAJOR>
# (ORXCORE_0 for libORXCore.so.0): objdump -T names it on every symbol the library defines.
declare -A version_node library_soname
for lib in "$prefix"/lib*/libORX*.so.*.*.*; do
  exported=$(nm -DC --defined-only "$lib")
  for pattern in "${internal_symbols[@]}"; do
    hits=$(grep -E -- "$pattern" <<<"$exported" | head -n 3) || true
    [[ -z $hits ]] || fail "${lib##*/} exports internal names ($pattern): $hits"
  done
  soname=$(objdump -p "$lib" | awk '$1 == "SONAME" {print $2}')
  name=${soname#lib}
  node=${name%%.so.*}
  node=${node^^}_${soname##*.so.}
  nodes=$(objdump -p "$lib" | sed -n '/^Version definitions:/,/^$/p' | awk '$2 == "0x00" {print $4}')
  [[ $nodes == "$node" ]] || fail "${lib##*/} defines the version nodes '$nodes', not $node"
  others=$(objdump -T "$lib" | awk -v node="$node" \
    'NF >= 4 && $0 !~ /\*UND\*/ && $(NF-1) != node && $1 ~ /^[0-9a-f]+$/ {print $NF}' | head -n 3)
  [[ -z $others ]] || fail "${lib##*/} exports symbols outside $node: $others"
  version_node[${name%%.so.*}]=$node
  library_soname[${name%%.so.*}]=$soname
done

cmake -S "$here/consumer" -B "$scratch/consumer" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" \
  -DCMAKE_DISABLE_FIND_PACKAGE_OpenSSL=TRUE -DCMAKE_DISABLE_FIND_PACKAGE_pugixml=TRUE >/dev/null
cmake --build "$scratch/consumer" >/dev/null
"$scratch/consumer/consumer" | grep -q '^linked .* 1$' || fail "the CMake consumer"
# A module built against the package binds to the nodes of the libraries it calls.
for library in ORXCommon ORXLibLocal; do
  soname=${library_soname[$library]}
  objdump -p "$scratch/consumer/consumer" | sed -n "/required from ${soname//./\\.}:/,/required/p" |
    grep -qw "${version_node[$library]}" ||
    fail "the CMake consumer does not ask for ${version_node[$library]} of $soname"
done

export PKG_CONFIG_PATH="$prefix/lib/pkgconfig:$prefix/lib64/pkgconfig"
libdir=$(pkg-config --variable=libdir orxliblocal)
cxxstd=$(pkg-config --variable=cxxstd orxliblocal)
[[ $cxxstd == c++20 ]] || fail "orxliblocal.pc names the standard '$cxxstd'"
# shellcheck disable=SC2046
g++ -std="$cxxstd" "$here/consumer/main.cpp" -o "$scratch/pc-consumer" \
  $(pkg-config --cflags --libs orxliblocal) -Wl,-rpath,"$libdir"
# The Cflags leave the standard to the consumer: a C++23 build stays C++23.
cat >"$scratch/cxx23.cpp" <<'CPP'
#include <ORXLibLocal/ORXLibLocal.h>
static_assert(__cplusplus > 202002L, "the package's flags changed the consumer's standard");
int main() {}
CPP
# shellcheck disable=SC2046
g++ -std=c++23 -fsyntax-only "$scratch/cxx23.cpp" $(pkg-config --cflags orxliblocal) ||
  fail "a C++23 consumer through pkg-config"
"$scratch/pc-consumer" | grep -q '^linked .* 1$' || fail "the pkg-config consumer"

# A reader given a temporary name would keep a dangling reference: it must not compile.
cat >"$scratch/dangling.cpp" <<'CPP'
#include <ORXLibLocal/ORXPerfDataCache.h>
int main() { ORX::ORXPerfDataCacheReader reader(ORX::ORXEID(), 0, "cpu"); }
CPP
# shellcheck disable=SC2046
if g++ -std="$cxxstd" -c "$scratch/dangling.cpp" -o "$scratch/dangling.o" $(pkg-config --cflags orxliblocal) \
  2>/dev/null; then
  fail "ORXPerfDataCacheReader accepts a temporary name"
fi
# The examples, built against the installed package and run in a scratch agent folder.
cmake -S "$here/../../examples" -B "$scratch/examples" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" \
  >/dev/null
cmake --build "$scratch/examples" >/dev/null
export ORX_AGENT_DIR="$scratch/agent" ORX_EVENT_DIR="$scratch/events"
export ORX_UPLOADS_DIR="$scratch/uploads" ORX_PLUGINS_DIR="$scratch/plugins"
mkdir -p "$ORX_PLUGINS_DIR/vmtools"
cat >"$ORX_PLUGINS_DIR/vmtools/vmtools.voc" <<'VOC'
<?xml version="1.0" encoding="UTF-8"?>
<vocabulary version="2.4.1"><entry name="vm.start">Start</entry></vocabulary>
VOC
run_example() {  # run_example NAME EXPECTED_LINE [ARGS...]
  local name=$1 expected=$2
  shift 2
  "$scratch/examples/$name" "$@" >"$scratch/$name.out" 2>&1 || fail "example $name: $(cat "$scratch/$name.out")"
  grep -qxF "$expected" "$scratch/$name.out" || fail "example $name printed: $(cat "$scratch/$name.out")"
}
run_example request_cancel "cancelled"
run_example sid_cache "resolved S-1-5-21-1000-513" "$scratch/sid.cache"
"$prefix/bin/orxlocal" sid --file "$scratch/sid.cache" dump >"$scratch/sid_dump.out" 2>&1 ||
  fail "orxlocal sid dump: $(cat "$scratch/sid_dump.out")"
grep -qxF "S-1-5-21-1000-512: S-1-5-21-1000-548" "$scratch/sid_dump.out" ||
  fail "the records of sid_cache: $(cat "$scratch/sid_dump.out")"
run_example perf_cache "sample 3 cpu 30%"
run_example vocabularies "vmtools 2.4.1"
echo "package ok"
