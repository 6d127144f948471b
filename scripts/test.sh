#!/bin/sh
# Installs what the tests need, builds, and runs the whole suite three times:
# plain, under AddressSanitizer with UndefinedBehaviorSanitizer, and under
# ThreadSanitizer. Any failure or sanitizer report fails the run. Last, the
# Windows cross build must compile and link, and the end-to-end cases that
# hold for both builds run against it under Wine (scripts/test_windows.sh).
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh"
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
# atexit_sleep_ms=0: ThreadSanitizer otherwise sleeps a second in every exit,
# and the tests time how fast the server stops.
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:atexit_sleep_ms=0
# The machine is set up for every test: one that would skip for want of
# something (stockfish, root for a mount) fails instead.
export E2E_NO_SKIP=1
for config in "build/release:" "build/asan:address" "build/tsan:thread"; do
    dir=${config%%:*}
    sanitize=${config#*:}
    echo "=== $dir ${sanitize:-plain}"
    "$root/scripts/build.sh" "$dir" "$sanitize"
    # ThreadSanitizer needs the classic address-space layout on kernels with
    # high mmap randomisation; setarch -R gives it to the test processes.
    runner=""
    if [ "$sanitize" = thread ]; then runner="setarch $(uname -m) -R"; fi
    (cd "$root/$dir" && $runner ctest --output-on-failure -j2 --timeout 300)
done
"$root/scripts/package_deb_test.sh"
echo "=== build/windows cross build"
"$root/scripts/build_windows.sh" build/windows
"$root/scripts/test_windows.sh" build/release
echo "all tests passed"
