#!/usr/bin/env bash
# Installs everything that building and testing needs on a Debian or Ubuntu
# machine (run as root, or with sudo available), then the package itself.
# Safe to run again: it installs only what is missing.
set -euo pipefail
cd "$(dirname "$0")/.."

APT_PACKAGES=(build-essential cmake ninja-build pkg-config
              libtomlplusplus-dev libgtest-dev libgmock-dev libbenchmark-dev
              clang libclang-rt-14-dev valgrind)

missing=()
for p in "${APT_PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  SUDO=""; [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  $SUDO apt-get update -q
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -q "${missing[@]}"
fi

python3 -m pip install -q --upgrade pip
python3 -m pip install -q ".[test]"
