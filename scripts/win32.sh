#!/usr/bin/env bash
# The Windows check: devaccess and every program built for 32-bit (i686) and 64-bit (x86_64)
# Windows with MinGW-w64 (warnings are errors), each build with the simulated device
# library as Qusbapi.dll; a zip package per architecture, its contents checked; and the
# end-to-end tests and the platform layer's tests (built against the real API, so that Wine
# is the reference the layer is checked against) run under Wine on one of the two builds:
#   - the 32-bit build where this machine runs 32-bit Windows programs under Wine;
#   - else the 64-bit build under wine64 (a kernel without 32-bit support refuses Wine's
#     32-bit loader with "Exec format error");
#   - neither: the check fails.
# Both are decided by starting a tiny program of each architecture under Wine. The variable
# M24_WINE_ARCH=i686 or x86_64 names the build to test instead (its probe must still pass).
#   scripts/win32.sh [build folder, default build/windows]
# Under the folder: i686/ and x86_64/ (the Windows builds), host/ (the test runner, built for
# this machine), wineprefix-<arch>/, and packages/m24tools-<version>-windows-<arch>.zip.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh --win32
root=$(realpath -m "${1:-build/windows}")
jobs=$(nproc)
start=$SECONDS

declare -A preset=([i686]=win32 [x86_64]=win64)
for arch in i686 x86_64; do
  cmake --preset "${preset[$arch]}" -B "$root/$arch" >/dev/null
  cmake --build "$root/$arch" -j"$jobs"
done

# Packages, and what they must hold.
version=$(sed -n 's/^project(m24tools VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
programs="M24_Clock.exe adc_record.exe dac_level.exe desc_dump.exe edge_detect.exe flash_edit.exe m610-wav-player.exe repeater.exe sine_out.exe ttl_speed.exe"
for arch in i686 x86_64; do
  zip="$root/packages/m24tools-$version-windows-$arch.zip"
  scripts/win-package.sh "$root/$arch/bin" "$arch" "$zip"
  expected=$(for f in $programs README.txt LICENSE.txt m24.dll include/m24/m24.h lib/libm24.dll.a lib/m24.def; do
                echo "m24tools-$version-windows-$arch/$f"; done | sort)
  listed=$(cmake -E tar tf "$zip" | grep -v '/$' | sort)
  if [ "$listed" != "$expected" ]; then
    echo "win32.sh: $zip does not hold the ten programs, the C library (DLL, header, import library), README.txt and LICENSE.txt:" >&2
    diff <(echo "$expected") <(echo "$listed") >&2 || true
    exit 1
  fi
  echo "Package: $zip"
done

# The C library's DLL: it exports the m24_ calls and nothing else, under their plain names
# (the C calling convention on 32-bit Windows too), and needs no DLL but Windows' own: the
# device library is loaded when the first module is listed or opened, and the C and C++
# runtimes are linked in.
for arch in i686 x86_64; do
  dump=$("$arch-w64-mingw32-objdump" -p "$root/$arch/bin/m24.dll")
  exports=$(awk '/^\[Ordinal\/Name Pointer\] Table/ { on = 1; next } on && /^\t\[/ { print $NF; next } on { on = 0 }' <<<"$dump")
  for call in m24_open m24_adc_read m24_dac_write m24_flash_erase m24_status_text; do
    grep -qx "$call" <<<"$exports" || { echo "win32.sh: $arch m24.dll does not export $call" >&2; exit 1; }
  done
  if grep -v '^m24_' <<<"$exports" | grep -q .; then
    echo "win32.sh: $arch m24.dll exports more than the m24_ calls:" $(grep -v '^m24_' <<<"$exports") >&2
    exit 1
  fi
  imports=$(sed -n 's/^\tDLL Name: //p' <<<"$dump" | tr 'A-Z' 'a-z')
  if grep -qv -e '^kernel32\.dll$' -e '^msvcrt\.dll$' -e '^version\.dll$' -e '^user32\.dll$' \
            -e '^advapi32\.dll$' -e '^api-ms-win-' <<<"$imports"; then
    echo "win32.sh: $arch m24.dll needs other DLLs:" $imports >&2
    exit 1
  fi
  echo "m24.dll ($arch): $(wc -l <<<"$exports") exports, imports" $imports
done

# Which build this machine can run under Wine. The 32-bit loader is `wine`; the 64-bit one
# is `wine64`, on the PATH or where Debian keeps it.
loader_for() {
  case "$1" in
    i686) command -v wine ;;
    x86_64) command -v wine64 || { [ -x /usr/lib/wine/wine64 ] && echo /usr/lib/wine/wine64; } ||
            command -v wine ;;
  esac
}
declare -A why=()
probe() {  # <arch>: true when a program of that architecture runs under Wine here
  local arch=$1 loader exe out
  loader=$(loader_for "$arch") || { why[$arch]="no Wine loader found"; return 1; }
  exe="$root/$arch/wine_probe.exe"
  "$arch-w64-mingw32-gcc" -O1 -o "$exe" tests/win32/wine_probe.c
  # The first start also makes the prefix that the tests use afterwards, of the loader's own
  # kind (a 64-bit loader makes a 64-bit prefix).
  out=$(WINEPREFIX="$root/wineprefix-$arch" WINEDEBUG=-all DISPLAY= \
        WINEDLLOVERRIDES="mscoree,mshtml=,winemenubuilder.exe=d" \
        timeout 600 "$loader" "$exe" </dev/null 2>"$root/$arch/wine_probe.err") || true
  if [ "${out%$'\r'}" = "wine probe $arch" ]; then
    loader_ok=$loader
    return 0
  fi
  why[$arch]=$(grep -v '^$' "$root/$arch/wine_probe.err" | tail -n1)
  why[$arch]="${why[$arch]:-no output from the probe program}"
  return 1
}
case "${M24_WINE_ARCH:-}" in
  i686|x86_64)
    arch=$M24_WINE_ARCH
    if ! probe "$arch"; then
      echo "Wine tests: M24_WINE_ARCH=$arch, but this machine cannot run $arch Windows programs under Wine (${why[$arch]})." >&2
      exit 1
    fi
    echo "Wine tests: the $arch build under $(basename "$loader_ok"), because M24_WINE_ARCH=$arch asks for it."
    ;;
  "")
    if probe i686; then
      arch=i686
      echo "Wine tests: the i686 build under $(basename "$loader_ok"), because this machine runs 32-bit Windows programs."
    elif probe x86_64; then
      arch=x86_64
      echo "Wine tests: the x86_64 build under $(basename "$loader_ok"), because this machine cannot run 32-bit Windows programs under Wine (${why[i686]})."
    else
      echo "Wine tests: none can run. This machine runs neither 32-bit Windows programs under Wine (${why[i686]}) nor 64-bit ones (${why[x86_64]})." >&2
      exit 1
    fi
    ;;
  *)
    echo "win32.sh: M24_WINE_ARCH must be i686 or x86_64, not '$M24_WINE_ARCH'" >&2
    exit 2
    ;;
esac

# The platform tests built against the real API (tests/platform), for the build that runs
# here: Wine.PlatformLayer runs them.
cmake --build "$root/$arch" -j"$jobs" --target platform_tests

# The tests themselves run on this machine: the harness starts each .exe under Wine.
host="$root/host"
cmake -S . -B "$host" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DM24_WERROR=ON -DM24_BUILD_BENCH=OFF \
  -DM24_WINDOWS_BIN_DIR="$root/$arch/bin" -DM24_WINE_ARCH="$arch" -DM24_WINE="$loader_ok" \
  -DM24_WINEPREFIX="$root/wineprefix-$arch" >/dev/null
cmake --build "$host" -j"$jobs" --target wine_tests
ctest --test-dir "$host" -L wine -j"$jobs" --output-on-failure --timeout 300
echo "Windows check: $((SECONDS - start)) s (Wine tests on the $arch build)"
