# Cross build for 64-bit Windows with Debian's mingw-w64 compilers, posix
# thread model (the win32-model compilers have no std::thread).
#
#   cmake -S . -B build-windows -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake \
#         -DCMAKE_PREFIX_PATH=<folder with GoogleTest, nlohmann-json and CLI11 for mingw>
#
# scripts/build-windows.sh prepares that folder and runs this. Programs built
# for Windows that the build or the tests run (the starter-database
# generator, test discovery, the tests) run under Wine.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(HALVO_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${HALVO_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${HALVO_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${HALVO_MINGW_TRIPLE}-windres)

# Libraries, headers and CMake packages come from the mingw sysroot and from
# the folders given in CMAKE_PREFIX_PATH, never from the build machine's
# /usr (whose headers are glibc's). Programs are the build machine's.
set(CMAKE_FIND_ROOT_PATH /usr/${HALVO_MINGW_TRIPLE} ${CMAKE_PREFIX_PATH})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Wine runs what was built: quietly, in a prefix of the build's own (created
# on first use) unless WINEPREFIX names one when cmake first runs, without
# the Mono and Gecko installers a new prefix would otherwise offer.
find_program(HALVO_WINE64 NAMES wine64 PATHS /usr/lib/wine NO_CMAKE_FIND_ROOT_PATH)
if(HALVO_WINE64)
    if(DEFINED ENV{WINEPREFIX})
        set(_halvo_wineprefix "$ENV{WINEPREFIX}")
    else()
        set(_halvo_wineprefix "${CMAKE_BINARY_DIR}/wineprefix")
    endif()
    set(HALVO_WINEPREFIX "${_halvo_wineprefix}" CACHE PATH "Wine prefix in which built programs run")
    set(CMAKE_CROSSCOMPILING_EMULATOR
        ${CMAKE_COMMAND} -E env WINEDEBUG=-all "WINEPREFIX=${HALVO_WINEPREFIX}"
        "WINEDLLOVERRIDES=mscoree,mshtml=" ${HALVO_WINE64})
endif()
