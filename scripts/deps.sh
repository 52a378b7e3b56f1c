#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, only those that are missing.
set -euo pipefail
pkgs=(cmake make g++ clang libclang-rt-14-dev libgtest-dev libgmock-dev libbenchmark-dev
      libtomlplusplus-dev sox libsoxr-dev tmux dpkg-dev file pkgconf)
# --win32: also the Windows cross compilers (32- and 64-bit) and Wine to run their programs
# (scripts/win32.sh). Wine's 32-bit half needs Debian's i386 architecture; its 64-bit half
# runs where the kernel refuses 32-bit programs.
if [ "${1:-}" = "--win32" ]; then
  pkgs+=(g++-mingw-w64-i686 g++-mingw-w64-x86-64 wine wine32 wine64)
  if ! dpkg --print-foreign-architectures | grep -qx i386; then
    if [ "$(id -u)" -eq 0 ]; then dpkg --add-architecture i386; else sudo dpkg --add-architecture i386; fi
  fi
fi
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo=sudo
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}" >/dev/null
fi
