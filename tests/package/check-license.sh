#!/usr/bin/env bash
# The project's LICENSE is the Apache License 2.0 word for word: byte-equal to the copy Debian
# ships, which debian/copyright points to. Exits 77 (skipped) where that copy is missing.
#   check-license.sh SOURCE_DIR
set -euo pipefail
system=/usr/share/common-licenses/Apache-2.0
[[ -f $system ]] || { echo "no $system: skipped"; exit 77; }
cmp "$1/LICENSE" "$system" || { echo "license: FAILED: LICENSE differs from $system" >&2; exit 1; }
grep -qx 'License: Apache-2.0' "$1/debian/copyright" ||
  { echo "license: FAILED: debian/copyright does not name Apache-2.0" >&2; exit 1; }
echo "license ok"
