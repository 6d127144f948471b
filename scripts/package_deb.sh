#!/bin/sh
# Builds the Debian package orvane-agent_<version>_amd64.deb:
#   scripts/package_deb.sh [DIR]   (DIR defaults to build/package)
# It builds the server and agentctl alone (no tests) in DIR and prints the
# package's path last.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
dir=$root/${1:-build/package}
# dpkg-dev's dpkg-shlibdeps works out the library dependencies.
"$root/scripts/setup.sh" dpkg-dev >&2
cmake -S "$root" -B "$dir" -G Ninja -DORVANE_BUILD_TESTS=OFF -DSANITIZE= >/dev/null
ninja -C "$dir" >&2
rm -f "$dir"/orvane-agent_*.deb
(cd "$dir" && cpack -G DEB >&2)
ls "$dir"/orvane-agent_*.deb
