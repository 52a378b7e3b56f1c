#!/usr/bin/env bash
# BUILD_TESTING=OFF on a machine without GoogleTest and Google Benchmark: configures and
# builds the default target in a private mount namespace where their headers, CMake
# packages and sources are hidden (empty folders mounted over them; root only), after
# showing that a configure with the tests on fails there. Then checks that the programs
# and libraries were built and no test or benchmark was.
#   scripts/no-tests-check.sh [build folder, default build/no-tests]
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(realpath -m "${1:-build/no-tests}")
if [ -z "${M24_HIDDEN:-}" ]; then
  exec unshare --mount --propagation private env M24_HIDDEN=1 "$0" "$build"
fi

multiarch=$(gcc -print-multiarch)
for dir in /usr/include/gtest /usr/include/gmock /usr/include/benchmark /usr/src/googletest \
           /usr/src/gtest /usr/src/gmock "/usr/lib/$multiarch/cmake/GTest" "/usr/lib/$multiarch/cmake/benchmark"; do
  [ -d "$dir" ] && mount -t tmpfs -o ro,size=4k none "$dir"
done
for lib in /usr/lib/"$multiarch"/libgtest* /usr/lib/"$multiarch"/libgmock* /usr/lib/"$multiarch"/libbenchmark*; do
  [ -e "$lib" ] && mount --bind /dev/null "$lib"
done

fail() { echo "no-tests-check: $*" >&2; exit 1; }
rm -rf "$build" "$build-on"
if cmake -S . -B "$build-on" -DBUILD_TESTING=ON >"$build-on.log" 2>&1; then
  fail "GoogleTest is still found here, so this check proves nothing"
fi
grep -q GTest "$build-on.log" || { cat "$build-on.log" >&2; fail "the configure with tests failed for another reason"; }
rm -rf "$build-on" "$build-on.log"

cmake -S . -B "$build" -DBUILD_TESTING=OFF -DM24_WERROR=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo >"$build.log" 2>&1 ||
  { cat "$build.log" >&2; fail "configure with BUILD_TESTING=OFF failed"; }
cmake --build "$build" -j"$(nproc)" >>"$build.log" 2>&1 || { tail -50 "$build.log" >&2; fail "build with BUILD_TESTING=OFF failed"; }
for p in desc_dump dac_level flash_edit ttl_speed adc_record repeater edge_detect m610-wav-player \
         sine_out M24_Clock libm24win.so.1 libqusbapi.so.1 libm24.so.1; do
  [ -e "$build/bin/$p" ] || fail "not built: $p"
done
extra=$(cd "$build/bin" && ls | grep -Evx 'desc_dump|dac_level|flash_edit|ttl_speed|adc_record|repeater|edge_detect|m610-wav-player|sine_out|M24_Clock|lib(m24|m24win|qusbapi)\.so(\.[0-9.]+)?' || true)
[ -z "$extra" ] || fail "built besides the programs and libraries: $extra"
rm -f "$build.log"
echo "no-tests-check: BUILD_TESTING=OFF configures and builds the programs without GoogleTest or Google Benchmark"
