#!/usr/bin/env bash
# Installs the native-messaging host for the current user (no root): the program under
# <prefix>/lib/qaplyxbe/, a link to it as <prefix>/bin/qaplyxbe (so that `qaplyxbe --diagnose` is on
# the PATH), and one manifest per browser in the folder where that browser looks for it.
# A record beside the program lists every file and folder it created, with the file's checksum, so
# that uninstall removes exactly those and nothing another program put there. The "manifest" action
# prints one manifest for a given program path; the Debian, RPM and Windows packages are built
# with it.
set -euo pipefail
# Ids and lists are split on blanks; no word of theirs may ever be taken for a file pattern.
set -f
shopt -u patsub_replacement 2>/dev/null || true

readonly host_name=com.qapdun.qaplyxbe
source_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
readonly template="$source_root/packaging/$host_name.json.in"
readonly all_browsers=(chrome chromium edge brave vivaldi firefox)

usage() {
    cat <<EOF
usage: install.sh install --binary FILE [options]
       install.sh uninstall [--prefix DIR] [--force] [--dry-run]
       install.sh manifest --family chromium|firefox --host-path PATH [--windows] [id options]

  --binary FILE        the host program to install
  --chrome-ids IDS     extension ids for Chrome, Chromium, Edge, Brave and Vivaldi
                       (32 letters a-p each; separated by commas or blanks; may be repeated)
  --firefox-ids IDS    Firefox add-on ids (name@domain or {GUID}; as above)
  --browsers LIST      some of: ${all_browsers[*]} (separated by commas); default: every one
                       of them whose configuration folder exists
  --prefix DIR         absolute install prefix (default: \$HOME/.local); the program goes to
                       DIR/lib/qaplyxbe/qaplyxbe
  --force              replace files this installer did not write; remove changed ones
  --dry-run            print what would be written or removed, change nothing
  --windows            (manifest) a manifest for Windows, whose browsers also take a program
                       path relative to the manifest's folder: PATH is C:\... or a file name
EOF
}

fail() {
    echo "install.sh: $*" >&2
    exit 1
}

usage_error() {
    echo "install.sh: $*" >&2
    usage >&2
    exit 2
}

# --- checks -------------------------------------------------------------------------------------

has_control_chars() { [[ "$1" == *[[:cntrl:]]* ]]; }

check_path() {
    local what=$1 path=$2
    [[ "$path" == /* ]] || fail "refusing $what '$path': it must be an absolute path"
    has_control_chars "$path" && fail "refusing $what: it contains control characters"
    return 0
}

# The browsers on Windows take an absolute path or one relative to the manifest's folder; only a
# drive path or a file name beside the manifest is accepted, nothing that climbs out of the folder.
check_windows_path() {
    local what=$1 path=$2
    has_control_chars "$path" && fail "refusing $what: it contains control characters"
    [[ $path =~ ^[A-Za-z]:\\ || ($path =~ ^[^/\\:]+$ && $path != . && $path != ..) ]] ||
        fail "refusing $what '$path': on Windows it must be a drive path (C:\\...) or a file name beside the manifest"
}

valid_chromium_id() { [[ "$1" =~ ^[a-p]{32}$ ]]; }

valid_firefox_id() {
    local hex='[0-9A-Fa-f]'
    local guid="^\\{$hex{8}-$hex{4}-$hex{4}-$hex{4}-$hex{12}\\}\$"
    [[ "$1" =~ $guid || "$1" =~ ^[A-Za-z0-9._-]+@[A-Za-z0-9._-]+$ ]]
}

# Splits "a,b c" into words, refuses any id that is not valid for the family and drops repeats.
parse_ids() {
    local family=$1 list=$2 id
    local -a out=()
    for id in ${list//,/ }; do
        if [[ $family == chromium ]]; then
            valid_chromium_id "$id" ||
                fail "refusing Chromium extension id '$id': an id is 32 letters from a to p"
        else
            valid_firefox_id "$id" ||
                fail "refusing Firefox add-on id '$id': an id is name@domain or a {GUID}"
        fi
        [[ " ${out[*]-} " == *" $id "* ]] || out+=("$id")
    done
    echo "${out[*]-}"
}

# --- manifests ----------------------------------------------------------------------------------

family_of() { [[ $1 == firefox ]] && echo firefox || echo chromium; }

ids_option() { [[ $1 == firefox ]] && echo --firefox-ids || echo --chrome-ids; }
# The make variable behind the same option (make install CHROME_IDS=...).
ids_variable() { [[ $1 == firefox ]] && echo FIREFOX_IDS || echo CHROME_IDS; }

# The folder that tells whether the browser is set up for this user, and where its manifests go.
browser_home() {
    # Like the browsers themselves, ignore an XDG_CONFIG_HOME that is not absolute.
    local config=${XDG_CONFIG_HOME:-}
    [[ $config == /* ]] || config=$HOME/.config
    case $1 in
        chrome) echo "$config/google-chrome" ;;
        chromium) echo "$config/chromium" ;;
        edge) echo "$config/microsoft-edge" ;;
        brave) echo "$config/BraveSoftware/Brave-Browser" ;;
        vivaldi) echo "$config/vivaldi" ;;
        firefox) echo "$HOME/.mozilla" ;;
    esac
}

manifest_dir() {
    if [[ $1 == firefox ]]; then
        echo "$(browser_home firefox)/native-messaging-hosts"
    else
        echo "$(browser_home "$1")/NativeMessagingHosts"
    fi
}

json_string() {
    local s=${1//\\/\\\\}
    printf '%s' "${s//\"/\\\"}"
}

# Prints the manifest for a family, a checked absolute program path and its checked ids.
render_manifest() {
    local family=$1 host_path=$2 key items="" id
    shift 2
    for id in "$@"; do
        [[ -n $items ]] && items+=", "
        if [[ $family == chromium ]]; then
            items+="\"chrome-extension://$id/\""
        else
            items+="\"$id\""
        fi
    done
    [[ $family == chromium ]] && key=allowed_origins || key=allowed_extensions
    local text
    text=$(<"$template")
    text=${text//@QAP_HOST_PATH@/"$(json_string "$host_path")"}
    text=${text//@QAP_ALLOWED_KEY@/"$key"}
    text=${text//@QAP_ALLOWED_LIST@/"$items"}
    printf '%s\n' "$text"
}

# --- the install record -------------------------------------------------------------------------
# One line per entry: "file <sha256> <path>", "link <target> <path>" or "dir - <path>", in the order
# they were created.

declare -a record_kind=() record_sum=() record_path=()

load_record() {
    local kind sum path
    [[ -f $1 ]] || return 0
    while IFS=' ' read -r kind sum path; do
        [[ -n $path ]] || continue
        record_kind+=("$kind") record_sum+=("$sum") record_path+=("$path")
    done <"$1"
}

record_index() {
    local i
    for i in "${!record_path[@]}"; do
        [[ ${record_path[$i]} == "$1" ]] && { echo "$i"; return 0; }
    done
    return 1
}

record_set() {
    local i
    if i=$(record_index "$3"); then
        record_kind[i]=$1 record_sum[i]=$2
    else
        record_kind+=("$1") record_sum+=("$2") record_path+=("$3")
    fi
}

save_record() {
    local i tmp="$1.tmp.$$"
    for i in "${!record_path[@]}"; do
        printf '%s %s %s\n' "${record_kind[$i]}" "${record_sum[$i]}" "${record_path[$i]}"
    done >"$tmp"
    mv -f "$tmp" "$1"
}

sum_of() { sha256sum <"$1" | cut -d' ' -f1; }

# True when the file or link at the path is exactly what this installer wrote there last.
written_by_us() {
    local i
    i=$(record_index "$1") || return 1
    case ${record_kind[$i]} in
        file) [[ -f $1 && ! -L $1 && $(sum_of "$1") == "${record_sum[$i]}" ]] ;;
        link) [[ -L $1 && $(readlink "$1") == "${record_sum[$i]}" ]] ;;
        *) return 1 ;;
    esac
}

# Creates a folder and its missing parents, recording each one it created.
make_dirs() {
    local dir=$1
    local -a missing=()
    while [[ ! -d $dir ]]; do
        missing=("$dir" "${missing[@]}")
        dir=$(dirname "$dir")
    done
    for dir in "${missing[@]}"; do
        mkdir "$dir"
        record_set dir - "$dir"
    done
}

# Writes a file through a temporary beside it, so a browser never reads half a manifest.
place_file() {
    local source=$1 target=$2 mode=$3
    local tmp="$target.tmp.$$"
    cp -f "$source" "$tmp"
    chmod "$mode" "$tmp"
    mv -f "$tmp" "$target"
    record_set file "$(sum_of "$target")" "$target"
}

# A relative link, so that it names the program wherever the prefix is mounted.
readonly path_link_target=../lib/qaplyxbe/qaplyxbe

place_link() {
    local target=$1
    local tmp="$target.tmp.$$"
    ln -sfn "$path_link_target" "$tmp"
    mv -Tf "$tmp" "$target"
    record_set link "$path_link_target" "$target"
}

# --- actions ------------------------------------------------------------------------------------

# Fills `chosen` with the browsers named by --browsers, or else with every browser whose folder
# exists and whose family has ids.
choose_browsers() {
    local chrome=$1 firefox=$2 b ids
    chosen=()
    if [[ -n $browsers ]]; then
        for b in ${browsers//,/ }; do
            [[ " ${all_browsers[*]} " == *" $b "* ]] ||
                usage_error "unknown browser '$b' (known: ${all_browsers[*]})"
            [[ $(family_of "$b") == chromium ]] && ids=$chrome || ids=$firefox
            if [[ -z $ids ]]; then
                fail "no ids for $b: give them with $(ids_option "$b") (make install $(ids_variable "$b")=...)"
            fi
            [[ " ${chosen[*]-} " == *" $b "* ]] || chosen+=("$b")
        done
        return 0
    fi
    for b in "${all_browsers[@]}"; do
        [[ -d $(browser_home "$b") ]] || continue
        [[ $(family_of "$b") == chromium ]] && ids=$chrome || ids=$firefox
        if [[ -z $ids ]]; then
            echo "skipped $b: no $(ids_option "$b") given"
        else
            chosen+=("$b")
        fi
    done
    [[ ${#chosen[@]} -gt 0 ]] ||
        fail "nothing to install: no browser chosen (none of their folders exists, or no ids for them)." \
            "Name the browsers and their extension ids: make install BROWSERS=chromium,firefox" \
            "CHROME_IDS=<extension id> FIREFOX_IDS=<add-on id>, or scripts/install.sh install --browsers chromium,firefox" \
            "--chrome-ids <extension id> --firefox-ids <add-on id>"
}

# Refuses (unless --force) any target that exists and is not what this installer wrote there.
check_targets() {
    local t refused=0
    for t in "$@"; do
        [[ -e $t || -L $t ]] || continue
        [[ ! -d $t ]] || fail "refusing to write $t: a folder is in the way"
        written_by_us "$t" && continue
        if [[ $force == 1 ]]; then
            echo "replacing $t: it was not written by this installer (--force)"
        else
            echo "install.sh: refusing to overwrite $t: it was not written by this installer (use --force to replace it)" >&2
            refused=1
        fi
    done
    [[ $refused == 0 ]] || exit 1
}

do_install() {
    [[ -n $binary ]] || usage_error "install needs --binary"
    [[ -f $binary && -x $binary ]] || fail "refusing binary '$binary': not an executable file"
    check_path "install prefix" "$prefix"
    local lib_dir="$prefix/lib/qaplyxbe"
    local host_path="$lib_dir/qaplyxbe"
    local record="$lib_dir/install-record"
    local chrome firefox b ids i
    chrome=$(parse_ids chromium "$chrome_ids")
    firefox=$(parse_ids firefox "$firefox_ids")
    choose_browsers "$chrome" "$firefox"
    load_record "$record"
    work=$(mktemp -d)
    trap 'rm -rf "$work"' EXIT

    # Everything to place, as source / target / mode, checked in full before anything is written.
    local -a sources=("$binary") targets=("$host_path") modes=(0755)
    for b in "${chosen[@]}"; do
        [[ $(family_of "$b") == chromium ]] && ids=$chrome || ids=$firefox
        # shellcheck disable=SC2086 # ids are checked words
        render_manifest "$(family_of "$b")" "$host_path" $ids >"$work/$b.json"
        sources+=("$work/$b.json") targets+=("$(manifest_dir "$b")/$host_name.json") modes+=(0644)
        check_path "manifest path" "${targets[-1]}"
    done
    local path_link="$prefix/bin/qaplyxbe"
    check_path "program link" "$path_link"
    check_targets "${targets[@]}" "$path_link"

    for i in "${!targets[@]}"; do
        if [[ $dry_run == 1 ]]; then
            if [[ $i == 0 ]]; then
                echo "would install ${sources[$i]} as ${targets[$i]}"
            else
                echo "would write ${targets[$i]}:"
                cat "${sources[$i]}"
            fi
            continue
        fi
        make_dirs "$(dirname "${targets[$i]}")"
        place_file "${sources[$i]}" "${targets[$i]}" "${modes[$i]}"
        # The record is saved after every file, so a failure part-way still lets uninstall
        # remove what was written.
        save_record "$record"
        [[ $i == 0 ]] && echo "installed ${targets[$i]}" || echo "wrote ${targets[$i]}"
    done
    if [[ $dry_run == 1 ]]; then
        echo "would link $path_link to $host_path"
        return 0
    fi
    make_dirs "$(dirname "$path_link")"
    place_link "$path_link"
    save_record "$record"
    echo "linked $path_link to $host_path (qaplyxbe --diagnose checks the install)"
}

do_uninstall() {
    [[ -z $binary && -z $browsers && -z $chrome_ids && -z $firefox_ids ]] ||
        usage_error "uninstall takes only --prefix, --force and --dry-run: it removes everything install recorded"
    check_path "install prefix" "$prefix"
    local lib_dir="$prefix/lib/qaplyxbe"
    local record="$lib_dir/install-record"
    if [[ ! -f $record ]]; then
        echo "nothing to uninstall: no install record at $record"
        return 0
    fi
    load_record "$record"
    local verb=removed
    [[ $dry_run == 1 ]] && verb="would remove"
    local i p
    local -a kept=()
    for ((i = ${#record_path[@]} - 1; i >= 0; i--)); do
        p=${record_path[$i]}
        [[ ${record_kind[$i]} == file || ${record_kind[$i]} == link ]] || continue
        if [[ ! -e $p && ! -L $p ]]; then
            echo "already gone: $p"
        elif written_by_us "$p" || [[ $force == 1 ]]; then
            [[ $dry_run == 1 ]] || rm -f "$p"
            echo "$verb $p"
        else
            echo "kept $p: it changed since it was installed (use --force to remove it)"
            kept+=("$i")
        fi
    done
    if [[ $dry_run == 1 ]]; then
        echo "$verb $record, and the folders it lists once they are empty"
        return 0
    fi
    # A changed file keeps its entry (and its folders theirs), so a later --force can finish.
    if [[ ${#kept[@]} -eq 0 ]]; then
        rm -f "$record"
    fi
    for ((i = ${#record_path[@]} - 1; i >= 0; i--)); do
        p=${record_path[$i]}
        # Folders go only when empty: something else may have been put in them since.
        if [[ ${record_kind[$i]} == dir && -d $p && -z $(ls -A "$p") ]]; then
            rmdir "$p"
            echo "$verb $p/"
        fi
    done
    if [[ ${#kept[@]} -gt 0 ]]; then
        local -a kinds=() sums=() paths=()
        for i in "${!record_path[@]}"; do
            if [[ ${record_kind[$i]} == dir && -d ${record_path[$i]} ]] || [[ " ${kept[*]} " == *" $i "* ]]; then
                kinds+=("${record_kind[$i]}") sums+=("${record_sum[$i]}") paths+=("${record_path[$i]}")
            fi
        done
        record_kind=("${kinds[@]}") record_sum=("${sums[@]}") record_path=("${paths[@]}")
        save_record "$record"
        exit 1
    fi
}

do_manifest() {
    [[ $family == chromium || $family == firefox ]] || usage_error "manifest needs --family chromium or --family firefox"
    [[ -n $host_path_opt ]] || usage_error "manifest needs --host-path"
    if [[ $windows == 1 ]]; then
        check_windows_path "host path" "$host_path_opt"
    else
        check_path "host path" "$host_path_opt"
    fi
    local ids
    if [[ $family == chromium ]]; then
        ids=$(parse_ids chromium "$chrome_ids")
    else
        ids=$(parse_ids firefox "$firefox_ids")
    fi
    [[ -n $ids ]] || fail "no ids given for the $family manifest"
    # shellcheck disable=SC2086 # ids are checked words
    render_manifest "$family" "$host_path_opt" $ids
}

# --- command line -------------------------------------------------------------------------------

[[ $# -gt 0 ]] || usage_error "no action given"
action=$1
shift
binary="" chrome_ids="" firefox_ids="" browsers="" prefix="$HOME/.local" force=0 dry_run=0
family="" host_path_opt="" windows=0
while [[ $# -gt 0 ]]; do
    case $1 in
        --binary | --chrome-ids | --firefox-ids | --browsers | --prefix | --family | --host-path)
            [[ $# -ge 2 ]] || usage_error "$1 needs a value"
            case $1 in
                --binary) binary=$2 ;;
                --chrome-ids) chrome_ids+=" $2" ;;
                --firefox-ids) firefox_ids+=" $2" ;;
                --browsers) browsers+=" ${2//,/ }" ;;
                --prefix) prefix=$2 ;;
                --family) family=$2 ;;
                --host-path) host_path_opt=$2 ;;
            esac
            shift 2
            ;;
        --force) force=1 && shift ;;
        --dry-run) dry_run=1 && shift ;;
        --windows) windows=1 && shift ;;
        -h | --help) usage && exit 0 ;;
        *) usage_error "unknown option '$1'" ;;
    esac
done
# Repeated-option accumulation leaves leading blanks; an all-blank value means "none given".
[[ -n ${chrome_ids// /} ]] || chrome_ids=""
[[ -n ${firefox_ids// /} ]] || firefox_ids=""
[[ -n ${browsers// /} ]] || browsers=""
[[ $windows == 0 || $action == manifest ]] || usage_error "--windows goes only with the manifest action"

case $action in
    install) do_install ;;
    uninstall) do_uninstall ;;
    manifest) do_manifest ;;
    -h | --help) usage ;;
    *) usage_error "unknown action '$action'" ;;
esac
