#!/usr/bin/env bash
# Builds the benchmarks' tree (build-bench: -O3 with link-time optimisation) and runs the
# benchmarks whose figures the project reports: the update of the reference package, the repair of
# lost clusters at boot on the same card, the storage API against the volume library, and the
# kernel's task switches. Wall-clock figures vary with the host; the benchmarks repeat their runs
# and print medians.
# Usage: scripts/bench.sh [RUNS]   (repetitions of the update benchmark, default 5)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
runs="${1:-5}"
"$root/scripts/build.sh" build-bench -DMORVANE_LTO=ON
export MORVANE_BINARY_DIR="$root/build-bench"
echo "== update of the reference package"
python3 "$root/tests/bench/update_bench.py" "$root/build-bench" "$runs"
echo "== lost-cluster repair at boot on the reference card"
python3 "$root/tests/bench/repair_bench.py" "$root/build-bench"
echo "== storage API against the volume library (64 KiB and 32 KiB transfers)"
"$root/build-bench/tests/storage_bench"
"$root/build-bench/tests/storage_bench" 32768
echo "== task switches"
"$root/build-bench/tests/core_bench_switch" 200000
