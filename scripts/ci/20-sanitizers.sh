#!/usr/bin/env bash
# CI lane: the whole test suite again under AddressSanitizer + UndefinedBehaviorSanitizer (any
# report fails the run, leaks included), then the thread tests under ThreadSanitizer. clang,
# each in a build directory of its own. The AddressSanitizer build also checks the bounds of
# every standard container access (_GLIBCXX_ASSERTIONS).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
# Cheap when everything is installed; lets the lane run on its own on a fresh machine.
bash "$root/scripts/setup.sh" >/dev/null
jobs=$(nproc)
asan_build=${ASAN_BUILD_DIR:-$root/build-robust-asan}
tsan_build=${TSAN_BUILD_DIR:-$root/build-robust-tsan}
# No Java binding: an instrumented JNI library cannot load into an uninstrumented JVM (the
# sanitizer runtime must come first in the process), and the plain lane runs its tests.
common=(-G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++
        -DVQSORT_BUILD_BENCH=OFF -DVQSORT_BUILD_FUZZ=OFF -DVQSORT_BUILD_JAVA=OFF)

# The options are exported before building too: test discovery runs the test binary then.
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:detect_stack_use_after_return=1:check_initialization_order=1:strict_init_order=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
# Shorter than the soak lane's run, still through every phase of the scene.
export VQSORT_SOAK_FRAMES=${VQSORT_SOAK_FRAMES_SANITIZED:-30000}

echo "--- AddressSanitizer + UndefinedBehaviorSanitizer: $asan_build"
cmake -S "$root" -B "$asan_build" "${common[@]}" \
  -DCMAKE_CXX_FLAGS="-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer -D_GLIBCXX_ASSERTIONS" \
  >/dev/null
cmake --build "$asan_build" -j "$jobs"
# The exported-symbol check is about the release build: instrumented code exports typeinfo of
# function types (UBSan's call checks) and out-of-line template copies. The plain lanes run it.
ctest --test-dir "$asan_build" --output-on-failure -j "$jobs" \
  -E '^BuiltLibrary\.ExportsExactlyTheDeclaredApi$'

echo "--- ThreadSanitizer: $tsan_build"
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1
cmake -S "$root" -B "$tsan_build" "${common[@]}" -DVQSORT_BUILD_EXAMPLES=OFF \
  -DVQSORT_BUILD_TOOLS=OFF -DCMAKE_CXX_FLAGS="-fsanitize=thread -fno-omit-frame-pointer" \
  >/dev/null
cmake --build "$tsan_build" -j "$jobs" --target vqsort_tests
# Every test that runs the library on several threads at once.
"$tsan_build/tests/vqsort_tests" --gtest_filter='Threads.*:*Concurrent*'
