#!/usr/bin/env bash
# Builds the program, runs it on a scratch copy of the sample hand histories
# and shows which lines it changed.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"

scripts/install_dependencies.sh linux
cmake --preset linux >/dev/null
cmake --build --preset linux --target hand_history_repair >/dev/null

scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT
cp tests/fixtures/hand-histories/*.txt "$scratch/"

echo "== The program's own report (Enter is pressed for you):"
(cd "$scratch" && echo | "$root/build/linux/hand_history_repair")
echo
echo
echo "== Lines changed (line ends aside):"
for repaired in "$scratch"/*.txt; do
    name="$(basename "$repaired")"
    if ! cmp -s "$repaired" "tests/fixtures/hand-histories/$name"; then
        echo "--- $name"
        diff <(tr -d '\r' <"tests/fixtures/hand-histories/$name") <(tr -d '\r' <"$repaired") || true
    fi
done
