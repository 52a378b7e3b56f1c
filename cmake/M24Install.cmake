# Installation: the programs, the platform layer (libm24win.so), the simulated device library
# (libqusbapi.so), the headers a program needs and the static devaccess library, in the GNU
# directories under the prefix; a CMake package (find_package(M24 CONFIG)) with the imported
# targets M24::m24win, M24::qusbapi and M24::devaccess; a pkg-config file (m24.pc); and the
# Debian package (cmake/M24Package.cmake).
#
# Run paths: an installed program finds libm24win.so and libqusbapi.so first beside itself,
# then in the installed library directory; the two libraries find each other beside
# themselves. A device library loaded at run time (M24_Clock) is looked up in the program's
# folder and then through the layer's own run path, so the installed library directory
# serves there too.
if(WIN32)
  return()
endif()

include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

# Installing (and packaging) takes what is built: it does not build the tests first.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY TRUE)

set(M24_PACKAGE_VERSION 1.0.0)
set(M24_INCLUDE_SUBDIR ${CMAKE_INSTALL_INCLUDEDIR}/m24)
set(M24_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/M24)

set(m24_programs desc_dump dac_level flash_edit ttl_speed adc_record repeater edge_detect
    m610-wav-player sine_out M24_Clock)
set(m24_installed_programs)
foreach(program ${m24_programs})
  if(TARGET ${program})
    list(APPEND m24_installed_programs ${program})
  endif()
endforeach()

file(RELATIVE_PATH m24_bin_to_lib ${CMAKE_INSTALL_FULL_BINDIR} ${CMAKE_INSTALL_FULL_LIBDIR})
set_target_properties(${m24_installed_programs} PROPERTIES
  INSTALL_RPATH "$ORIGIN;$ORIGIN/${m24_bin_to_lib}")
set_target_properties(m24win qusbapi PROPERTIES INSTALL_RPATH "$ORIGIN")

install(TARGETS ${m24_installed_programs} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(TARGETS m24win qusbapi devaccess EXPORT M24Targets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  INCLUDES DESTINATION ${M24_INCLUDE_SUBDIR})

# Headers under include/m24: winapi.h and the layer's m24win/, and devaccess/ (library
# interface, records, connection frame). A program includes <winapi.h> and
# "devaccess/session.h", as the programs of this project do.
install(DIRECTORY ${PROJECT_SOURCE_DIR}/platform/include/ DESTINATION ${M24_INCLUDE_SUBDIR}
  FILES_MATCHING PATTERN "*.h")
install(DIRECTORY ${PROJECT_SOURCE_DIR}/devaccess/include/ DESTINATION ${M24_INCLUDE_SUBDIR}
  FILES_MATCHING PATTERN "*.h")

# CMake package.
install(EXPORT M24Targets NAMESPACE M24:: DESTINATION ${M24_CMAKE_DIR})
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/M24Config.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/M24Config.cmake
  INSTALL_DESTINATION ${M24_CMAKE_DIR}
  PATH_VARS M24_INCLUDE_SUBDIR CMAKE_INSTALL_BINDIR)
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/M24ConfigVersion.cmake
  VERSION ${M24_PACKAGE_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/M24Config.cmake
              ${CMAKE_CURRENT_BINARY_DIR}/M24ConfigVersion.cmake
        DESTINATION ${M24_CMAKE_DIR})

# pkg-config: paths relative to the file's own folder, so that the tree can be moved.
set(M24_PC_DIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
file(RELATIVE_PATH m24_pc_to_prefix ${CMAKE_INSTALL_PREFIX}/${M24_PC_DIR} ${CMAKE_INSTALL_PREFIX})
string(REGEX REPLACE "/$" "" m24_pc_to_prefix "${m24_pc_to_prefix}")
configure_file(${CMAKE_CURRENT_LIST_DIR}/m24.pc.in ${CMAKE_CURRENT_BINARY_DIR}/m24.pc @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/m24.pc DESTINATION ${M24_PC_DIR})

include(${CMAKE_CURRENT_LIST_DIR}/M24Package.cmake)
