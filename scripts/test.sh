#!/usr/bin/env bash
# Builds and runs every test: the Linux program, and the Windows program under
# Wine. Installs what it needs when it is missing.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"

started=$SECONDS
# Each phase says when it begins, in seconds since the start, so that a slow
# one shows.
phase() { echo "== [$((SECONDS - started)) s] $*"; }

scripts/install_dependencies.sh linux windows benchmark fuzzing fuse images browser

phase "Source format"
git ls-files -z '*.cpp' '*.h' | xargs -0 clang-format --dry-run --Werror

phase "Linux build"
cmake --preset linux >/dev/null
cmake --build --preset linux
ctest --preset linux -j2 --output-junit "$root/build/linux/test-results.xml"

phase "Linux build with AddressSanitizer and UndefinedBehaviorSanitizer"
cmake --preset linux-sanitizers >/dev/null
cmake --build --preset linux-sanitizers
# The file systems that differ only in what the kernel does with the files
# (XFS, btrfs) run in the plain build above; under the sanitizers the same
# code runs on ext4, tmpfs and bindfs.
ctest --preset linux-sanitizers -j2 -E '/(xfs|btrfs)( |$)' \
    --output-junit "$root/build/linux-sanitizers/test-results.xml"

phase "Fuzzing, ${FUZZ_SECONDS:-30} s a target"
scripts/fuzz.sh "${FUZZ_SECONDS:-30}"

phase "Benchmark smoke run"
bench/run_benchmark.sh quick
phase "Benchmark smoke run, every flush slower"
bench/run_benchmark.sh --slow-flush quick

phase "A packager's build: tests off, installed"
scripts/check_install.sh

phase "Windows release, built twice in other folders: the same bytes"
scripts/check_reproducible_release.sh

phase "Windows build, tests under Wine"
cmake --preset windows >/dev/null
cmake --build --preset windows
source scripts/wine_environment.sh "$root/build/windows/wine-prefix"
ctest --preset windows -j2 --output-junit "$root/build/windows/test-results.xml"
phase "All tests passed"
# Tests that cannot run here (most need root) say so one by one; this counts
# them.
scripts/skipped_tests.sh Linux="$root/build/linux/test-results.xml" \
    sanitizers="$root/build/linux-sanitizers/test-results.xml" \
    Windows="$root/build/windows/test-results.xml"
