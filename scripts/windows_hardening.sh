#!/bin/sh
# Runs the Windows build under Wine against what a hostile local program or
# an awkward installation would do: the end-to-end cases of the Windows stage
# (scripts/test_windows.sh) that check it, and no others:
#   - a working directory whose name holds "&", "(", ")", "^" and blanks
#     serves a client, and a configuration line whose arguments hold "&&" is
#     refused with its log line (command_syntax);
#   - a pipe name that another program created first fails that client's
#     login with GLE=5, and the next client from that address is served; no
#     other program can bind a published port or 53350 (windows_only);
#   - Ctrl-C ends the server with exit status 2 (startup).
# The Windows stage runs all of these too; this is the quick look by hand.
# Runs in a network namespace of its own when it can.
#   scripts/windows_hardening.sh [LINUX_BUILD]
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
if [ -z "${ORVANE_OWN_NETNS:-}" ] && unshare -n true 2>/dev/null; then
    exec unshare -n sh -c 'ip link set lo up && ORVANE_OWN_NETNS=1 exec sh "$0" "$@"' "$0" "$@"
fi
E2E_WINDOWS_CASES="command_syntax.*:windows_only.*:startup.each_stop_signal_ends_with_its_number" \
    exec "$root/scripts/test_windows.sh" "$@"
