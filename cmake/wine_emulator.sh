#!/usr/bin/env bash
# Runs a Windows test program under Wine: the cross build's emulator, through
# which CTest runs and lists the Windows tests. Wine on a busy machine now and
# then ends a process that it starts before the program's first word: a run
# that failed having written nothing at all, on either stream, never ran, and
# is tried again, at most three times. A run that wrote anything is the
# program's own, and how it ended is passed on as it is.
set -u
out="$(mktemp)"
err="$(mktemp)"
trap 'rm -f "$out" "$err"' EXIT
status=0
for try in 1 2 3; do
    wine "$@" >"$out" 2>"$err"
    status=$?
    if [ "$status" -eq 0 ] || [ -s "$out" ] || [ -s "$err" ]; then
        break
    fi
done
cat "$out"
cat "$err" >&2
exit "$status"
