# Cross-building for 64-bit Arm Linux with Debian's cross compiler
# (packages g++-aarch64-linux-gnu and, to run the tests, qemu-user):
#
#   cmake -S . -B build-aarch64 \
#     -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-aarch64-linux-gnu.cmake \
#     -DDOZUDOVUR_OWN_SAFEC=ON -DDOZUDOVUR_SLOW_TARGET=ON -DDOZUDOVUR_BUILD_BENCH=OFF
#   cmake --build build-aarch64 -j
#   ctest --test-dir build-aarch64        # runs every test under qemu-aarch64
#
# (scripts/test --aarch64 does all of this.)
#
# How the arm64 programs find their loader and C library: Debian's cross
# toolchain ships both in its sysroot, /usr/aarch64-linux-gnu/lib. Programs
# are linked with that loader as their program interpreter and that directory
# in their run path (DT_RPATH, which, unlike DT_RUNPATH, also serves the
# libraries they load), so they run as plain `qemu-aarch64 prog`, without -L
# or QEMU_LD_PREFIX: with -L (or QEMU_LD_PREFIX) pointing at a tree where
# Debian's libc6:arm64 is also installed, threaded programs were seen to hang
# in the loader. Nothing needs the arm64 architecture added to the host.
#
# GoogleTest for arm64 is built from Debian's googletest sources
# (/usr/src/googletest) with the cross compiler: see tests/CMakeLists.txt.

set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(DZ_CROSS_TRIPLE aarch64-linux-gnu)
set(DZ_CROSS_SYSROOT /usr/${DZ_CROSS_TRIPLE} CACHE PATH "Sysroot of the aarch64 cross toolchain")

set(CMAKE_C_COMPILER ${DZ_CROSS_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${DZ_CROSS_TRIPLE}-g++)

# Look for libraries, headers and packages for the target only in its sysroot;
# programs (tools run at build time) on the host.
set(CMAKE_FIND_ROOT_PATH ${DZ_CROSS_SYSROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Loader and C library from the cross toolchain's sysroot (see above).
set(_dz_cross_link
  "-Wl,--dynamic-linker=${DZ_CROSS_SYSROOT}/lib/ld-linux-aarch64.so.1 -Wl,-rpath,${DZ_CROSS_SYSROOT}/lib -Wl,--disable-new-dtags")
set(CMAKE_EXE_LINKER_FLAGS_INIT "${_dz_cross_link}")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-Wl,-rpath,${DZ_CROSS_SYSROOT}/lib -Wl,--disable-new-dtags")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-Wl,-rpath,${DZ_CROSS_SYSROOT}/lib -Wl,--disable-new-dtags")
unset(_dz_cross_link)

# ctest (and gtest_discover_tests) run the test programs through qemu-user.
find_program(DZ_QEMU_AARCH64 qemu-aarch64)
if(DZ_QEMU_AARCH64)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${DZ_QEMU_AARCH64})
endif()
