#!/usr/bin/env bash
# Builds the Debian packages (debian/, with dpkg-buildpackage) from a copy of the source tree,
# checks what each one holds and asks for, unpacks them all into a scratch root and uses them
# from there (the tool, its man page and its completion, a CMake consumer of the -dev package),
# and runs lintian on the source and binary packages: any error, warning or pedantic tag
# fails. Exits 77 (skipped) where the Debian tools are missing.
#   check-deb.sh SOURCE_DIR VERSION
set -euo pipefail
source_dir=$1
version=$2
for tool in dpkg-buildpackage dh lintian man; do
  command -v "$tool" >/dev/null || { echo "no $tool: skipped"; exit 77; }
done
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
unset LD_LIBRARY_PATH

fail() {
  echo "deb: FAILED: $*" >&2
  exit 1
}

# The tree as it stands (committed or not), without build folders.
tree=$scratch/src/orxliblocal-$version
mkdir -p "$tree"
if git -C "$source_dir" rev-parse --show-toplevel >/dev/null 2>&1; then
  git -C "$source_dir" ls-files -z --cached --others --exclude-standard |
    (cd "$source_dir" && while IFS= read -r -d '' f; do [[ -e $f ]] && printf '%s\0' "$f"; done) |
    tar -C "$source_dir" --null -T - -cf - | tar -C "$tree" -xf -
else
  tar -C "$source_dir" --exclude='./build*' --exclude='./obj-*' -cf - . | tar -C "$tree" -xf -
fi
changelog_version=$(cd "$tree" && dpkg-parsechangelog -S Version)
[[ $changelog_version == "$version" ]] ||
  fail "debian/changelog is at $changelog_version, the project at $version"

(cd "$tree" && DEB_BUILD_OPTIONS="nocheck parallel=$(nproc)" dpkg-buildpackage -us -uc) \
  >"$scratch/build.log" 2>&1 || { tail -n 40 "$scratch/build.log" >&2; fail "dpkg-buildpackage"; }

arch=$(dpkg-architecture -qDEB_HOST_ARCH)
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
libdir=/usr/lib/$multiarch
deb() { echo "$scratch/src/${1}_${version}_$arch.deb"; }
listing() { dpkg-deb -c "$(deb "$1")" | awk '$1 !~ /^d/ {print $6}' | sed 's|^\./|/|'; }
# holds PACKAGE PATTERN...: the package holds exactly the files the patterns match, besides its
# copyright and changelog, and each pattern matches one.
holds() {
  local package=$1 pattern
  shift
  listing "$package" >"$scratch/$package.txt"
  for pattern in "$@" "^/usr/share/doc/$package/copyright$" "^/usr/share/doc/$package/changelog\.gz$"; do
    grep -qE "$pattern" "$scratch/$package.txt" || fail "$package lacks $pattern"
  done
  local others any
  any=$(printf '%s|' "$@")
  others=$(grep -vE "${any}^/usr/share/doc/$package/" "$scratch/$package.txt") &&
    fail "$package also holds: $others"
  return 0
}

declare -A soname_package=([ORXCommon]=liborxcommon0 [ORXCore]=liborxcore0
  [ORXMessage]=liborxmessage0 [ORXLibLocal]=liborxliblocal0)
for lib in "${!soname_package[@]}"; do
  package=${soname_package[$lib]}
  # One shared library per package, named after its SONAME, in the multiarch folder.
  holds "$package" "^$libdir/lib$lib\.so\.0$" "^$libdir/lib$lib\.so\.$version$"
  dpkg-deb -x "$(deb "$package")" "$scratch/one"
  soname=$(readelf -d "$scratch/one$libdir/lib$lib.so.$version" | sed -n 's/.*SONAME.*\[\(.*\)\]/\1/p')
  [[ $soname == "lib$lib.so.0" ]] || fail "lib$lib has SONAME '$soname'"
  if readelf -S "$scratch/one$libdir/lib$lib.so.$version" | grep -q '\.debug_info'; then
    fail "lib$lib is not stripped"
  fi
  rm -rf "$scratch/one"
  # Programs built against it ask for this release's minor version (shlibs); ldconfig runs by
  # trigger, not from maintainer scripts.
  shlibs=$(dpkg-deb -I "$(deb "$package")" shlibs)
  [[ $shlibs == "lib$lib 0 $package (>= $version), $package (<< "*")" ]] ||
    fail "$package shlibs: $shlibs"
  [[ $(dpkg-deb -I "$(deb "$package")" triggers | grep -v '^#') == "activate-noawait ldconfig" ]] ||
    fail "$package has no ldconfig trigger"
  for script in postinst postrm; do
    if dpkg-deb -I "$(deb "$package")" "$script" >/dev/null 2>&1; then fail "$package has a $script"; fi
  done
done
for need in libssl libuuid; do
  [[ $(dpkg-deb -f "$(deb liborxcore0)" Depends) == *"$need"* ]] || fail "liborxcore0 does not need $need"
done
[[ $(dpkg-deb -f "$(deb liborxmessage0)" Depends) == *libpugixml* ]] || fail "liborxmessage0 does not need pugixml"

holds liborxliblocal-dev '^/usr/include/ORX/' "^$libdir/libORX(Common|Core|Message|LibLocal)\.so$" \
  "^$libdir/cmake/ORXLibLocal/ORXLibLocal(Config|ConfigVersion|Targets|Targets-[a-z]+)\.cmake$" \
  "^$libdir/pkgconfig/orxliblocal\.pc$"
grep -qxF /usr/include/ORX/ORXLibLocal/ORXLibLocal.h "$scratch/liborxliblocal-dev.txt" ||
  fail "-dev lacks ORXLibLocal.h"
if grep -qxF /usr/include/ORX/ORXCore/ORXNamedEventFormat.h "$scratch/liborxliblocal-dev.txt"; then
  fail "-dev holds an internal header"
fi
# The guide and the examples come with the -dev package, as plain files to read and copy.
doc=/usr/share/doc/liborxliblocal-dev
for file in README.md docs/README.md docs/sid-cache.md examples/CMakeLists.txt examples/sid_cache.cpp; do
  grep -qxF "$doc/$file" "$scratch/liborxliblocal-dev.txt" || fail "-dev lacks $doc/$file"
done
dev_depends=$(dpkg-deb -f "$(deb liborxliblocal-dev)" Depends)
for package in "${soname_package[@]}"; do
  [[ $dev_depends == *"$package (= $version)"* ]] || fail "-dev Depends lacks $package: $dev_depends"
done

holds orxlocal '^/usr/bin/orxlocal$' '^/usr/share/man/man1/orxlocal\.1\.gz$' \
  '^/usr/share/bash-completion/completions/orxlocal$'
# The tool is built from the libraries' objects: it asks for what dpkg-shlibdeps finds in it (the
# system libraries below ours), none of our library packages, and runs from its package alone.
tool_depends=$(dpkg-deb -f "$(deb orxlocal)" Depends)
[[ $tool_depends == *liborx* ]] && fail "orxlocal depends on a library of ours: $tool_depends"
for need in libc6 libstdc++6 libssl libuuid libpugixml; do
  [[ $tool_depends == *"$need"* ]] || fail "orxlocal does not depend on $need: $tool_depends"
done
dpkg-deb -x "$(deb orxlocal)" "$scratch/tool"
[[ $("$scratch/tool/usr/bin/orxlocal" --version) == *"$version"* ]] ||
  fail "orxlocal does not run from its own package"

# Every package unpacked into one root, used from there.
root=$scratch/root
for package in "${soname_package[@]}" liborxliblocal-dev orxlocal; do
  dpkg-deb -x "$(deb "$package")" "$root"
done
[[ $("$root/usr/bin/orxlocal" --version) == *"$version"* ]] || fail "the unpacked orxlocal"
man_warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -E UTF-8 -l -Tutf8 -Z \
  "$root/usr/share/man/man1/orxlocal.1.gz" 2>&1 >/dev/null) || fail "man cannot format the page"
[[ -z $man_warnings ]] || fail "man: $man_warnings"
completed=$(bash -c 'source "$1"; COMP_WORDS=(orxlocal sid du); COMP_CWORD=2; _orxlocal
  echo "${COMPREPLY[*]}"' bash "$root/usr/share/bash-completion/completions/orxlocal")
[[ $completed == dump ]] || fail "the completion gave '$completed'"
cmake -S "$source_dir/tests/package/consumer" -B "$scratch/consumer" -G Ninja \
  -DCMAKE_PREFIX_PATH="$root/usr" >"$scratch/consumer.log" 2>&1 &&
  cmake --build "$scratch/consumer" >>"$scratch/consumer.log" 2>&1 ||
  { cat "$scratch/consumer.log" >&2; fail "a CMake consumer of the -dev package"; }
"$scratch/consumer/consumer" | grep -q '^linked .* 1$' || fail "the consumer of the -dev package"
cmake -S "$root$doc/examples" -B "$scratch/examples" -G Ninja -DCMAKE_PREFIX_PATH="$root/usr" \
  >"$scratch/examples.log" 2>&1 && cmake --build "$scratch/examples" >>"$scratch/examples.log" 2>&1 ||
  { cat "$scratch/examples.log" >&2; fail "the examples shipped in the -dev package"; }
# Every package carries the licence: Apache-2.0, the full text in common-licenses.
for package in "${soname_package[@]}" liborxliblocal-dev orxlocal; do
  grep -qx 'License: Apache-2.0' "$root/usr/share/doc/$package/copyright" ||
    fail "$package's copyright does not name Apache-2.0"
done

# lintian over the source package and every binary one, with every tag shown (-EvIL +pedantic):
# errors, warnings and pedantic tags fail, the rest (info, experimental) is shown.
status=0
lintian -EvIL +pedantic --fail-on error,warning,pedantic \
  "$scratch/src/orxliblocal_${version}_$arch.changes" \
  >"$scratch/lintian.txt" 2>&1 || status=$?
grep -v 'running with root privileges' "$scratch/lintian.txt" || true
[[ $status -eq 0 ]] || fail "lintian reports errors, warnings or pedantic tags"
echo "deb ok"
