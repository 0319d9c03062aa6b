#!/usr/bin/env bash
# Sets up, checks the C++ formatting, builds and runs every test: the normal
# build, then the Debian package in a clean root, then the whole suite under
# AddressSanitizer + UndefinedBehaviorSanitizer, then the threaded parts
# (tests labelled "tsan") under ThreadSanitizer, then the Windows build
# (mingw-w64) and its tests under Wine, then every fuzz target for a bounded
# time (clang, libFuzzer). Exits non-zero on any failure.
set -euo pipefail
cd "$(dirname "$0")"

./scripts/setup test
# What every pass calls, checked now rather than half an hour in.
scripts/check-commands test

# A compiler cache when there is one; paths under the clone are hashed as
# relative ones, so another clone of the same sources hits it too.
if command -v ccache >/dev/null; then
  export CMAKE_C_COMPILER_LAUNCHER=ccache CMAKE_CXX_COMPILER_LAUNCHER=ccache
  export CCACHE_BASEDIR=$PWD CCACHE_NOHASHDIR=1
fi

export QT_QPA_PLATFORM=offscreen
JOBS=$(nproc)

run_preset() {
  local preset=$1; shift
  local start=$SECONDS
  echo "== $preset: configure and build"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$JOBS"
  echo "== $preset: test"
  ctest --preset "$preset" -j "$JOBS" "$@"
  echo "== $preset: done in $((SECONDS - start)) s"
}

format_start=$SECONDS
echo "== format: every C++ file as clang-format makes it"
scripts/check-format
echo "== format: done in $((SECONDS - format_start)) s"

run_preset default

# The Debian package from the default build: built, checked, installed into a
# clean Debian 12 root, run and purged (needs root for the chroot).
package_start=$SECONDS
echo "== package: build, install into a clean root, purge"
if [ "$(id -u)" -eq 0 ]; then
  packaging/package-test.sh build/default
else
  sudo packaging/package-test.sh build/default
fi
echo "== package: done in $((SECONDS - package_start)) s"

run_preset asan
run_preset tsan -L tsan

# qznctl.exe and the core cross-built for Windows, their tests run through Wine.
windows_start=$SECONDS
tests/windows/run
echo "== windows: done in $((SECONDS - windows_start)) s"

fuzz_start=$SECONDS
echo "== fuzz: build and run each target for ${QZN_FUZZ_SECONDS:=15} s"
fuzz/run.sh "$QZN_FUZZ_SECONDS"
echo "== fuzz: done in $((SECONDS - fuzz_start)) s"

# The guest pass: the real backends against a real kernel (QEMU, TCG).
start=$SECONDS
echo "== guest: Debian's kernel, USB/IP device, qznctl on hidapi/libusb/udev, qznctl.exe under Wine"
tests/kernel/run build/default build/windows
echo "== guest: done in $((SECONDS - start)) s"
echo "== all tests passed"
