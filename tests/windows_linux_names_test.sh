#!/usr/bin/env bash
# The Windows program under Wine in a folder of what Linux has and Windows
# does not, which Wine shows as plain files: symbolic links (no reparse point,
# and opening one opens what it leads to) and a name with a backslash.
# - A link named like a temporary file of a killed run, leading into another
#   folder: the file it leads to stays.
# - A link to a file whose full path is longer than 260 characters: it stays a
#   link, and the file it leads to is repaired or left whole, as the status
#   line says.
# - A file named back\slash.txt is shown under its whole name and, as no
#   Windows path leads to it, left alone; so is back/slash.txt.
# - Names with a colon, which Windows reads as a drive (a:b.txt) or a named
#   stream (x.txt:y.txt, beside a file x.txt): one red line each, under the
#   whole name, and neither they nor x.txt are touched.
# Usage: windows_linux_names_test.sh PROGRAM
set -euo pipefail
program="$1"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

hand=$'*** SHOW DOWN ***\r\nHero cashed out the hand for $5 | Cash Out Fee $0.05\r\n*** SUMMARY ***\r\nTotal pot $10 | Rake $1\r\n'
repaired=$'*** SHOW DOWN ***\r\nHero collected $10 from pot\r\n*** SUMMARY ***\r\nTotal pot $10 | Rake $1\r\n'
folder="$work/hands"
elsewhere="$work/elsewhere"
deep="$work/$(printf 'd%.0s' {1..120})/$(printf 'e%.0s' {1..120})"
mkdir -p "$folder/back" "$elsewhere" "$deep"
printf '%s' "$hand" >"$work/old"
printf '%s' "$repaired" >"$work/new"
printf '%s' "$hand" >"$elsewhere/precious.txt"
ln -s "$elsewhere/precious.txt" "$folder/.hand_history_repair-0123456789abcdef.tmp"
printf '%s' "$hand" >"$deep/today.txt"
ln -s "$deep/today.txt" "$folder/long.txt"
printf '%s' "$hand" >"$folder/back\\slash.txt"
printf '%s' "$hand" >"$folder/back/slash.txt"
for name in 'a:b.txt' 'x.txt:y.txt' 'x.txt'; do
    printf '%s' "$hand" >"$folder/$name"
done

shown="$(cd "$folder" && wine "$program" </dev/null)"

failed=0
fail() {
    echo "FAILED: $*"
    failed=1
}
if ! cmp -s "$elsewhere/precious.txt" "$work/old"; then
    fail "the file that a link named like a temporary file leads to is gone or changed"
fi
if [ ! -L "$folder/long.txt" ] || [ "$(readlink "$folder/long.txt")" != "$deep/today.txt" ]; then
    fail "long.txt is no longer the link to $deep/today.txt"
fi
if grep -qF "Файл long.txt исправлен" <<<"$shown"; then
    cmp -s "$deep/today.txt" "$work/new" || fail "long.txt shown repaired, but not so"
elif grep -qF "В файле long.txt ничего не найдено" <<<"$shown"; then
    cmp -s "$deep/today.txt" "$work/old" || fail "long.txt shown red, but changed"
else
    fail "no line for long.txt"
fi
if ! grep -qF "В файле back\\slash.txt ничего не найдено" <<<"$shown"; then
    fail "back\\slash.txt not shown red under its whole name"
fi
if grep -q "slash.txt исправлен" <<<"$shown"; then
    fail "a file named slash.txt shown repaired"
fi
for name in 'a:b.txt' 'x.txt:y.txt'; do
    if [ "$(grep -cF "$name" <<<"$shown")" != 1 ] ||
        ! grep -qF "В файле $name ничего не найдено" <<<"$shown"; then
        fail "not one red line for $name"
    fi
    cmp -s "$folder/$name" "$work/old" || fail "$name changed"
done
grep -qF "Файл x.txt исправлен" <<<"$shown" || fail "x.txt not repaired"
for file in "$folder/back\\slash.txt" "$folder/back/slash.txt"; do
    cmp -s "$file" "$work/old" || fail "$file changed"
done
if ((failed)); then
    printf '%s\n' "$shown"
    exit 1
fi
echo "links and names with a backslash or a colon: nothing followed, nothing lost"
