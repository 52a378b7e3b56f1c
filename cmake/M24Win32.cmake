# Windows builds: the real Win32 API stands where the platform layer stands on POSIX, and
# the programs link the device library through an import library for Qusbapi.dll made
# from its export list (GetDllVersion at ordinal 1, CreateQInstance at ordinal 2).

# `m24win`: the headers only (winapi.h includes <windows.h> there) and the system
# libraries the programs call into.
add_library(m24win INTERFACE)
target_include_directories(m24win INTERFACE ${PROJECT_SOURCE_DIR}/platform/include)
target_link_libraries(m24win INTERFACE version Threads::Threads)

# `qusbapi`: the import library. On 32-bit Windows the exports are __stdcall; -k drops the
# "@n" decoration from the names the programs import, as the library exports them
# undecorated. 64-bit Windows has a single calling convention and decorates nothing, so
# there the import library is made from the export list with the decorations taken out.
if(NOT M24_DLLTOOL)  # set by cmake/mingw.cmake; a native MinGW has it as plain dlltool
  find_program(M24_DLLTOOL NAMES dlltool REQUIRED)
endif()
set(M24_QUSBAPI_DEF ${PROJECT_SOURCE_DIR}/simulator/src/qusbapi_win32.def)
if(CMAKE_SIZEOF_VOID_P EQUAL 8)
  file(READ ${M24_QUSBAPI_DEF} def_text)
  string(REGEX REPLACE "@[0-9]+( +@[0-9]+)" "\\1" def_text "${def_text}")
  set(def_text "; Made from qusbapi_win32.def for 64-bit Windows: the names undecorated.\n${def_text}")
  set(M24_QUSBAPI_DEF ${CMAKE_BINARY_DIR}/qusbapi_win64.def)
  file(WRITE ${M24_QUSBAPI_DEF} "${def_text}")
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
    ${PROJECT_SOURCE_DIR}/simulator/src/qusbapi_win32.def)
endif()
set(M24_QUSBAPI_IMPLIB ${CMAKE_BINARY_DIR}/lib/libQusbapi.dll.a)
add_custom_command(OUTPUT ${M24_QUSBAPI_IMPLIB}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/lib
  COMMAND ${M24_DLLTOOL} -k -d ${M24_QUSBAPI_DEF} -D Qusbapi.dll -l ${M24_QUSBAPI_IMPLIB}
  DEPENDS ${M24_QUSBAPI_DEF}
  COMMENT "Import library for Qusbapi.dll")
add_custom_target(qusbapi_implib DEPENDS ${M24_QUSBAPI_IMPLIB})
add_library(qusbapi SHARED IMPORTED GLOBAL)
set_target_properties(qusbapi PROPERTIES IMPORTED_IMPLIB ${M24_QUSBAPI_IMPLIB})
add_dependencies(qusbapi qusbapi_implib)

# The C library's own check under Wine: a Windows program built against m24.dll, which
# the Wine tests run with the simulated Qusbapi.dll beside it (tests/win32/CMakeLists.txt).
if(BUILD_TESTING AND EXISTS ${PROJECT_SOURCE_DIR}/libm24/CMakeLists.txt)
  add_executable(libm24_check ${PROJECT_SOURCE_DIR}/tests/win32/libm24_check.c)
  target_link_libraries(libm24_check PRIVATE m24)
endif()

# The platform tests that use only Win32 calls, built against the real API: the Wine tests
# run them there to check that the layer on POSIX behaves as Windows does (see
# tests/platform/CMakeLists.txt). They need GoogleTest's sources, built for Windows here.
include(${CMAKE_CURRENT_LIST_DIR}/M24Version.cmake)
if(BUILD_TESTING)
  add_subdirectory(${PROJECT_SOURCE_DIR}/tests/platform ${CMAKE_BINARY_DIR}/tests/platform)
endif()
