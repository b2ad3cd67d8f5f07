#!/usr/bin/env bash
# `cmake --install` of the program's component: the program, a valid desktop
# entry naming an icon that the hicolor theme holds in every size.
#   install_test.sh <build dir>
set -euo pipefail
build=$1
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
cmake --install "$build" --prefix "$prefix" --component quillmate >/dev/null

fail() { echo "install: $*" >&2; exit 1; }
[ -x "$prefix/bin/quillmate" ] || fail "no program in bin"
entry=$prefix/share/applications/io.dornwick.velmaro.vantry.desktop
[ -f "$entry" ] || fail "no desktop entry"
desktop-file-validate "$entry" || fail "the desktop entry does not validate"
grep -qx 'Exec=quillmate' "$entry" || fail "the entry does not start the program"
icon=$(sed -n 's/^Icon=//p' "$entry")
for size in 16 24 32 48 64 128 256; do
  png=$prefix/share/icons/hicolor/${size}x${size}/apps/$icon.png
  [ -f "$png" ] || fail "no ${size}x${size} icon"
  # Width and height from the PNG header must match the folder.
  read -r w h < <(od -An -tu1 -j16 -N8 "$png" | awk '{print $1*16777216+$2*65536+$3*256+$4, $5*16777216+$6*65536+$7*256+$8}')
  [ "$w" = "$size" ] && [ "$h" = "$size" ] || fail "${size}x${size} icon is ${w}x${h}"
done
echo "ok: program, desktop entry and icons installed"
