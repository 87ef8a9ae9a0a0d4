#!/bin/sh
# Validates a desktop entry; any error, warning or hint fails the test.
#   desktop_entry_test.sh FILE.desktop
set -u
if ! command -v desktop-file-validate >/dev/null 2>&1; then
  echo "desktop-file-validate is not installed (package desktop-file-utils)"
  exit 77
fi
out=$(desktop-file-validate "$1" 2>&1)
status=$?
if [ $status -ne 0 ] || [ -n "$out" ]; then
  printf '%s\n' "$out"
  echo "FAIL: $1 is not a clean desktop entry"
  exit 1
fi
echo "$1: valid"
