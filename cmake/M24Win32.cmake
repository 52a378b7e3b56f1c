# Windows builds: the real Win32 API stands where the platform layer stands on POSIX, and
# the programs link the device library through an import library for Qusbapi.dll made
# from its export list (GetDllVersion at ordinal 1, CreateQInstance at ordinal 2).

# `m24win`: the headers only (winapi.h includes <windows.h> there) and the system
# libraries the programs call into.
add_library(m24win INTERFACE)
target_include_directories(m24win INTERFACE ${PROJECT_SOURCE_DIR}/platform/include)
target_link_libraries(m24win INTERFACE version Threads::Threads)

# `qusbapi`: the import library. The exports are __stdcall; -k drops the "@n" decoration
# from the names the programs import, as the library exports them undecorated.
if(NOT M24_DLLTOOL)  # set by cmake/mingw-i686.cmake; a native MinGW has it as plain dlltool
  find_program(M24_DLLTOOL NAMES dlltool REQUIRED)
endif()
set(M24_QUSBAPI_DEF ${PROJECT_SOURCE_DIR}/simulator/src/qusbapi_win32.def)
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
