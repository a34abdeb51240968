#!/usr/bin/env bash
# Installs what is missing, builds the project, then runs the main job: a small demo update
# package is built, staged on a fresh SD card image, and installed on the simulated device.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
# MORVANE_DEMO_BIN: run with the programs of that folder as they are (the demo's test).
if [ -n "${MORVANE_DEMO_BIN:-}" ]; then
  bin="$MORVANE_DEMO_BIN"
else
  bash scripts/install-deps.sh
  bash scripts/build.sh build
  bin="$root/build/bin"
fi
echo "== the programs are in $bin =="
work=$(mktemp -d)
echo "== demo package, card image and device files in $work =="
"$bin/morvane-pack" demo --out "$work/package"
"$bin/morvane-sd" create "$work/card.img" --size 512M
"$bin/morvane-pack" stage "$work/card.img" "$work/package"
echo "== morvane-sim: installing the update (console in $work/console.txt) =="
set +e
(cd "$work" && "$bin/morvane-sim" --sd card.img --console console.txt --report report.json \
  --coproc "save=$work/coproc" --stop-at 600 --quiet --frames frames)
code=$?
set -e
echo "== the end of the debug console =="
tail -n 12 "$work/console.txt" | sed 's/\x1b\[[0-9;]*m//g'
echo "== report =="
cat "$work/report.json"
case $code in
  0) echo "== the update completed and the device reset (exit 0) ==" ;;
  1) echo "== the update failed (exit 1) ==" ;;
  *) echo "== morvane-sim ended with exit code $code ==" ;;
esac
echo "== what the panels showed: each scene and the whole update at real speed =="
"$bin/morvane-frames" "$work/frames" --console "$work/console.txt" --out "$work/pictures"
