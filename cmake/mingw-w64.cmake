# Cross build of the Windows programs with Debian's mingw-w64 (package
# g++-mingw-w64-x86-64-posix):
#
#   cmake --preset mingw-w64 && cmake --build --preset mingw-w64
#
# The -posix compiler is the one whose C++ library has std::thread and
# friends; linked with -static, the .exe files need no DLL beyond Windows'
# own (kernel32.dll, msvcrt.dll), so they run where they are copied.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(BKLINK_MINGW_PREFIX x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${BKLINK_MINGW_PREFIX}-gcc-posix)
set(CMAKE_CXX_COMPILER ${BKLINK_MINGW_PREFIX}-g++-posix)
set(CMAKE_RC_COMPILER ${BKLINK_MINGW_PREFIX}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${BKLINK_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
