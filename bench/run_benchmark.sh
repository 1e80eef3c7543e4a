#!/usr/bin/env bash
# Times the whole program over fresh copies of a generated corpus, warm cache,
# alternating with three references over the same files: ripgrep searching for
# the marker on one thread, the minimal reader (every file read whole once and
# searched) and the minimal rewriter (the minimal reader that also rewrites the
# files the program repairs, each flushed and renamed into place, the folder
# flushed once at the end). Prints median times, ratios and peak resident
# memory.
#
# Also, on file systems without leases (emulated by the fault injection
# library, as the tests do): a run of 40 repairs among thousands of other
# processes, against the same run with leases.
#
# Cold (as root): with nothing to repair, the caches dropped before each run,
# the program in rounds with ripgrep on its own threads (the device's practical
# limit), ripgrep on one thread and, where BENCHMARK_BASELINE names one,
# another build of the program; and the same warm.
#
# Usage: bench/run_benchmark.sh [--slow-flush] [quick|standard|full|no-leases|cold] [WORK_FOLDER]
#   quick:    50 files, 5 MB, 1 round (a smoke run); 40 repairs without leases
#             among 200 other processes; cold, 50 files, 1 round (as root)
#   no-leases: 40 repairs without leases among 4,000 other processes of 16
#             descriptors each, 5 rounds
#   standard: 2,000 files, 300 MB, 5 rounds; one 1 GB file, 3 rounds
#   cold:     2,000 files of 300 MB and 50,000 files of 5 KB, 5 rounds, cold
#             (as root; skipped otherwise) and warm
#   full:     standard, and 10,000 files, 1.5 GB, 3 rounds
#   --slow-flush: every fsync, fdatasync and syncfs of the program and of the
#             references waits SLOW_FLUSH_MILLISECONDS (10 unless set) first,
#             as on a slow disk; the headline is then program/minimal rewriter.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
usage() { echo "usage: $0 [--slow-flush] [quick|standard|full|no-leases|cold] [WORK_FOLDER]" >&2; exit 2; }
slow_flush=0
positional=()
for argument in "$@"; do
    case "$argument" in
        --slow-flush) slow_flush=1 ;;
        -*) usage ;;
        *) positional+=("$argument") ;;
    esac
done
((${#positional[@]} <= 2)) || usage
mode="${positional[0]:-standard}"
case "$mode" in
    quick | standard | full | no-leases | cold) ;;
    *) usage ;;
esac
flush_delay="${SLOW_FLUSH_MILLISECONDS:-10}"
if ((slow_flush)) && ! [[ "$flush_delay" =~ ^[0-9]+$ ]]; then
    echo "SLOW_FLUSH_MILLISECONDS must be a whole number of milliseconds" >&2
    exit 2
fi
if [ -n "${positional[1]:-}" ]; then
    # A work folder given keeps its corpora for the next run.
    work="${positional[1]}"
    mkdir -p "$work"
    trap 'rm -rf "$work/copy"' EXIT
else
    work="$(mktemp -d)"
    trap 'rm -rf "$work"' EXIT
fi

"$root/scripts/install_dependencies.sh" linux benchmark
cmake --preset linux -S "$root" >/dev/null
cmake --build --preset linux --target hand_history_repair generate_corpus minimal_reader \
    minimal_rewriter measure search_speed slow_flush idle_processes fault_injection >/dev/null
# BENCHMARK_PROGRAM times another build of the program (an older one, say)
# against the same references.
program="${BENCHMARK_PROGRAM:-$root/build/linux/hand_history_repair}"
tools="$root/build/linux/bench"
# Whatever is timed runs with the slower flush when asked; the copying and
# the checks around it do not.
preload=()
if ((slow_flush)); then
    preload=(env "LD_PRELOAD=$tools/libslow_flush.so" "SLOW_FLUSH_MILLISECONDS=$flush_delay")
fi

median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

fresh_copy() {
    rm -rf "$work/copy"
    cp -r "$1" "$work/copy"
    sync
    cat "$work/copy"/*.txt >/dev/null
}

# measured COMMAND [ARGUMENTS...]: "SECONDS KILOBYTES PAGE_FAULTS" of one run in the copy;
# a command that fails stops the benchmark.
measured() {
    "${preload[@]}" "$tools/measure" -C "$work/copy" "$@" || {
        echo "failed in $work/copy: $*" >&2
        return 1
    }
}

# list_repaired_files CORPUS LIST: the names of the files that the program
# repairs in CORPUS, one a line, found by running it on a scratch copy.
list_repaired_files() {
    local corpus="$1" list="$2" file
    fresh_copy "$corpus"
    (cd "$work/copy" && "$program" </dev/null >/dev/null)
    : >"$list"
    for file in "$corpus"/*.txt; do
        cmp -s "$file" "$work/copy/${file##*/}" || printf '%s\n' "${file##*/}" >>"$list"
    done
}

# system_calls_per_file FILES COMMAND [ARGUMENTS...]: how many system calls
# one run in the copy makes (its children's included) beyond those of a run in
# an empty folder, a file.
system_calls_per_file() {
    local files="$1" folder calls=()
    shift
    rm -rf "$work/empty" && mkdir "$work/empty"
    for folder in "$work/copy" "$work/empty"; do
        (cd "$folder" && strace -f -c -o "$work/system-calls" "$@" </dev/null >/dev/null 2>&1) || true
        calls+=("$(awk '$NF == "total" { print $4 }' "$work/system-calls")")
    done
    awk -v run="${calls[0]}" -v empty="${calls[1]}" -v files="$files" \
        'BEGIN { printf "%.2f", (run - empty) / files }'
}

# measure_corpus FILES MEGABYTES ROUNDS [SEED]
measure_corpus() {
    local files="$1" megabytes="$2" rounds="$3" seed="${4:-}"
    local corpus="$work/corpus-$files-$megabytes${seed:+-seed-$seed}"
    if [ ! -d "$corpus" ]; then
        "$tools/generate_corpus" "$corpus" "$files" "$megabytes" ${seed:+"$seed"} >/dev/null
    fi
    local bytes
    bytes=$(du -sb "$corpus" | cut -f1)
    local list="$work/repaired-files"
    list_repaired_files "$corpus" "$list"
    : >"$work/program" && : >"$work/rescan" && : >"$work/ripgrep" && : >"$work/reader" && : >"$work/rewriter" && : >"$work/memory" && : >"$work/faults" && : >"$work/rewriter-faults"
    local round which result seconds kilobytes rescan
    for round in $(seq "$rounds"); do
        fresh_copy "$corpus"
        local order=(program ripgrep reader rewriter)
        ((round % 2 == 0)) && order=(rewriter reader ripgrep program)
        for which in "${order[@]}"; do
            case "$which" in
                program) result=$(measured "$program")
                         read -r seconds kilobytes faults <<<"$result"
                         echo "$kilobytes" >>"$work/memory"
                         echo "$faults" >>"$work/faults"
                         # Again over the same files: nothing is left to repair,
                         # so this is the reading and searching alone.
                         result=$(measured "$program")
                         read -r rescan _ <<<"$result"
                         echo "$rescan" >>"$work/rescan" ;;
                ripgrep) result=$(measured rg -j1 -c -F "cashed out the hand" --glob '*.txt') || true
                         read -r seconds _ <<<"$result" ;;
                reader)  result=$(measured "$tools/minimal_reader")
                         read -r seconds _ <<<"$result" ;;
                # The rewriter writes back what it read: the files the program
                # has yet to repair stay as they were.
                rewriter) result=$(measured "$tools/minimal_rewriter" "$list")
                          read -r seconds _ faults <<<"$result"
                          echo "$faults" >>"$work/rewriter-faults" ;;
            esac
            echo "$seconds" >>"$work/$which"
        done
    done
    # Per file where nothing is left to repair: the system calls of the
    # program and of ripgrep, and the rule's time a byte right after each
    # file's read.
    fresh_copy "$corpus"
    (cd "$work/copy" && "$program" </dev/null >/dev/null)
    local program_calls ripgrep_calls search_cost
    program_calls=$(system_calls_per_file "$files" "$program")
    ripgrep_calls=$(system_calls_per_file "$files" rg -j1 -c -F "cashed out the hand" --glob '*.txt')
    search_cost=$(cd "$work/copy" && "$tools/search_speed")
    local program_median rescan_median ripgrep_median reader_median rewriter_median memory_peak repaired rewritten faults rewriter_faults
    program_median=$(median <"$work/program")
    rescan_median=$(median <"$work/rescan")
    repaired=$(($(grep -l -F "cashed out the hand" "$corpus"/*.txt | wc -l) -
                $(grep -l -F "cashed out the hand" "$work/copy"/*.txt | wc -l)))
    rewritten=$(wc -l <"$list")
    ripgrep_median=$(median <"$work/ripgrep")
    reader_median=$(median <"$work/reader")
    rewriter_median=$(median <"$work/rewriter")
    memory_peak=$(sort -g "$work/memory" | tail -1)
    faults=$(median <"$work/faults")
    rewriter_faults=$(median <"$work/rewriter-faults")
    awk -v files="$files" -v bytes="$bytes" -v p="$program_median" \
        -v s="$rescan_median" -v r="$ripgrep_median" -v m="$reader_median" -v w="$rewriter_median" \
        -v kb="$memory_peak" -v rounds="$rounds" -v repaired="$repaired" -v rewritten="$rewritten" \
        -v slow_flush="$slow_flush" -v delay="$flush_delay" -v faults="$faults" -v rewriter_faults="$rewriter_faults" \
        -v program_calls="$program_calls" -v ripgrep_calls="$ripgrep_calls" -v search="$search_cost" 'BEGIN {
        printf "%s files, %.0f MB, %d rounds (medians); %d files repaired in each run", files, bytes / 1048576, rounds, repaired
        if (slow_flush) {
            printf "; every flush %d ms slower\n", delay
            printf "  program/minimal rewriter, whole run: %.2f\n", p / w
        } else {
            printf "\n"
        }
        printf "  program, whole run      %7.3f s  %5.2f ns/byte  program/ripgrep %.2f  program/reader %.2f  program/rewriter %.2f  peak memory %.1f MB\n", p, p * 1e9 / bytes, p / r, p / m, p / w, kb / 1024
        printf "  program, nothing left   %7.3f s  %5.2f ns/byte  program/ripgrep %.2f  program/reader %.2f\n", s, s * 1e9 / bytes, s / r, s / m
        printf "  ripgrep -j1 -c -F       %7.3f s  %5.2f ns/byte\n", r, r * 1e9 / bytes
        printf "  minimal reader          %7.3f s  %5.2f ns/byte\n", m, m * 1e9 / bytes
        printf "  minimal rewriter        %7.3f s  %5.2f ns/byte  %d files rewritten\n", w, w * 1e9 / bytes, rewritten
        # Fresh memory for every file would cost the system a zeroed page per
        # 4 KiB read: the program may take at most twice the page faults of the
        # floor and a thousand more.
        split(search, cost, " ")
        printf "  per file, nothing left  program %.2f system calls, ripgrep %.2f; the rule %.3f ns/byte, its search %.3f ns/byte\n", program_calls, ripgrep_calls, cost[2], cost[1]
        printf "  minor page faults       program %d, minimal rewriter %d (at most %d)\n", faults, rewriter_faults, 2 * rewriter_faults + 1000
        if (faults > 2 * rewriter_faults + 1000) {
            fflush()
            printf "the program took %d page faults, more than %d\n", faults, 2 * rewriter_faults + 1000 > "/dev/stderr"
            exit 1
        }
        # Each rewritten file and the folder are flushed once, so each run
        # waits at least that many delays when the preload works.
        least = slow_flush && rewritten > 0 ? (rewritten + 1) * delay / 1000 : 0
        if (p < least || w < least) {
            fflush()
            printf "the flush delay did not take effect: under %.3f s\n", least > "/dev/stderr"
            exit 1
        }
    }'
}

# measure_single_file MEGABYTES ROUNDS: one file with a hand to repair at its
# end, over fresh copies: the whole run against the minimal rewriter that also
# writes every line end as a line feed, as a repair on Linux does; then, with
# nothing left to repair, the program against ripgrep on one thread. Peak
# memory stays within the file's size times 1.5 plus 16 MB.
measure_single_file() {
    local megabytes="$1" rounds="$2"
    local corpus="$work/single-$megabytes"
    if [ ! -d "$corpus" ]; then
        "$tools/generate_corpus" "$corpus" 1 "$megabytes" 1 cash-out-at-end >/dev/null
    fi
    local bytes list="$work/single-repaired" round result seconds kilobytes left=0
    bytes=$(du -sb "$corpus" | cut -f1)
    (cd "$corpus" && ls -- *.txt) >"$list"
    : >"$work/program" && : >"$work/rewriter" && : >"$work/rescan" && : >"$work/ripgrep" && : >"$work/memory"
    for round in $(seq "$rounds"); do
        local order=(program rewriter)
        ((round % 2 == 0)) && order=(rewriter program)
        for which in "${order[@]}"; do
            fresh_copy "$corpus"
            case "$which" in
                program) result=$(measured "$program")
                         read -r seconds kilobytes _ <<<"$result"
                         echo "$kilobytes" >>"$work/memory"
                         left=$((left + $(cat "$work/copy"/*.txt | grep -c "cashed out the hand" || true)))
                         # Nothing left to repair: the program and ripgrep in
                         # turns, the rewritten file read once before either.
                         cat "$work/copy"/*.txt >/dev/null
                         local second
                         for second in $( ((round % 2)) && echo "rescan ripgrep" || echo "ripgrep rescan"); do
                             if [ "$second" = rescan ]; then
                                 result=$(measured "$program")
                             else
                                 result=$("$tools/measure" -C "$work/copy" rg -j1 -c -F "cashed out the hand" --glob '*.txt' .) || true
                             fi
                             echo "${result%% *}" >>"$work/$second"
                         done ;;
                rewriter) result=$(measured "$tools/minimal_rewriter" --line-feeds "$list")
                          read -r seconds _ <<<"$result" ;;
            esac
            echo "$seconds" >>"$work/$which"
        done
    done
    awk -v bytes="$bytes" -v p="$(median <"$work/program")" -v w="$(median <"$work/rewriter")" \
        -v s="$(median <"$work/rescan")" -v r="$(median <"$work/ripgrep")" \
        -v kb="$(sort -g "$work/memory" | tail -1)" -v left="$left" -v rounds="$rounds" 'BEGIN {
        limit = 1.5 * bytes / 1048576 + 16
        printf "one file of %.0f MB, cash-out hand at its end, %d rounds (medians)\n", bytes / 1048576, rounds
        printf "  program, whole run      %7.3f s  program/minimal rewriter with line feeds %.2f  peak memory %.1f MB (limit %.0f MB)  %s\n",
               p, p / w, kb / 1024, limit, left == 0 ? "repaired" : "NOT REPAIRED"
        printf "  minimal rewriter, line feeds %7.3f s\n", w
        printf "  program, nothing left   %7.3f s  program/ripgrep -j1 %.2f\n", s, s / r
        printf "  ripgrep -j1 -c -F       %7.3f s\n", r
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
        local bytes seconds kilobytes result
        bytes=$(stat -c %s "$folder/$name.txt")
        result=$(measured "$program")
        read -r seconds kilobytes <<<"$result"
        awk -v name="$name" -v bytes="$bytes" -v s="$seconds" -v kb="$kilobytes" 'BEGIN {
            limit = 1.5 * bytes / 1048576 + 16
            printf "  %-18s %6.0f MB  %7.3f s   peak memory %6.1f MB (limit %.0f MB)\n", name, bytes / 1048576, s, kb / 1024, limit
            exit (kb / 1024 > limit)
        }' || failed=1
    done
    return "$failed"
}

# measure_cold FILES MEGABYTES ROUNDS: nothing to repair (a copy that the
# program repaired once), the caches dropped before each run (as root), the
# program in rounds with ripgrep on its own threads, ripgrep on one thread and
# BENCHMARK_BASELINE where set, in turns whose order alternates; then the same
# with the caches warm. Medians.
measure_cold() {
    local files="$1" megabytes="$2" rounds="$3"
    local corpus="$work/corpus-$files-$megabytes" nothing_left="$work/nothing-left-$files-$megabytes"
    if ! { : >/proc/sys/vm/drop_caches; } 2>/dev/null; then
        echo "cold, $files files: skipped (dropping the caches needs root)"
        return 0
    fi
    if [ ! -d "$corpus" ]; then
        "$tools/generate_corpus" "$corpus" "$files" "$megabytes" >/dev/null
    fi
    if [ ! -d "$nothing_left" ]; then
        cp -r "$corpus" "$nothing_left.partial"
        (cd "$nothing_left.partial" && "$program" </dev/null >/dev/null)
        mv "$nothing_left.partial" "$nothing_left"
    fi
    local bytes kinds=(program ripgrep ripgrep-j1) kind round temperature result
    bytes=$(du -sb "$nothing_left" | cut -f1)
    [ -n "${BENCHMARK_BASELINE:-}" ] && kinds+=(baseline)
    for temperature in cold warm; do
        for kind in "${kinds[@]}"; do : >"$work/$temperature-$kind"; done
    done
    run_kind() {
        case "$1" in
            program) "$tools/measure" -C "$nothing_left" "$program" ;;
            baseline) "$tools/measure" -C "$nothing_left" "$BENCHMARK_BASELINE" ;;
            ripgrep) "$tools/measure" -C "$nothing_left" rg -c -F "cashed out the hand" --glob '*.txt' . || true ;;
            ripgrep-j1) "$tools/measure" -C "$nothing_left" rg -j1 -c -F "cashed out the hand" --glob '*.txt' . || true ;;
        esac
    }
    for round in $(seq "$rounds"); do
        local order=("${kinds[@]}")
        ((round % 2 == 0)) && order=($(printf '%s\n' "${kinds[@]}" | tac))
        for kind in "${order[@]}"; do
            sync
            echo 3 >/proc/sys/vm/drop_caches
            result=$(run_kind "$kind")
            echo "${result%% *}" >>"$work/cold-$kind"
        done
        for kind in "${order[@]}"; do
            run_kind "$kind" >/dev/null
            result=$(run_kind "$kind")
            echo "${result%% *}" >>"$work/warm-$kind"
        done
    done
    printf 'nothing to repair, %s files, %.0f MB, %d rounds (medians)\n' "$files" \
        "$(awk -v b="$bytes" 'BEGIN { print b / 1048576 }')" "$rounds"
    for temperature in cold warm; do
        local p r j b=""
        p=$(median <"$work/$temperature-program")
        r=$(median <"$work/$temperature-ripgrep")
        j=$(median <"$work/$temperature-ripgrep-j1")
        [ -n "${BENCHMARK_BASELINE:-}" ] && b=$(median <"$work/$temperature-baseline")
        awk -v t="$temperature" -v p="$p" -v r="$r" -v j="$j" -v b="$b" 'BEGIN {
            printf "  %-4s program %7.3f s  ripgrep (threads) %7.3f s  ripgrep -j1 %7.3f s  program/ripgrep %.2f  program/ripgrep -j1 %.2f", t, p, r, j, p / r, p / j
            if (b != "") printf "  baseline %7.3f s  program/baseline %.2f", b, p / b
            printf "\n"
        }'
    done
}

# measure_without_leases PROCESSES ROUNDS: 40 files to repair, among PROCESSES
# other processes of 16 descriptors each; the program with leases and without
# (the fault injection library's switch), each with the library loaded, in
# turn over fresh copies, and how many it repaired. Without leases the program
# leaves every file alone before it makes anything, and never looks at the
# other processes: the run must cost no more than the one with leases.
measure_without_leases() {
    local processes="$1" rounds="$2"
    local corpus="$work/forty-repairs" hand number
    hand=$'*** SHOW DOWN ***\r\nHero: shows [Ah Ac]\r\nHero cashed out the hand for $5 | Cash Out Fee $0.05\r\n*** SUMMARY ***\r\nTotal pot $10 | Rake $1\r\nBoard [Qs 7c Qd 8d 9d]\r\n'
    rm -rf "$corpus" && mkdir -p "$corpus"
    for number in $(seq 40); do printf '%s' "$hand" >"$corpus/$number.txt"; done
    printf 'held open\n' >"$work/held-open"
    local idle="$work/idle-processes"
    rm -f "$idle" && mkfifo "$idle"
    "$tools/idle_processes" "$processes" 16 "$work/held-open" <"$idle" >"$work/idle-ready" &
    local idle_pid=$!
    exec {hold}>"$idle"
    until grep -q ready "$work/idle-ready" 2>/dev/null; do sleep 0.1; done
    # With --slow-flush, the slower flush stays loaded beside the library.
    local library="$root/build/linux/tests/libfault_injection.so" round kind result seconds
    ((slow_flush)) && library="$tools/libslow_flush.so $library"
    : >"$work/leases" && : >"$work/no-leases"
    for round in $(seq "$rounds"); do
        for kind in leases no-leases; do
            fresh_copy "$corpus"
            local switch=()
            [ "$kind" = no-leases ] && switch=(HAND_HISTORY_FAULT_NO_LEASE=1)
            result=$(measured env "LD_PRELOAD=$library" "${switch[@]}" "$program")
            read -r seconds _ <<<"$result"
            echo "$seconds $(grep -L -F "cashed out the hand" "$work/copy"/*.txt | wc -l)" >>"$work/$kind"
        done
    done
    exec {hold}>&-
    wait "$idle_pid"
    local with without repaired_with repaired_without
    with=$(cut -d' ' -f1 "$work/leases" | median)
    without=$(cut -d' ' -f1 "$work/no-leases" | median)
    repaired_with=$(cut -d' ' -f2 "$work/leases" | sort -g | tail -1)
    repaired_without=$(cut -d' ' -f2 "$work/no-leases" | sort -g | tail -1)
    awk -v n="$processes" -v r="$rounds" -v a="$with" -v b="$without" -v ra="$repaired_with" \
        -v rb="$repaired_without" 'BEGIN {
        printf "40 files to repair among %d other processes of 16 descriptors, %d rounds (medians)\n", n, r
        printf "  with leases             %7.3f s  %d repaired\n", a, ra
        printf "  without leases          %7.3f s  %d repaired  without/with %.2f\n", b, rb, b / a
    }'
}

echo "machine: $(nproc) cores, $(awk '/MemTotal/ { printf "%.0f GiB", $2 / 1048576 }' /proc/meminfo); $(rg --version | sed -n 1p)"
case "$mode" in
    quick)
        # A seed with files to repair and files the rule refuses.
        measure_corpus 50 5 1 12
        measure_without_leases 200 1
        measure_cold 50 5 1
        ;;
    cold)
        measure_cold 2000 300 5
        measure_cold 50000 250 5
        ;;
    no-leases)
        measure_without_leases 4000 5
        ;;
    standard)
        measure_corpus 2000 300 5
        measure_single_file 1024 3
        measure_hostile_files
        ;;
    full)
        measure_corpus 2000 300 5
        measure_corpus 10000 1500 3
        measure_single_file 1024 3
        measure_hostile_files
        ;;
esac
