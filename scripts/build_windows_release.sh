#!/usr/bin/env bash
# Builds the release program for Windows at dist/hand_history_repair.exe.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"

scripts/install_dependencies.sh windows
cmake --preset windows-release >/dev/null
cmake --build --preset windows-release --target hand_history_repair
mkdir -p dist
x86_64-w64-mingw32-strip -o dist/hand_history_repair.exe build/windows-release/hand_history_repair.exe
echo "dist/hand_history_repair.exe"
