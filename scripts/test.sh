#!/usr/bin/env bash
# Builds and runs every test: the Linux program, and the Windows program under
# Wine. Installs what it needs when it is missing.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"

scripts/install_dependencies.sh linux windows benchmark fuzzing fuse images

echo "== Source format"
git ls-files -z '*.cpp' '*.h' | xargs -0 clang-format --dry-run --Werror

echo "== Linux build"
cmake --preset linux >/dev/null
cmake --build --preset linux
ctest --preset linux -j2

echo "== Linux build with AddressSanitizer and UndefinedBehaviorSanitizer"
cmake --preset linux-sanitizers >/dev/null
cmake --build --preset linux-sanitizers
ctest --preset linux-sanitizers -j2

echo "== Fuzzing, ${FUZZ_SECONDS:-30} s a target"
scripts/fuzz.sh "${FUZZ_SECONDS:-30}"

echo "== Benchmark smoke run"
bench/run_benchmark.sh quick
echo "== Benchmark smoke run, every flush slower"
bench/run_benchmark.sh --slow-flush quick

echo "== Windows release, built twice in other folders: the same bytes"
scripts/check_reproducible_release.sh

echo "== Windows build, tests under Wine"
cmake --preset windows >/dev/null
cmake --build --preset windows
source scripts/wine_environment.sh "$root/build/windows/wine-prefix"
ctest --preset windows -j2
