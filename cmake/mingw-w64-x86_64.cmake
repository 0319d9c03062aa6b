# Cross-building for 64-bit Windows with Debian's mingw-w64 (the posix thread
# model: std::thread, std::jthread and std::mutex need it). Programs are run
# through wine64 (ctest, and the sample generator during the build).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(QZN_MINGW_PREFIX x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${QZN_MINGW_PREFIX}-gcc-posix)
set(CMAKE_CXX_COMPILER ${QZN_MINGW_PREFIX}-g++-posix)
set(CMAKE_RC_COMPILER ${QZN_MINGW_PREFIX}-windres)

# Only mingw's own root is searched for headers and libraries: the Linux
# ones under /usr must never reach a Windows build.
set(CMAKE_FIND_ROOT_PATH /usr/${QZN_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# pkg-config would answer with the Linux packages' flags.
set(ENV{PKG_CONFIG_LIBDIR} "")
set(ENV{PKG_CONFIG_PATH} "")

find_program(QZN_WINE64 NAMES wine64 wine PATHS /usr/lib/wine)
if(QZN_WINE64)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${QZN_WINE64})
endif()

# Static programs: no mingw runtime DLL has to travel with qznctl.exe.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

# 64-bit file sizes in struct stat and off_t: a file of 4 GiB and more must not
# read as a small one.
set(CMAKE_C_FLAGS_INIT "-D_FILE_OFFSET_BITS=64")
set(CMAKE_CXX_FLAGS_INIT "-D_FILE_OFFSET_BITS=64")
