#!/bin/sh
# Builds the Windows download, DIR/orvane-agent-<version>-windows-x64.zip
# (DIR is build/windows by default): agent.exe, agentctl.exe, a sample
# orvane_agent.conf with its engine folder laid out, and README.txt, the
# texts with Windows line ends. The version is the server's own version text
# without its "v". Prints the path of the zip.
#   scripts/package_windows.sh [DIR]
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
dir=${1:-build/windows}
"$root/scripts/build_windows.sh" "$dir" >/dev/null
version=$(sed -n 's/^const char build\[\] = "v\([0-9.]*\)";$/\1/p' "$root/core/server_globals.cpp")
if [ -z "$version" ]; then
    echo "package_windows: no version text in core/server_globals.cpp" >&2
    exit 1
fi
name="orvane-agent-$version-windows-x64"
out="$root/$dir/package"
stage="$out/$name"
rm -rf "$out"
mkdir -p "$stage/stockfish"
cp "$root/$dir/agent/agent.exe" "$root/$dir/tools/agentctl.exe" "$stage/"
# Text files for Notepad and cmd: CRLF line ends.
crlf() {
    sed -e "s/@VERSION@/$version/" -e 's/$/\r/' "$1" >"$2"
}
crlf "$root/packaging/windows/README.txt" "$stage/README.txt"
crlf "$root/packaging/windows/orvane_agent.conf" "$stage/orvane_agent.conf"
crlf "$root/packaging/windows/engine_folder.txt" "$stage/stockfish/README.txt"
# CMake's own archiver: no zip program needed.
(cd "$out" && cmake -E tar cf "$root/$dir/$name.zip" --format=zip "$name")
rm -rf "$out"
echo "$dir/$name.zip"
