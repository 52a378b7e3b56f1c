# Installation, in the GNU directories under the prefix, in three components:
#   Runtime      the ten programs in a folder of their own (libexec/m24) and the `m24`
#                command that starts them (bin/m24), the manual pages, the programs' help
#                texts, the user's README, the simulated module's guide and the examples;
#   Library      the platform layer and the simulated device library (libm24win.so.1,
#                libqusbapi.so.1) in the library directory, with the C library libm24.so.1
#                (cmake/M24Library.cmake);
#   Development  the headers, the static devaccess library, the link names libm24win.so and
#                libqusbapi.so, a CMake package (find_package(M24 CONFIG): M24::m24win,
#                M24::qusbapi, M24::devaccess) and a pkg-config file (m24.pc).
# `cmake --install` installs both and LICENSE; the Debian packages (cmake/M24Package.cmake)
# are one per component.
#
# The library directory is the multiarch one (lib/x86_64-linux-gnu) wherever the compiler
# has a library architecture, for every prefix, so the installed tree and the package agree.
#
# Run paths: an installed program finds libm24win.so.1 and libqusbapi.so.1 first beside
# itself, then in the installed library directory; the two libraries find each other beside
# themselves. M24_Clock loads the device library by its plain name libqusbapi.so when it
# runs, looking first in its own folder: the program folder holds that name as a link to the
# installed libqusbapi.so.1, so the runtime package alone is enough.
if(WIN32)
  return()
endif()

if(NOT DEFINED CMAKE_INSTALL_LIBDIR AND CMAKE_LIBRARY_ARCHITECTURE)
  set(CMAKE_INSTALL_LIBDIR lib/${CMAKE_LIBRARY_ARCHITECTURE} CACHE PATH "Object code libraries (lib/<multiarch>)")
endif()
if(NOT DEFINED CMAKE_INSTALL_DOCDIR)
  set(CMAKE_INSTALL_DOCDIR share/doc/m24-tools CACHE PATH "Documentation (share/doc/m24-tools)")
endif()
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

# Installing (and packaging) takes what is built: it does not build the tests first.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY TRUE)

set(M24_PACKAGE_VERSION ${PROJECT_VERSION})
set(M24_INCLUDE_SUBDIR ${CMAKE_INSTALL_INCLUDEDIR}/m24)
set(M24_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/M24)
# The programs' own folder: their names are too generic for the PATH.
set(M24_PROGRAM_DIR ${CMAKE_INSTALL_LIBEXECDIR}/m24)
set(M24_FULL_PROGRAM_DIR ${CMAKE_INSTALL_PREFIX}/${M24_PROGRAM_DIR})

set(m24_programs desc_dump dac_level flash_edit ttl_speed adc_record repeater edge_detect
    m610-wav-player sine_out M24_Clock)
set(m24_installed_programs)
foreach(program ${m24_programs})
  if(TARGET ${program})
    list(APPEND m24_installed_programs ${program})
  endif()
endforeach()

# `programs`: the ten programs and the libraries they need, nothing else (./run.sh).
add_custom_target(programs)
add_dependencies(programs ${m24_installed_programs})

# Debian's hardening flags, as dpkg-buildflags gives them with every hardening feature
# (fortified functions, stack protector, format checks, read-only relocations resolved at
# start-up), on every program and library the tree builds outside tests/ and bench/, in
# the optimised configurations of a build without a sanitizer (the fortified functions need
# optimisation; the sanitizers bring their own checks). The optimisation level and the debug
# information stay the build type's, and source paths are not remapped.
option(M24_HARDENING "Build the programs and libraries with dpkg-buildflags' hardening flags" ON)
find_program(M24_DPKG_BUILDFLAGS dpkg-buildflags)
if(M24_HARDENING AND M24_DPKG_BUILDFLAGS AND M24_SANITIZER STREQUAL "")
  foreach(kind CPPFLAGS CFLAGS CXXFLAGS LDFLAGS)
    execute_process(
      COMMAND ${CMAKE_COMMAND} -E env DEB_BUILD_MAINT_OPTIONS=hardening=+all ${M24_DPKG_BUILDFLAGS} --get ${kind}
      OUTPUT_VARIABLE flags OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
    separate_arguments(flags UNIX_COMMAND "${flags}")
    list(FILTER flags EXCLUDE REGEX "^-(O|g|ffile-prefix-map=|fdebug-prefix-map=|fmacro-prefix-map=)")
    set(m24_hardening_${kind} ${flags})
  endforeach()
  set(m24_optimised "$<NOT:$<CONFIG:Debug>>")
  set(m24_hardening_compile
    "$<${m24_optimised}:${m24_hardening_CPPFLAGS}>"
    "$<$<AND:${m24_optimised},$<COMPILE_LANGUAGE:C>>:${m24_hardening_CFLAGS}>"
    "$<$<AND:${m24_optimised},$<COMPILE_LANGUAGE:CXX>>:${m24_hardening_CXXFLAGS}>")
  set(m24_hardening_link "$<${m24_optimised}:${m24_hardening_LDFLAGS}>")

  set(m24_dirs ${PROJECT_SOURCE_DIR})
  while(m24_dirs)
    list(POP_FRONT m24_dirs dir)
    if(dir MATCHES "/(tests|bench|fuzz)$")
      continue()
    endif()
    get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
    list(APPEND m24_dirs ${subdirs})
    get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
    foreach(target ${targets})
      get_target_property(type ${target} TYPE)
      if(type MATCHES "^(EXECUTABLE|SHARED_LIBRARY|MODULE_LIBRARY|STATIC_LIBRARY|OBJECT_LIBRARY)$")
        target_compile_options(${target} PRIVATE ${m24_hardening_compile})
        if(NOT type MATCHES "^(STATIC|OBJECT)_LIBRARY$")
          target_link_options(${target} PRIVATE ${m24_hardening_link})
        endif()
      endif()
    endforeach()
  endwhile()
  string(REPLACE ";" " " m24_flags "${m24_hardening_CPPFLAGS};${m24_hardening_CXXFLAGS};${m24_hardening_LDFLAGS}")
  message(STATUS "Hardening flags (dpkg-buildflags) outside Debug: ${m24_flags}")
endif()

# Shared libraries: versioned file names and sonames (libm24win.so.1 -> libm24win.so.1.0.0).
set_target_properties(m24win qusbapi PROPERTIES
  VERSION ${PROJECT_VERSION} SOVERSION ${PROJECT_VERSION_MAJOR} INSTALL_RPATH "$ORIGIN")

file(RELATIVE_PATH m24_programs_to_lib ${M24_FULL_PROGRAM_DIR} ${CMAKE_INSTALL_FULL_LIBDIR})
set_target_properties(${m24_installed_programs} PROPERTIES
  INSTALL_RPATH "$ORIGIN;$ORIGIN/${m24_programs_to_lib}")

install(TARGETS ${m24_installed_programs} RUNTIME DESTINATION ${M24_PROGRAM_DIR} COMPONENT Runtime)
install(TARGETS m24win qusbapi devaccess EXPORT M24Targets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT Library NAMELINK_COMPONENT Development
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT Development
  INCLUDES DESTINATION ${M24_INCLUDE_SUBDIR})

# The plain name M24_Clock loads, beside the programs.
install(CODE "
  set(dir \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${M24_PROGRAM_DIR}\")
  file(MAKE_DIRECTORY \"\${dir}\")
  file(CREATE_LINK \"${m24_programs_to_lib}/libqusbapi.so.${PROJECT_VERSION_MAJOR}\" \"\${dir}/libqusbapi.so\" SYMBOLIC)
  message(STATUS \"Installing: \${dir}/libqusbapi.so\")"
  COMPONENT Runtime)

# The `m24` command: `m24 <program> [arguments]`, `m24 <program> --help`, `m24 --list`,
# `m24 --version`. The programs' help texts are made from their manual pages
# (cmake/M24Docs.cmake) and installed in M24_HELP_DIR.
set(M24_HELP_DIR ${CMAKE_INSTALL_DATADIR}/m24/help)
file(RELATIVE_PATH M24_BIN_TO_PROGRAMS ${CMAKE_INSTALL_FULL_BINDIR} ${M24_FULL_PROGRAM_DIR})
file(RELATIVE_PATH M24_BIN_TO_HELP ${CMAKE_INSTALL_FULL_BINDIR} ${CMAKE_INSTALL_PREFIX}/${M24_HELP_DIR})
string(REPLACE ";" " " M24_PROGRAM_NAMES "${m24_installed_programs}")
configure_file(${PROJECT_SOURCE_DIR}/packaging/m24.in ${PROJECT_BINARY_DIR}/m24 @ONLY)
install(PROGRAMS ${PROJECT_BINARY_DIR}/m24 DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT Runtime)

# Headers under include/m24: winapi.h and the layer's m24win/, and devaccess/ (library
# interface, records, connection frame). A program includes <winapi.h> and
# "devaccess/session.h", as the programs of this project do.
install(DIRECTORY ${PROJECT_SOURCE_DIR}/platform/include/ DESTINATION ${M24_INCLUDE_SUBDIR}
  COMPONENT Development FILES_MATCHING PATTERN "*.h")
install(DIRECTORY ${PROJECT_SOURCE_DIR}/devaccess/include/ DESTINATION ${M24_INCLUDE_SUBDIR}
  COMPONENT Development FILES_MATCHING PATTERN "*.h")

# CMake package.
install(EXPORT M24Targets NAMESPACE M24:: DESTINATION ${M24_CMAKE_DIR} COMPONENT Development)
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/M24Config.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/M24Config.cmake
  INSTALL_DESTINATION ${M24_CMAKE_DIR}
  PATH_VARS M24_INCLUDE_SUBDIR M24_PROGRAM_DIR)
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/M24ConfigVersion.cmake
  VERSION ${M24_PACKAGE_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/M24Config.cmake
              ${CMAKE_CURRENT_BINARY_DIR}/M24ConfigVersion.cmake
        DESTINATION ${M24_CMAKE_DIR} COMPONENT Development)

# pkg-config: paths relative to the file's own folder, so that the tree can be moved.
set(M24_PC_DIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
file(RELATIVE_PATH m24_pc_to_prefix ${CMAKE_INSTALL_PREFIX}/${M24_PC_DIR} ${CMAKE_INSTALL_PREFIX})
string(REGEX REPLACE "/$" "" m24_pc_to_prefix "${m24_pc_to_prefix}")
configure_file(${CMAKE_CURRENT_LIST_DIR}/m24.pc.in ${CMAKE_CURRENT_BINARY_DIR}/m24.pc @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/m24.pc DESTINATION ${M24_PC_DIR} COMPONENT Development)

# The licence, as a file of its own for a plain install; the packages carry it in their
# copyright files instead.
install(FILES ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT License)
