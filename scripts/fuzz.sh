#!/usr/bin/env bash
# Builds the libFuzzer targets and runs each for a bounded time (default 30
# seconds), seeded with the sample hand histories.
# Usage: scripts/fuzz.sh [SECONDS]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
seconds="${1:-30}"

scripts/install_dependencies.sh fuzzing
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz

for target in list_of_file_data_fuzzer cash_out_rule_fuzzer; do
    corpus="build/fuzz/corpus-$target"
    mkdir -p "$corpus"
    cp -n tests/fixtures/hand-histories/*.txt "$corpus/"
    echo "== $target, $seconds s"
    "build/fuzz/$target" -max_total_time="$seconds" -max_len=8192 -print_final_stats=1 \
        "$corpus" 2>&1 | grep -E "^(stat::number_of_executed_units|stat::peak_rss_mb|Done|==[0-9]+==|SUMMARY|.*ERROR)" || true
    test "${PIPESTATUS[0]}" -eq 0
done
