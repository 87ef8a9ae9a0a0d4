#!/usr/bin/env bash
# Installs, with apt-get, what building and testing bmpfx needs and is not
# there yet. Quick when everything is present: it only asks dpkg.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config
  libspng-dev libdeflate-dev zlib1g-dev libisal-dev libtiff-dev libjpeg62-turbo-dev
  libgtest-dev googletest
  qt6-base-dev qt6-base-dev-tools libgl-dev
  fonts-ipafont-gothic
  xvfb xauth
  desktop-file-utils
  parallel
  qpdf poppler-utils
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing: ${missing[*]}" >&2
  if [ "$(id -u)" != 0 ]; then
    echo "Missing packages and not root: run as root, or install them: ${missing[*]}" >&2
    exit 1
  fi
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >&2
fi
