#!/usr/bin/env bash
# Installs what is missing, builds the project and runs the whole test suite twice: once in the
# normal build and once under AddressSanitizer and UndefinedBehaviorSanitizer; then builds the
# device image and the emulated-board image for the Cortex-M33 and runs the latter under QEMU.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
bash scripts/install-deps.sh
jobs=$(nproc)
bash scripts/build.sh build -DMORVANE_WERROR=ON
bash scripts/build.sh build-asan -DMORVANE_WERROR=ON -DMORVANE_SANITIZE=ON \
  -DCMAKE_C_FLAGS_RELEASE="-O1 -DNDEBUG" -DCMAKE_CXX_FLAGS_RELEASE="-O1 -DNDEBUG"
# The device tree takes the font generator from the host tree built above.
bash scripts/build.sh build-m33 -DMORVANE_TARGET=cortex_m33 -DMORVANE_WERROR=ON \
  -DCMAKE_C_FLAGS_RELEASE="-Os -DNDEBUG" -DCMAKE_CXX_FLAGS_RELEASE="-Os -DNDEBUG"
status=0
echo "== tests =="
ctest --test-dir build --output-on-failure -j "$jobs" || status=1
echo "== tests under ASan+UBSan =="
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build-asan --output-on-failure -j "$jobs" -LE no-sanitize || status=1
echo "== Cortex-M33: the images' budget and the tests on the emulated board =="
ctest --test-dir build-m33 --output-on-failure -j "$jobs" || status=1
exit $status
