#!/usr/bin/env bash
# The Windows program under Wine in a folder that tells letter case apart, as
# Linux folders do (and Windows folders with case sensitivity switched on):
# Case.txt and case.txt are two files, and a repair of one never touches the
# other.
# Usage: windows_letter_case_test.sh PROGRAM
set -euo pipefail
program="$1"
folder="$(mktemp -d)"
trap 'rm -rf "$folder"' EXIT

printf '*** SHOW DOWN ***\r\nHero cashed out the hand for $5 | Cash Out Fee $0.05\r\n*** SUMMARY ***\r\nTotal pot $10 | Rake $1\r\n' \
    >"$folder/Case.txt"
printf 'no cash-out here\r\n' >"$folder/case.txt"

shown="$(cd "$folder" && wine "$program" </dev/null)"

failed=0
if [ "$(ls -A "$folder" | tr '\n' ' ')" != "Case.txt case.txt " ]; then
    echo "the folder holds: $(ls -A "$folder" | tr '\n' ' ')"
    failed=1
fi
if [ "$(cat "$folder/case.txt")" != $'no cash-out here\r' ]; then
    echo "case.txt changed: $(cat -v "$folder/case.txt")"
    failed=1
fi
if ! grep -q $'^Hero collected $10 from pot\r$' "$folder/Case.txt"; then
    echo "Case.txt was not repaired: $(cat -v "$folder/Case.txt")"
    failed=1
fi
for expected in "Файл Case.txt исправлен" "В файле case.txt ничего не найдено"; do
    if ! grep -qF -- "$expected" <<<"$shown"; then
        echo "not shown: $expected"
        failed=1
    fi
done
if ((failed)); then
    printf '%s\n' "$shown"
    exit 1
fi
echo "Case.txt repaired, case.txt untouched"
