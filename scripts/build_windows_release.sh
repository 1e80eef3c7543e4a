#!/usr/bin/env bash
# Builds the release program for Windows at dist/hand_history_repair.exe, with
# the players' guide beside it (HTML: a double click opens it, and no .txt
# name that the program would take for a hand history) and the SHA-256 of
# each in dist/SHA256SUMS; dist/ holds nothing else. The same commit
# gives the same bytes in any folder, at any time, for any user, given the
# same Debian packages: scripts/check_reproducible_release.sh checks it.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"

scripts/install_dependencies.sh windows

# A tool that stamps a date takes the commit's, not the clock's; the rest of
# what the surroundings could change is the same for every build.
if [ -z "${SOURCE_DATE_EPOCH:-}" ]; then
    SOURCE_DATE_EPOCH="$(git log -1 --format=%ct 2>/dev/null || echo 0)"
fi
export SOURCE_DATE_EPOCH
export TZ=UTC LC_ALL=C
umask 022

# A fresh configuration: nothing that was once set by hand in the cache of
# build/windows-release goes into a release.
cmake --fresh --preset windows-release >/dev/null
cmake --build --preset windows-release --target hand_history_repair
# Only what this build writes is shipped: nothing stale from an older one.
rm -rf dist
mkdir dist
# --preserve-dates keeps the linker's empty time stamp in the PE header, where
# strip would otherwise write the time of the copy.
x86_64-w64-mingw32-strip --preserve-dates -o dist/hand_history_repair.exe \
    build/windows-release/hand_history_repair.exe
cp docs/players_guide.ru.html docs/players_guide.en.html dist/
(cd dist && sha256sum hand_history_repair.exe players_guide.ru.html players_guide.en.html >SHA256SUMS)
# Players put the program into their folder of hand histories, where it takes
# every *.txt file (in any letter case) for one.
if [ -n "$(find dist -iname '*.txt')" ]; then
    echo "dist/ must not ship a .txt file: the program would take it for a hand history" >&2
    exit 1
fi
ls dist
cat dist/SHA256SUMS
