#!/usr/bin/env bash
# The device's C library formats without C99's z, j and t length modifiers ("%zu" prints "zu"):
# firmware code must not use them. Lists every use and fails when there is one.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
found=$(grep -rnE '%[-+ #0-9.*]*[zjt][diouxX]' core hal lib applications --include='*.c' --include='*.cpp' --include='*.h' || true)
if [ -n "$found" ]; then
  echo "m33-format-check: length modifiers the device's C library lacks (cast to unsigned long and use %lu):" >&2
  echo "$found" >&2
  exit 1
fi
