#!/usr/bin/env bash
# Installs everything that building and testing needs on a Debian or Ubuntu
# machine (run as root, or with sudo available), then the package itself.
# Safe to run again: it installs only what is missing.
#
#   tools/bootstrap.sh            Debian packages, then pip install ".[test]"
#   tools/bootstrap.sh --system   Debian packages only (tools/test.sh and
#                                 tools/wheels.sh install into venvs of their own)
set -euo pipefail
cd "$(dirname "$0")/.."

system_only=0
case "${1:-}" in
  "") ;;
  --system) system_only=1 ;;
  *) echo "bootstrap.sh: unknown argument '$1' (--system or nothing)" >&2; exit 2 ;;
esac

# ccache: the five wheels share their C++ objects; llvm: the symbolizer of
# clang's sanitizer reports; clang-format: tools/format.sh; toml++ and
# nlohmann-json: the virtual sensor's parameter sets and recordings;
# chromium and its driver: the viewer's tests in a real browser.
APT_PACKAGES=(build-essential cmake ninja-build pkg-config ccache
              libtomlplusplus-dev nlohmann-json3-dev libgtest-dev libgmock-dev libbenchmark-dev
              clang libclang-rt-14-dev llvm clang-format valgrind chromium chromium-driver)

SUDO=""; [ "$(id -u)" -eq 0 ] || SUDO="sudo"
missing=()
for p in "${APT_PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  $SUDO apt-get update -q
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -q "${missing[@]}"
fi
if ((system_only)); then
  exit 0
fi

# Debian's own Python needs its pip and headers from apt, and marks itself
# externally managed; a Python of one's own (pyenv, a venv) needs neither.
if ! python3 -m pip --version >/dev/null 2>&1 || \
   ! python3 -c 'import sysconfig, os, sys; sys.exit(not os.path.exists(os.path.join(sysconfig.get_paths()["include"], "Python.h")))'; then
  $SUDO apt-get update -q
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -q python3-pip python3-dev
fi
if [ -z "${VIRTUAL_ENV:-}" ] && python3 -c 'import sysconfig, os, sys; sys.exit(not os.path.exists(os.path.join(sysconfig.get_paths()["stdlib"], "EXTERNALLY-MANAGED")))'; then
  export PIP_BREAK_SYSTEM_PACKAGES=1
fi

python3 -m pip install -q --root-user-action=ignore ".[test]"
