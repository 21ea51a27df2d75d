#!/usr/bin/env bash
# Runs a command of this tree (by default the check script) in a freshly
# bootstrapped minimal Debian root, the way a newcomer's machine starts out:
# nothing installed but the base system, nothing cached from an earlier run.
# Needs root and debootstrap (installed when missing).
#
#   scripts/fresh-debian.sh SUITE [COMMAND [ARGS...]]
#   e.g. scripts/fresh-debian.sh trixie scripts/test.sh --skip sanitizers,fuzz
#        scripts/fresh-debian.sh bookworm scripts/demo.sh
#
# The root is made from the Debian mirror this machine's apt sources name,
# under a new temporary directory that is removed afterwards. The tracked
# files of this tree (as they are in the working tree) are copied into it.
set -euo pipefail
cd "$(dirname "$0")/.."
[ $# -ge 1 ] || { echo "usage: $0 SUITE [COMMAND [ARGS...]]" >&2; exit 2; }
suite=$1
shift
[ $# -ge 1 ] || set -- scripts/test.sh
[ "$(id -u)" -eq 0 ] || { echo "$0 needs root (debootstrap, chroot, mount)" >&2; exit 1; }

# The mirror of the main archive: the first URI of a deb822 source, or of a
# one-line "deb" source, that is not the security archive.
mirror=$(
  {
    grep -hsE '^URIs:' /etc/apt/sources.list.d/*.sources | awk '{print $2}'
    grep -hsE '^deb ' /etc/apt/sources.list /etc/apt/sources.list.d/*.list |
      sed -E 's/\[[^]]*\]//' | awk '{print $2}'
  } | grep -E '/debian/?$' | grep -v security | head -n 1 || true
)
mirror=${mirror:-http://deb.debian.org/debian}

if ! command -v debootstrap >/dev/null; then
  DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends \
    debootstrap >/dev/null
fi

root=$(mktemp -d "${TMPDIR:-/var/tmp}/globespin-$suite.XXXXXX")
chmod 755 "$root"  # apt's own user reads its cache below it
mounted=()
cleanup() {
  local i
  for ((i = ${#mounted[@]} - 1; i >= 0; i--)); do
    umount -R "${mounted[i]}" 2>/dev/null || umount -R -l "${mounted[i]}" || true
  done
  # Remove the root only when nothing is mounted below it any more.
  if ! grep -q " $root/" /proc/mounts; then
    rm -rf --one-file-system "$root"
  else
    echo "left $root in place: something is still mounted below it" >&2
  fi
}
trap cleanup EXIT
mount_in_root() {  # TYPE, bind or rbind; SOURCE; TARGET
  case "$1" in
    bind) mount --bind "$2" "$root$3" ;;
    # The mounts below SOURCE too (the cgroup file system below /sys, which
    # slurmd needs), without passing an unmount back to this machine.
    rbind) mount --rbind "$2" "$root$3" && mount --make-rslave "$root$3" ;;
    *) mount -t "$1" "$2" "$root$3" ;;
  esac
  mounted+=("$root$3")
}

echo "== debootstrap $suite from $mirror into $root"
start=$(date +%s)
debootstrap --variant=minbase "$suite" "$root" "$mirror" >"$root.log" 2>&1 ||
  { tail -n 20 "$root.log"; rm -f "$root.log"; exit 1; }
rm -f "$root.log"
echo "   done in $(($(date +%s) - start)) s"
cp /etc/resolv.conf "$root/etc/resolv.conf"
mount_in_root proc proc /proc
mount_in_root rbind /sys /sys
mount_in_root bind /dev /dev
mount_in_root bind /dev/pts /dev/pts

mkdir -p "$root/src"
git ls-files -z | tar --null -T - -c | tar -x -C "$root/src"
echo "== $* in a fresh Debian $suite"
chroot "$root" /usr/bin/env -i HOME=/root LANG=C.UTF-8 \
  PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
  FUZZ_SECONDS="${FUZZ_SECONDS:-60}" \
  bash -c 'cd /src && "$@"' bash "$@"
