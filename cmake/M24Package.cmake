# The Debian package, made by `cpack` in the build directory: everything `cmake --install`
# installs, under /usr. Its dependencies are computed from the programs and libraries
# (dpkg-shlibdeps, from dpkg-dev; CPack finds the ELF files with `file`).
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME m24-tools)
set(CPACK_PACKAGE_VERSION ${M24_PACKAGE_VERSION})
set(CPACK_PACKAGE_VENDOR "M24 tools project")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
  "Console programs for M24 USB data-acquisition modules, with a simulated module")
set(CPACK_PACKAGE_DESCRIPTION
  "Ten console programs for the M610 and M840 modules of the M24 family (descriptor dump, DAC
levels, WAV player, sine output, ADC recorder, low-latency loops, user flash, TTL speed, clock
relay), the Win32 layer they run on, a simulated device library that stands in for the modules
(fault injection, call trace, final-state report), and the headers, static library, CMake
package and pkg-config file to build programs of your own against it.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "M24 tools maintainers <m24-tools@example.org>")
set(CPACK_DEBIAN_PACKAGE_SECTION electronics)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Building programs of your own against the headers and devaccess.
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "g++, cmake | pkgconf")

include(CPack)
