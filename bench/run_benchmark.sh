#!/usr/bin/env bash
# Times the whole program over fresh copies of a generated corpus, warm cache,
# alternating with two references over the same files: ripgrep searching for
# the marker on one thread, and the minimal reader (every file read whole once
# and searched). Prints median times, ratios and peak resident memory.
#
# Usage: bench/run_benchmark.sh [quick|standard|full] [WORK_FOLDER]
#   quick:    50 files, 5 MB, 1 round (a smoke run)
#   standard: 2,000 files, 300 MB, 5 rounds; one 500 MB file
#   full:     standard, and 10,000 files, 1.5 GB, 3 rounds
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
mode="${1:-standard}"
if [ -n "${2:-}" ]; then
    # A work folder given keeps its corpora for the next run.
    work="$2"
    mkdir -p "$work"
    trap 'rm -rf "$work/copy"' EXIT
else
    work="$(mktemp -d)"
    trap 'rm -rf "$work"' EXIT
fi

"$root/scripts/install_dependencies.sh" linux benchmark
cmake --preset linux -S "$root" >/dev/null
cmake --build --preset linux --target hand_history_repair generate_corpus minimal_reader measure >/dev/null
program="$root/build/linux/hand_history_repair"
tools="$root/build/linux/bench"

median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

fresh_copy() {
    rm -rf "$work/copy"
    cp -r "$1" "$work/copy"
    sync
    cat "$work/copy"/*.txt >/dev/null
}

# measure_corpus FILES MEGABYTES ROUNDS
measure_corpus() {
    local files="$1" megabytes="$2" rounds="$3"
    local corpus="$work/corpus-$files-$megabytes"
    if [ ! -d "$corpus" ]; then
        "$tools/generate_corpus" "$corpus" "$files" "$megabytes" >/dev/null
    fi
    local bytes
    bytes=$(du -sb "$corpus" | cut -f1)
    : >"$work/program" && : >"$work/rescan" && : >"$work/ripgrep" && : >"$work/reader" && : >"$work/memory"
    for round in $(seq "$rounds"); do
        fresh_copy "$corpus"
        local order=(program ripgrep reader)
        ((round % 2 == 0)) && order=(reader ripgrep program)
        for which in "${order[@]}"; do
            case "$which" in
                program) read -r seconds kilobytes < <("$tools/measure" -C "$work/copy" "$program")
                         echo "$kilobytes" >>"$work/memory"
                         # Again over the same files: nothing is left to repair,
                         # so this is the reading and searching alone.
                         read -r rescan _ < <("$tools/measure" -C "$work/copy" "$program")
                         echo "$rescan" >>"$work/rescan" ;;
                ripgrep) read -r seconds _ < <("$tools/measure" -C "$work/copy" rg -j1 -c -F "cashed out the hand" --glob '*.txt') || true ;;
                reader)  read -r seconds _ < <("$tools/measure" -C "$work/copy" "$tools/minimal_reader") ;;
            esac
            echo "$seconds" >>"$work/$which"
        done
    done
    local program_median rescan_median ripgrep_median reader_median memory_peak repaired
    program_median=$(median <"$work/program")
    rescan_median=$(median <"$work/rescan")
    repaired=$(($(grep -l -F "cashed out the hand" "$corpus"/*.txt | wc -l) -
                $(grep -l -F "cashed out the hand" "$work/copy"/*.txt | wc -l)))
    ripgrep_median=$(median <"$work/ripgrep")
    reader_median=$(median <"$work/reader")
    memory_peak=$(sort -g "$work/memory" | tail -1)
    awk -v files="$files" -v bytes="$bytes" -v p="$program_median" \
        -v s="$rescan_median" -v r="$ripgrep_median" -v m="$reader_median" -v kb="$memory_peak" \
        -v rounds="$rounds" -v repaired="$repaired" 'BEGIN {
        printf "%s files, %.0f MB, %d rounds (medians); %d files repaired in each run\n", files, bytes / 1048576, rounds, repaired
        printf "  program, whole run      %7.3f s  %5.2f ns/byte  program/ripgrep %.2f  program/reader %.2f  peak memory %.1f MB\n", p, p * 1e9 / bytes, p / r, p / m, kb / 1024
        printf "  program, nothing left   %7.3f s  %5.2f ns/byte  program/ripgrep %.2f  program/reader %.2f\n", s, s * 1e9 / bytes, s / r, s / m
        printf "  ripgrep -j1 -c -F       %7.3f s  %5.2f ns/byte\n", r, r * 1e9 / bytes
        printf "  minimal reader          %7.3f s  %5.2f ns/byte\n", m, m * 1e9 / bytes
    }'
}

measure_single_file() {
    local megabytes="$1"
    local corpus="$work/single-$megabytes"
    if [ ! -d "$corpus" ]; then
        "$tools/generate_corpus" "$corpus" 1 "$megabytes" 1 cash-out-at-end >/dev/null
    fi
    fresh_copy "$corpus"
    local bytes seconds kilobytes
    bytes=$(du -sb "$corpus" | cut -f1)
    read -r seconds kilobytes < <("$tools/measure" -C "$work/copy" "$program")
    local left
    left=$(cat "$work/copy"/*.txt | grep -c "cashed out the hand" || true)
    awk -v bytes="$bytes" -v s="$seconds" -v kb="$kilobytes" -v left="$left" 'BEGIN {
        limit = 1.5 * bytes / 1048576 + 16
        printf "one file of %.0f MB, cash-out hand at its end\n", bytes / 1048576
        printf "  program         %7.3f s   peak memory %.1f MB (limit %.0f MB)   %s\n", s, kb / 1024, limit,
               left == 0 ? "repaired" : "NOT REPAIRED"
        if (left != 0 || kb / 1024 > limit) exit 1
    }'
}

# Hostile files, one at a time: peak memory stays within the file's size
# times 1.5 plus 16 MB.
measure_hostile_files() {
    local folder="$work/copy"
    rm -rf "$folder"
    mkdir -p "$folder"
    local hand=$'*** SHOW DOWN ***\r\nHero cashed out the hand for $5\r\n*** SUMMARY ***\r\nTotal pot $10 | Rake $1\r\n'
    echo "hostile files, one at a time"
    local name failed=0
    for name in one-line empty-lines carriage-returns; do
        rm -f "$folder"/*.txt
        case "$name" in
            one-line) { head -c 100000000 /dev/zero | tr '\0' 'x'; printf '\r\n%s' "$hand"; } >"$folder/$name.txt" ;;
            empty-lines) { head -c 10000000 /dev/zero | tr '\0' '\n'; printf '%s' "$hand"; } >"$folder/$name.txt" ;;
            carriage-returns) head -c 100000000 /dev/zero | tr '\0' '\r' >"$folder/$name.txt" ;;
        esac
        local bytes seconds kilobytes
        bytes=$(stat -c %s "$folder/$name.txt")
        read -r seconds kilobytes < <("$tools/measure" -C "$folder" "$program")
        awk -v name="$name" -v bytes="$bytes" -v s="$seconds" -v kb="$kilobytes" 'BEGIN {
            limit = 1.5 * bytes / 1048576 + 16
            printf "  %-18s %6.0f MB  %7.3f s   peak memory %6.1f MB (limit %.0f MB)\n", name, bytes / 1048576, s, kb / 1024, limit
            exit (kb / 1024 > limit)
        }' || failed=1
    done
    return "$failed"
}

echo "machine: $(nproc) cores, $(awk '/MemTotal/ { printf "%.0f GiB", $2 / 1048576 }' /proc/meminfo); $(rg --version | head -1)"
case "$mode" in
    quick)
        measure_corpus 50 5 1
        ;;
    standard)
        measure_corpus 2000 300 5
        measure_single_file 500
        measure_hostile_files
        ;;
    full)
        measure_corpus 2000 300 5
        measure_corpus 10000 1500 3
        measure_single_file 500
        measure_hostile_files
        ;;
    *)
        echo "usage: $0 [quick|standard|full] [WORK_FOLDER]" >&2
        exit 2
        ;;
esac
