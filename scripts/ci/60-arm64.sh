#!/usr/bin/env bash
# CI lane: the library, its tests and the tools cross-built for aarch64 with Debian's cross
# compiler, the whole test suite run under qemu-user, and the output digest of the arm64 build
# compared with the native one: the same seeded inputs must give the same bytes on both.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
jobs=$(nproc)
native=${BUILD_DIR:-$root/build}
cross=${ARM64_BUILD_DIR:-$root/build-aarch64}

missing=()
command -v aarch64-linux-gnu-g++ >/dev/null || missing+=(g++-aarch64-linux-gnu)
command -v qemu-aarch64 >/dev/null || command -v qemu-aarch64-static >/dev/null ||
    missing+=(qemu-user)
[ -e /usr/lib/aarch64-linux-gnu/android/liblog.so ] || missing+=(android-liblog-dev:arm64)
[ -e /usr/lib/aarch64-linux-gnu/libgtest.a ] || missing+=(libgtest-dev:arm64)
if [ ${#missing[@]} -gt 0 ]; then
    echo "arm64 lane: missing ${missing[*]}; run scripts/setup.d/10-arm64.sh as root" >&2
    exit 1
fi

echo "--- aarch64 cross build: $cross"
# No arm64 Google Benchmark is installed; the benchmarks are a native affair.
cmake -S "$root" -B "$cross" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_TOOLCHAIN_FILE="$root/cmake/aarch64-linux-gnu.cmake" \
    -DVQSORT_BUILD_BENCH=OFF -DVQSORT_BUILD_FUZZ=OFF >/dev/null
cmake --build "$cross" -j "$jobs"

echo "--- the test suite under qemu-aarch64"
arm_digest=$cross/tools/vqsort-digest/digest.txt
rm -f "$arm_digest"
ctest --test-dir "$cross" --output-on-failure -j "$jobs"

echo "--- digest: native vs arm64"
if [ ! -f "$native/CMakeCache.txt" ]; then
    cmake -S "$root" -B "$native" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
cmake --build "$native" -j "$jobs" --target vqsort-digest
native_digest=$cross/digest-native.txt
"$native/tools/vqsort-digest/vqsort-digest" "$native_digest"
[ -f "$arm_digest" ] || { echo "arm64 lane: the suite wrote no $arm_digest" >&2; exit 1; }
if ! diff -u --label "native ($(uname -m))" --label aarch64 "$native_digest" "$arm_digest"; then
    echo "arm64 lane: outputs differ between the architectures" >&2
    exit 1
fi
cat "$arm_digest"
echo "arm64 lane: digests agree"
