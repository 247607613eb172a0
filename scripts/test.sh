#!/usr/bin/env bash
# Builds voq twice (plain, and with AddressSanitizer and
# UndefinedBehaviorSanitizer) and runs every test under both builds.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
bash "$top/scripts/deps.sh"
jobs=$(nproc)
status=0
for variant in plain asan; do
    dir="$top/build-ci-$variant"
    flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo)
    [ "$variant" = asan ] && flags=(-DCMAKE_BUILD_TYPE=Debug -DVOQ_SANITIZE=ON)
    echo "=== build: $variant"
    cmake -S "$top" -B "$dir" "${flags[@]}" >/dev/null
    cmake --build "$dir" -j"$jobs"
    echo "=== tests: $variant"
    ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
        ctest --test-dir "$dir" -j"$jobs" --output-on-failure --timeout 300 || status=1
done
exit $status
