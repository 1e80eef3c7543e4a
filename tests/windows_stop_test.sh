#!/usr/bin/env bash
# The Windows program stopped while it rewrites a large file under Wine: by
# Ctrl+C on its console, and by kill -9 of its process at random moments. The
# file is then the old one or the new one, whole, and nothing else is left in
# the folder: the new file is removed by the system with the program.
# Usage: windows_stop_test.sh PROGRAM
set -euo pipefail
program="$1"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

# About 120 MB of ordinary hands, then a hand whose cash-out the program
# repairs: the old and the new content, byte for byte.
hand=$'Room Hand #1: Hold\'em No Limit ($0.25/$0.50)\r\nSeat 1: Hero ($50 in chips)\r\nHero: folds\r\n*** SUMMARY ***\r\nTotal pot $1.50 | Rake $0\r\nSeat 2: Villain collected ($1.50)\r\n\r\n'
quiet=""
for player in 0 1 2 3 4 5 6 7 8 9; do
    quiet+="Player$player: folds"$'\r\n'
done
ending() {
    printf '%s*** SHOW DOWN ***\r\nHero: shows [Ah Ac]\r\n%s\r\n*** SUMMARY ***\r\nTotal pot $10 | Rake $1\r\nBoard [Qs 7c Qd 8d 9d]\r\n' \
        "$quiet" "$1"
}
# yes ends each copy with the hand's last line feed (and ends on the broken
# pipe once head has enough).
lines_a_hand="$(printf '%s' "$hand" | tr -cd '\n' | wc -c)"
(set +o pipefail; yes "${hand%$'\n'}" | head -n $((120000000 / ${#hand} * lines_a_hand)) >"$work/body")
{ cat "$work/body"; ending 'Hero cashed out the hand for $5 | Cash Out Fee $0.05'; } >"$work/old"
{ cat "$work/body"; ending 'Hero collected $10 from pot'; } >"$work/new"
rm "$work/body"

failed=0
fail() {
    echo "FAILED: $*"
    failed=1
}

# Waits until the program (process $2) has begun writing the new file in the
# folder $1: a name that is not big.txt shows there. Fails once it has ended.
wait_for_new_file() {
    while kill -0 "$2" 2>/dev/null; do
        if [ -n "$(ls -A "$1" | grep -v '^big\.txt$')" ]; then
            return 0
        fi
        sleep 0.002
    done
    return 1
}

# The folder holds big.txt alone, old or new; the system may take a moment to
# remove the new file of a program that was killed. With `next_run_cleans`,
# a temporary file may stay (a kill between the new file's unmarking for
# deletion and the rename leaves it), and the next run must remove it.
check_folder() {
    local folder="$1" what="$2" next_run_cleans="${3:-}" left=""
    for _ in $(seq 100); do
        left="$(ls -A "$folder" | grep -v '^big\.txt$' || true)"
        [ -z "$left" ] && break
        sleep 0.05
    done
    if [ -n "$left" ] && [ -n "$next_run_cleans" ] &&
        [ -z "$(printf '%s\n' "$left" | grep -v '^\.hand_history_repair-[0-9a-f]*\.tmp$')" ]; then
        (cd "$folder" && wine "$program" </dev/null >/dev/null 2>&1) || fail "$what: next run: $?"
        if [ -z "$(ls -A "$folder" | grep -v '^big\.txt$')" ]; then
            what="$what (the next run removed $left)"
            left=""
        fi
    fi
    if [ -n "$left" ]; then
        fail "$what: left behind: $left"
    fi
    if cmp -s "$folder/big.txt" "$work/old"; then
        echo "$what: the old file, whole"
    elif cmp -s "$folder/big.txt" "$work/new"; then
        echo "$what: the new file, whole"
    else
        fail "$what: big.txt is neither the old file nor the new one"
    fi
}

# Ctrl+C on the console while the new file is written: the program abandons
# it (or finishes it, if the swap had begun) and ends as interrupted.
folder="$work/ctrl-c"
mkdir "$folder"
cp "$work/old" "$folder/big.txt"
press_ctrl_c_when_writing() {
    for _ in $(seq 5000); do
        if [ -n "$(ls -A "$folder" | grep -v '^big\.txt$')" ]; then
            printf '\x03'
            break
        fi
        sleep 0.002
    done
    sleep 10
}
# The program replaces the shell that script starts (whichever $SHELL is), so
# Ctrl+C reaches the program alone, and script hands on its exit status.
status=0
(cd "$folder" && exec timeout 120 script -qefc "exec wine '$program'" \
    /dev/null < <(press_ctrl_c_when_writing 2>/dev/null) >/dev/null) || status=$?
# STATUS_CONTROL_C_EXIT, 0xC000013A, of which the system keeps the low byte.
if [ "$status" != 58 ]; then
    fail "Ctrl+C: $status, not the exit status of an interrupted program (58)"
fi
check_folder "$folder" "Ctrl+C"

# kill -9 at random moments of the rewrite: first, how long the new file
# lives in a whole run, in milliseconds.
folder="$work/whole-run"
mkdir "$folder"
cp "$work/old" "$folder/big.txt"
(cd "$folder" && exec wine "$program" </dev/null >/dev/null 2>&1) &
running=$!
if ! wait_for_new_file "$folder" "$running"; then
    fail "whole run: no new file was seen"
fi
appeared=$(date +%s%N)
while kill -0 "$running" 2>/dev/null && [ -n "$(ls -A "$folder" | grep -v '^big\.txt$')" ]; do
    sleep 0.005
done
rewrite_milliseconds=$((($(date +%s%N) - appeared) / 1000000 + 1))
wait "$running" || fail "whole run: exit status $?"
check_folder "$folder" "whole run, new file written in $rewrite_milliseconds ms"
rm -rf "$folder"

for trial in $(seq 10); do
    folder="$work/kill-$trial"
    mkdir "$folder"
    cp "$work/old" "$folder/big.txt"
    (cd "$folder" && exec wine "$program" </dev/null >/dev/null 2>&1) &
    running=$!
    delay=0
    if wait_for_new_file "$folder" "$running"; then
        delay=$((RANDOM % (rewrite_milliseconds * 5 / 4 + 1)))
        sleep "$((delay / 1000)).$(printf '%03d' $((delay % 1000)))"
    fi
    kill -9 "$running" 2>/dev/null || true
    wait "$running" 2>/dev/null || true
    check_folder "$folder" "kill -9 $delay ms into the rewrite" next_run_cleans
    rm -rf "$folder"
done

exit "$failed"
