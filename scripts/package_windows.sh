#!/bin/sh
# Builds the Windows download, DIR/orvane-agent-<version>-windows-x64.zip
# (DIR is build/windows by default), with CPack from the cross build:
# agent.exe, agentctl.exe, a sample orvane_agent.conf with its engine folder
# laid out, and README.txt, the texts with Windows line ends
# (cmake/windows_package.cmake). Prints the path of the zip.
#   scripts/package_windows.sh [DIR]
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
dir=${1:-build/windows}
"$root/scripts/build_windows.sh" "$dir" >/dev/null
rm -f "$root/$dir"/orvane-agent-*-windows-x64.zip
(cd "$root/$dir" && cpack -G ZIP >/dev/null)
zip=$(cd "$root/$dir" && ls orvane-agent-*-windows-x64.zip)
echo "$dir/$zip"
