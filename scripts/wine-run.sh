#!/usr/bin/env bash
# Runs one Windows program under Wine; the Windows build's toolchain file makes it CTest's
# cross-compiling emulator, so test programs run through it.
#
#   wine-run.sh WINEPREFIX PROGRAM [ARGUMENT...]
#
# Standard input, output, error and the exit status are the program's. The first call creates the
# Wine prefix and starts a wine server for it that stays up while programs keep coming (until
# QAP_WINE_PERSIST seconds, default 600, pass without one), with Wine's background processes
# (services.exe, explorer.exe, ...) started there with their output on /dev/null. Otherwise the
# first program would start them itself, they would inherit its output, and a caller reading that
# output to its end would wait for them; and every program would pay Wine's start-up.
# QAP_WINEDEBUG sets WINEDEBUG (default -all: Wine's own messages would mix into the output).
set -euo pipefail

if [[ $# -lt 2 ]]; then
    echo "usage: wine-run.sh WINEPREFIX PROGRAM [ARGUMENT...]" >&2
    exit 2
fi
WINEPREFIX=$(realpath -m "$1")
export WINEPREFIX
shift
export WINEDEBUG=${QAP_WINEDEBUG:--all}
# Every program here is 64-bit: Wine's 64-bit loader is enough, and Debian's `wine` front end
# would only add a hint about the missing 32-bit half.
wine=/usr/lib/wine/wine64
wineserver=/usr/lib/wine/wineserver64
for tool in "$wine" "$wineserver"; do
    [[ -x $tool ]] || { echo "wine-run.sh: no $tool: run scripts/setup.sh windows" >&2; exit 127; }
done

mkdir -p "$WINEPREFIX"
# One caller at a time starts the server (CTest runs tests in parallel). Descriptor 9 holds the
# lock and is closed for everything started here, so no server keeps it.
{
    flock 9
    rc=0
    "$wineserver" -p"${QAP_WINE_PERSIST:-600}" </dev/null >/dev/null 2>&1 9>&- || rc=$?
    case $rc in
        0) # a new server: (re)start the background processes, creating the prefix if it is new
            WINEDLLOVERRIDES="mscoree,mshtml=" "$wine" wineboot -i </dev/null >/dev/null 2>&1 9>&- ;;
        2) ;; # a server already runs for this prefix
        *) echo "wine-run.sh: wineserver failed (exit status $rc) for $WINEPREFIX" >&2; exit 1 ;;
    esac
} 9>"$WINEPREFIX/.wine-run.lock"

exec "$wine" "$@"
