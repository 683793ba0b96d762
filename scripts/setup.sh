#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the benchmarks need, and only those that are
# missing. Run by the Makefile before it configures; safe to run again.
set -euo pipefail

packages=(
    g++ cmake ninja-build pkg-config make
    libssl-dev libxml2-dev libjansson-dev
    libgtest-dev libgmock-dev libbenchmark-dev
    clang libclang-rt-14-dev
    hyperfine
)
# Extra groups are asked for by name (for example: setup.sh browser).
for group in "$@"; do
    case "$group" in
        browser) packages+=(chromium nodejs npm) ;;
        package) packages+=(dpkg-dev fakeroot) ;;
        *) echo "setup.sh: unknown group '$group'" >&2; exit 2 ;;
    esac
done

missing=()
for p in "${packages[@]}"; do
    status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
    [[ "$status" == "install ok installed" ]] || missing+=("$p")
done
# npm may come bundled with nodejs from another source; a working npm command is enough.
if [[ " ${missing[*]} " == *" npm "* ]] && command -v npm >/dev/null 2>&1; then
    missing=("${missing[@]/npm/}")
fi
mapfile -t missing < <(printf '%s\n' "${missing[@]}" | grep -v '^$' || true)
[[ ${#missing[@]} -eq 0 ]] && exit 0

echo "setup: installing ${missing[*]}"
as_root=()
if [[ $(id -u) -ne 0 ]]; then
    command -v sudo >/dev/null 2>&1 || { echo "setup: need root or sudo to install ${missing[*]}" >&2; exit 1; }
    as_root=(sudo)
fi
export DEBIAN_FRONTEND=noninteractive
if ! "${as_root[@]}" apt-get install -y --no-install-recommends "${missing[@]}"; then
    "${as_root[@]}" apt-get update
    "${as_root[@]}" apt-get install -y --no-install-recommends "${missing[@]}"
fi
