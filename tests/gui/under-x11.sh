#!/usr/bin/env bash
# Runs a command under a virtual X server of its own (Xvfb), with Qt talking
# to it as to any X11 display:  under-x11.sh COMMAND [ARG]...
# Xvfb picks a free display number itself and reports it (-displayfd), so
# runs side by side never race for one. The server goes when the command ends.
set -euo pipefail

if ! command -v Xvfb >/dev/null; then
  echo "under-x11: Xvfb is not installed (tools/deps.sh installs it)" >&2
  exit 1
fi
scratch=$(mktemp -d)
server=
cleanup() {
  if [[ -n $server ]]; then
    kill "$server" 2>/dev/null || true
    wait "$server" 2>/dev/null || true
  fi
  rm -rf "$scratch"
}
trap cleanup EXIT

# 96 dots per inch, so that the layout's pixels are the screen's pixels.
Xvfb -displayfd 3 -screen 0 1280x1024x24 -dpi 96 -nolisten tcp -noreset \
  3>"$scratch/display" </dev/null >"$scratch/log" 2>&1 &
server=$!
for _ in $(seq 1 300); do
  [[ -s $scratch/display ]] && break
  if ! kill -0 "$server" 2>/dev/null; then
    echo "under-x11: Xvfb did not start:" >&2
    cat "$scratch/log" >&2
    exit 1
  fi
  sleep 0.05
done
if [[ ! -s $scratch/display ]]; then
  echo "under-x11: Xvfb gave no display number within 15 s" >&2
  exit 1
fi

export DISPLAY=":$(tr -d '[:space:]' <"$scratch/display")"
export QT_QPA_PLATFORM=xcb
unset WAYLAND_DISPLAY
"$@"
