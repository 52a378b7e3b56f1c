# The Debian packages, made by `cpack` in the build directory from what `cmake --install`
# installs, under /usr, one per component (cmake/M24Install.cmake):
#   m24-tools      the programs, the m24 command, manuals and docs
#   libm24-1       the C library libm24.so.1 and the shared libraries it and the programs
#                  run on (libm24win.so.1, libqusbapi.so.1); packaging/NOTES.md says why
#                  they share a package
#   m24-tools-dev  headers, static libraries, link names, CMake package, m24.pc, libm24.pc,
#                  the C library's manual pages
#   python3-m24    the Python package m24 over the C library (architecture all), with the
#                  pytest plugin for the simulated module
# Each carries the machine-readable copyright file and the changelog. Dependencies are
# computed from the programs and libraries (dpkg-shlibdeps, from dpkg-dev; CPack finds the
# ELF files with `file`); the library package declares its libraries (shlibs) and asks for
# ldconfig when it is installed or removed. packaging/NOTES.md explains the lintian
# warnings that remain.
if(WIN32)
  return()
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME m24-tools)
set(CPACK_PACKAGE_VERSION ${M24_PACKAGE_VERSION})
set(CPACK_PACKAGE_VENDOR "The M24 tools developers")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)

set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL Runtime Library Development Python)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "M24 tools developers <m24-tools@example.org>")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The package's own libraries, for dpkg-shlibdeps to resolve the programs against.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${CMAKE_BINARY_DIR}/bin)

# Description lines stay within 80 columns (the extended lines are indented by one).
set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME m24-tools)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION electronics)
# The programs are built on the Win32 layer and the simulated device library of the same
# build, which dpkg-shlibdeps cannot attribute to a package while they are being packaged.
set(CPACK_DEBIAN_RUNTIME_PACKAGE_DEPENDS "libm24-1 (= ${M24_PACKAGE_VERSION})")
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
set(CPACK_COMPONENT_RUNTIME_DESCRIPTION
"console programs for M24 USB data-acquisition modules
Ten console programs for the M610 and M840 modules of the M24 family:
descriptor dump, DAC levels, WAV player, sine output, ADC recorder,
low-latency loops, user flash, TTL speed and clock relay. The m24 command
starts them (m24 --list).
.
On Linux the programs drive a simulated module, with fault injection, a
call trace and a final-state report: its device library comes with the
C library in libm24-1.")

# The shared libraries, in a package named after the C library's soname.
set(CPACK_DEBIAN_LIBRARY_PACKAGE_NAME libm24-1)
set(CPACK_DEBIAN_LIBRARY_PACKAGE_SECTION libs)
# ldconfig runs through libc's trigger, not from maintainer scripts. (CPack writes a
# postinst and a postrm that call it unless the package brings its own; this one has none.)
set(CPACK_DEBIAN_LIBRARY_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/packaging/triggers
    ${PROJECT_BINARY_DIR}/no-maintainer-script/postinst ${PROJECT_BINARY_DIR}/no-maintainer-script/postrm)
set(CPACK_COMPONENT_LIBRARY_DESCRIPTION
"C library for M24 USB data-acquisition modules
libm24 finds and opens M610 and M840 modules, streams their ADC into the
caller's buffers and the caller's frames out of their DAC with nothing lost
unnoticed, sets DAC levels, and reaches the TTL lines and the user flash.
.
On Linux it drives the simulated module: the package brings the simulated
device library and the Win32 layer that the library and the M24 tools run
on.")

set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME m24-tools-dev)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_DEPENDS
    "libm24-1 (= ${M24_PACKAGE_VERSION}), m24-tools (= ${M24_PACKAGE_VERSION})")
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SUGGESTS "gcc | g++, cmake | pkgconf")
set(CPACK_COMPONENT_DEVELOPMENT_DESCRIPTION
"development files for the M24 tools
The C library's header, static library and manual pages (m24(3)); the
headers and static devaccess library of the M24 tools; link names, a CMake
package (find_package(M24): M24::m24, M24::devaccess) and pkg-config files
(libm24.pc, m24.pc), to build programs of your own for M24 modules and test
them against the simulated module.")

# The Python package: pure Python (ctypes over libm24.so.1), so one package for every
# architecture and every Python 3; pytest only for its plugin, matplotlib only for the example.
set(CPACK_DEBIAN_PYTHON_PACKAGE_NAME python3-m24)
set(CPACK_DEBIAN_PYTHON_PACKAGE_SECTION python)
set(CPACK_DEBIAN_PYTHON_PACKAGE_ARCHITECTURE all)
set(CPACK_DEBIAN_PYTHON_PACKAGE_SHLIBDEPS OFF)
set(CPACK_DEBIAN_PYTHON_PACKAGE_DEPENDS "python3:any, python3-numpy, libm24-1 (>= ${M24_PACKAGE_VERSION})")
set(CPACK_DEBIAN_PYTHON_PACKAGE_SUGGESTS "python3-pytest, python3-matplotlib, m24-tools")
set(CPACK_COMPONENT_PYTHON_DESCRIPTION
"Python interface to M24 USB data-acquisition modules
The m24 package records the ADC of M610 and M840 modules into NumPy
arrays, with every lost sample accounted for, plays arrays through the
DAC, sets levels and reaches the TTL lines and the user flash, over the
C library libm24. It reads the files of the M24 tools and of the
simulated module.
.
Its pytest plugin gives each test a simulated module of its own, set up
from Python values, with faults to inject, and runs programs against it
on a pseudo-terminal.")

include(CPack)
