#!/usr/bin/env bash
# Builds the Windows release twice from what is checked out here (the commit,
# plus the work tree's uncommitted changes and untracked files), in two fresh
# clones in folders of different paths, one after the other, with a different
# time zone, locale and umask. Fails unless both builds give the same bytes in
# dist/, and unless the program's version resource names that commit.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"

started_at=$SECONDS
scripts/install_dependencies.sh windows

work="$(mktemp -d "${TMPDIR:-/tmp}/release-check.XXXXXX")"
trap 'rm -rf "$work"' EXIT

commit="$(git rev-parse --verify 'HEAD^{commit}')"
git diff --binary HEAD >"$work/uncommitted.diff"
git ls-files -z --others --exclude-standard >"$work/untracked"
source_commit="$commit"
if [ -s "$work/uncommitted.diff" ]; then
    source_commit="$commit-modified"
fi
version="$(sed -n 's/^project(hand_history_repair VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)"
if [ -z "$version" ]; then
    echo "no project version found in CMakeLists.txt" >&2
    exit 1
fi

# Makes a clone of what is checked out here in the folder $1.
clone_work_tree() {
    git clone --quiet --no-checkout "$root" "$1"
    git -C "$1" checkout --quiet --detach "$commit"
    if [ -s "$work/uncommitted.diff" ]; then
        git -C "$1" apply --index --whitespace=nowarn "$work/uncommitted.diff"
    fi
    if [ -s "$work/untracked" ]; then
        tar --create --null --files-from="$work/untracked" | tar --extract --directory="$1"
    fi
}

# Runs the release script in the clone $1 with the umask $2, time zone $3 and
# locale $4.
build_release() {
    echo "== Release build in $1 (umask $2, TZ=$3, LC_ALL=$4)"
    if ! (cd "$1" && umask "$2" && TZ="$3" LC_ALL="$4" scripts/build_windows_release.sh) \
        >"$work/build.log" 2>&1; then
        cat "$work/build.log"
        exit 1
    fi
}

first="$work/first"
second="$work/second build, in a folder with a longer name/hand_history_repair"
clone_work_tree "$first"
clone_work_tree "$second"

# The two time zones are 26 hours apart: the local date always differs.
build_release "$first" 022 WEST+12 C
# And the second build starts in another second at least.
first_done=$(date +%s)
while [ "$(date +%s)" -eq "$first_done" ]; do
    sleep 0.1
done
build_release "$second" 077 EAST-14 C.UTF-8

if ! diff --recursive "$first/dist" "$second/dist"; then
    echo "The two release builds differ. Bytes that differ (offset, first, second):"
    cmp --verbose "$first/dist/hand_history_repair.exe" "$second/dist/hand_history_repair.exe" |
        head -20 || true
    exit 1
fi
(cd "$first/dist" && sha256sum --check --quiet SHA256SUMS)
cmake -DOBJDUMP=x86_64-w64-mingw32-objdump -DPROGRAM="$first/dist/hand_history_repair.exe" \
    -DVERSION="$version" -DSOURCE_COMMIT="$source_commit" \
    -P cmake/check_windows_program.cmake | grep -v "imports"

echo "Both builds of $source_commit are identical, in $((SECONDS - started_at)) s:"
cat "$first/dist/SHA256SUMS"
