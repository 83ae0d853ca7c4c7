#!/usr/bin/env bash
# The arm64 lane: Debian's cross compiler, qemu-user to run what it builds, and the arm64
# multiarch copies of liblog and GoogleTest that the cross build links against.
# Installs only what is missing. Without root it runs itself again through sudo when sudo
# exists; when that is not possible it prints the commands and skips, and the arm64 lane
# (scripts/ci/60-arm64.sh) then says what it lacks.
set -euo pipefail

installed() {
    dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q 'install ok installed'
}

need_arch=1
for a in $(dpkg --print-foreign-architectures); do
    [ "$a" = arm64 ] && need_arch=0
done

missing=()
for p in g++-aarch64-linux-gnu android-liblog-dev:arm64 libgtest-dev:arm64; do
    installed "$p" || missing+=("$p")
done
# qemu-user-static runs the binaries just as well.
if ! command -v qemu-aarch64 >/dev/null && ! command -v qemu-aarch64-static >/dev/null; then
    missing+=(qemu-user)
fi

if [ "$need_arch" -eq 0 ] && [ ${#missing[@]} -eq 0 ]; then
    echo "setup.d/arm64: cross toolchain present"
    exit 0
fi

if [ "$(id -u)" -ne 0 ] && command -v sudo >/dev/null 2>&1; then
    echo "setup.d/arm64: installing the cross toolchain through sudo"
    sudo bash "${BASH_SOURCE[0]}" && exit 0
fi
if [ "$(id -u)" -ne 0 ]; then
    echo "setup.d/arm64: skipped (not root); to enable the arm64 lane run as root:" >&2
    if [ "$need_arch" -eq 1 ]; then
        echo "  dpkg --add-architecture arm64 && apt-get update" >&2
    fi
    if [ ${#missing[@]} -gt 0 ]; then
        echo "  apt-get install -y ${missing[*]}" >&2
    fi
    exit 0
fi

export DEBIAN_FRONTEND=noninteractive
if [ "$need_arch" -eq 1 ]; then
    echo "setup.d/arm64: adding the arm64 architecture"
    dpkg --add-architecture arm64
fi
apt-get update -qq
echo "setup.d/arm64: installing ${missing[*]}"
apt-get install -y -qq --no-install-recommends "${missing[@]}"
