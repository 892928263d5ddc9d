# 64-bit Windows from Debian's mingw-w64, with the posix thread model (the
# win32 one has no std::thread or std::mutex). Programs are linked statically:
# libstdc++, libgcc and winpthread are inside each .exe, which imports only
# Windows' own DLLs. Built programs run through Wine (CMAKE_CROSSCOMPILING_
# EMULATOR, wine-emulator.sh), so that ctest and gtest_discover_tests work
# from Linux, in a prefix of the tests' own (scripts/wine.sh).
#   cmake -S . -B build/windows -G Ninja \
#         -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/windows-x86_64.cmake
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(CORVANE_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${CORVANE_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${CORVANE_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${CORVANE_MINGW_TRIPLE}-windres)

# Headers and libraries come from the mingw-w64 tree alone: a find_* call that
# would reach /usr/include or /usr/lib (glibc's, Linux's libraries) finds
# nothing instead. Programs to run at build time are the machine's own.
set(CMAKE_FIND_ROOT_PATH /usr/${CORVANE_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_EXE_LINKER_FLAGS_INIT -static)

# Without Wine the build still builds; its tests cannot run.
find_program(CORVANE_WINE wine)
if(CORVANE_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/wine-emulator.sh ${CORVANE_WINE})
endif()
