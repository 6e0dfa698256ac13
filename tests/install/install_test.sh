#!/usr/bin/env bash
# The tool as a user gets it, one case per run:
#   install_test.sh version|files|man|completion|package|zip BUILD_DIR SOURCE_DIR [CPACK | WIN_BUILD_DIR]
# Each case prints what it checked and ends with exit 0, or names the first thing that is wrong.
set -euo pipefail
what=$1 build=$2 source=$3 extra=${4:-}

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
ok() { echo "ok: $*"; }
# The lines of $1 (what is there) are those of $2 (what should be), in any order; $3 names them.
same_lines() {
  local missing unexpected
  missing=$(comm -13 <(sort -u <<<"$1") <(sort -u <<<"$2"))
  unexpected=$(comm -23 <(sort -u <<<"$1") <(sort -u <<<"$2"))
  [ -z "$missing$unexpected" ] || fail "$3: missing [${missing//$'\n'/ }], unexpected [${unexpected//$'\n'/ }]"
}

version=$(head -n 1 "$build/generated/norq_version.txt")
[ -n "$version" ] || fail "no stamped version in $build/generated/norq_version.txt"
project_version=$(sed -nE 's/^project\(Norq VERSION ([0-9.]+).*/\1/p' "$source/CMakeLists.txt")
[ -n "$project_version" ] || fail "no project version in $source/CMakeLists.txt"
# The project is under the MIT licence; its holder as LICENSE names it.
copyright_holder=$(grep -m 1 '^Copyright (c) ' "$source/LICENSE") || fail "LICENSE has no copyright line"

# The files cmake --install puts under a prefix; nothing more, nothing less.
installed_files="bin/boxsim
bin/norq
share/bash-completion/completions/norq
share/doc/norq/copyright
share/man/man1/boxsim.1
share/man/man1/norq.1"

check_version_form() {
  case $version in
    "$project_version" | "$project_version"[~+]*) ;;
    *) fail "version $version does not start with the project's $project_version" ;;
  esac
  if command -v git >/dev/null && git -C "$source" rev-parse HEAD >/dev/null 2>&1; then
    local head
    head=$(git -C "$source" rev-parse --short=7 HEAD)
    if ! git -C "$source" describe --tags --exact-match --match "v$project_version" >/dev/null 2>&1; then
      [[ $version == *".g$head"* ]] || fail "version $version does not name the checkout's commit $head (built before the last commit? rebuild)"
    fi
  fi
  ok "version $version"
}

# The stamp on a made-up history: what each state of a checkout is called, and that dpkg orders
# the names as the history goes. Needs git; skipped (77) without it.
case_version() {
  command -v git >/dev/null || { echo "git is not installed: the stamp's git cases cannot run"; exit 77; }
  local repo=$tmp/repo out=$tmp/out
  mkdir -p "$repo/cmake"
  cp "$source/cmake/norq_version.h.in" "$repo/cmake/"
  stamp() {
    cmake -DNORQ_SOURCE_DIR="$repo" -DNORQ_OUT_DIR="$out" -DNORQ_PROJECT_VERSION=2.3.4 -DNORQ_MAN_PAGES= \
      -P "$source/cmake/norq_version_stamp.cmake" >/dev/null || fail "the stamp failed"
    cat "$out/norq_version.txt"
  }
  g() { git -C "$repo" -c user.name=t -c user.email=t@example.org -c commit.gpgsign=false "$@" >/dev/null; }
  expect() { [ "$2" = "$3" ] || fail "$1: the version is $2, expected $3"; }
  hash() { git -C "$repo" rev-parse --short=7 HEAD; }

  expect "no git" "$(stamp)" 2.3.4
  g init -q && g commit -q --allow-empty -m one && g commit -q --allow-empty -m two
  local snapshot
  snapshot=$(stamp); expect "two commits, no tag" "$snapshot" "2.3.4~git2.g$(hash)"
  grep -q '^#define NORQ_VERSION_RC 2,3,4,2$' "$out/norq_version.h" || fail "resource numbers: $(grep _RC "$out/norq_version.h")"
  grep -q '^#define NORQ_VERSION_FLAGS VS_FF_PRERELEASE$' "$out/norq_version.h" || fail "a snapshot is no prerelease"
  echo data >"$repo/file" && g add file && g commit -q -m three
  touch "$repo/untracked"
  expect "an untracked file" "$(stamp)" "2.3.4~git3.g$(hash)"
  echo more >>"$repo/file"
  expect "a changed file" "$(stamp)" "2.3.4~git3.g$(hash).dirty"
  g checkout -q -- file && g tag v2.3.4
  local release
  release=$(stamp); expect "the tagged commit" "$release" 2.3.4
  grep -q '^#define NORQ_VERSION_RC 2,3,4,0$' "$out/norq_version.h" || fail "release resource numbers"
  grep -q '^#define NORQ_VERSION_FLAGS 0$' "$out/norq_version.h" || fail "a release is marked prerelease"
  echo more >>"$repo/file"
  expect "the tagged commit, changed" "$(stamp)" "2.3.4+dirty"
  g commit -q -am four && g commit -q --allow-empty -m five
  local after
  after=$(stamp); expect "two commits after the tag" "$after" "2.3.4+git2.g$(hash)"
  # An unchanged version leaves the header alone, so nothing is rebuilt.
  touch -d '2000-01-01' "$out/norq_version.h"
  stamp >/dev/null
  [ "$(stat -c %Y "$out/norq_version.h")" = "$(date -d '2000-01-01' +%s)" ] || fail "an unchanged version rewrote the header"
  dpkg --compare-versions "$snapshot" lt "$release" && dpkg --compare-versions "$release" lt "$after" ||
    fail "dpkg does not order $snapshot < $release < $after"
  ok "stamp: no git, snapshot, dirty, release, after the release; dpkg orders $snapshot < $release < $after"
}

case_files() {
  check_version_form
  local prefix=$tmp/prefix
  cmake --install "$build" --prefix "$prefix" >"$tmp/install.log" || { cat "$tmp/install.log"; fail "cmake --install"; }
  same_lines "$(cd "$prefix" && find . -type f -o -type l | sed 's|^\./||')" "$installed_files" "installed files"
  for program in norq boxsim; do
    [ -x "$prefix/bin/$program" ] || fail "bin/$program is not executable"
  done
  for page in norq.1 boxsim.1; do
    grep -q "^\.TH [A-Z]* 1 \"[0-9-]*\" \"Norq $version\"" "$prefix/share/man/man1/$page" ||
      fail "$page does not carry the version $version: $(grep '^\.TH' "$prefix/share/man/man1/$page")"
  done
  ok "installed: ${installed_files//$'\n'/, }"
  # The installed program runs from the prefix and tells the same version.
  local said
  said=$("$prefix/bin/norq" -V)
  [ "$said" = "norq $version" ] || fail "norq -V says '$said', expected 'norq $version'"
  [ "$("$prefix/bin/norq" --version)" = "norq $version" ] || fail "norq --version"
  "$prefix/bin/boxsim" --help >/dev/null || fail "boxsim --help from the prefix"
  check_copyright "$prefix/share/doc/norq/copyright"
  ok "norq -V: $said"
}

# Debian's machine-readable copyright file, whose licence is LICENSE's, word for word.
check_copyright() {
  local file=$1 text expected
  [ "$(head -n 1 "$file")" = "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/" ] ||
    fail "$file is not in the machine-readable format: $(head -n 1 "$file")"
  grep -qx "Copyright: ${copyright_holder#Copyright (c) }" "$file" || fail "$file does not name '$copyright_holder'"
  [ "$(grep -cx 'License: Expat' "$file")" = 2 ] || fail "$file: no 'License: Expat' for the files and its text"
  text=$(awk 'take { print } /^License: Expat$/ && ++seen == 2 { take = 1 }' "$file" | sed 's/^ //; s/^\.$//')
  expected=$(sed -n '/^Permission is hereby granted/,$p' "$source/LICENSE")
  [ "$text" = "$expected" ] || fail "the licence text in $file is not LICENSE's: $(diff <(echo "$expected") <(echo "$text"))"
}

# What a program's --help names, one a line: its options (help_words PROGRAM options), the exit
# codes it lists (codes) or its faults (faults). Never empty: an empty list would check nothing.
help_words() {
  local help words
  help=$("$1" --help) || fail "$1 --help failed"
  case $2 in
    options) words=$(grep -oE -- '(^|[ |[])--?[A-Za-z][a-z-]*' <<<"$help" | grep -oE -- '--?[A-Za-z][a-z-]*' | sort -u) ;;
    codes) words=$(sed -n '/^Exit codes/,$p' <<<"$help" | grep -oE '[0-9]+ [a-z]' | cut -d' ' -f1) ;;
    faults) words=$(sed -n '/^faults/,$p' <<<"$help" | sed -n 's/^  \([a-z-]*\) .*/\1/p') ;;
  esac
  [ -n "$words" ] || fail "found no $2 in $1 --help"
  echo "$words"
}

# The text of a man page as a reader sees it, without bold, underline or hyphenation.
render() { groff -man -Tutf8 -P-cbou -rHY=0 "$1" 2>/dev/null | sed 's/‐/-/g; s/−/-/g'; }

case_man() {
  local page log
  for page in norq.1 boxsim.1; do
    log=$tmp/$page.warnings
    groff -ww -man -Tutf8 -z "$build/generated/man/$page" 2>"$log" || fail "groff failed on $page"
    [ ! -s "$log" ] || { cat "$log"; fail "groff -ww warns about $page"; }
    if command -v man >/dev/null; then
      # man-db's sandbox is refused in some containers; it adds nothing to a check of our text.
      MAN_DISABLE_SECCOMP=1 man --warnings -l "$build/generated/man/$page" >/dev/null 2>"$log" ||
        { cat "$log"; fail "man -l $page"; }
      [ ! -s "$log" ] || { cat "$log"; fail "man --warnings warns about $page"; }
    fi
    ok "$page: no warnings"
  done

  # Every option and exit code the programs know is in their page; a new option must be documented.
  local text word
  text=$(render "$build/generated/man/norq.1")
  for word in $(help_words "$build/norq" options); do
    grep -qE -- "(^|[^a-z-])$word([^a-z-]|$)" <<<"$text" || fail "norq.1 does not mention $word (norq --help does)"
  done
  for word in $(help_words "$build/norq" codes); do
    grep -qE "^ {7}$word( |$)" <<<"$text" || fail "norq.1 does not list exit code $word"
  done
  grep -qF 'sudo usermod -aG dialout $USER' <<<"$text" || fail "norq.1 has no dialout hint"
  # Each form of the synopsis has the options of the same form in norq --help (-p for -p|--port).
  local help_forms man_forms
  help_forms=$("$build/norq" --help | sed -n '/^usage:/,/^$/p' | sed -E 's/^usage: //; s/(-[A-Za-z])\|--[a-z-]+/\1/g' |
    awk '/^ *norq/ { if (form) print form; form = "" } { form = form " " $0 } END { print form }')
  man_forms=$(sed -n '/^SYNOPSIS/,/^DESCRIPTION/p' <<<"$text" | sed '1d;$d' |
    awk '/^       norq/ { if (form) print form; form = "" } { form = form " " $0 } END { print form }')
  [ "$(wc -l <<<"$help_forms")" = "$(wc -l <<<"$man_forms")" ] ||
    fail "norq.1 has $(wc -l <<<"$man_forms") forms in its synopsis, norq --help $(wc -l <<<"$help_forms")"
  local n form_options
  form_options() { sed -n "${1}p" <<<"$2" | grep -oE -- '--?[A-Za-z][a-z-]*' | sort -u; }
  for n in $(seq 1 "$(wc -l <<<"$help_forms")"); do
    same_lines "$(form_options "$n" "$man_forms")" "$(form_options "$n" "$help_forms")" "options of synopsis form $n"
  done
  # Exit status 1 names every way a transfer fails that the README's table names.
  local status1
  status1=$(sed -n '/^EXIT STATUS/,/^ENVIRONMENT/p' <<<"$text" | sed -n '/^       1 /,/^       2 /p' | tr '\n' ' ' | tr -s ' ')
  for word in "could not be read" "not a regular file" "2 GiB" "past its end" "fell silent" "went away" "--wait"; do
    grep -qF -- "$word" <<<"$status1" || fail "norq.1 exit status 1 does not name '$word': $status1"
  done
  text=$(render "$build/generated/man/boxsim.1")
  for word in $(help_words "$build/boxsim" options); do
    grep -qE -- "(^|[^a-z-])$word([^a-z-]|$)" <<<"$text" || fail "boxsim.1 does not mention $word (boxsim --help does)"
  done
  for word in $(help_words "$build/boxsim" faults); do
    grep -qE -- "(^|[^a-z-])$word([^a-z-]|$)" <<<"$text" || fail "boxsim.1 does not describe the fault $word"
  done
  ok "every option, exit code and fault of --help is in the pages"
}

# A sysfs tree with two ports, so that norq -l lists something on a machine without any.
make_ports() {
  local sys=$tmp/sys
  mkdir -p "$sys/class/tty" "$sys/devices/usb1/1-1/1-1:1.0/ttyUSB0" "$sys/devices/pnp0/00:04/tty/ttyS0" "$sys/devices/virtual/tty/tty1"
  echo 0403 >"$sys/devices/usb1/1-1/idVendor"
  echo "FT232R USB UART" >"$sys/devices/usb1/1-1/product"
  echo 4 >"$sys/devices/pnp0/00:04/tty/ttyS0/type"
  for port in ttyUSB0:usb1/1-1/1-1:1.0/ttyUSB0 ttyS0:pnp0/00:04/tty/ttyS0; do
    mkdir -p "$sys/class/tty/${port%%:*}"
    ln -s "../../../devices/${port#*:}" "$sys/class/tty/${port%%:*}/device"
  done
  mkdir -p "$sys/class/tty/tty1"  # a virtual terminal: no device, no port
  export NORQ_SYSFS_ROOT=$sys NORQ_DEV_DIR=/dev
}

# Completes the last of the words as bash would, by the completion's own function; prints the
# candidates one a line, sorted. compopt only works inside real completion, so it is recorded.
complete_words() {
  COMP_WORDS=("$@")
  COMP_CWORD=$(($# - 1))
  COMP_LINE="$*"
  COMP_POINT=${#COMP_LINE}
  COMPREPLY=()
  : >"$tmp/compopt"
  local fn
  fn=$(complete -p norq | sed -nE 's/.*-F ([^ ]+) .*/\1/p')
  "$fn" norq "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD-1]:-}"
  [ ${#COMPREPLY[@]} -eq 0 ] || printf '%s\n' "${COMPREPLY[@]}" | sort
}
compopt() { local IFS=" "; echo "$*" >>"$tmp/compopt"; }

case_completion() {
  make_ports
  export PATH=$build:$PATH
  [ "$(command -v norq)" = "$build/norq" ] || fail "norq from the build tree is not first on PATH"
  same_lines "$(norq -l | awk '$1 ~ /^\// {print $1}')" $'/dev/ttyS0\n/dev/ttyUSB0' "norq -l in the made-up tree"
  # shellcheck source=/dev/null
  source "$source/dist/bash-completion/norq"
  mkdir "$tmp/images" && cd "$tmp/images" && touch box.ird box2.ird other.bin && mkdir folder

  local got
  got=$(complete_words norq --p); [ "$got" = --port ] || fail "norq --p completes to [$got], not --port"
  ok "norq --p -> --port"
  # Every option of --help is offered after a dash.
  same_lines "$(complete_words norq -)" "$(help_words "$build/norq" options; echo --)" "options offered for -"
  local -a table=(
    # words ...                          | expected candidates, one a line
    "norq -p /dev/tty"                   "/dev/ttyS0 /dev/ttyUSB0"
    "norq --port /dev/ttyU"              "/dev/ttyUSB0"
    "norq --port = /dev/ttyS"            "/dev/ttyS0"
    "norq --port ="                      "/dev/ttyS0 /dev/ttyUSB0"
    "norq --port=/dev/ttyU"              "--port=/dev/ttyUSB0"
    "norq box"                           "box.ird box2.ird"
    "norq -p /dev/ttyS0 o"               "other.bin"
    "norq -q f"                          "folder"
    "norq -- -"                          ""
    "norq -V --h"                        "--help --http"
    "norq -V --he"                       "--help"
    # A number follows these, an [ADDRESS:]PORT --http: no file names.
    "norq --http "                       ""
    "norq --http=80"                     ""
    "norq --http = "                     ""
    "norq --count "                      ""
    "norq --wait "                       ""
    "norq -w "                           ""
    "norq --count = "                    ""
    "norq --wait=1"                      ""
    "norq --count 3 b"                   "box.ird box2.ird"
  )
  local i words expected
  for ((i = 0; i < ${#table[@]}; i += 2)); do
    read -ra words <<<"${table[i]}"
    [[ ${table[i]} == *" " ]] && words+=("")
    expected=${table[i + 1]// /$'\n'}
    got=$(complete_words "${words[@]}")
    [ "$got" = "$expected" ] || fail "'${table[i]}' completes to [${got//$'\n'/ }], expected [${table[i + 1]}]"
  done
  ok "ports from norq -l after -p/--port, files for the image ($((${#table[@]} / 2)) cases)"
  # Image files are completed as file names (a folder gets its slash), options are not.
  complete_words norq box >/dev/null; grep -qx -- '-o filenames' "$tmp/compopt" || fail "files without -o filenames"
  complete_words norq --q >/dev/null; [ ! -s "$tmp/compopt" ] || fail "options completed as file names"
  # No port found: norq -l says so in words, which must not become a candidate.
  export NORQ_SYSFS_ROOT=$tmp/nothing
  got=$(complete_words norq -p no); [ -z "$got" ] || fail "with no port, -p offers [$got]"

  # And in a real interactive bash, through readline: Tab turns --p into --port, so norq is run
  # with --port and complains about the device, not about an unknown option.
  export NORQ_SYSFS_ROOT=$tmp/sys
  printf 'source %q\nnorq --p\t/nonexistent-device box.ird\nexit\n' "$source/dist/bash-completion/norq" |
    TERM=dumb script -qec "bash --norc --noprofile -i" /dev/null >"$tmp/session" 2>&1 || true
  grep -q "norq: /nonexistent-device does not exist" "$tmp/session" ||
    { cat -v "$tmp/session"; fail "Tab in an interactive bash did not complete norq --p"; }
  ok "interactive bash: norq --p<Tab> ran norq --port"
}

case_package() {
  local cpack=$extra arch deb field
  arch=$(dpkg --print-architecture)
  "$cpack" -G DEB -B "$tmp/out" --config "$build/CPackConfig.cmake" >"$tmp/cpack.log" 2>&1 ||
    { cat "$tmp/cpack.log"; fail "cpack -G DEB"; }
  # cpack stamps and builds the tree before it packs it: on a tree built before the last commit,
  # the package and its programs get the new version.
  version=$(head -n 1 "$build/generated/norq_version.txt")
  deb=$tmp/out/norq_${version}_$arch.deb
  [ -f "$deb" ] || { ls "$tmp/out"; fail "no norq_${version}_$arch.deb"; }
  ok "built $(basename "$deb") ($(stat -c %s "$deb") bytes)"

  dpkg-deb --info "$deb" >"$tmp/info" || fail "dpkg-deb --info"
  field() { dpkg-deb -f "$deb" "$1"; }
  [ "$(field Package)" = norq ] || fail "Package: $(field Package)"
  [ "$(field Version)" = "$version" ] || fail "Version: $(field Version), expected $version"
  [ "$(field Architecture)" = "$arch" ] || fail "Architecture: $(field Architecture)"
  [ -n "$(field Maintainer)" ] || fail "no Maintainer"
  [ "$(field Section)" = electronics ] || fail "Section: $(field Section)"
  local description
  description=$(field Description)
  [[ ${description%%$'\n'*} == *"serial line" ]] || fail "Description: $description"
  [ "$(wc -l <<<"$description")" -gt 1 ] || fail "Description has no long text"
  # Computed from the binaries: the C and C++ runtimes and the live page's HTTP server, with versions.
  for lib in libc6 libstdc++6 libgcc-s1 libmicrohttpd12; do
    grep -qE "(^|, )${lib//+/\\+} \\(>= [0-9]" <<<"$(field Depends)" || fail "Depends lacks $lib: $(field Depends)"
  done
  grep -q "Suggests: bash-completion" "$tmp/info" || fail "no Suggests: bash-completion"
  ok "control: $(field Package) $(field Version) $(field Architecture); Depends: $(field Depends)"

  # Only our files, all under /usr; no configuration files.
  dpkg-deb --contents "$deb" >"$tmp/contents" || fail "dpkg-deb --contents"
  # Debian's man pages are gzipped; everything else is as cmake --install puts it.
  # Besides: the Debian changelog and lintian's overrides.
  same_lines "$(awk '$1 !~ /^d/ { print $6 }' "$tmp/contents" | sed 's|^\./usr/||')" \
    "$(sed 's|^share/man/man1/.*|&.gz|' <<<"$installed_files"; echo share/doc/norq/changelog.gz
       echo share/lintian/overrides/norq)" "package files"
  local outside programs
  outside=$(awk '$6 != "./" && $6 !~ /^\.\/usr\// { print $6 }' "$tmp/contents")
  [ -z "$outside" ] || fail "files outside /usr: $outside"
  programs=$(awk '$6 ~ /^\.\/usr\/bin\/(norq|boxsim)$/ { print $1, $2 }' "$tmp/contents")
  [ "$programs" = $'-rwxr-xr-x root/root\n-rwxr-xr-x root/root' ] || fail "programs not 0755 root: $(grep bin/ "$tmp/contents")"
  ok "contents: every file under /usr, programs 0755 root"

  # The programs are stripped and run; norq -V tells the package's version.
  dpkg-deb -x "$deb" "$tmp/root"
  dpkg-deb -e "$deb" "$tmp/control"
  grep -q '\.debug_info' <<<"$(readelf -S "$tmp/root/usr/bin/norq")" && fail "usr/bin/norq is not stripped"
  [ "$("$tmp/root/usr/bin/norq" -V)" = "norq $version" ] || fail "the packaged norq -V says $("$tmp/root/usr/bin/norq" -V)"

  # The pages are the ones built, and the checksums dpkg --verify uses hold after the gzip.
  for page in norq.1 boxsim.1; do
    zcmp "$tmp/root/usr/share/man/man1/$page.gz" "$build/generated/man/$page" || fail "$page.gz is not the page built"
  done
  (cd "$tmp/root" && md5sum --quiet -c "$tmp/control/md5sums") || fail "md5sums do not match the files"

  # The copyright file and a changelog whose entry is this version, as dpkg reads it.
  check_copyright "$tmp/root/usr/share/doc/norq/copyright"
  zcat "$tmp/root/usr/share/doc/norq/changelog.gz" >"$tmp/changelog" || fail "changelog.gz is no gzip file"
  local logged
  logged=$(dpkg-parsechangelog -l "$tmp/changelog" -S Version 2>&1) || fail "dpkg-parsechangelog: $logged"
  [ "$logged" = "$version" ] || fail "the changelog's entry is $logged, the package $version"
  ok "copyright: machine-readable, the licence LICENSE's; changelog.gz: $logged"

  # Debian's own checks. Errors and warnings fail; what is shown besides is for reading. Each
  # override the package carries says why in dist/debian/lintian-overrides, and one that no longer
  # matches anything fails too, so the list stays true.
  command -v lintian >/dev/null || fail "lintian is not installed (scripts/deps.sh installs it)"
  local said_lintian
  said_lintian=$(lintian --fail-on error,warning --display-info --pedantic --show-overrides "$deb" 2>&1) ||
    { echo "$said_lintian"; fail "lintian finds errors or warnings in $(basename "$deb")"; }
  grep -E '^[A-Z]: ' <<<"$said_lintian" || true
  grep -qE 'unused-override|mismatched-override' <<<"$said_lintian" && fail "an override in dist/debian/lintian-overrides matches nothing"
  ok "lintian: no errors or warnings; overrides: $(grep -c '^norq: ' "$source/dist/debian/lintian-overrides")"

  # The maintainer scripts: one postinst that prints the dialout hint on a first installation and
  # does nothing else; it runs with nothing but cat on its PATH, so it can change nothing.
  same_lines "$(ls "$tmp/control")" $'control\nmd5sums\npostinst' "control files"
  [ "$(stat -c %a "$tmp/control/postinst")" = 755 ] || fail "postinst is not 0755"
  mkdir "$tmp/bin" && ln -s "$(command -v cat)" "$tmp/bin/cat"
  local said
  said=$(env -i PATH="$tmp/bin" /bin/sh "$tmp/control/postinst" configure "" 2>&1) || fail "postinst configure: $said"
  grep -qF 'sudo usermod -aG dialout $USER' <<<"$said" || fail "postinst does not print the dialout hint: $said"
  said=$(env -i PATH="$tmp/bin" /bin/sh "$tmp/control/postinst" configure 0.9 2>&1) || fail "postinst on upgrade: $said"
  [ -z "$said" ] || fail "postinst prints on an upgrade: $said"
  ok "postinst prints the dialout hint once, needs nothing but cat"
}

# The Windows README as a technician reads it: how to find the COM port, what each status text
# means (quoted as the program shows it, so each quote must be in Norq.exe), SmartScreen, the
# trace, the port of Norq.exe IMAGE, and norqcli.exe as part of every zip.
check_windows_readme() {
  local readme=$1 win=$2 text
  text=$(tr -d '\r' <"$readme")
  for words in "Device Manager" "Ports (COM & LPT)" "SmartScreen" "More info" "Run anyway" "NORQ_TRACE" \
    "Norq.exe C:\images\box.ird" "norqcli.exe" "NorqLine.exe"; do
    grep -qF -- "$words" <<<"$text" || fail "README.txt says nothing of '$words'"
  done
  grep -qiE 'only in zips|where it is in the zip' <<<"$text" && fail "README.txt still hedges on norqcli.exe"
  # Every text the window's status line or its message boxes can show, each with its meaning.
  local status section quoted
  section=$(awk '/^What the status line says$/ { on = 1 } on && /^-+$/ && ++dashes == 2 { exit } on' <<<"$text")
  [ -n "$section" ] || fail "README.txt has no section 'What the status line says'"
  for status in "Q-Burst Download Manager." "Please Select File !" "Initializing Failed!" \
    "Waiting For Request. Reset SetTop Box." "Downloading Processing.." "Completely Transfered!" \
    "External Error Occurred!" "Error : File size is over." "Error : File open error." "Error : Reading is fail." \
    "Not available Serial Port" "Error111"; do
    grep -qF -- "\"$status\"" <<<"$section" || fail "README.txt does not explain the status \"$status\""
  done
  # And each text it quotes there is the program's own, byte for byte: a string of the window's
  # sources (the status texts' table, the dialog and its resources). Not searched for in Norq.exe:
  # at -O3 the compiler stores a short text as immediate stores, not as bytes a search finds.
  while IFS= read -r quoted; do
    grep -rqF --include='*.h' --include='*.cpp' --include='*.rc' -- "\"$quoted\"" "$source/src/ui" "$source/src/app/win32" ||
      fail "README.txt quotes \"$quoted\", which Norq.exe never shows"
  done < <(grep -oE '^"[^"]+"' <<<"$section" | tr -d '"')
}

case_zip() {
  local win=$extra zip listing name program built shipped
  [ -f "$win/Norq.exe" ] || fail "$win/Norq.exe is not built: cmake --build $win -j2"
  version=$(head -n 1 "$win/generated/norq_version.txt")
  zip=$(bash "$source/scripts/make-win-zip.sh" "$win" "$tmp/out") || fail "make-win-zip.sh"
  name=norq-$version-win32
  [ "$zip" = "$tmp/out/$name.zip" ] || fail "zip is $zip, expected $tmp/out/$name.zip"
  listing="$name/Norq.exe
$name/NorqLine.exe
$name/norqcli.exe
$name/README.txt
$name/LICENSE.txt"
  same_lines "$(unzip -Z1 "$zip" | grep -v '/$')" "$listing" "zip contents"
  unzip -q "$zip" -d "$tmp/unpacked"
  # The programs are the ones built, stripped: no debugging sections, and a fraction of the size.
  # The zip beside holds them as built, for a debugger.
  [ -f "$tmp/out/$name-debug.zip" ] || fail "no $name-debug.zip beside the zip"
  same_lines "$(unzip -Z1 "$tmp/out/$name-debug.zip" | grep -v '/$')" \
    "$(printf '%s\n' "$name-debug/Norq.exe" "$name-debug/NorqLine.exe" "$name-debug/norqcli.exe" "$name-debug/LICENSE.txt")" "debug zip contents"
  unzip -q "$tmp/out/$name-debug.zip" -d "$tmp/unpacked"
  local sizes=""
  for program in Norq.exe NorqLine.exe norqcli.exe; do
    built=$win/$program shipped=$tmp/unpacked/$name/$program
    cmp -s "$built" "$tmp/unpacked/$name-debug/$program" || fail "$program in the debug zip is not the one built"
    i686-w64-mingw32-objdump -h "$built" | grep -q '\.debug_' || fail "$built has no debugging sections to strip: a build without -g?"
    i686-w64-mingw32-objdump -h "$shipped" >"$tmp/sections" || fail "objdump cannot read $program from the zip"
    grep -q '\.debug_' "$tmp/sections" && fail "$program in the zip is not stripped: $(grep -o '\.debug_[a-z_]*' "$tmp/sections" | head -3 | tr '\n' ' ')"
    i686-w64-mingw32-objcopy -O binary --only-section=.text "$built" "$tmp/built.text"
    i686-w64-mingw32-objcopy -O binary --only-section=.text "$shipped" "$tmp/shipped.text"
    cmp -s "$tmp/built.text" "$tmp/shipped.text" || fail "$program in the zip has other code than the one built"
    sizes+="$program $(stat -c %s "$shipped") bytes (built: $(stat -c %s "$built")), "
  done
  for text in README.txt LICENSE.txt; do
    grep -qv $'\r$' "$tmp/unpacked/$name/$text" && fail "$text has lines without a Windows line end"
  done
  [ "$(head -c 3 "$tmp/unpacked/$name/README.txt" | od -An -tx1)" = " ef bb bf" ] || fail "README.txt has no UTF-8 mark"
  grep -qF "Norq $version for Windows" "$tmp/unpacked/$name/README.txt" || fail "README.txt does not name the version"
  cmp <(tr -d '\r' <"$tmp/unpacked/$name/LICENSE.txt") "$source/LICENSE" || fail "LICENSE.txt is not LICENSE"
  check_windows_readme "$tmp/unpacked/$name/README.txt" "$win"
  ok "$(basename "$zip"): ${listing//$'\n'/, }; ${sizes%, }"

  # The version resource of every program in the zip, as Windows shows it in Properties: the
  # project's three numbers, then the commits the version counts (0 for a release).
  local rc expected_numbers=$project_version.0
  [[ $version =~ git([0-9]+)\. ]] && expected_numbers=$project_version.${BASH_REMATCH[1]}
  # The window's manifest names the same four numbers as its version (it is stored as text).
  local identity
  identity=$(grep -aoE '<assemblyIdentity version="[0-9.]+"[^>]*name="Norq.Norq"' "$tmp/unpacked/$name/Norq.exe") ||
    fail "Norq.exe has no manifest naming Norq.Norq"
  [[ $identity == *"version=\"$expected_numbers\" processorArchitecture=\"X86\""* ]] ||
    fail "Norq.exe manifest: $identity, expected version $expected_numbers for X86"
  ok "Norq.exe manifest: version $expected_numbers"
  for program in Norq.exe NorqLine.exe norqcli.exe; do
    [ -f "$tmp/unpacked/$name/$program" ] || continue
    rc=$(i686-w64-mingw32-windres -i "$tmp/unpacked/$name/$program" -O rc 2>/dev/null) || fail "windres cannot read $program"
    local numbers
    numbers=$(sed -nE "s/^ *FILEVERSION ([0-9]+), *([0-9]+), *([0-9]+), *([0-9]+).*/\\1.\\2.\\3.\\4/p" <<<"$rc")
    [ "$numbers" = "$expected_numbers" ] || fail "$program FILEVERSION $numbers, expected $expected_numbers"
    for key in FileVersion ProductVersion; do
      grep -qF "VALUE \"$key\", \"$version\"" <<<"$rc" ||
        fail "$program $key is not $version: $(grep -F "\"$key\"" <<<"$rc")"
    done
    grep -qF "VALUE \"OriginalFilename\", \"$program\"" <<<"$rc" || fail "$program OriginalFilename"
    grep -qF "MIT licence" <<<"$rc" || fail "$program LegalCopyright does not name the licence: $(grep -F Legal <<<"$rc")"
    ok "$program version resource: $version"
  done
}

"case_$what"
