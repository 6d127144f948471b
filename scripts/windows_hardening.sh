#!/bin/sh
# Runs the Windows build under Wine against what a hostile local program or
# an awkward installation would do, and checks that the server holds:
#   - a working directory whose name holds "&", "(", ")", "^" and blanks
#     serves a client (every name in the command lines stands in quotes);
#   - a configuration line whose arguments hold "&&" is refused with its log
#     line, the other lines are published, and the second command never runs;
#   - a pipe name that another program created first fails that client's
#     login with GLE=5, the client is closed, and the other program gets no
#     connection and no byte; the next client from that address is served;
#   - no other program can bind a published port or 53350 (SO_EXCLUSIVEADDRUSE);
#   - Ctrl-C ends the server with exit status 2.
# Not part of the test command: Wine is large and slow to start. Runs in a
# network namespace of its own when it can (ports 53350 and 5301 to 5302).
#   scripts/windows_hardening.sh
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
if [ -z "${ORVANE_OWN_NETNS:-}" ] && unshare -n true 2>/dev/null; then
    exec unshare -n sh -c 'ip link set lo up && ORVANE_OWN_NETNS=1 exec sh "$0"' "$0"
fi
"$root/scripts/setup.sh" g++-mingw-w64-x86-64-posix wine wine64
"$root/scripts/build_windows.sh" build/windows >/dev/null
work=$(mktemp -d /tmp/agent_windows_hardening_XXXXXX)
export WINEPREFIX="$work/prefix" WINEDEBUG=-all
run="$work/R&D (x) ^1"
server=""
cleanup() {
    [ -n "$server" ] && kill -INT "$server" 2>/dev/null || true
    [ -d "$WINEPREFIX" ] && wineserver -k 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT
fail() {
    echo "windows hardening: $*" >&2
    [ -f "$run/OrvaneAgentErr.log" ] && tail -n 30 "$run/OrvaneAgentErr.log" >&2
    exit 1
}
log_has() {
    grep -aqF -- "$1" "$run/OrvaneAgentErr.log"
}
# A session: the client's lines in, everything the engine answers out.
session() {
    printf "$1" | timeout 30 socat -t 20 - "TCP:127.0.0.1:5301,bind=$2" 2>/dev/null || true
}

cxx="x86_64-w64-mingw32-g++-posix -O2 -static"
mkdir -p "$run/echo" "$run/beta"
$cxx "$root/tests/tools/echo_engine.cpp" -o "$run/echo/echo.exe"
cp "$run/echo/echo.exe" "$run/beta/beta.exe"
$cxx "$root/tests/tools/pipe_squatter.cpp" -o "$work/pipe_squatter.exe"
$cxx "$root/tests/tools/port_grabber.cpp" -o "$work/port_grabber.exe" -lws2_32
cp "$root/build/windows/agent/agent.exe" "$run/"
printf 'beta 5302 beta.exe :&&:cmd:/c:echo:x>CANARY\necho 5301 echo.exe\n' >"$run/orvane_agent.conf"
timeout 120 wineboot -i >/dev/null 2>&1 || fail "wineboot did not finish"

cd "$run"
timeout 300 wine agent.exe >console.txt 2>&1 &
server=$!
for _ in $(seq 1 60); do
    grep -q "Engine (echo) waiting for connections" console.txt 2>/dev/null && break
    sleep 1
done
grep -q "Engine (echo) waiting for connections" console.txt || fail "the server did not publish"

reply=$(session 'uci\nisready\n' 127.0.0.1)
echo "$reply" | grep -q "readyok" || fail "no session from a directory named $run: $reply"
log_has 'copy instance (cd /d "' || fail "the copy line is not quoted"

log_has "Engine (beta) refused: the character (&) in its arguments is syntax to the command interpreter" ||
    fail "the line with && was not refused"
if timeout 10 socat -u /dev/null TCP:127.0.0.1:5302 2>/dev/null; then
    fail "the refused engine listens"
fi
if [ -e CANARY ] || [ -e beta/CANARY ] || [ -e echo/CANARY ]; then
    fail "a second command ran"
fi

for port in 5301 53350; do
    grabbed=$(timeout 30 wine "$work/port_grabber.exe" $port)
    echo "$grabbed" | grep -q TAKEN && fail "another program bound port $port: $grabbed"
    [ "$(echo "$grabbed" | grep -c refused)" -eq 2 ] || fail "port $port: $grabbed"
done

timeout 60 wine "$work/pipe_squatter.exe" '\\.\pipe\echo_req_127.0.0.2' 15 >squatter.txt 2>&1 &
squatter=$!
for _ in $(seq 1 30); do
    grep -q holding squatter.txt 2>/dev/null && break
    sleep 1
done
grep -q holding squatter.txt || fail "the squatter did not start: $(cat squatter.txt)"
reply=$(session 'uci\nsecret line\n' 127.0.0.2)
[ -z "$reply" ] || fail "a client of a squatted name got: $reply"
wait "$squatter" || true
grep -q "nobody connected" squatter.txt || fail "the squatter was reached: $(cat squatter.txt)"
log_has 'CreateReqPipe (\\.\pipe\echo_req_127.0.0.2) failed, GLE=5.' || fail "no refusal line"
log_has '<<< ERROR on login for Client (127.0.0.2, ' || fail "no login error line"
reply=$(session 'uci\nisready\n' 127.0.0.2)
echo "$reply" | grep -q "readyok" || fail "the address was not served after the squatter left: $reply"

kill -INT "$server"
status=0
wait "$server" || status=$?
server=""
[ "$status" -eq 2 ] || fail "Ctrl-C ended the server with status $status"
echo "windows hardening: all checks passed"
