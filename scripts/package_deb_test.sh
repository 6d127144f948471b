#!/bin/sh
# Builds the Debian package and checks it on this machine (as root):
# - its contents and control files;
# - it installs with dpkg -i: the system user, the working directory with
#   the configuration link, and a unit that systemd-analyze verify accepts;
# - the installed server, started as the unit starts it (its user, working
#   directory, command, umask and descriptor limit) in a network namespace of
#   its own, publishes Debian's Stockfish as the README says and serves a UCI
#   handshake; SIGTERM ends it with a status the unit counts as success;
# - the log's logrotate file: logrotate -d accepts it, and a rotation forced
#   while a client is served loses no line;
# - dpkg --purge leaves no file, folder or unit behind.
# The machine is left as it was: the package is purged, and the system user
# (which the package keeps, as Debian does) is removed when this test made it.
# Packages it installs for the checks (dpkg-dev, systemd, ...) stay, as the
# other set-up packages do.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
package=orvane-agent
unit=/lib/systemd/system/orvane-agent.service
port=5001

fail() {
    echo "package test: $*" >&2
    exit 1
}

unit_value() {
    sed -n "s/^$1=//p" "$unit" | tail -n 1
}

# The log's rotation, inside the namespace while the server serves: a client
# sends its commands one by one while a rotation is forced among them, and
# every command's log line is in the old log or in the new one.
rotation_keeps_every_line() {
    count=300
    before=$(grep -c 'received UCI cmd >> isready' OrvaneAgentErr.log || true)
    state=$(mktemp)
    (for _ in $(seq $count); do echo isready; sleep 0.01; done) |
        timeout 60 socat -t 5 - "TCP:127.0.0.1:$port" >rotation_replies.txt &
    client=$!
    sleep 1
    logrotate -f -s "$state" /etc/logrotate.d/orvane-agent || fail "the forced rotation failed"
    rm -f "$state"
    wait "$client" || fail "the client of the rotation check failed"
    [ "$(grep -c '^readyok' rotation_replies.txt)" = "$count" ] ||
        fail "the client of the rotation check got no answer to every command"
    [ -f OrvaneAgentErr.log.1 ] || fail "the forced rotation left no OrvaneAgentErr.log.1"
    old=$(grep -c 'received UCI cmd >> isready' OrvaneAgentErr.log.1 || true)
    new=$(grep -c 'received UCI cmd >> isready' OrvaneAgentErr.log || true)
    [ "$old" -gt "$before" ] && [ "$new" -gt 0 ] ||
        fail "the rotation did not fall among the commands (old log $old, new log $new)"
    [ $((old + new - before)) = "$count" ] ||
        fail "$((old + new - before)) of $count command lines are in the logs after the rotation"
    [ "$(stat -c %U OrvaneAgentErr.log)" = "$user" ] || fail "the new log is not $user's"
}

# Inside the network namespace: run the installed server the way the unit
# does, play a handshake with Stockfish through it and stop it by its pid.
if [ "${1:-}" = --inside ]; then
    user=$(unit_value User)
    group=$(unit_value Group)
    workdir=$(unit_value WorkingDirectory)
    exec_start=$(unit_value ExecStart)
    [ -n "${ORVANE_SHARED_NETNS:-}" ] || ip link set lo up
    cd "$workdir"
    umask "$(unit_value UMask)"
    nofile=$(unit_value LimitNOFILE)
    prlimit --nofile="$nofile:$nofile" \
        setpriv --reuid="$user" --regid="$group" --init-groups --no-new-privs -- $exec_start &
    pid=$!
    trap 'kill -KILL $pid 2>/dev/null || true' EXIT
    published=""
    for _ in $(seq 100); do
        if agentctl query 127.0.0.1 53350 --timeout=2 2>/dev/null | grep -q stockfish; then
            published=yes
            break
        fi
        sleep 0.1
    done
    [ -n "$published" ] || fail "the server did not publish stockfish: $(cat OrvaneAgentErr.log)"
    uid=$(awk '/^Uid:/ { print $2 }' "/proc/$pid/status")
    [ "$uid" = "$(id -u "$user")" ] || fail "the server runs as uid $uid, not as $user"
    [ "$(awk '/^Max open files/ { print $4 }' "/proc/$pid/limits")" = "$nofile" ] ||
        fail "the server does not run with the unit's descriptor limit"
    reply=$(printf 'uci\nisready\n' | timeout 30 socat -t 5 - "TCP:127.0.0.1:$port") ||
        fail "the handshake failed"
    for expected in "id name QAV_X64WIN_127.0.0.1_stockfish##Stockfish" uciok readyok; do
        echo "$reply" | grep -q "^$expected" || fail "no '$expected' in the engine's reply: $reply"
    done
    copy=stockfish/ovi_127.0.0.1_stockfish.exe
    [ "$(stat -c %U "$copy")" = "$user" ] || fail "$copy is not $user's"
    [ "$(stat -c %U OrvaneAgentErr.log)" = "$user" ] || fail "the log is not $user's"
    rotation_keeps_every_line
    kill -TERM "$pid"
    status=0
    wait "$pid" || status=$?
    trap - EXIT
    case " $(unit_value SuccessExitStatus) " in
        *" $status "*) ;;
        *) fail "SIGTERM ended the server with status $status, which the unit counts as a failure" ;;
    esac
    grep -q "Server terminated with sig(15)" OrvaneAgentErr.log || fail "no stop line in the log"
    exit 0
fi

echo "=== Debian package"
[ "$(id -u)" -eq 0 ] || fail "run as root: this test installs and purges the package"
started=$(date +%s)
"$root/scripts/setup.sh" dpkg-dev systemd adduser iproute2
deb=$("$root/scripts/package_deb.sh" build/package | tail -n 1)
built=$(date +%s)
echo "=== $deb"

# The contents and the control files.
contents=$(dpkg-deb -c "$deb" | awk '{ print $6 }')
# The log's rotation file, a conffile.
"$root/scripts/setup.sh" logrotate
dpkg-deb -I "$deb" conffiles | grep -qx /etc/logrotate.d/orvane-agent ||
    fail "/etc/logrotate.d/orvane-agent is not a conffile"

for file in ./usr/sbin/orvane-agent ./usr/bin/agentctl \
    ./usr/share/man/man8/orvane-agent.8.gz ./usr/share/man/man1/agentctl.1.gz \
    ./lib/systemd/system/orvane-agent.service ./etc/orvane-agent/orvane_agent.conf \
    ./etc/orvane-agent/orvane_agent.policy ./etc/logrotate.d/orvane-agent; do
    echo "$contents" | grep -qx "$file" || fail "$file is not in the package"
done
dpkg-deb -f "$deb" Depends | grep -q adduser || fail "the package does not depend on adduser"
for file in orvane_agent.conf orvane_agent.policy; do
    dpkg-deb -I "$deb" conffiles | grep -qx "/etc/orvane-agent/$file" ||
        fail "$file is not a conffile"
done

# A package left on the machine (by a run that was cut off, say) is purged
# first, so that the checks below always run on a fresh install; folders of
# it that a purge does not remove stop the test rather than be overwritten.
status=$(dpkg-query -W -f='${Status}' "$package" 2>/dev/null || true)
case "$status" in
    "" | *not-installed) ;;
    *)
        echo "package test: $package is on this machine ($status); purging it first"
        dpkg --purge "$package" >/dev/null || fail "dpkg --purge of the leftover $package failed"
        ;;
esac
for path in /var/lib/orvane-agent /etc/orvane-agent; do
    [ ! -e "$path" ] || fail "$path exists without the package; remove it and run again"
done
user_was_there=""
getent passwd orvane-agent >/dev/null && user_was_there=yes
# Runs at every exit: a purge, or a removal of what this test made, that
# fails turns the run into a failure.
cleanup() {
    outcome=$?
    if ! dpkg --purge "$package" >/dev/null 2>&1; then
        echo "package test: dpkg --purge $package failed" >&2
        outcome=1
    fi
    if [ -z "$user_was_there" ] && getent passwd orvane-agent >/dev/null; then
        userdel orvane-agent || {
            echo "package test: could not remove the user orvane-agent" >&2
            outcome=1
        }
    fi
    if [ -z "$user_was_there" ] && getent group orvane-agent >/dev/null; then
        groupdel orvane-agent || {
            echo "package test: could not remove the group orvane-agent" >&2
            outcome=1
        }
    fi
    exit "$outcome"
}
trap cleanup EXIT

dpkg -i "$deb" >/dev/null
getent passwd orvane-agent | awk -F: '$3 < 1000 && $7 ~ /nologin$/ { found = 1 } END { exit !found }' ||
    fail "orvane-agent is not a system user without a login shell"
workdir=$(unit_value WorkingDirectory)
[ "$(stat -c %U "$workdir")" = orvane-agent ] || fail "$workdir is not orvane-agent's"
for file in orvane_agent.conf orvane_agent.policy; do
    [ "$(readlink "$workdir/$file")" = "/etc/orvane-agent/$file" ] ||
        fail "$workdir/$file is not a link to /etc/orvane-agent/$file"
done
# No running systemd is needed for this. Any remark on this unit fails the
# test; remarks on the machine's other units are only shown.
verify=$(systemd-analyze verify --man=no "$unit" 2>&1) || fail "systemd-analyze verify: $verify"
if echo "$verify" | grep -q orvane-agent; then
    fail "systemd-analyze verify: $verify"
fi
[ -z "$verify" ] || echo "systemd-analyze verify, on other units: $verify"

# logrotate reads the package's file without a remark.
rotate_check=$(logrotate -d /etc/logrotate.d/orvane-agent 2>&1) || fail "logrotate -d: $rotate_check"
if echo "$rotate_check" | grep -qi error; then
    fail "logrotate -d: $rotate_check"
fi

# Publish Debian's Stockfish the README's way.
install -d -o orvane-agent -g orvane-agent "$workdir/stockfish"
install -o orvane-agent -g orvane-agent /usr/games/stockfish "$workdir/stockfish/stockfish.exe"
echo "stockfish $port stockfish.exe" >>/etc/orvane-agent/orvane_agent.conf
# In a network namespace of its own where the machine allows one (the ports
# stay apart from anything else running); otherwise on the machine's own
# loopback, where the test run is alone by now.
if unshare -n true 2>/dev/null; then
    unshare -n "$0" --inside
else
    ORVANE_SHARED_NETNS=1 "$0" --inside
fi

dpkg --purge "$package" >/dev/null
for path in "$unit" /usr/sbin/orvane-agent /usr/bin/agentctl "$workdir" /etc/orvane-agent \
    /etc/logrotate.d/orvane-agent \
    /usr/share/man/man8/orvane-agent.8.gz /usr/share/man/man1/agentctl.1.gz; do
    [ ! -e "$path" ] && [ ! -L "$path" ] || fail "$path is still there after the purge"
done
echo "=== package checked: build $((built - started)) s, checks $(($(date +%s) - built)) s"
