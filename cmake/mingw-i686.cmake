# Cross-compiling for 32-bit Windows with the MinGW-w64 toolchain (Debian: g++-mingw-w64-i686).
# The C and C++ runtimes are linked statically, so the programs need no runtime DLLs
# beside them (only the device library).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR i686)

set(M24_MINGW_PREFIX i686-w64-mingw32)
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
