#!/usr/bin/env bash
# Installs, from Debian's archive, whatever of the build and test tools is
# missing. Usage: install_dependencies.sh [linux] [windows] [benchmark] [fuzzing] [fuse]
# [images] [browser]
set -euo pipefail

packages=(cmake ninja-build g++ libgtest-dev libgmock-dev clang-format git)
for part in "$@"; do
    case "$part" in
        linux) ;;
        windows) packages+=(g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 wine wine64 bsdutils) ;;
        # The sanitizer and fuzzer runtime of the default clang, whatever its
        # version.
        fuzzing) packages+=(clang libclang-rt-dev) ;;
        benchmark) packages+=(ripgrep strace) ;;
        # A FUSE file system for the tests: one without exchange of names or
        # unnamed files.
        fuse) packages+=(bindfs) ;;
        # XFS, btrfs and ext4 made on image files, for the swap matrix and the
        # power cuts.
        images) packages+=(xfsprogs btrfs-progs e2fsprogs) ;;
        # A headless browser that lays out the players' guides, as a player's
        # would, for their check.
        browser) packages+=(chromium) ;;
        *) echo "unknown part: $part" >&2; exit 2 ;;
    esac
done

missing=()
for package in "${packages[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed"; then
        missing+=("$package")
    fi
done
if ((${#missing[@]})); then
    echo "Installing: ${missing[*]}"
    sudo_if_needed=()
    if [ "$(id -u)" -ne 0 ]; then
        sudo_if_needed=(sudo)
    fi
    # One command through sudo, so one password prompt at most.
    "${sudo_if_needed[@]}" env DEBIAN_FRONTEND=noninteractive sh -c \
        'apt-get update -qq && apt-get install -y -qq --no-install-recommends "$@" >/dev/null' \
        install "${missing[@]}"
fi
