#!/usr/bin/env bash
# Runs the fuzz targets for a bounded time, then builds voq twice (plain,
# and with AddressSanitizer and UndefinedBehaviorSanitizer) and runs every
# test under both builds.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
bash "$top/scripts/deps.sh"
jobs=$(nproc)
status=0
# Fuzz targets: built with clang's libFuzzer, each run for a bounded time
# from its seed corpus (fuzz/corpus/<target>), on a scratch copy.
fuzzSeconds=${VOQ_FUZZ_SECONDS:-60}
dir="$top/build-ci-fuzz"
echo "=== build: fuzz"
CC=clang CXX=clang++ cmake -S "$top" -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DVOQ_FUZZ=ON -DVOQ_TESTS=OFF >/dev/null
cmake --build "$dir" -j"$jobs"
fuzzPassed=0
fuzzFailed=0
# The targets run side by side, each on its own scratch copy of its corpus.
pids=()
names=()
for target in "$dir"/*_fuzz; do
    name=$(basename "$target" _fuzz)
    work=$(mktemp -d)
    cp "$top/fuzz/corpus/$name"/* "$work"/ 2>/dev/null || true
    echo "=== fuzz: $name for ${fuzzSeconds}s"
    (cd "$work" && exec "$target" -max_total_time="$fuzzSeconds" -max_len=8193 \
        -print_final_stats=1 "$work" >"$work.log" 2>&1) &
    pids+=($!)
    names+=("$name:$work")
done
for i in "${!pids[@]}"; do
    name=${names[$i]%%:*}
    work=${names[$i]#*:}
    if wait "${pids[$i]}"; then
        fuzzPassed=$((fuzzPassed + 1))
        echo "--- fuzz: $name"
        tail -n 3 "$work.log"
    else
        fuzzFailed=$((fuzzFailed + 1))
        status=1
        echo "--- fuzz: $name found something"
        tail -n 60 "$work.log"
    fi
    rm -rf "$work" "$work.log"
done
echo "fuzz targets: $fuzzPassed clean, $fuzzFailed with findings"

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
