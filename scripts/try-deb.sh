#!/usr/bin/env bash
# Installs the Debian package on a fresh Debian 12 in a chroot, as a user would, and checks that
#   apt install ./norq_....deb   works (dependencies from the Debian mirror), prints the dialout hint,
#   norq -V                      tells the package's version, and
#   man norq, man boxsim         show the pages, and
#   norq --p<Tab>                completes through the bash-completion package.
#   scripts/try-deb.sh DEB [--keep] [--fresh]
# Needs root, debootstrap and the Debian mirror (NORQ_DEBIAN_MIRROR, default deb.debian.org).
# Fetching a minimal Debian takes minutes (7 on the first run here, 300 MB unpacked), so it is
# done once: the bootstrapped system is kept in NORQ_DEBIAN_BASE (default
# /var/cache/norq/bookworm-minbase) and every run tries the package on a copy of it, which takes
# seconds. --fresh bootstraps it again; any minbase bookworm root may be named there. With
# --keep the run's chroot stays for a look around.
set -euo pipefail
deb=${1:?usage: scripts/try-deb.sh DEB [--keep] [--fresh]}
shift
keep="" fresh=""
for option in "$@"; do
  case $option in
    --keep) keep=--keep ;;
    --fresh) fresh=--fresh ;;
    *) echo "try-deb: unknown option $option (usage: scripts/try-deb.sh DEB [--keep] [--fresh])" >&2; exit 2 ;;
  esac
done
mirror=${NORQ_DEBIAN_MIRROR:-http://deb.debian.org/debian}
base=${NORQ_DEBIAN_BASE:-/var/cache/norq/bookworm-minbase}

die() { echo "try-deb: $*" >&2; exit 1; }
[ "$(id -u)" = 0 ] || die "must run as root (debootstrap and chroot)"
[ -f "$deb" ] || die "no package $deb"
version=$(dpkg-deb -f "$deb" Version)

start=$(date +%s)
# The prepared system: made once, whole or not at all (a broken bootstrap leaves no base behind).
if [ "$fresh" = --fresh ] || [ ! -x "$base/usr/bin/apt-get" ]; then
  command -v debootstrap >/dev/null || die "debootstrap is not installed (apt-get install debootstrap)"
  echo "try-deb: debootstrap bookworm from $mirror into $base (once; later runs copy it)"
  mkdir -p "$(dirname "$base")"
  rm -rf "$base.new"
  debootstrap --variant=minbase bookworm "$base.new" "$mirror" >"$base.log" 2>&1 ||
    { tail -20 "$base.log"; rm -rf "$base.new"; die "debootstrap failed; its log: $base.log"; }
  rm -rf "$base" && mv "$base.new" "$base" && rm -f "$base.log"
fi

root=$(mktemp -d /var/tmp/norq-chroot.XXXXXX)
unmount() { umount "$root/dev/pts" 2>/dev/null || true; umount "$root/proc" 2>/dev/null || true; }
cleanup() {
  unmount
  if [ "$keep" = --keep ]; then echo "try-deb: the chroot stays in $root"; else rm -rf "$root"; fi
}
trap cleanup EXIT
cp -a "$base/." "$root/"
chmod 755 "$root"  # the root of a system: its users (apt's _apt) must get in
bootstrapped=$(date +%s)
cp /etc/resolv.conf "$root/etc/resolv.conf"
mount -t proc proc "$root/proc"
mount --bind /dev/pts "$root/dev/pts"  # apt's terminal log
cp "$deb" "$root/tmp/"
in_root() { chroot "$root" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8 \
              DEBIAN_FRONTEND=noninteractive "$@"; }

in_root apt-get -qq update
echo "try-deb: apt install ./$(basename "$deb")"
in_root apt-get install -y "/tmp/$(basename "$deb")" | tee "$root/tmp/install.log" | grep -vE '^(Get|Selecting|Preparing|Unpacking|Reading)'
grep -q 'usermod -aG dialout' "$root/tmp/install.log" || die "the installation did not print the dialout hint"
installed=$(date +%s)

said=$(in_root norq -V)
echo "try-deb: norq -V: $said"
[ "$said" = "norq $version" ] || die "norq -V says '$said', the package is $version"
in_root norq --help >/dev/null

# man itself is not in a minimal system; the pages must show once it is there.
in_root apt-get install -y -qq --no-install-recommends man-db >/dev/null
for page in norq boxsim; do
  in_root man -P cat "$page" >"$root/tmp/$page.txt" 2>"$root/tmp/$page.err" || die "man $page failed: $(cat "$root/tmp/$page.err")"
  [ ! -s "$root/tmp/$page.err" ] || die "man $page warns: $(cat "$root/tmp/$page.err")"
  grep -q "Norq $version" "$root/tmp/$page.txt" || die "man $page does not show the version"
  echo "try-deb: man $page: $(wc -l <"$root/tmp/$page.txt") lines, first: $(grep -m1 . "$root/tmp/$page.txt")"
done

# With the bash-completion package, bash finds our completion by the command's name: Tab turns
# --p into --port, so norq complains about the device and not about an unknown option.
in_root apt-get install -y -qq --no-install-recommends bash-completion >/dev/null
printf 'source /usr/share/bash-completion/bash_completion\nnorq --p\t/nonexistent-device /etc/os-release\nexit\n' |
  in_root env TERM=dumb script -qec "bash --norc --noprofile -i" /dev/null >"$root/tmp/completion.log" 2>&1 || true
grep -q "norq: /nonexistent-device does not exist" "$root/tmp/completion.log" ||
  die "bash-completion did not complete norq --p: $(cat -v "$root/tmp/completion.log")"
echo "try-deb: bash-completion loads ours: norq --p<Tab> gives --port"

# Removing it leaves nothing of ours behind.
in_root apt-get purge -y -qq norq >/dev/null
leftover=$(cd "$root" && find usr/bin/norq usr/bin/boxsim usr/share/man/man1/norq.1.gz usr/share/doc/norq usr/share/lintian/overrides/norq 2>/dev/null || true)
[ -z "$leftover" ] || die "left after purge: $leftover"

end=$(date +%s)
unmount
echo "try-deb: ok: the system ready in $((bootstrapped - start)) s, install $((installed - bootstrapped)) s, checks $((end - installed)) s, $(du -sh "$root" | cut -f1) chroot"
