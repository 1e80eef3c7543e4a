#!/usr/bin/env bash
# Builds and runs every test. Installs what it needs when it is missing.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"

scripts/install_dependencies.sh linux

echo "== Linux build"
cmake --preset linux >/dev/null
cmake --build --preset linux
ctest --preset linux -j2
