#!/usr/bin/env bash
# Power-cut campaign over a reference update: scripts/powercut.sh [--build DIR] [--points N]
# [--chains M] [--seed S] [--jobs J] [--keep DIR] (see scripts/powercut.py --help). Exit 0 when
# every cut point ends in the reference's final state.
set -euo pipefail
exec python3 "$(cd "$(dirname "$0")" && pwd)/powercut.py" "$@"
