#!/usr/bin/env bash
# Packs one Windows build into a zip: the ten programs, a short text for Windows users
# (scripts/windows/README.txt) and the licence (LICENSE.txt), in a folder named after the zip,
# with the C library for programs of the user's own: m24.dll beside the programs, its header
# in include/m24/, its import library libm24.dll.a and its module-definition file m24.def in
# lib/ (the build's lib folder, beside its bin folder). The simulated device library is left
# out: on Windows the module's own Qusbapi.dll serves.
#   scripts/win-package.sh <bin folder of a Windows build> <i686|x86_64> <zip file>
set -euo pipefail
bin=$(realpath "$1")
arch=$2
zip=$(realpath -m "$3")
programs=(desc_dump dac_level flash_edit ttl_speed adc_record repeater edge_detect
          m610-wav-player sine_out M24_Clock)
case "$arch" in
  i686) words="32-bit (x86)" ;;
  x86_64) words="64-bit (x64)" ;;
  *) echo "win-package.sh: unknown architecture '$arch' (i686 or x86_64)" >&2; exit 2 ;;
esac
name=$(basename "$zip" .zip)
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
mkdir "$stage/$name"
for program in "${programs[@]}"; do
  cp "$bin/$program.exe" "$stage/$name/"
done
cp "$bin/m24.dll" "$stage/$name/"
mkdir -p "$stage/$name/include/m24" "$stage/$name/lib"
cp "$(dirname "$0")/../libm24/include/m24/m24.h" "$stage/$name/include/m24/"
cp "$bin/../lib/libm24.dll.a" "$bin/../lib/m24.def" "$stage/$name/lib/"
# Windows line ends for Notepad.
sed -e "s/@ARCH@/$words/" -e 's/$/\r/' "$(dirname "$0")/windows/README.txt" >"$stage/$name/README.txt"
sed -e 's/$/\r/' "$(dirname "$0")/../LICENSE" >"$stage/$name/LICENSE.txt"
mkdir -p "$(dirname "$zip")"
rm -f "$zip"
(cd "$stage" && cmake -E tar cf "$zip" --format=zip "$name")
