#!/usr/bin/env bash
# Builds the program as a distribution's packager does (a plain configure with
# the tests off, no build type, no preset), installs it under a temporary
# prefix and fails unless the build was optimised, needed no GoogleTest, built
# nothing but the program, and the prefix holds exactly the program in bin/
# and the documents in share/doc/hand_history_repair/; then runs the
# installed program on a sample hand history.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"

scripts/install_dependencies.sh linux

work="$(mktemp -d "${TMPDIR:-/tmp}/install-check.XXXXXX")"
trap 'rm -rf "$work"' EXIT

# GoogleTest is made unfindable: a packager's machine may not have it.
cmake -S . -B "$work/build" -G Ninja --no-warn-unused-cli -DBUILD_TESTING=OFF \
    -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON \
    >"$work/configure.log"
if ! grep -q '^CMAKE_BUILD_TYPE:STRING=Release$' "$work/build/CMakeCache.txt"; then
    echo "a configure without a build type does not build optimised" >&2
    exit 1
fi
cmake --build "$work/build" >/dev/null
built="$(cd "$work/build" && find . -type f -perm -u+x \( -name '*.so' -o ! -name '*.*' \) | sort)"
if [ "$built" != "./hand_history_repair" ]; then
    echo "a packager's build made more than the program:" >&2
    echo "$built" >&2
    exit 1
fi
cmake --install "$work/build" --prefix "$work/prefix" >/dev/null

installed="$(cd "$work/prefix" && find . -type f | LC_ALL=C sort | tr '\n' ' ')"
expected="./bin/hand_history_repair ./share/doc/hand_history_repair/README.md"
expected+=" ./share/doc/hand_history_repair/players_guide.en.html"
expected+=" ./share/doc/hand_history_repair/players_guide.ru.html "
if [ "$installed" != "$expected" ]; then
    echo "the install holds: $installed" >&2
    echo "and should hold:   $expected" >&2
    exit 1
fi

mkdir "$work/hands"
cp tests/fixtures/hand-histories/cash-out-winner.txt "$work/hands/"
report="$(cd "$work/hands" && "$work/prefix/bin/hand_history_repair" </dev/null)"
if ! grep -q "cash-out-winner.txt исправлен" <<<"$report"; then
    echo "the installed program did not repair the sample:" >&2
    echo "$report" >&2
    exit 1
fi
echo "A plain build with the tests off, installed: $installed"
