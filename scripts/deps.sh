#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, only those that are missing
# (Debian 12; as root, or through sudo).
#   scripts/deps.sh              everything: build, tests, benchmarks, manual pages, packages
#   scripts/deps.sh --programs   only what building the programs needs (./run.sh)
#   scripts/deps.sh --win32      everything, and the Windows cross compilers and Wine
#   scripts/deps.sh --lint       everything, and lintian (the package check in CI)
#   scripts/deps.sh --coverage   everything, and gcovr (scripts/coverage.sh)
set -euo pipefail
programs=(cmake make g++ libtomlplusplus-dev)
pkgs=("${programs[@]}" clang libclang-rt-14-dev libgtest-dev libgmock-dev libbenchmark-dev
      sox libsoxr-dev tmux dpkg-dev file pkgconf scdoc man-db python3 ccache)
# The Python package's tests, its examples and installing it into a virtual environment.
pkgs+=(python3-numpy python3-pytest python3-pytest-xdist python3-matplotlib python3-venv python3-setuptools python3-wheel)
case "${1:-}" in
  --programs) pkgs=("${programs[@]}") ;;
  # Wine's 32-bit half needs Debian's i386 architecture; its 64-bit half runs where the
  # kernel refuses 32-bit programs.
  --win32)
    pkgs+=(g++-mingw-w64-i686 g++-mingw-w64-x86-64 wine wine32 wine64)
    if ! dpkg --print-foreign-architectures | grep -qx i386; then
      if [ "$(id -u)" -eq 0 ]; then dpkg --add-architecture i386; else sudo dpkg --add-architecture i386; fi
    fi
    ;;
  --lint) pkgs+=(lintian) ;;
  --coverage) pkgs+=(gcovr) ;;
  "") ;;
  *) echo "deps.sh: unknown option '$1'" >&2; exit 2 ;;
esac
# One query for all of them: this runs before every ./run.sh.
missing=()
# dpkg-query fails when any of them is unknown to dpkg (never installed): that is expected.
installed=$({ dpkg-query -W -f='${Package} ${Status}\n' "${pkgs[@]}" 2>/dev/null || true; } |
  awk '/ install ok installed$/ { print $1 }')
for p in "${pkgs[@]}"; do
  grep -qx -- "$p" <<<"$installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing: ${missing[*]} ..."
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo=sudo
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}" >/dev/null
fi
