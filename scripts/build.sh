#!/usr/bin/env bash
# Configures and builds one tree: scripts/build.sh [DIR [CMAKE OPTIONS...]] (default DIR: build).
# Optimised without debug information (which doubles the build time); configure a tree of your own
# with -DCMAKE_BUILD_TYPE=RelWithDebInfo or Debug for debugging. The `build` tree is the one whose
# programs users run (build/bin): it is link-time optimised and built with warnings as errors, by
# the demo and the test script alike, so that neither rebuilds what the other built.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
dir="${1:-build}"
shift || true
defaults=()
[ "$dir" = build ] && defaults=(-DMORVANE_LTO=ON -DMORVANE_WERROR=ON)
cmake -S "$root" -B "$root/$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_C_FLAGS_RELEASE="-O2 -DNDEBUG" -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" "${defaults[@]}" "$@" >/dev/null
ninja -C "$root/$dir"
