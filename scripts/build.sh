#!/usr/bin/env bash
# Configures and builds one tree: scripts/build.sh [DIR [CMAKE OPTIONS...]] (default DIR: build).
# Optimised without debug information (which doubles the build time); configure a tree of your own
# with -DCMAKE_BUILD_TYPE=RelWithDebInfo or Debug for debugging.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
dir="${1:-build}"
shift || true
cmake -S "$root" -B "$root/$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_C_FLAGS_RELEASE="-O2 -DNDEBUG" -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" "$@" >/dev/null
ninja -C "$root/$dir"
