#!/usr/bin/env bash
# Builds the Windows release twice from what is checked out here (the commit,
# plus the work tree's uncommitted changes and untracked files), in two fresh
# clones in folders of different paths, one after the other, with a different
# time zone, locale, umask and home folder, and, when run as root, as another
# user. Fails unless both builds give the same bytes in dist/, unless dist/
# holds the program, the players' guide and their checksums and nothing else,
# and unless the program's version resource names that commit.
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

# Runs the release script in the clone $1 with the umask $2, time zone $3,
# locale $4 and home folder $5, through the command that follows, if any
# (which runs it as another user).
build_release() {
    local folder="$1" mask="$2" zone="$3" locale="$4" home="$5"
    shift 5
    echo "== Release build in $folder (umask $mask, TZ=$zone, LC_ALL=$locale${1:+, through $*})"
    if ! (cd "$folder" && umask "$mask" &&
        "$@" env TZ="$zone" LC_ALL="$locale" HOME="$home" scripts/build_windows_release.sh) \
        >"$work/build.log" 2>&1; then
        cat "$work/build.log"
        exit 1
    fi
}

first="$work/first"
second_top="$work/second build, in a folder with a longer name"
second="$second_top/hand_history_repair"
mkdir "$work/first-home" "$second_top" "$second_top/home"
clone_work_tree "$first"
clone_work_tree "$second"
as_other_user=()
if [ "$(id -u)" -eq 0 ] && id nobody >/dev/null 2>&1 && command -v runuser >/dev/null; then
    chmod 755 "$work"
    chown -R nobody "$second_top"
    as_other_user=(runuser -u nobody --)
fi

# The two time zones are 26 hours apart: the local date always differs.
build_release "$first" 022 WEST+12 C "$work/first-home"
# And the second build starts in another second at least.
first_done=$(date +%s)
while [ "$(date +%s)" -eq "$first_done" ]; do
    sleep 0.1
done
build_release "$second" 077 EAST-14 C.UTF-8 "$second_top/home" "${as_other_user[@]}"

if ! diff --recursive "$first/dist" "$second/dist"; then
    echo "The two release builds differ. Bytes that differ (offset, first, second):"
    cmp --verbose "$first/dist/hand_history_repair.exe" "$second/dist/hand_history_repair.exe" |
        head -20 || true
    exit 1
fi
(cd "$first/dist" && sha256sum --check --quiet SHA256SUMS)
# What a player downloads: the program and the guide in both languages, with
# the checksum of each, and nothing else: no .txt file above all, which the
# program would take for a hand history.
shipped="$(cd "$first/dist" && LC_ALL=C ls -A | tr '\n' ' ')"
if [ "$shipped" != "SHA256SUMS hand_history_repair.exe players_guide.en.html players_guide.ru.html " ]; then
    echo "dist/ holds: $shipped" >&2
    exit 1
fi
if [ "$(cd "$first/dist" && LC_ALL=C sed 's/^[0-9a-f]*  //' SHA256SUMS | sort | tr '\n' ' ')" != \
    "hand_history_repair.exe players_guide.en.html players_guide.ru.html " ]; then
    echo "SHA256SUMS does not list every file shipped beside it:" >&2
    cat "$first/dist/SHA256SUMS" >&2
    exit 1
fi
for guide in players_guide.en.html players_guide.ru.html; do
    cmp "$first/docs/$guide" "$first/dist/$guide"
done
cmake -DOBJDUMP=x86_64-w64-mingw32-objdump -DPROGRAM="$first/dist/hand_history_repair.exe" \
    -DVERSION="$version" -DSOURCE_COMMIT="$source_commit" \
    -DSOURCE_YEAR="$(date -u -d "@$(git log -1 --format=%ct "$commit")" +%Y)" \
    -P cmake/check_windows_program.cmake | grep -v "imports"

echo "Both builds of $source_commit are identical, in $((SECONDS - started_at)) s:"
cat "$first/dist/SHA256SUMS"
