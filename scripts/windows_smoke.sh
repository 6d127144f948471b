#!/bin/sh
# Runs the Windows build for real, under Wine: cross-builds the server and
# agentctl, publishes a small Windows UCI engine in a fresh working directory,
# plays one client session through it, asks for a report, and stops the server
# with Ctrl-C (SIGINT), which must end it with exit status 2. A quick check by
# hand; the test command runs the end-to-end cases under Wine
# (scripts/test_windows.sh). Loopback only; it uses the ports 53350 and 5301.
#   scripts/windows_smoke.sh
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh" g++-mingw-w64-x86-64-posix wine wine64
"$root/scripts/build_windows.sh" build/windows >/dev/null
# Debian puts the 64-bit loader outside the search path.
wine=$(command -v wine64 || true)
[ -n "$wine" ] || wine=/usr/lib/wine/wine64
work=$(mktemp -d /tmp/agent_windows_smoke_XXXXXX)
export WINEPREFIX="$work/prefix" WINELOADER="$wine" WINEDEBUG=-all
server=""
cleanup() {
    [ -n "$server" ] && kill -KILL "$server" 2>/dev/null || true
    wineserver -k 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT
fail() {
    echo "windows smoke: $*" >&2
    [ -f "$work/run/OrvaneAgentErr.log" ] && tail -n 20 "$work/run/OrvaneAgentErr.log" >&2
    exit 1
}

mkdir -p "$work/run/echo"
x86_64-w64-mingw32-g++-posix -O2 -static "$root/tests/tools/echo_engine.cpp" \
    -o "$work/run/echo/echo.exe"
cp "$root/build/windows/agent/agent.exe" "$root/build/windows/tools/agentctl.exe" "$work/run/"
echo "echo 5301 echo.exe" >"$work/run/orvane_agent.conf"
timeout 120 "$wine" wineboot -i >/dev/null 2>&1 || fail "wineboot did not finish"

cd "$work/run"
# The loader becomes agent.exe in the same process: this pid is the server.
"$wine" agent.exe >console.txt 2>&1 &
server=$!
for _ in $(seq 1 60); do
    grep -q "Engine (echo) waiting for connections" console.txt 2>/dev/null && break
    sleep 1
done
grep -q "Engine (echo) waiting for connections" console.txt || fail "the server did not publish"

reply=$(printf 'uci\nisready\n' | timeout 20 socat -t 3 - TCP:127.0.0.1:5301 || true)
echo "$reply" | grep -q "id name QAV_X64WIN_127.0.0.1_echo##Echo 1.0" ||
    fail "no rewritten identification in: $reply"
echo "$reply" | grep -q "readyok" || fail "no readyok in: $reply"

report=$(timeout 30 "$wine" agentctl.exe query --timeout=20 || true)
echo "$report" | grep -q "Engine(echo) TCP Port(5301)" || fail "no engine in the report: $report"

# Ctrl-C: Wine hands SIGINT to the program as a console Ctrl-C. The server
# must end within 20 seconds with the signal's number as exit status.
kill -INT "$server"
(sleep 20 && kill -KILL "$server" 2>/dev/null) &
watchdog=$!
status=0
wait "$server" || status=$?
kill "$watchdog" 2>/dev/null || true
server=""
[ "$status" -eq 2 ] || fail "Ctrl-C ended the server with status $status, not 2"
grep -q "Server terminated with sig(2)" OrvaneAgentErr.log || fail "no termination line"
echo "windows smoke: published, relayed, reported and stopped under Wine (status 2)"
