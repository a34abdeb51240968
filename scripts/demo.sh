#!/usr/bin/env bash
# Installs what is missing, builds the project and boots the simulated device for a few virtual
# seconds, showing its debug console.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
bash scripts/install-deps.sh
bash scripts/build.sh build
work=$(mktemp -d)
echo "== morvane-sim, files in $work =="
set +e
build/bin/morvane-sim --sd "$work/sd.img" --flash "$work/flash.bin" --nvm "$work/nvm.bin" \
  --otp "$work/otp.bin" --stop-at 3
code=$?
set -e
echo "== morvane-sim exited with $code =="
