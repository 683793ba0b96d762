#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the benchmarks need, and only those that are
# missing. Run by the Makefile before it configures; safe to run again.
set -euo pipefail

packages=(
    g++ cmake ninja-build pkg-config make
    libssl-dev libxml2-dev libjansson-dev
    libgtest-dev libgmock-dev libbenchmark-dev
    clang libclang-rt-14-dev
    hyperfine python3 openssl
)
# The browser test's driver comes from the npm registry, at the versions pinned in
# tests/browser/package-lock.json, into tests/browser/node_modules; reinstalled when they differ.
node_modules=0
install_node_modules() {
    [[ $node_modules == 1 ]] || return 0
    local dir
    dir="$(cd "$(dirname "$0")/.." && pwd)/tests/browser"
    # shellcheck disable=SC2016 # the text is JavaScript, expanded by node
    node -e '
        const dir = process.argv[1];
        const lock = require(`${dir}/package-lock.json`);
        for (const [path, entry] of Object.entries(lock.packages)) {
            if (path && require(`${dir}/${path}/package.json`).version !== entry.version) process.exit(1);
        }' "$dir" 2>/dev/null && return 0
    echo "setup: installing the browser test's npm packages"
    (cd "$dir" && npm ci --no-audit --no-fund)
}

# Extra groups are asked for by name (for example: setup.sh browser).
for group in "$@"; do
    case "$group" in
        browser) packages+=(chromium firefox-esr nodejs npm) && node_modules=1 ;;
        package) packages+=(dpkg-dev fakeroot rpm) ;;
        style) packages+=(clang-format clang-tidy) ;;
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
[[ ${#missing[@]} -eq 0 ]] && { install_node_modules; exit 0; }

echo "setup: installing ${missing[*]}"
as_root=()
if [[ $(id -u) -ne 0 ]]; then
    command -v sudo >/dev/null 2>&1 || { echo "setup: need root or sudo to install ${missing[*]}" >&2; exit 1; }
    as_root=(sudo)
fi
export DEBIAN_FRONTEND=noninteractive
# Other work on the same machine may hold the package database: wait for it rather than fail.
apt=(apt-get -o DPkg::Lock::Timeout=600)
if ! "${as_root[@]}" "${apt[@]}" install -y --no-install-recommends "${missing[@]}"; then
    "${as_root[@]}" "${apt[@]}" update
    "${as_root[@]}" "${apt[@]}" install -y --no-install-recommends "${missing[@]}"
fi
install_node_modules
