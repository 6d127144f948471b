#!/bin/sh
# Runs the end-to-end cases listed in tests/e2e/windows_cases.txt against the
# Windows build under Wine: packs the Windows download and unpacks it into a
# fresh directory, whose agent.exe and agentctl.exe the cases run; the engines
# are the Windows build of the scripted test engine, and the Windows-only cases
# run the pipe squatter and the port grabber of the same build (tests/tools).
# The test process itself is the Linux end-to-end binary of LINUX_BUILD
# (build/release by default). The stage makes its own Wine prefix and keeps
# one wineserver up for each case, so that each start of agent.exe is quick,
# and ends it at the end. It uses the management port 53350: run it in
# a network namespace of its own when other runs share the machine.
#   scripts/test_windows.sh [LINUX_BUILD]
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
linux=${1:-build/release}
started=$(date +%s)
"$root/scripts/setup.sh" g++-mingw-w64-x86-64-posix wine wine64
"$root/scripts/build.sh" "$linux" "" e2e_tests >/dev/null
zip="$root/$("$root/scripts/package_windows.sh" build/windows)"

# Debian puts the 64-bit loader outside the search path.
wine=$(command -v wine64 || true)
[ -n "$wine" ] || wine=/usr/lib/wine/wine64
work=$(mktemp -d /tmp/agent_windows_e2e_XXXXXX)
export WINEPREFIX="$work/prefix" WINELOADER="$wine" WINEDEBUG=-all
# No Mono or Gecko download prompts while the prefix is made.
export WINEDLLOVERRIDES="mscoree,mshtml="
server=""
cleanup() {
    if [ -n "$server" ]; then
        wineserver -k 2>/dev/null || true
        wait "$server" 2>/dev/null || true
    fi
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

(cd "$work" && cmake -E tar xf "$zip")
bin=$(echo "$work"/orvane-agent-*-windows-x64)
# One server for the prefix, in the foreground of its own process so that
# its pid is known, and persistent between the programs of the run.
mkdir "$WINEPREFIX"
wineserver -f -p >"$work/wineserver.txt" 2>&1 &
server=$!
timeout 300 "$wine" wineboot -i >/dev/null 2>&1
# A crashing engine ends at once instead of starting Wine's debugger.
printf '%s\r\n' 'Windows Registry Editor Version 5.00' '' \
    '[HKEY_LOCAL_MACHINE\Software\Microsoft\Windows NT\CurrentVersion\AeDebug]' \
    '"Auto"="1"' '"Debugger"=""' >"$work/no_debugger.reg"
timeout 60 "$wine" regedit /S "$work/no_debugger.reg"
prepared=$(date +%s)
echo "=== windows: prefix ready after $((prepared - started)) s; cases of tests/e2e/windows_cases.txt"

cases=$(grep -v -e '^#' -e '^[[:space:]]*$' "$root/tests/e2e/windows_cases.txt" | paste -sd: -)
# A listed case that the test binary no longer has (renamed, removed) fails
# the stage instead of silently dropping out of it.
known=$("$root/$linux/tests/e2e/e2e_tests" --gtest_list_tests |
    awk '/^[^ ]/ { suite = $1 } /^  / { print suite $1 }')
for case in $(echo "$cases" | tr ':' ' '); do
    case $case in *'*'* | *'?'*) continue ;; esac
    if ! echo "$known" | grep -qx "$case"; then
        echo "windows: tests/e2e/windows_cases.txt names $case, which the suite does not have" >&2
        exit 1
    fi
done
# A developer may run a few of them: E2E_WINDOWS_CASES=suite.case:suite.other
cases=${E2E_WINDOWS_CASES:-$cases}
# Each case gets a fresh wineserver: after a server has ended (killed, or
# even after its own Ctrl-C), wineserver at times keeps that server's
# listening sockets open, and with them the fixed management port, for every
# case after it. A restart takes a second or two.
restart_wineserver() {
    wineserver -k 2>/dev/null || true
    wait "$server" 2>/dev/null || true
    wineserver -f -p >>"$work/wineserver.txt" 2>&1 &
    server=$!
}
status=0
failed=""
# One case a run of the test binary: a pattern is spread into its cases.
single=""
for entry in $(echo "$cases" | tr ':' ' '); do
    case $entry in
        *'*'* | *'?'*)
            for name in $known; do
                # shellcheck disable=SC2254
                case $name in $entry) single="$single $name" ;; esac
            done
            ;;
        *) single="$single $entry" ;;
    esac
done
for case in $single; do
    restart_wineserver
    E2E_TARGET=windows E2E_WINDOWS_BIN="$bin" E2E_WINE="$wine" \
        E2E_WINDOWS_ENGINE="$root/build/windows/tests/tools/test_engine.exe" \
        E2E_WINDOWS_TOOLS="$root/build/windows/tests/tools" \
        timeout 300 "$root/$linux/tests/e2e/e2e_tests" --gtest_filter="$case" ||
        { status=1; failed="$failed $case"; }
done
[ -z "$failed" ] || echo "=== windows: failed:$failed"
echo "=== windows: cases took $(($(date +%s) - prepared)) s, the stage $(($(date +%s) - started)) s"
exit $status
