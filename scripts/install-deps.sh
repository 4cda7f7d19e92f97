#!/usr/bin/env bash
# Installs the Debian packages a job needs, when missing: with apt-get as root, with sudo
# otherwise, or names them and fails. Nothing runs apt-get when every package is installed.
# With ORX_NO_INSTALL=1 it installs nothing: it names what is missing and lets the job go on
# (for a machine whose tools come from elsewhere).
#   install-deps.sh [GROUP|PACKAGE...]
# Groups: build (the libraries and orxlocal), test (the test suite and the package checks, which
# build the Debian packages and run lintian),
# bench (the benchmarks). Other arguments are package names, installed as well. Without a group,
# every group.
set -euo pipefail

build=(build-essential cmake ninja-build pkg-config
  libboost-dev libcli11-dev libpugixml-dev uuid-dev libssl-dev libsystemd-dev nlohmann-json3-dev)
test=(libgtest-dev libgmock-dev clang libclang-rt-14-dev dpkg-dev debhelper lintian man-db)
bench=(libbenchmark-dev)

packages=()
groups=0
for arg in "$@"; do
  case $arg in
    build) packages+=("${build[@]}"); groups=1 ;;
    test) packages+=("${build[@]}" "${test[@]}"); groups=1 ;;
    bench) packages+=("${build[@]}" "${bench[@]}"); groups=1 ;;
    *) packages+=("$arg") ;;
  esac
done
[[ $groups -eq 1 ]] || packages+=("${build[@]}" "${test[@]}" "${bench[@]}")

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[[ ${#missing[@]} -eq 0 ]] && exit 0
if [[ ${ORX_NO_INSTALL:-} == 1 ]]; then
  echo "install-deps.sh: not installing (ORX_NO_INSTALL=1): ${missing[*]}" >&2
  exit 0
fi

echo "Installing: ${missing[*]}"
if [[ $(id -u) -eq 0 ]]; then
  apt=(apt-get)
elif command -v sudo >/dev/null 2>&1; then
  apt=(sudo apt-get)
else
  echo "These packages are missing and this user cannot install them: ${missing[*]}" >&2
  echo "Install them as root: apt-get install ${missing[*]}" >&2
  exit 1
fi
export DEBIAN_FRONTEND=noninteractive
"${apt[@]}" update -qq
"${apt[@]}" install -y -qq --no-install-recommends "${missing[@]}"
