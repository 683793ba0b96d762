# Toolchain for the Windows build: 64-bit Windows programs made with Debian's MinGW-w64 GCC,
# linked statically against the libraries scripts/build-windows-deps.sh builds, so that each .exe
# is one file importing only system DLLs. Test programs run under Wine through scripts/wine-run.sh,
# which CTest and gtest_discover_tests use as the cross-compiling emulator.
#
#   cmake -S . -B build-windows -G Ninja --toolchain cmake/mingw-w64.cmake
#
# QAP_WINDOWS_DEPS  prefix of the static libraries (default: build-windows/deps in this tree)
# QAP_WINE_PREFIX   the Wine prefix test programs run in (default: build-windows/wine in this tree)

set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(_qap_triple x86_64-w64-mingw32)
# The -posix variants: the default win32-thread variant of GCC 12 has no std::thread or
# std::mutex. Debian's alternatives may point the unsuffixed names at either variant.
set(CMAKE_C_COMPILER ${_qap_triple}-gcc-posix)
set(CMAKE_CXX_COMPILER ${_qap_triple}-g++-posix)
set(CMAKE_RC_COMPILER ${_qap_triple}-windres)

get_filename_component(_qap_tree "${CMAKE_CURRENT_LIST_DIR}/.." ABSOLUTE)
set(QAP_WINDOWS_DEPS "${_qap_tree}/build-windows/deps" CACHE PATH "Prefix of the static Windows libraries")
set(QAP_WINE_PREFIX "${_qap_tree}/build-windows/wine" CACHE PATH "Wine prefix for running test programs")
# try_compile projects read this file again; they must see the same folders.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES QAP_WINDOWS_DEPS QAP_WINE_PREFIX)

# Headers, libraries and CMake packages come from the static prefix and the MinGW runtime only,
# never from the Linux system; programs (perl, pkg-config) from the build machine. The prefix may
# be a link into the shared cache of built libraries, whose files name the folder it leads to:
# that folder is the one searched.
get_filename_component(_qap_deps "${QAP_WINDOWS_DEPS}" REALPATH)
set(CMAKE_FIND_ROOT_PATH "${_qap_deps}" /usr/${_qap_triple})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_EXE_LINKER_FLAGS_INIT -static)
set(OPENSSL_USE_STATIC_LIBS TRUE)
# pkg-config reads only the prefix's .pc files, and with --static it names what a static library
# needs besides itself (the Windows system libraries), which the link has to list.
set(ENV{PKG_CONFIG_LIBDIR} "${_qap_deps}/lib/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")
set(PKG_CONFIG_ARGN --static CACHE STRING "Arguments to supply to pkg-config")

set(CMAKE_CROSSCOMPILING_EMULATOR "${_qap_tree}/scripts/wine-run.sh;${QAP_WINE_PREFIX}")
