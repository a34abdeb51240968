#!/usr/bin/env bash
# Configures and builds one tree: scripts/build.sh [DIR [CMAKE OPTIONS...]] (default DIR: build).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
dir="${1:-build}"
shift || true
cmake -S "$root" -B "$root/$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
ninja -C "$root/$dir"
