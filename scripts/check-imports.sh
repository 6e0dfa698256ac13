#!/bin/bash
# Checks that a 32-bit Windows program can load on Windows 95, 98, Me and NT 4: a PE32 image
# for i386, subsystem version 4.0, and only imports that those systems export (listed in the
# allow-list). A function that only newer Windows has must be loaded at run time instead
# (LoadLibraryA/GetProcAddress), or the loader refuses the whole program on the old systems.
#
#   scripts/check-imports.sh PROGRAM.exe [ALLOW-LIST]
#
# ALLOW-LIST defaults to tests/startwine/allowed-imports.txt: one DLL!Function a line, '#'
# starts a comment. DLL names are compared ignoring case (the loader does), function names
# exactly. Exit 0: all well; 1: the program breaks a rule (each break named); 2: bad usage,
# unreadable input or no objdump. OBJDUMP names another objdump than i686-w64-mingw32-objdump.
set -u

say() { printf 'check-imports: %s\n' "$*"; }
die() {
  printf 'check-imports: %s\n' "$*" >&2
  exit 2
}

if [ $# -lt 1 ] || [ $# -gt 2 ]; then
  die "usage: check-imports.sh PROGRAM.exe [ALLOW-LIST]"
fi
program=$1
root=$(cd "$(dirname "$0")/.." && pwd)
allow=${2:-$root/tests/startwine/allowed-imports.txt}
objdump=${OBJDUMP:-i686-w64-mingw32-objdump}

if [ ! -f "$program" ] || [ ! -r "$program" ]; then die "cannot read the program $program"; fi
if [ ! -f "$allow" ] || [ ! -r "$allow" ]; then die "cannot read the allow-list $allow"; fi
command -v "$objdump" >/dev/null 2>&1 ||
  die "$objdump not found (install binutils-mingw-w64-i686, or set OBJDUMP)"

headers=$("$objdump" -p "$program" 2>&1) ||
  die "$program is not a Windows program that $objdump can read: $(printf '%s' "$headers" | head -n 1)"
printf '%s\n' "$headers" | grep -q 'file format pei-i386' ||
  die "$program is not a 32-bit Windows program (no pei-i386 file format)"

# The allow-list: "DLL!Function" with the DLL in upper case. A line of any other shape is a
# fault of the list, not something to skip quietly.
allowed=$(awk '
  { sub(/#.*/, ""); gsub(/^[ \t]+|[ \t\r]+$/, "") }
  $0 == "" { next }
  !/^[A-Za-z0-9_.-]+![A-Za-z_?@$][A-Za-z0-9_?@$]*$/ {
    printf "line %d: \"%s\" is not DLL!Function\n", NR, $0 > "/dev/stderr"; bad = 1; next
  }
  { split($0, p, "!"); print toupper(p[1]) "!" p[2] }
  END { exit bad }' "$allow") || die "the allow-list $allow has faults (above)"
[ -n "$allowed" ] || die "the allow-list $allow names no function"

# The import tables as objdump -p prints them: a "DLL Name:" line, a column header, one line
# per function (vma, hint or ordinal, name), a blank line. An import by ordinal has no name and
# shows as DLL!#ordinal, which no allow-list entry matches: it is not checkable by name.
imports=$(printf '%s\n' "$headers" | awk '
  /^The Import Tables/ { inside = 1; next }
  /^The (Export|Delay Import) Tables/ { inside = 0 }
  !inside { next }
  /^[ \t]*DLL Name:/ { dll = toupper($3); next }
  dll != "" && /^[ \t]*vma:/ { next }
  dll != "" && /^[ \t]*[0-9a-fA-F]+[ \t]+[0-9]+/ {
    if (NF >= 3 && $3 != "<none>") print dll "!" $3; else print dll "!#" $2
    next
  }
  /^[ \t]*$/ { dll = "" }' | sort -u)
[ -n "$imports" ] || die "found no imports in $program: objdump printed no import table that this script can read"

status=0

# Windows 95 and NT 4 refuse a program that asks for a newer subsystem; an older one would
# give it the Windows 3.1 look there.
major=$(printf '%s\n' "$headers" | awk '$1 == "MajorSubsystemVersion" { print $2 }')
minor=$(printf '%s\n' "$headers" | awk '$1 == "MinorSubsystemVersion" { print $2 }')
if [ "$major.$minor" != "4.0" ]; then
  say "$program asks for subsystem version $major.$minor; Windows 95 and NT 4 need 4.0" \
    "(link with -Wl,--major-subsystem-version,4 -Wl,--minor-subsystem-version,0)"
  status=1
fi

missing=$(comm -23 <(printf '%s\n' "$imports") <(printf '%s\n' "$allowed" | sort -u))
if [ -n "$missing" ]; then
  say "$program imports what is not on the allow-list of functions that Windows 95 and NT 4 have:"
  printf '%s\n' "$missing" | sed 's/^/  /'
  say "load such a function at run time (LoadLibraryA and GetProcAddress), or, only if Windows 95" \
    "and NT 4 export it, add it to $allow"
  status=1
fi

if [ $status -eq 0 ]; then
  dlls=$(printf '%s\n' "$imports" | cut -d'!' -f1 | sort -u | tr '\n' ' ')
  say "$program: subsystem 4.0; every import is on the allow-list ($(printf '%s\n' "$imports" | wc -l) functions from ${dlls% })"
fi
exit $status
