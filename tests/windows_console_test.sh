#!/usr/bin/env bash
# The Windows program on a console under Wine: status lines in colour, and
# Cyrillic and other non-ANSI names shown as they are, whatever the code page.
# Usage: windows_console_test.sh PROGRAM FIXTURES
set -euo pipefail
program="$1"
fixtures="$2"
folder="$(mktemp -d)"
trap 'rm -rf "$folder"' EXIT
cp "$fixtures/cash-out-holdem.txt" "$folder/Рома.txt"
cp "$fixtures/ordinary-uncalled-bet.txt" "$folder/中文 ☃.txt"

# script(1) gives the program a terminal, which Wine turns into a console;
# Enter is a carriage return there. Input stays open until the program ends.
press_enter_and_wait() {
    sleep 3
    printf '\r'
    for _ in $(seq 1200); do
        if [ -e "$folder/.ended" ] || [ ! -d "$folder" ]; then
            return
        fi
        sleep 0.1
    done
}
shown="$(cd "$folder" && timeout 180 script -qefc "wine '$program'; touch .ended" /dev/null \
    < <(press_enter_and_wait 2>/dev/null))"

failed=0
expect() {
    if ! grep -qF -- "$1" <<<"$shown"; then
        echo "not shown: $1"
        failed=1
    fi
}
expect "Файл Рома.txt исправлен"
expect "В файле 中文 ☃.txt ничего не найдено"
expect "Нажми Enter что бы закрыть окно..."
expect $'\e[42m'
expect $'\e[41m'
if ! grep -q $'collected $41 from pot\r$' "$folder/Рома.txt"; then
    echo "Рома.txt was not repaired with CRLF line ends"
    failed=1
fi
if ((failed)); then
    printf '%s\n' "$shown" | cat -v
    exit 1
fi
echo "console output as expected"
