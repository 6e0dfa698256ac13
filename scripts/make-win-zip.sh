#!/usr/bin/env bash
# Makes the Windows zip from a built Windows tree:
#   scripts/make-win-zip.sh [BUILD_DIR [OUT_DIR]]      defaults: build-win32, and the zips go there
# The zip holds one folder, norq-VERSION-win32 (win64 for a 64-bit tree), with Norq.exe,
# NorqLine.exe and norqcli.exe stripped of their debugging information (a tenth of the size), README.txt (how to
# use them, in plain words) and LICENSE.txt. Beside it, norq-VERSION-win32-debug.zip holds the
# same programs as built, with their symbols, for a debugger. The texts get Windows line ends and
# README.txt a UTF-8 byte-order mark, so that Notepad shows them right, the dialog's Turkish
# captions included. Prints the zip's path.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build-win32}
out=${2:-$build}

die() { echo "make-win-zip: $*" >&2; exit 1; }
[ -f "$build/Norq.exe" ] || die "$build/Norq.exe is not built (cmake --build $build)"
[ -f "$build/norqcli.exe" ] || die "$build/norqcli.exe is not built (cmake --build $build)"
[ -f "$build/NorqLine.exe" ] || die "$build/NorqLine.exe is not built (cmake --build $build)"
# The tree's own strip, which knows its kind of program.
strip=$(sed -n 's/^CMAKE_STRIP:FILEPATH=//p' "$build/CMakeCache.txt" 2>/dev/null)
[ -n "$strip" ] && [ -x "$strip" ] || die "$build has no strip tool in its CMakeCache.txt"
[ -f "$build/generated/norq_version.txt" ] || die "$build has no stamped version; build it first"
command -v zip >/dev/null || die "zip is not installed (apt-get install zip)"
version=$(head -n 1 "$build/generated/norq_version.txt")
[ -n "$version" ] || die "$build/generated/norq_version.txt is empty"

# The machine field of the PE header tells a 32-bit program from a 64-bit one.
pe_offset=$(od -An -t u4 -j 60 -N 4 "$build/Norq.exe" | tr -d ' ')
machine=$(od -An -t x2 -j $((pe_offset + 4)) -N 2 "$build/Norq.exe" | tr -d ' ')
case $machine in
  014c) arch=win32 ;;
  8664) arch=win64 ;;
  *) die "$build/Norq.exe is no Windows program for x86 (machine $machine)" ;;
esac

name=norq-$version-$arch
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
mkdir "$stage/$name" "$stage/$name-debug"
for program in Norq.exe NorqLine.exe norqcli.exe; do
  "$strip" -o "$stage/$name/$program" "$build/$program" || die "$strip failed on $program"
  cp "$build/$program" "$stage/$name-debug/"
done
{
  printf '\357\273\277'
  sed -e "s/@VERSION@/$version/" -e 's/$/\r/' "$root/dist/windows/README.txt"
} >"$stage/$name/README.txt"
sed -e 's/$/\r/' "$root/LICENSE" >"$stage/$name/LICENSE.txt"
cp "$stage/$name/LICENSE.txt" "$stage/$name-debug/"

mkdir -p "$out"
zipfile=$(cd "$out" && pwd)/$name.zip
rm -f "$zipfile" "${zipfile%.zip}-debug.zip"
# -X: no Unix owners or extra times, which Windows has no use for.
(cd "$stage" && zip -q -X -r "$zipfile" "$name" && zip -q -X -r "${zipfile%.zip}-debug.zip" "$name-debug")
echo "$zipfile"
