#!/usr/bin/env bash
# Checks the installed tree and the Debian package as a user meets them:
#  1. builds what gets installed (configures the build directory first when it is new;
#     reuses it, a release build's for CI, as it is),
#  2. installs into a scratch prefix and moves the tree elsewhere (nothing may point back);
#     nothing but `m24` in bin/, the programs in libexec/m24, versioned libraries in the
#     library directory, the manual pages, the programs' help texts, the user's README, the
#     examples and LICENSE; every program and shared library built with Debian's hardening
#     (read-only relocations resolved at start-up, fortified functions),
#  3. runs installed programs from another folder through `m24`: desc_dump, and M24_Clock,
#     which loads the device library by its plain name at run time; a libqusbapi.so.1 beside
#     a program wins over the installed one; `m24 <program> --help` shows the help without
#     starting the program; every manual page renders with man,
#  4. builds examples/ in a build of its own with find_package(M24) from that prefix, and runs
#     it against a configured simulated module (slot 3, a DC input, a counting input, a short
#     read of an odd sample count), judging its figures, the call trace and the final state,
#  5. builds the example once more with the compiler alone and pkg-config,
#  6. makes the Debian packages (m24-tools, m24-tools-dev) with cpack, checks their names,
#     dependencies and contents, runs lintian on them when it is installed (no errors, no
#     warnings, no hardening tag), unpacks them into a scratch root and runs desc_dump and M24_Clock from there;
#  and for the C library (blocks marked "C library"): its files in the tree, the C examples
#  built with find_package(M24) (M24::m24) and with pkg-config (libm24.pc, shared and static)
#  and run against the simulated module, adc_stats in C giving the figures of the C++ one;
#  the library package libm24-1, what it holds and what depends on it.
# scripts/install-check.sh [build-dir]     (default build/release, reused when present)
set -euo pipefail
cd "$(dirname "$0")/.."
src=$PWD
build=${1:-build/release}
case $build in /*) ;; *) build=$src/$build ;; esac

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export M24SIM_STATE_DIR=$work/state
unset M24SIM_CONFIG M24SIM_TRACE M24SIM_REPORT LD_LIBRARY_PATH

fail() { echo "install-check: $*" >&2; exit 1; }
expect() {  # expect <file> <fixed line or text> : the file holds it
  grep -qF -- "$2" "$1" || { echo "--- $1:" >&2; cat "$1" >&2; fail "missing: $2"; }
}

programs=(desc_dump dac_level flash_edit ttl_speed adc_record repeater edge_detect
          m610-wav-player sine_out M24_Clock)

# 1. Build.
if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S "$src" -B "$build" -DM24_WERROR=ON >/dev/null
fi
cmake --build "$build" -j"$(nproc)" --target programs devaccess man helptexts m24 m24_static_archive >/dev/null

# A sanitizer build's devaccess needs the sanitizer in the programs that link it.
case $(sed -n 's/^M24_SANITIZER:STRING=//p' "$build/CMakeCache.txt") in
  asan) sanitize="-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined" ;;
  tsan) sanitize="-fsanitize=thread" ;;
  *) sanitize="" ;;
esac

# 2. Install, then move the tree.
cmake --install "$build" --prefix "$work/stage" >/dev/null
mv "$work/stage" "$work/prefix"
prefix=$work/prefix
bin=$prefix/libexec/m24
lib=$(dirname "$(find "$prefix" -name libm24win.so)")
[ "$(ls "$prefix/bin")" = m24 ] || fail "bin/ holds more than m24: $(ls "$prefix/bin" | tr '\n' ' ')"
for p in "${programs[@]}"; do [ -x "$bin/$p" ] || fail "not installed: libexec/m24/$p"; done
[ "${lib#"$prefix"/}" = "lib/$(gcc -print-multiarch)" ] || fail "libraries in ${lib#"$prefix"/}, not in the multiarch directory"
for f in "$lib/libqusbapi.so.1" "$lib/libm24win.so.1" "$lib/libqusbapi.so" "$lib/libdevaccess.a" \
         "$lib/cmake/M24/M24Config.cmake" "$bin/libqusbapi.so" \
         "$lib/pkgconfig/m24.pc" "$prefix/include/m24/winapi.h" "$prefix/include/m24/m24win/win32.h" \
         "$prefix/include/m24/devaccess/session.h" "$prefix/include/m24/devaccess/records.h" \
         "$prefix/share/doc/m24-tools/README.md" "$prefix/share/doc/m24-tools/simulated-module.md" \
         "$prefix/share/doc/m24-tools/examples/CMakeLists.txt" \
         "$prefix/share/doc/m24-tools/LICENSE" "$prefix/share/doc/m24-tools/copyright" \
         "$prefix/share/man/man1/m24.1.gz" "$prefix/share/man/man7/m24sim.7.gz"; do
  [ -f "$f" ] || fail "not installed: ${f#"$prefix"/}"
done
for p in "${programs[@]}"; do
  [ -f "$prefix/share/man/man1/m24-$p.1.gz" ] || fail "no manual page: share/man/man1/m24-$p.1.gz"
  [ -f "$prefix/share/m24/help/$p" ] || fail "no help text: share/m24/help/$p"
done
# The doc folder has the user's README, not the developer's, and every file of examples/.
! grep -qF './run.sh' "$prefix/share/doc/m24-tools/README.md" || fail "share/doc/m24-tools/README.md is the developer's README"
(cd "$src/examples" && find . -type f ! -name '.*' | sort) >"$work/examples-source.txt"
(cd "$prefix/share/doc/m24-tools/examples" && find . -type f | sort) >"$work/examples-installed.txt"
diff -u "$work/examples-source.txt" "$work/examples-installed.txt" >&2 || fail "share/doc/m24-tools/examples differs from examples/"
# Debian's hardening: relocations read-only and resolved at start-up, fortified functions.
# (grep reads all of readelf's output: with -q it would stop at the first match and readelf,
# still writing, end on SIGPIPE, which pipefail takes for a failure.)
if [ -z "$sanitize" ]; then
  for f in "$bin"/* "$lib"/*.so.1; do
    [ -L "$f" ] && continue
    readelf -lW "$f" | grep GNU_RELRO >/dev/null || fail "${f#"$prefix"/}: no read-only relocations (relro)"
    readelf -dW "$f" | grep -E '\((BIND_NOW|FLAGS_1)\).*NOW' >/dev/null || fail "${f#"$prefix"/}: not bound at start-up (bindnow)"
  done
  for f in "$bin"/*; do
    [ -L "$f" ] && continue
    readelf -sW --dyn-syms "$f" | grep '__[a-z]*_chk' >/dev/null || fail "${f#"$prefix"/}: no fortified functions"
  done
fi
for f in "$lib"/libm24win.so.1 "$lib"/libqusbapi.so.1; do
  soname=$(readelf -d "$f" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
  [ "$soname" = "$(basename "$f")" ] || fail "${f#"$prefix"/}: soname '$soname'"
done
for f in "$bin"/* "$lib"/*.so; do
  runpath=$(readelf -d "$f" | sed -n 's/.*(RUNPATH).*\[\(.*\)\]/\1/p')
  [[ -n $runpath && $runpath != *"$src"* ]] || fail "${f#"$prefix"/}: run path '$runpath'"
done
if grep -rqF -- "$src" "$lib/cmake" "$lib/pkgconfig"; then fail "the package files refer to $src"; fi

# C library: the shared library by its soname, the static one, the header, libm24.pc, and a
# manual page per call (a link to its group's page), every export an m24_ call.
for f in "$lib/libm24.so.1" "$lib/libm24.so" "$lib/libm24.a" "$lib/pkgconfig/libm24.pc" \
         "$prefix/include/m24/m24.h" "$prefix/share/man/man3/m24.3.gz" \
         "$prefix/share/man/man3/m24_adc_read.3.gz" "$prefix/share/doc/libm24-1/copyright"; do
  [ -f "$f" ] || fail "not installed: ${f#"$prefix"/}"
done
[ "$(readelf -d "$lib/libm24.so.1" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')" = libm24.so.1 ] ||
  fail "libm24.so.1: soname $(readelf -d "$lib/libm24.so.1" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')"
calls=$(sed -n 's/^M24_API [^(]*[ *]\(m24_[a-z_]*\)(.*/\1/p' "$prefix/include/m24/m24.h")
[ "$(echo "$calls" | wc -l)" -ge 25 ] || fail "m24.h declares only: $calls"
for call in $calls; do
  [ -e "$prefix/share/man/man3/$call.3.gz" ] || fail "no manual page for $call"
done
exports=$(nm -D --defined-only "$lib/libm24.so.1" | awk '{ print $3 }' | sort)
[ "$exports" = "$(echo "$calls" | sort)" ] || fail "libm24.so.1 exports other symbols than m24.h declares: $(diff <(echo "$exports") <(echo "$calls" | sort) | tr '\n' ' ')"

# 3. Installed programs, run from another folder through `m24`.
mkdir -p "$work/run" && cd "$work/run"
m24=$prefix/bin/m24
"$m24" desc_dump >dump.txt
expect dump.txt "[0000] 4D 32 34 2D 36 31 30 20 53 49 4D 44 45 53 43 00"
expect dump.txt "Done."
printf 'library_version = "3.4"\nmodule = []\n' >no-module.toml
status=0
M24SIM_CONFIG=no-module.toml M24SIM_TRACE=clock-trace.txt "$m24" M24_Clock </dev/null >clock.txt || status=$?
[ "$status" -eq 1 ] || fail "M24_Clock without a module: exit status $status, expected 1"
expect clock-trace.txt "GetDllVersion() = 0x00030004"
expect clock-trace.txt 'CreateQInstance("Qusbbase") = ok'
loaded() { realpath "$(ldd "$bin/desc_dump" | awk '$1 == "libqusbapi.so.1" { print $3 }')"; }
[ "$(loaded)" = "$(realpath "$lib/libqusbapi.so.1")" ] || fail "desc_dump takes $(loaded), not $lib/libqusbapi.so.1"
cp "$lib/libqusbapi.so.1" "$bin/"
[ "$(loaded)" = "$(realpath "$bin/libqusbapi.so.1")" ] || fail "desc_dump takes $(loaded), not the library beside it"
rm "$bin/libqusbapi.so.1"
"$m24" --list >list.txt
[ "$(tr '\n' ' ' <list.txt)" = "${programs[*]} " ] || fail "m24 --list: $(cat list.txt)"
[ "$("$m24" --version)" = "m24 $(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")" ] ||
  fail "m24 --version: $("$m24" --version)"
status=0
"$m24" ../../bin/sh -c true 2>m24-err.txt || status=$?
[ "$status" -eq 2 ] || fail "m24 with a path for a program name: exit status $status, expected 2"
expect m24-err.txt "m24: no program named '../../bin/sh' (m24 --list shows them)"
# The help of adc_record, without starting it (it would delete the folder's adc*.dat).
printf 'kept' >adc001.dat
timeout 60 "$m24" adc_record --help </dev/null >adc-help.txt || fail "m24 adc_record --help: exit status $?"
[ -f adc001.dat ] || fail "m24 adc_record --help started adc_record"
expect adc-help.txt "    m24 adc_record"
expect adc-help.txt "    Esc"
# Every manual page renders, without a warning from the formatter.
for page in "$prefix"/share/man/man*/*.gz; do
  MANWIDTH=80 man --warnings -l "$page" >page.txt 2>page-err.txt || fail "man cannot render ${page#"$prefix"/}"
  [ ! -s page-err.txt ] || { cat page-err.txt >&2; fail "man warns about ${page#"$prefix"/}"; }
  [ "$(wc -l <page.txt)" -gt 10 ] || fail "${page#"$prefix"/} renders to almost nothing"
done

# 4. The example, built against the installed package and run against a configured module.
cmake -S "$src/examples" -B "$work/example-build" -DCMAKE_PREFIX_PATH="$prefix" \
      -DCMAKE_CXX_FLAGS="-Wall -Wextra -Wshadow -Werror $sanitize" -DCMAKE_EXE_LINKER_FLAGS="$sanitize" >/dev/null
grep -qxF "M24_DIR:PATH=$lib/cmake/M24" "$work/example-build/CMakeCache.txt" ||
  fail "examples/ did not find the package in $prefix"
cmake --build "$work/example-build" >/dev/null
cat >sim.toml <<'EOF'
[[module]]
slot = 3
serial = "610C0007"

[[module.input]]
channel = 0
kind = "dc"
code = -1234

[[module.input]]
channel = 1
kind = "counter"
start = 100

[module.stream]
read_short = 2
read_short_bytes = 102
EOF
M24SIM_CONFIG=sim.toml M24SIM_TRACE=trace.txt M24SIM_REPORT=report.txt \
  "$work/example-build/adc_stats_devaccess" 20000 >stats.txt
cat >stats-expected.txt <<'EOF'
Connected to M610 (S/N 610C0007, Fosc = 48 MHz).
Recorded 20000 frames of inputs 0 and 1 at 50000 frames/s.
input 0: min -1234, max -1234, mean -1234.00
input 1: min 100, max 20099, mean 10099.50
Done.
EOF
diff -u stats-expected.txt stats.txt >&2 || fail "adc_stats printed other figures"
expect trace.txt "SET_ADC_PARS(count=2, "
expect trace.txt "ReleaseInstance() = 1"
for line in slot=3 adc_running=0 adc_overruns=0 pending_requests=0; do expect report.txt "$line"; done

# C library: adc_stats in C, on the same input, gives the same figures. (The library drives
# the module through the model-independent adapters, which need version 3.4 of the device
# library: the module differs in that alone.)
{ echo 'library_version = "3.4"'; cat sim.toml; } >sim-c.toml
M24SIM_CONFIG=sim-c.toml M24SIM_TRACE=c-trace.txt M24SIM_REPORT=c-report.txt \
  "$work/example-build/adc_stats" 20000 >c-stats.txt
diff -u stats-expected.txt c-stats.txt >&2 || fail "adc_stats in C printed other figures"
M24SIM_CONFIG=sim-c.toml "$work/example-build/adc_stats_static" 20000 >c-static-stats.txt
diff -u stats-expected.txt c-static-stats.txt >&2 || fail "adc_stats with M24::m24_static printed other figures"
! ldd "$work/example-build/adc_stats_static" | grep -q 'libm24\.so' || fail "M24::m24_static brings libm24.so along"
expect c-trace.txt "ReleaseInstance() = 1"
for line in slot=3 adc_running=0 adc_overruns=0 pending_requests=0; do expect c-report.txt "$line"; done
status=0
M24SIM_CONFIG=no-module.toml "$work/example-build/adc_stats" >c-none.txt 2>&1 || status=$?
[ "$status" -eq 1 ] || fail "adc_stats in C without a module: exit status $status, expected 1"
# The tone comes back through the simulated module's loopback from DAC channel 0 to input 0.
M24SIM_CONFIG="$src/examples/loopback.toml" M24SIM_REPORT=tone-report.txt \
  "$work/example-build/tone_loopback" 1000 2.0 >tone.txt
expect tone.txt "Played 1000 Hz at 2.000 V on DAC channel 0, recorded ADC input 0 for 1 s."
expect tone.txt "input 0: peak 1.996 V, RMS 1.414 V, 1000.0 Hz"
expect tone.txt "ADC: 50000 samples delivered, 0 lost; DAC: 0 underruns"
for line in adc_running=0 dac_running=0 pending_requests=0; do expect tone-report.txt "$line"; done

# 5. The same program with the compiler alone and pkg-config.
export PKG_CONFIG_PATH=$lib/pkgconfig
# shellcheck disable=SC2046,SC2086  # pkg-config and the sanitizer flags are several words
g++ -std=c++17 -Wall -Wextra -Werror $sanitize -o adc_stats_pc "$src/examples/adc_stats.cpp" \
    $(pkg-config --cflags --libs m24) -Wl,-rpath,"$(pkg-config --variable=libdir m24)"
./adc_stats_pc 1000 >stats-pc.txt
expect stats-pc.txt "Recorded 1000 frames of inputs 0 and 1 at 50000 frames/s."
# C library: `pkg-config libm24`, with the shared library and with the static one.
# shellcheck disable=SC2046,SC2086
gcc -std=c11 -Wall -Wextra -Werror $sanitize -o adc_stats_c "$src/examples/adc_stats.c" \
    $(pkg-config --cflags --libs libm24) -Wl,-rpath,"$(pkg-config --variable=libdir libm24)"
# shellcheck disable=SC2046,SC2086
gcc -std=c11 -Wall -Wextra -Werror $sanitize -o adc_stats_static "$src/examples/adc_stats.c" \
    $(pkg-config --static --cflags --libs libm24 | sed 's/-lm24 /-l:libm24.a /') -Wl,-rpath,"$lib"
! ldd adc_stats_static | grep -q 'libm24\.so' || fail "adc_stats built with libm24.a loads libm24.so"
for program in adc_stats_c adc_stats_static; do
  M24SIM_CONFIG=sim-c.toml "./$program" 20000 >"$program.txt"
  diff -u stats-expected.txt "$program.txt" >&2 || fail "$program printed other figures"
done

# 6. The Debian packages.
(cd "$build" && cpack -G DEB -B "$work/pkg" >"$work/cpack.log" 2>&1) || { cat "$work/cpack.log" >&2; fail "cpack failed"; }
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
arch=$(dpkg --print-architecture)
deb=$work/pkg/m24-tools_${version}_$arch.deb
devdeb=$work/pkg/m24-tools-dev_${version}_$arch.deb
libdeb=$work/pkg/libm24-1_${version}_$arch.deb
pydeb=$work/pkg/python3-m24_${version}_all.deb
[ -f "$deb" ] && [ -f "$devdeb" ] && [ -f "$libdeb" ] && [ -f "$pydeb" ] ||
  fail "cpack made $(ls "$work/pkg"), not $(basename "$deb"), $(basename "$libdeb"), $(basename "$devdeb") and $(basename "$pydeb")"
depends=$(dpkg-deb -f "$deb" Depends)
for d in libc6 libstdc++6; do
  [[ ", $depends" == *", $d ("* ]] || fail "Depends lacks $d: $depends"
done
# C library: the programs' libraries come from libm24-1, of the same build.
[[ ", $depends," == *", libm24-1 (= $version),"* ]] || fail "m24-tools does not depend on libm24-1 (= $version): $depends"
[[ $depends != *m24win* && $depends != *qusbapi* ]] || fail "Depends names libraries of the build: $depends"
libdepends=$(dpkg-deb -f "$libdeb" Depends)
for d in libc6 libstdc++6; do
  [[ ", $libdepends" == *", $d ("* ]] || fail "libm24-1 Depends lacks $d: $libdepends"
done
[[ $libdepends != *m24* ]] || fail "libm24-1 depends on a package of its own build: $libdepends"
[ "$(dpkg-deb -f "$libdeb" Section)" = libs ] || fail "libm24-1: section $(dpkg-deb -f "$libdeb" Section)"
[ "$(dpkg-deb -f "$devdeb" Depends)" = "libm24-1 (= $version), m24-tools (= $version)" ] ||
  fail "m24-tools-dev Depends: $(dpkg-deb -f "$devdeb" Depends)"
# Python: architecture all, on the C library's package.
[ "$(dpkg-deb -f "$pydeb" Architecture)" = all ] || fail "python3-m24: architecture $(dpkg-deb -f "$pydeb" Architecture)"
[[ "$(dpkg-deb -f "$pydeb" Depends)" == *"libm24-1 (>= $version)"* ]] || fail "python3-m24 Depends: $(dpkg-deb -f "$pydeb" Depends)"
dpkg-deb -c "$pydeb" | awk '{ print $6 }' >py-contents.txt
for f in ./usr/lib/python3/dist-packages/m24/__init__.py ./usr/lib/python3/dist-packages/m24/pytest_plugin.py \
         "./usr/lib/python3/dist-packages/m24-$version.egg-info/entry_points.txt" ./usr/share/doc/python3-m24/copyright; do
  expect py-contents.txt "$f"
done
for d in "$deb" "$devdeb" "$libdeb" "$pydeb"; do
  dpkg-deb -f "$d" Description | awk -v f="$(basename "$d")" 'length($0) > 80 { print f ": description line over 80 columns: " $0; bad = 1 } END { exit bad }' >&2 ||
    fail "description lines over 80 columns"
done
dpkg-deb --ctrl-tarfile "$libdeb" | tar -xO ./triggers | grep -qx 'activate-noawait ldconfig' || fail "libm24-1 has no ldconfig trigger"
for l in libm24 libm24win libqusbapi; do
  dpkg-deb --ctrl-tarfile "$libdeb" | tar -xO ./shlibs | grep -q "^$l 1 libm24-1 (>= $version)" || fail "libm24-1 declares no shlibs for $l"
done
! dpkg-deb --ctrl-tarfile "$deb" | tar -t | grep -q -e triggers -e shlibs || fail "m24-tools, without libraries, has a trigger or shlibs"
dpkg-deb -c "$deb" | awk '{ print $6 }' >contents.txt
dpkg-deb -c "$libdeb" | awk '{ print $6 }' >lib-contents.txt
dpkg-deb -c "$devdeb" | awk '{ print $6 }' >dev-contents.txt
[ "$(grep -c '^\./usr/bin/.' contents.txt)" -eq 1 ] && expect contents.txt ./usr/bin/m24 ||
  fail "m24-tools puts more than m24 in /usr/bin: $(grep '^\./usr/bin/.' contents.txt | tr '\n' ' ')"
for f in ./usr/libexec/m24/desc_dump ./usr/libexec/m24/M24_Clock ./usr/libexec/m24/libqusbapi.so \
         ./usr/share/doc/m24-tools/copyright \
         ./usr/share/doc/m24-tools/changelog.gz ./usr/share/doc/m24-tools/README.md \
         ./usr/share/doc/m24-tools/examples/CMakeLists.txt ./usr/share/m24/help/adc_record \
         ./usr/share/man/man1/m24-adc_record.1.gz ./usr/share/man/man7/m24sim.7.gz; do
  expect contents.txt "$f"
done
multiarch=$(gcc -print-multiarch)
for f in "/$multiarch/libm24win.so" "/$multiarch/libqusbapi.so" "/$multiarch/libdevaccess.a" \
         /cmake/M24/M24Config.cmake /pkgconfig/m24.pc ./usr/include/m24/winapi.h \
         ./usr/share/doc/m24-tools-dev/copyright \
         "/$multiarch/libm24.so" "/$multiarch/libm24.a" /pkgconfig/libm24.pc ./usr/include/m24/m24.h \
         ./usr/share/man/man3/m24.3.gz ./usr/share/man/man3/m24_adc_read.3.gz ./usr/share/man/man3/m24_adc_start.3.gz; do
  grep -q -- "$f\$" dev-contents.txt || fail "m24-tools-dev lacks $f"
  ! grep -q -- "$f\$" contents.txt || fail "m24-tools holds the development file $f"
  ! grep -q -- "$f\$" lib-contents.txt || fail "libm24-1 holds the development file $f"
done
# C library: the shared libraries are in libm24-1 alone, with its copyright file.
for f in "/$multiarch/libm24.so.1" "/$multiarch/libm24.so.1.0.0" "/$multiarch/libm24win.so.1" \
         "/$multiarch/libqusbapi.so.1" ./usr/share/doc/libm24-1/copyright ./usr/share/doc/libm24-1/changelog.gz; do
  grep -q -- "$f\$" lib-contents.txt || fail "libm24-1 lacks $f"
done
if grep -q -e '\.so\.[0-9]' contents.txt dev-contents.txt; then fail "a shared library outside libm24-1: $(grep -h '\.so\.[0-9]' contents.txt dev-contents.txt)"; fi
if command -v lintian >/dev/null; then
  # Errors and warnings both fail; the warnings the packages keep are overridden, with reasons.
  lintian --fail-on error,warning "$deb" "$libdeb" "$devdeb" "$pydeb" >lintian.txt 2>&1 || { cat lintian.txt >&2; fail "lintian"; }
  # Nor a hardening tag at the informational level.
  lintian -I "$deb" "$libdeb" "$devdeb" "$pydeb" >lintian-info.txt 2>&1 || true
  if [ -z "$sanitize" ] && grep -E 'hardening-' lintian-info.txt >&2; then fail "lintian: hardening"; fi
else
  echo "install-check: lintian is not installed; the packages were not linted (scripts/deps.sh --lint)"
fi
dpkg-deb -x "$deb" "$work/root"
dpkg-deb -x "$libdeb" "$work/root"
dpkg-deb -x "$devdeb" "$work/root"
"$work/root/usr/bin/m24" desc_dump >deb-dump.txt
expect deb-dump.txt "[0070] 70 71 72 73 74 75 76 77 78 79 7A 7B 7C 7D 7E 7F"
expect deb-dump.txt "Done."
status=0
M24SIM_CONFIG=no-module.toml M24SIM_TRACE=deb-clock-trace.txt "$work/root/usr/bin/m24" M24_Clock </dev/null >deb-clock.txt || status=$?
[ "$status" -eq 1 ] || fail "the package's M24_Clock without a module: exit status $status, expected 1"
expect deb-clock-trace.txt 'CreateQInstance("Qusbbase") = ok'
# C library: a program built against the unpacked -dev package runs on the library package.
gcc -std=c11 -Wall -Wextra -Werror $sanitize -I"$work/root/usr/include" -o adc_stats_deb "$src/examples/adc_stats.c" \
    -L"$work/root/usr/lib/$multiarch" -lm24 -Wl,-rpath,"$work/root/usr/lib/$multiarch"
M24SIM_CONFIG=sim-c.toml ./adc_stats_deb 20000 >deb-stats.txt
diff -u stats-expected.txt deb-stats.txt >&2 || fail "adc_stats on the packages printed other figures"
# Python: the unpacked package reads the simulated module through the unpacked C library
# (with Debian's python3, which has NumPy from scripts/deps.sh, where a version manager's
# python3 comes first on the PATH).
python=""
for py in python3 /usr/bin/python3; do
  if "$py" -c 'import numpy' 2>/dev/null; then python=$py; break; fi
done
[ -n "$python" ] || fail "no python3 with NumPy for python3-m24 (scripts/deps.sh installs python3-numpy)"
dpkg-deb -x "$pydeb" "$work/root"
M24_LIBRARY="$work/root/usr/lib/$multiarch/libm24.so.1" PYTHONPATH="$work/root/usr/lib/python3/dist-packages" \
  M24SIM_CONFIG=sim-c.toml "$python" -c 'import m24
with m24.open() as module:
    data, ledger = module.adc.read(frames=1000)
    assert data.shape == (1000, 2) and ledger.overruns == 0, (data.shape, ledger)
print("python3-m24:", data.shape, ledger)' >deb-python.txt ||
  fail "python3-m24 from the package cannot read the simulated module"
cat deb-python.txt

echo "install-check: installed tree, examples (CMake and pkg-config), $(basename "$deb"), $(basename "$libdeb"), $(basename "$devdeb") and $(basename "$pydeb") are fine"
