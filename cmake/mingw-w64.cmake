# Cross-builds Framewarden.exe for 64-bit Windows with Debian's mingw-w64 (posix threads, so
# std::thread and std::mutex work). The dependency prefix comes from scripts/build-windows-deps.sh.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(MINGW_TRIPLET x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${MINGW_TRIPLET}-windres)
set(CMAKE_AR ${MINGW_TRIPLET}-gcc-ar-posix CACHE FILEPATH "")
set(CMAKE_RANLIB ${MINGW_TRIPLET}-gcc-ranlib-posix CACHE FILEPATH "")

if(NOT FRAMEWARDEN_WIN_DEPS)
    if(DEFINED ENV{FRAMEWARDEN_WIN_DEPS})
        set(FRAMEWARDEN_WIN_DEPS $ENV{FRAMEWARDEN_WIN_DEPS})
    else()
        set(FRAMEWARDEN_WIN_DEPS /var/cache/framewarden/mingw)
    endif()
endif()
# try_compile projects see the same prefix.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES FRAMEWARDEN_WIN_DEPS)

set(CMAKE_FIND_ROOT_PATH /usr/${MINGW_TRIPLET} ${FRAMEWARDEN_WIN_DEPS})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Tests of the Windows build run under Wine.
find_program(CMAKE_CROSSCOMPILING_EMULATOR wine)
