#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the benchmarks need, and only those that are
# missing. Run by the Makefile before it configures; safe to run again. The group "windows" also
# fetches the Debian sources of the libraries the Windows build links statically (see
# fetch_windows_sources).
set -euo pipefail

packages=(
    g++ cmake ninja-build pkg-config make
    libssl-dev libxml2-dev libjansson-dev
    libgtest-dev libgmock-dev libbenchmark-dev
    clang libclang-rt-14-dev
    hyperfine python3 openssl
)
# The browser test's drivers and the client module's package-test tools (esbuild, typescript) come
# from the npm registry, at the versions pinned in each folder's package-lock.json, into its
# node_modules; reinstalled when they differ. An optional package for another platform (esbuild's
# binaries) is never installed, so it is not looked for.
node_folders=()
windows_sources=0
source_root=$(cd "$(dirname "$0")/.." && pwd)
install_node_modules() {
    local dir
    for dir in "${node_folders[@]}"; do
        dir="$source_root/$dir"
        # shellcheck disable=SC2016 # the text is JavaScript, expanded by node
        node -e '
            const dir = process.argv[1];
            const lock = require(`${dir}/package-lock.json`);
            const fits = (list, value) => !list || list.includes(value);
            for (const [path, entry] of Object.entries(lock.packages)) {
                if (!path || (entry.optional && !(fits(entry.os, process.platform) && fits(entry.cpu, process.arch)))) continue;
                if (require(`${dir}/${path}/package.json`).version !== entry.version) process.exit(1);
            }' "$dir" 2>/dev/null && continue
        echo "setup: installing the npm packages of ${dir#"$source_root"/}"
        (cd "$dir" && npm ci --no-audit --no-fund)
    done
}

# The Windows build links OpenSSL, libxml2 and jansson statically, built from the same Debian
# source packages as the libraries the Linux build uses. They are fetched with `apt-get source`
# through an apt state of their own under the sources folder, whose list holds this system's
# Debian entries as deb-src: nothing under /etc changes and fetching needs no root. Each package is
# unpacked (Debian's patches applied) into $windows_src/<package>/ and fetched again only when
# Debian offers another version.
windows_src=${QAP_WINDOWS_SOURCES:-$source_root/build-windows/deps-src}
windows_packages=(openssl libxml2 jansson)

# Writes the deb-src twins of the system's entries for the release and its -updates and -security
# suites (backports and other vendors' entries left out) into folder $2.
debian_source_entries() {
    local codename=$1 out=$2 f
    rm -f "$out"/*
    for f in /etc/apt/sources.list.d/*.sources; do
        [[ -e $f ]] || continue
        awk -v rel="$codename" '
            BEGIN { RS = ""; ORS = "\n" }
            {
                n = split($0, line, "\n"); deb = 0; suite = 0; off = 0
                for (i = 1; i <= n; i++) {
                    if (line[i] ~ /^Types:/ && line[i] ~ /[: \t]deb([ \t]|$)/) deb = 1
                    if (line[i] ~ /^Enabled:[ \t]*no/) off = 1
                    if (line[i] ~ /^Suites:/) {
                        m = split(line[i], w, /[ \t]+/)
                        for (j = 2; j <= m; j++)
                            if (w[j] == rel || w[j] == rel "-updates" || w[j] == rel "-security" || w[j] == rel "/updates") suite = 1
                    }
                }
                if (!deb || !suite || off) next
                for (i = 1; i <= n; i++) {
                    if (line[i] ~ /^#/) continue
                    print (line[i] ~ /^Types:/ ? "Types: deb-src" : line[i])
                }
                print ""
            }' "$f" >>"$out/debian.sources"
    done
    for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
        [[ -e $f ]] || continue
        awk -v rel="$codename" '
            $1 != "deb" { next }
            {
                rest = $0; sub(/^deb[ \t]+/, "", rest)
                if (rest ~ /^\[/) sub(/^\[[^]]*\][ \t]+/, "", rest)
                split(rest, w, /[ \t]+/)
                if (w[2] == rel || w[2] == rel "-updates" || w[2] == rel "-security" || w[2] == rel "/updates") {
                    sub(/^deb/, "deb-src"); print
                }
            }' "$f" >>"$out/debian.list"
    done
    [[ -s $out/debian.sources || -s $out/debian.list ]] || {
        echo "setup: no Debian $codename entries in /etc/apt to fetch sources from" >&2
        return 1
    }
}

fetch_windows_sources() {
    [[ $windows_sources == 1 ]] || return 0
    local codename apt_dir pkg dir offered
    # shellcheck source=/dev/null # the system's release description
    codename=$(. /etc/os-release && echo "$VERSION_CODENAME")
    apt_dir="$windows_src/apt"
    mkdir -p "$apt_dir/sources.list.d" "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial"
    debian_source_entries "$codename" "$apt_dir/sources.list.d"
    local apt=(apt-get -q -o Dir::Etc::SourceList=/dev/null -o "Dir::Etc::SourceParts=$apt_dir/sources.list.d"
        -o "Dir::State::Lists=$apt_dir/lists" -o "Dir::Cache=$apt_dir/cache" -o Acquire::Languages=none)
    # As root, apt downloads as the user _apt, who may not write into the build tree.
    [[ $(id -u) -ne 0 ]] || apt+=(-o APT::Sandbox::User=root)
    if ! "${apt[@]}" update >"$apt_dir/update.log" 2>&1; then
        # Sources fetched before are good enough to build with; without them there is nothing to do.
        for pkg in "${windows_packages[@]}"; do
            compgen -G "$windows_src/$pkg/$pkg-*/" >/dev/null || {
                cat "$apt_dir/update.log" >&2
                echo "setup: could not update the source package lists" >&2
                return 1
            }
        done
        echo "setup: could not update the source package lists; keeping the sources fetched before" >&2
        return 0
    fi
    for pkg in "${windows_packages[@]}"; do
        dir="$windows_src/$pkg"
        offered=$("${apt[@]}" source --print-uris "$pkg" | awk '$2 ~ /\.dsc$/ { print $2; exit }')
        [[ -n $offered ]] || { echo "setup: Debian offers no source package $pkg" >&2; return 1; }
        if [[ -f $dir/offered && $(<"$dir/offered") == "$offered" ]] && compgen -G "$dir/$pkg-*/" >/dev/null; then
            continue
        fi
        echo "setup: fetching the source package $offered into $dir"
        rm -rf "$dir.new" && mkdir -p "$dir.new"
        # The mirror may lack a suite's source files while it lists them (seen for the security
        # suite); the release suite's version is the fallback.
        if ! (cd "$dir.new" && "${apt[@]}" source "$pkg") >"$dir.new.log" 2>&1; then
            echo "setup: $offered could not be fetched; taking $pkg from $codename instead"
            rm -rf "$dir.new" && mkdir -p "$dir.new"
            if ! (cd "$dir.new" && "${apt[@]}" source "$pkg/$codename") >>"$dir.new.log" 2>&1; then
                cat "$dir.new.log" >&2
                return 1
            fi
        fi
        # What Debian offered, not what was fetched: a fallback is kept until the offer changes.
        echo "$offered" >"$dir.new/offered"
        rm -rf "$dir" && mv "$dir.new" "$dir" && mv "$dir.new.log" "$dir/fetch.log"
    done
}

# Extra groups are asked for by name (for example: setup.sh browser).
for group in "$@"; do
    case "$group" in
        browser) packages+=(chromium firefox-esr nodejs npm) && node_folders+=(tests/browser) ;;
        # The client module's package test: npm pack, then ESM, CommonJS, esbuild and tsc.
        clients) packages+=(nodejs npm) && node_folders+=(tests/clients) ;;
        package) packages+=(dpkg-dev fakeroot rpm) ;;
        style) packages+=(clang-format clang-tidy) ;;
        # The stress run loads every core while the tests repeat.
        stress) packages+=(stress-ng) ;;
        # The MinGW-w64 cross compilers (the -posix variants are the ones used: only they have
        # std::thread and std::mutex), Wine to run what they build (wine64 alone is enough: every
        # program is 64-bit, so no i386 architecture) with its preloader (without it the system's
        # loader may place a library where Windows keeps fixed data, and about one start in a
        # few thousand fails with "failed to map the shared user data"), the MSI tools,
        # dpkg-source to unpack source packages, and GoogleTest's sources.
        windows)
            packages+=(g++-mingw-w64-x86-64 gcc-mingw-w64-x86-64 wine wine64 wine64-preloader msitools wixl dpkg-dev googletest)
            windows_sources=1
            ;;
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

if [[ ${#missing[@]} -gt 0 ]]; then
    echo "setup: installing ${missing[*]}"
    as_root=()
    if [[ $(id -u) -ne 0 ]]; then
        command -v sudo >/dev/null 2>&1 || { echo "setup: need root or sudo to install ${missing[*]}" >&2; exit 1; }
        as_root=(sudo)
    fi
    export DEBIAN_FRONTEND=noninteractive
    # Another apt or dpkg run (an unattended upgrade, a colleague's set-up) holds the lock for a
    # while; wait for it rather than fail.
    apt=("${as_root[@]}" apt-get -o DPkg::Lock::Timeout=600)
    if ! "${apt[@]}" install -y --no-install-recommends "${missing[@]}"; then
        "${apt[@]}" update
        "${apt[@]}" install -y --no-install-recommends "${missing[@]}"
    fi
fi
install_node_modules
fetch_windows_sources
