#!/usr/bin/env bash
# Runs every fuzz target for a bounded time from its seed corpus.
#   fuzz/run.sh <fuzz build folder> [seconds per target] [parallel jobs per target]
# New inputs the fuzzer finds go to a working corpus under the build folder (the seeds in the
# tree stay as they are); a crash, a leak or a time-out leaves its reproducer in
# <build>/fuzz-findings and fails the run. Inputs are capped at 64 KiB: the readers' large-input
# behaviour is the unit tests' business, and short inputs keep the executions fast.
set -euo pipefail
build=$(cd "$1" && pwd)
seconds=${2:-5}
jobs=${3:-1}
here=$(cd "$(dirname "$0")" && pwd)
findings="$build/fuzz-findings"
mkdir -p "$findings"

export ASAN_OPTIONS=${ASAN_OPTIONS:-halt_on_error=1:detect_leaks=1:detect_stack_use_after_return=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}

failed=()
for seeds in "$here"/corpus/*/; do
    name=$(basename "$seeds")
    target="$build/fuzz/${name}_fuzz"
    work="$build/fuzz-corpus/$name"
    mkdir -p "$work"
    log="$build/fuzz-logs/$name.log"
    mkdir -p "$(dirname "$log")"
    echo "fuzz: $name, ${seconds} s"
    args=(-max_total_time="$seconds" -max_len=65536 -timeout=10 -rss_limit_mb=2048 -print_final_stats=1
          -artifact_prefix="$findings/$name-" "$work" "$seeds")
    if [ "$jobs" -gt 1 ]; then args=(-fork="$jobs" -ignore_crashes=0 "${args[@]}"); fi
    if ! "$target" "${args[@]}" >"$log" 2>&1; then
        failed+=("$name")
        tail -n 40 "$log"
    fi
    grep -E '^stat::number_of_executed_units|^#[0-9]+.*DONE' "$log" | tail -n 1 || true
done

if [ ${#failed[@]} -gt 0 ]; then
    echo "fuzz: findings in ${failed[*]} (reproducers in $findings)" >&2
    exit 1
fi
