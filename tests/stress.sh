#!/usr/bin/env bash
# Runs the test suites again and again on a machine kept busy, to find tests that pass only when the
# machine is idle: every core is loaded by stress-ng while CTest runs twice as many tests at once as
# there are cores, each test repeated until it fails or has passed STRESS_REPEAT times. Both the
# normal and the sanitizer build are run; with --windows the Windows suite also runs
# STRESS_WINDOWS_RUNS times under Wine, under the same load. Prints how long each part ran and how
# many test runs it made; exits non-zero at the first part with a failure.
#
# Usage: tests/stress.sh [--windows] [BUILD_DIR...]     (default: build build-asan)
# Settings: STRESS_REPEAT (10), STRESS_JOBS (2 x cores), STRESS_WINDOWS_RUNS (3),
#           WINDOWS_BUILD (build-windows)
set -euo pipefail
cd "$(dirname "$0")/.."

repeat=${STRESS_REPEAT:-10}
cores=$(nproc)
jobs=${STRESS_JOBS:-$((2 * cores))}
windows_runs=${STRESS_WINDOWS_RUNS:-3}
windows_build=${WINDOWS_BUILD:-build-windows}
windows=0
builds=()
for arg in "$@"; do
    case "$arg" in
        --windows) windows=1 ;;
        -*) echo "stress.sh: unknown option $arg" >&2; exit 2 ;;
        *) builds+=("$arg") ;;
    esac
done
[[ ${#builds[@]} -gt 0 ]] || builds=(build build-asan)

command -v stress-ng >/dev/null || { echo "stress.sh: stress-ng is missing (scripts/setup.sh stress)" >&2; exit 1; }

load_pid=
stop_load() {
    if [[ -n $load_pid ]]; then
        kill "$load_pid" 2>/dev/null || true
        wait "$load_pid" 2>/dev/null || true
        load_pid=
    fi
}
trap stop_load EXIT

start_load() {
    stress-ng --cpu "$cores" --quiet >/dev/null 2>&1 &
    load_pid=$!
}

# Runs CTest under load in folder $1 with the remaining arguments; the log goes to $1/stress.log.
total_runs=0
loaded_ctest() {
    local dir=$1 start end runs status=0
    shift
    [[ -f $dir/CTestTestfile.cmake ]] || { echo "stress.sh: $dir is not a configured build" >&2; exit 1; }
    start=$(date +%s)
    start_load
    ctest --test-dir "$dir" --output-on-failure "$@" >"$dir/stress.log" 2>&1 || status=$?
    stop_load
    end=$(date +%s)
    # One line per finished test run, whatever its outcome.
    runs=$(grep -cE '^ *([0-9]+/[0-9]+ )?Test +#[0-9]+: ' "$dir/stress.log" || true)
    total_runs=$((total_runs + runs))
    echo "stress: $dir: $runs test runs in $((end - start)) s, exit status $status"
    if [[ $status -ne 0 ]]; then
        grep -E '\*\*\*|Failed|Timeout' "$dir/stress.log" | tail -40 >&2
        echo "stress: FAILED in $dir (whole log: $dir/stress.log)" >&2
        exit 1
    fi
}

started=$(date +%s)
for dir in "${builds[@]}"; do
    # The sanitizer build's options as `make test-asan` sets them.
    ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
        loaded_ctest "$dir" -j "$jobs" --repeat "until-fail:$repeat"
done
if [[ $windows == 1 ]]; then
    for ((run = 1; run <= windows_runs; run++)); do
        loaded_ctest "$windows_build" -j "$cores"
    done
fi
echo "STRESS PASSED: $total_runs test runs in $(($(date +%s) - started)) s" \
    "(repeat $repeat, $jobs jobs beside stress-ng --cpu $cores)"
