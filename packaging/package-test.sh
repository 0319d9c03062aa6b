#!/usr/bin/env bash
# Builds the Debian packages from a build tree, checks them with lintian,
# desktop-file-validate and appstreamcli, installs them into a clean Debian 12
# root (a debootstrap'd chroot, cached), runs the installed programs, purges
# them and checks that nothing is left behind.
#
# Usage: packaging/package-test.sh BUILD_DIR   (as root: chroot and mounts)
# QZN_PKGTEST_CACHE (default /var/cache/qzn-pkgtest) keeps the base root and
# the downloaded dependencies; QZN_DEBIAN_MIRROR picks the mirror.
set -euo pipefail

BUILD=$(realpath "$1")
CACHE=${QZN_PKGTEST_CACHE:-/var/cache/qzn-pkgtest}
MIRROR=${QZN_DEBIAN_MIRROR:-http://deb.debian.org/debian}
BASE=$CACHE/bookworm

fail() {
  echo "package: FAILED: $*" >&2
  exit 1
}

if [ "$(id -u)" -ne 0 ]; then
  fail "needs root (chroot); run it with sudo"
fi

# ---- build and static checks ----
rm -rf "$BUILD/deb"
cmake --build "$BUILD" --target package >/dev/null 2>&1 || cmake --build "$BUILD" --target package ||
  fail "building the package"
mapfile -t DEBS < <(find "$BUILD/deb" -maxdepth 1 -name '*.deb' | sort)
[ ${#DEBS[@]} -eq 2 ] || fail "expected two .deb files in $BUILD/deb, found ${#DEBS[@]}"
for deb in "${DEBS[@]}"; do
  echo "package: $(basename "$deb")"
  dpkg-deb -f "$deb" Depends | sed 's/^/  Depends: /'
done

# Tags that are not explained by an override fail the pass.
lintian --fail-on error,warning "${DEBS[@]}" ||
  fail "lintian"
echo "package: lintian clean"

STAGE=$(mktemp -d)
ROOT=""
trap 'rm -rf "$STAGE"' EXIT
dpkg-deb -x "$(find "$BUILD/deb" -maxdepth 1 -name 'qzn-kvt742q_*.deb')" "$STAGE"
[ -f "$STAGE/usr/lib/udev/rules.d/60-qzn-kvt742q.rules" ] ||
  fail "the udev rules are not in /usr/lib/udev/rules.d (QZN_UDEV_RULES_DIR of $BUILD must stay relative)"
desktop-file-validate "$STAGE"/usr/share/applications/*.desktop || fail "desktop-file-validate"
appstreamcli validate --no-net --explain "$STAGE"/usr/share/metainfo/*.metainfo.xml ||
  fail "appstreamcli validate"

# ---- the clean root ----
# One run at a time per cache (developers share machines); the lock also
# guards the base root's creation.
mkdir -p "$CACHE"
exec 9>"$CACHE/lock"
flock 9

if [ ! -x "$BASE/usr/bin/apt-get" ]; then
  echo "package: creating the Debian 12 root in $BASE (once; takes a few minutes)"
  rm -rf --one-file-system "$BASE.new"
  debootstrap --variant=minbase bookworm "$BASE.new" "$MIRROR" >"$CACHE/debootstrap.log" 2>&1 ||
    fail "debootstrap (see $CACHE/debootstrap.log)"
  mv "$BASE.new" "$BASE"
fi

# Never delete through a mount point (a leftover of a killed run).
remove_root() {
  if findmnt -rn -o TARGET | grep -q "^$1/"; then
    fail "mounts left under $1; unmount them first"
  fi
  rm -rf --one-file-system "$1"
}

ROOT=""
cleanup_root() {
  if [ -n "$ROOT" ]; then
    for m in "$ROOT/var/cache/apt/archives" "$ROOT/proc"; do
      if mountpoint -q "$m"; then umount "$m" || umount -l "$m" || true; fi
    done
    remove_root "$ROOT" || true
  fi
  rm -rf "$STAGE"
}
trap cleanup_root EXIT

for old in "$CACHE"/root.*; do
  [ -d "$old" ] && remove_root "$old"
done
# A fresh copy of the base for every run (it has its own device nodes);
# downloaded packages stay in the cache.
ROOT=$(mktemp -d "$CACHE/root.XXXXXX")
cp -a "$BASE/." "$ROOT/"
mkdir -p "$CACHE/archives/partial"
mount -t proc proc "$ROOT/proc"
mount --bind "$CACHE/archives" "$ROOT/var/cache/apt/archives"
cp /etc/resolv.conf "$ROOT/etc/resolv.conf"
echo "deb $MIRROR bookworm main" >"$ROOT/etc/apt/sources.list"
# A throwaway root: no fsync per unpacked file (as sbuild does).
echo force-unsafe-io >"$ROOT/etc/dpkg/dpkg.cfg.d/qzn-unsafe-io"

in_root() {
  chroot "$ROOT" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8 \
    DEBIAN_FRONTEND=noninteractive "$@"
}
# Everything but the package manager's own bookkeeping, caches and logs.
snapshot() {
  (cd "$ROOT" && find . -xdev \
    \( -path ./proc -o -path ./dev -o -path ./tmp -o -path ./var/cache -o -path ./var/log \
       -o -path ./var/lib/apt -o -path ./var/lib/dpkg -o -path ./root -o -path ./run \) -prune \
    -o -print | sort)
}

in_root apt-get update -qq || fail "apt-get update in the root"
mkdir -p "$ROOT/etc/udev/rules.d"  # as on a system with udev
snapshot >"$STAGE/before"

mkdir -p "$ROOT/tmp/debs"
cp "${DEBS[@]}" "$ROOT/tmp/debs/"
in_root sh -c 'apt-get install -y -qq --no-install-recommends /tmp/debs/*.deb' \
  >"$STAGE/install.log" 2>&1 || { cat "$STAGE/install.log"; fail "apt-get install"; }
rm -rf "$ROOT/tmp/debs"
snapshot >"$STAGE/installed"
grep -qx './usr/bin/qznctl' "$STAGE/installed" || fail "qznctl is not installed"
echo "package: installed $(($(wc -l <"$STAGE/installed") - $(wc -l <"$STAGE/before"))) paths" \
  "(with the dependencies)"

# ---- the installed programs ----
help=$(in_root qznctl --help) || fail "qznctl --help"
grep -q "^Usage: qznctl" <<<"$help" || fail "qznctl --help printed no usage"

list=$(in_root env QZN_SIMULATE=app qznctl list) || fail "QZN_SIMULATE=app qznctl list"
grep -q "sim-hidraw" <<<"$list" || { echo "$list"; fail "qznctl list shows no simulated device"; }
echo "package: qznctl list: $(grep "sim-hidraw" <<<"$list")"

# One version for the suite: each installed program's --version names the
# package's, without a display.
version=$(dpkg-deb -f "$(find "$BUILD/deb" -maxdepth 1 -name 'qzn-kvt742q_*.deb')" Version)
for prog in qznctl configurator viewer; do
  got=$(in_root "$prog" --version) || fail "$prog --version"
  [ "$got" = "$prog (qzn-kvt742q) $version" ] || fail "$prog --version: \"$got\", package $version"
done
echo "package: --version of the three programs: $version"

# The GUI programs start offscreen from their installed paths and keep running
# until stopped: timeout's status 124 means they were still up.
for prog in configurator viewer; do
  set +e
  in_root env QT_QPA_PLATFORM=offscreen QZN_SIMULATE=app XDG_RUNTIME_DIR=/tmp \
    timeout 5 "/usr/bin/$prog" >"$STAGE/$prog.log" 2>&1
  rc=$?
  set -e
  [ $rc -eq 124 ] || { cat "$STAGE/$prog.log"; fail "$prog ended with status $rc"; }
done

in_root bash -c '. /usr/share/bash-completion/completions/qznctl && complete -p qznctl' \
  >/dev/null || fail "bash completion for qznctl"
in_root test -x /usr/share/qzn-kvt742q/vendor-rule || fail "vendor-rule not installed"
in_root /usr/share/qzn-kvt742q/vendor-rule --print 0x1D6B | grep -q 'idVendor}=="1d6b"' ||
  fail "vendor-rule --print"

# The own vendor ID: read from /etc by the installed qznctl (a bad value is
# reported), its rule written by vendor-rule and removed again by the purge.
echo "vendor_id=bogus" >"$ROOT/etc/qzn-kvt742q.conf"
in_root env QZN_SIMULATE=app qznctl list 2>&1 >/dev/null |
  grep -q 'qzn-kvt742q.conf:1: vendor_id="bogus" is not a USB vendor ID' ||
  fail "qznctl does not report a bad /etc/qzn-kvt742q.conf"
echo "vendor_id=0x1D6B" >"$ROOT/etc/qzn-kvt742q.conf"
# Without udev's rules folder it says what is missing and writes nothing.
mv "$ROOT/etc/udev/rules.d" "$ROOT/etc/udev/rules.d.away"
set +e
msg=$(in_root /usr/share/qzn-kvt742q/vendor-rule 2>&1 >/dev/null)
rc=$?
set -e
mv "$ROOT/etc/udev/rules.d.away" "$ROOT/etc/udev/rules.d"
[ $rc -eq 72 ] && grep -q '/etc/udev/rules.d does not exist' <<<"$msg" ||
  fail "vendor-rule without /etc/udev/rules.d: status $rc, \"$msg\""
in_root /usr/share/qzn-kvt742q/vendor-rule >/dev/null || fail "vendor-rule"
grep -q 'ATTRS{idVendor}=="1d6b"' "$ROOT/etc/udev/rules.d/61-qzn-kvt742q-vendor.rules" ||
  fail "vendor-rule wrote no rule for the configured vendor ID"
rm "$ROOT/etc/qzn-kvt742q.conf"  # the administrator's file: a purge leaves it

# ---- removal ----
in_root apt-get purge -y -qq --autoremove qzn-kvt742q qzn-kvt742q-dev >"$STAGE/purge.log" 2>&1 ||
  { cat "$STAGE/purge.log"; fail "apt-get purge"; }
snapshot >"$STAGE/after"
if ! diff -u "$STAGE/before" "$STAGE/after"; then
  fail "files left behind or removed by install and purge"
fi
echo "package: installed, ran and purged cleanly"
