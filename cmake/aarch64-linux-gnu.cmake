# Cross build for 64-bit Arm Linux with Debian's cross compiler (g++-aarch64-linux-gnu), the
# binaries run under qemu-user. scripts/setup.d/10-arm64.sh installs everything named here.
#
#   cmake -S . -B build-aarch64 -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake
#
# Two trees hold arm64 files on a Debian host:
#   /usr/aarch64-linux-gnu         the cross glibc and libstdc++ the compiler links against
#   /usr/lib/aarch64-linux-gnu     arm64 multiarch packages (android-liblog-dev:arm64 under
#                                  android/, libgtest-dev:arm64 with its CMake package)
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(VQSORT_CROSS_TRIPLET aarch64-linux-gnu)
set(VQSORT_CROSS_PREFIX /usr/${VQSORT_CROSS_TRIPLET})

set(CMAKE_C_COMPILER ${VQSORT_CROSS_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${VQSORT_CROSS_TRIPLET}-g++)
# Set rather than detected so that the multiarch directories are known before the first
# find_* call; every host search then goes to .../aarch64-linux-gnu, never to the x86-64 copies.
set(CMAKE_LIBRARY_ARCHITECTURE ${VQSORT_CROSS_TRIPLET})

# Programs (cmake, pkg-config, the host compiler's tools) come from the host. Libraries,
# headers and CMake packages are looked for under the cross prefix first and then in the host
# tree, where with the library architecture above only the arm64 multiarch copies and
# architecture-independent headers match: "ONLY" would hide /usr/lib/aarch64-linux-gnu.
set(CMAKE_FIND_ROOT_PATH ${VQSORT_CROSS_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)

# The cross linker does not follow a library's RUNPATH to its own dependencies, so it is told
# where liblog.so.0 (needed by libVqSORTtracking.so) lives when it links an executable.
set(VQSORT_CROSS_LOG_DIR /usr/lib/${VQSORT_CROSS_TRIPLET}/android)
set(CMAKE_EXE_LINKER_FLAGS_INIT "-Wl,-rpath-link,${VQSORT_CROSS_LOG_DIR}")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-Wl,-rpath-link,${VQSORT_CROSS_LOG_DIR}")

# qemu-user runs the test binaries (ctest, gtest_discover_tests, try_run).
# -L makes qemu look up absolute paths under the cross prefix first and fall back to the real
# path: the ELF interpreter /lib/ld-linux-aarch64.so.1 comes from the cross prefix, and
# liblog.so.0 from its real multiarch place through the RUNPATH. The loader would take libc
# and libstdc++ from the host's /etc/ld.so.cache, i.e. the multiarch libc6:arm64, another
# glibc build than that interpreter; LD_LIBRARY_PATH keeps the whole C runtime from the cross
# prefix the binaries were linked against.
find_program(VQSORT_QEMU_AARCH64 NAMES qemu-aarch64 qemu-aarch64-static)
if(VQSORT_QEMU_AARCH64)
  set(CMAKE_CROSSCOMPILING_EMULATOR
      ${VQSORT_QEMU_AARCH64} -L ${VQSORT_CROSS_PREFIX}
      -E LD_LIBRARY_PATH=${VQSORT_CROSS_PREFIX}/lib)
endif()
