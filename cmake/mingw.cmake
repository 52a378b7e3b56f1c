# Cross-compiling for Windows with a MinGW-w64 toolchain; included by mingw-i686.cmake and
# mingw-x86_64.cmake, which set CMAKE_SYSTEM_PROCESSOR and M24_MINGW_PREFIX. The C and C++
# runtimes are linked statically, so the programs need no runtime DLLs beside them (only
# the device library).
set(CMAKE_SYSTEM_NAME Windows)

# Debian ships a win32-threads and a posix-threads flavour; std::thread and std::mutex
# need the posix one.
find_program(CMAKE_C_COMPILER NAMES ${M24_MINGW_PREFIX}-gcc-posix ${M24_MINGW_PREFIX}-gcc REQUIRED)
find_program(CMAKE_CXX_COMPILER NAMES ${M24_MINGW_PREFIX}-g++-posix ${M24_MINGW_PREFIX}-g++ REQUIRED)
find_program(CMAKE_RC_COMPILER NAMES ${M24_MINGW_PREFIX}-windres REQUIRED)
find_program(M24_DLLTOOL NAMES ${M24_MINGW_PREFIX}-dlltool REQUIRED)

set(CMAKE_FIND_ROOT_PATH /usr/${M24_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static-libgcc -static-libstdc++ -static")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static-libgcc -static-libstdc++ -static")
