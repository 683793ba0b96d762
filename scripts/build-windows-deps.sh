#!/usr/bin/env bash
# Builds the libraries the Windows build links, static for x86_64-w64-mingw32, into one prefix:
# OpenSSL, libxml2 and jansson from the Debian source packages that `setup.sh windows` fetched,
# GoogleTest and GoogleMock from /usr/src/googletest. A stamp in the prefix records the source
# versions, the compiler and this script; while they are unchanged the prefix is reused as it is.
#
#   build-windows-deps.sh [SOURCES [PREFIX]]    (defaults: build-windows/deps-src, build-windows/deps)
#
# The libraries are then checked by a small program run under Wine, in the Wine prefix "wine"
# beside PREFIX. JOBS sets the parallel jobs (default 2).
#
# Built libraries are kept in a cache shared by every checkout on this machine, one folder per
# stamp, and PREFIX becomes a link to the folder of the current stamp: a new clone or a removed
# build folder reuses them instead of building them again (from 2 to 8 minutes on 2 cores, by
# machine).
# QAP_WINDOWS_DEPS_CACHE names the cache (default ~/.cache/qaplyxbe/windows-deps); set it empty to
# build into PREFIX itself.
set -euo pipefail

source_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
sources=$(realpath -m "${1:-$source_root/build-windows/deps-src}")
prefix=$(realpath -m "${2:-$source_root/build-windows/deps}")
work="$prefix-build"
wine_prefix="$(dirname "$prefix")/wine"
jobs=${JOBS:-2}
triple=x86_64-w64-mingw32
toolchain="$source_root/cmake/mingw-w64.cmake"

# OpenSSL reads its configuration file (openssl.cnf) from this folder when it starts, and the file
# can load modules and change what the library does. So it must be a folder only administrators
# can write, and one that no other program's installer fills: the program's own folder under
# Program Files, not the Common Files/SSL folder every OpenSSL build shares.
readonly openssldir="C:/Program Files/QAPDUN/qaplyxbe/ssl"

die() { echo "build-windows-deps: $*" >&2; exit 1; }

# run TITLE COMMAND...: one step, its output kept in the log and shown only when it fails.
run() {
    local log="$work/build.log"
    echo "  $1" && shift
    # Descriptor 8 holds the cache lock; nothing started here (a wine server) may keep it.
    "$@" >>"$log" 2>&1 8>&- || { tail -n 40 "$log" >&2; die "failed; the whole output is in $log"; }
}

# The one unpacked source tree of a fetched Debian source package, and its Debian version.
source_dir() {
    local dirs=("$sources/$1/$1"-*/)
    [[ ${#dirs[@]} -eq 1 && -d ${dirs[0]} ]] || die "no source of $1 in $sources/$1: run scripts/setup.sh windows"
    echo "${dirs[0]%/}"
}
debian_version() {
    local dscs=("$sources/$1/$1"_*.dsc) name
    [[ ${#dscs[@]} -eq 1 && -f ${dscs[0]} ]] || die "no $1 .dsc in $sources/$1: run scripts/setup.sh windows"
    name=${dscs[0]##*/}
    name=${name#"$1"_}
    echo "${name%.dsc}"
}

# no-module builds the legacy provider (RC2, DES and the other old ciphers that PKCS#12 files use)
# into libcrypto, so nothing is looked up on disk to load it; no-dso, so that nothing else is ever
# loaded from disk either. Configure, running on Linux, takes "C:/..." for a relative path and would
# put it under the prefix, so the folders compiled into the library are given to make instead;
# the module and engine folders too, which otherwise name folders of this build machine that any
# Windows user could create.
build_openssl() {
    local dirs=(OPENSSLDIR="$openssldir" ENGINESDIR="$openssldir/engines" MODULESDIR="$openssldir/modules")
    mkdir -p "$work/openssl"
    cd "$work/openssl"
    run "OpenSSL: configure" "$openssl_src/Configure" mingw64 --cross-compile-prefix="$triple-" CC=gcc-posix \
        no-shared no-module no-dso no-tests --prefix="$prefix" --libdir=lib
    run "OpenSSL: build" make -j"$jobs" build_libs "${dirs[@]}"
    run "OpenSSL: install" make install_dev "${dirs[@]}"
}

# libxml2 without anything that reaches for the network, other libraries or files at run time:
# no HTTP, FTP, catalogs (their default file would be a path any Windows user can create) or
# loadable modules; no ICU, iconv, lzma or zlib. UTF-8, UTF-16, ASCII and ISO-8859-x documents
# still load through libxml2's own converters.
build_libxml2() {
    run "libxml2: configure" cmake -S "$libxml2_src" -B "$work/libxml2" -G Ninja --toolchain "$toolchain" \
        -DQAP_WINDOWS_DEPS="$prefix" -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" \
        -DBUILD_SHARED_LIBS=OFF -DLIBXML2_WITH_ICU=OFF -DLIBXML2_WITH_ICONV=OFF -DLIBXML2_WITH_LZMA=OFF \
        -DLIBXML2_WITH_ZLIB=OFF -DLIBXML2_WITH_HTTP=OFF -DLIBXML2_WITH_FTP=OFF -DLIBXML2_WITH_CATALOG=OFF \
        -DLIBXML2_WITH_MODULES=OFF -DLIBXML2_WITH_PYTHON=OFF -DLIBXML2_WITH_PROGRAMS=OFF -DLIBXML2_WITH_TESTS=OFF
    run "libxml2: build" cmake --build "$work/libxml2" -j "$jobs"
    run "libxml2: install" cmake --install "$work/libxml2"
}

build_jansson() {
    run "jansson: configure" cmake -S "$jansson_src" -B "$work/jansson" -G Ninja --toolchain "$toolchain" \
        -DQAP_WINDOWS_DEPS="$prefix" -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" \
        -DJANSSON_BUILD_SHARED_LIBS=OFF -DJANSSON_EXAMPLES=OFF -DJANSSON_WITHOUT_TESTS=ON -DJANSSON_BUILD_DOCS=OFF
    run "jansson: build" cmake --build "$work/jansson" -j "$jobs"
    run "jansson: install" cmake --install "$work/jansson"
}

build_googletest() {
    run "GoogleTest: configure" cmake -S "$gtest_src" -B "$work/googletest" -G Ninja --toolchain "$toolchain" \
        -DQAP_WINDOWS_DEPS="$prefix" -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" \
        -DBUILD_SHARED_LIBS=OFF -DBUILD_GMOCK=ON -DINSTALL_GTEST=ON
    run "GoogleTest: build" cmake --build "$work/googletest" -j "$jobs"
    run "GoogleTest: install" cmake --install "$work/googletest"
}

# The libraries found, linked and run as the project will use them (cmake/windows-deps-check).
check_deps() {
    run "check: configure" cmake -S "$source_root/cmake/windows-deps-check" -B "$work/check" -G Ninja \
        --toolchain "$toolchain" -DQAP_WINDOWS_DEPS="$prefix" -DQAP_WINE_PREFIX="$wine_prefix" \
        -DQAP_OPENSSLDIR="$openssldir"
    run "check: build" cmake --build "$work/check" -j "$jobs"
    run "check: run under Wine" ctest --test-dir "$work/check" --output-on-failure
}

# With a cache: PREFIX becomes a link to the cache's folder for this stamp, where the libraries are
# built when it holds none yet (one build at a time per stamp, under a lock). Exits when the folder
# is complete already.
use_cache() {
    local cache=${QAP_WINDOWS_DEPS_CACHE-${XDG_CACHE_HOME:-$HOME/.cache}/qaplyxbe/windows-deps}
    [[ -n $cache ]] || return 0
    local folder
    folder="$(realpath -m "$cache")/$(sha256sum <<<"$1" | cut -c1-16)"
    mkdir -p "$(dirname "$folder")" "$(dirname "$prefix")"
    exec 8>"$folder.lock"
    flock 8
    if [[ -L $prefix || ! -e $prefix ]]; then
        ln -sfn "$folder" "$prefix"
    else
        rm -rf "$prefix" && ln -s "$folder" "$prefix"
    fi
    if [[ -f $folder/versions.txt && $(<"$folder/versions.txt") == "$1" ]]; then
        echo "build-windows-deps: reusing $folder"
        exit 0
    fi
    # The libraries go where their files will name them: the cache folder itself.
    prefix=$folder
    work="$prefix-build"
}

# The whole of the script is read before it runs, so editing it during a build is harmless.
main() {
    openssl_src=$(source_dir openssl)
    libxml2_src=$(source_dir libxml2)
    jansson_src=$(source_dir jansson)
    gtest_src=/usr/src/googletest
    [[ -f $gtest_src/CMakeLists.txt ]] || die "no $gtest_src: run scripts/setup.sh windows"
    command -v "$triple-gcc-posix" >/dev/null || die "no $triple-gcc-posix: run scripts/setup.sh windows"

    stamp_text=$(
        echo "openssl $(debian_version openssl)"
        echo "libxml2 $(debian_version libxml2)"
        echo "jansson $(debian_version jansson)"
        echo "googletest $(dpkg-query -W -f='${Version}' googletest)"
        dpkg-query -W -f='${Package} ${Version}\n' g++-mingw-w64-x86-64-posix mingw-w64-x86-64-dev
        echo "recipe $(cat "${BASH_SOURCE[0]}" "$toolchain" | sha256sum | cut -d' ' -f1)"
    )
    stamp="$prefix/versions.txt"
    if [[ -f $stamp && $(<"$stamp") == "$stamp_text" ]]; then
        echo "build-windows-deps: $prefix is up to date"
        exit 0
    fi
    use_cache "$stamp_text"

    echo "build-windows-deps: building into $prefix:"
    while IFS= read -r line; do echo "  $line"; done <<<"$stamp_text"
    # The stamp is written last: a build that stops half-way is started again from scratch.
    rm -rf "$prefix" "$work"
    mkdir -p "$prefix" "$work"

    start=$SECONDS
    build_openssl
    build_libxml2
    build_jansson
    build_googletest
    check_deps
    echo "$stamp_text" >"$stamp"
    rm -rf "$work"
    echo "build-windows-deps: done in $((SECONDS - start)) s"
}

main "$@"
