# Stands in for the NDK's toolchain file where no NDK can be installed:
# clang for aarch64-linux-android<API> with lld, Debian's aarch64 glibc
# headers (from the aarch64 cross toolchain) in place of bionic's, and the
# headers in tests/android/include on top of them, which give glibc's
# declarations bionic's API levels. Used by the Android checks
# (tests/android/CMakeLists.txt; docs/android.md says what such a build
# proves and what it cannot).
#
#   cmake -S . -B build-android-check/api28 -DDZ_ANDROID_API=28 \
#     -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-android-check.cmake
#
# The project sees ANDROID set (its Android defaults apply: own bounds-checked
# layer, unversioned SONAME, 16 KiB pages, the Android log) and
# ANDROID_STL=none, with Debian's aarch64 libstdc++ headers standing in for
# the NDK's libc++ headers. The libraries are linked without the C library
# (-nostdlib: there is no bionic to link against), so everything they need
# from the system stays an undefined dynamic symbol for the check to read.
set(CMAKE_SYSTEM_NAME Linux) # "Android" would make CMake look for an NDK
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(ANDROID TRUE)
set(ANDROID_ABI arm64-v8a)
set(ANDROID_STL none)
if(NOT DZ_ANDROID_API)
  set(DZ_ANDROID_API 24)
endif()
set(ANDROID_PLATFORM android-${DZ_ANDROID_API})
set(DZ_ANDROID_CHECK_TRIPLE aarch64-linux-android${DZ_ANDROID_API})

set(DZ_CROSS_SYSROOT /usr/aarch64-linux-gnu CACHE PATH "Debian's aarch64 cross sysroot (headers only)")
set(DZ_ANDROID_CHECK_STUBS "" CACHE PATH "Folder with the stub liblog.so to link against")
find_program(CMAKE_C_COMPILER NAMES clang-14 clang REQUIRED)
find_program(CMAKE_CXX_COMPILER NAMES clang++-14 clang++ REQUIRED)
set(CMAKE_C_COMPILER_TARGET ${DZ_ANDROID_CHECK_TRIPLE})
set(CMAKE_CXX_COMPILER_TARGET ${DZ_ANDROID_CHECK_TRIPLE})
# Only compile in CMake's own checks: nothing can be linked into a program.
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)
# Threads are part of bionic's libc. (FindThreads' own test calls
# pthread_cancel, which the level headers refuse.)
set(CMAKE_HAVE_LIBC_PTHREAD 1 CACHE INTERNAL "bionic has the thread functions in libc")

get_filename_component(_dz_root "${CMAKE_CURRENT_LIST_DIR}/.." ABSOLUTE)
execute_process(COMMAND ${CMAKE_C_COMPILER} -print-resource-dir
  OUTPUT_VARIABLE _dz_resource OUTPUT_STRIP_TRAILING_WHITESPACE)
file(GLOB _dz_gxx_dirs LIST_DIRECTORIES true "${DZ_CROSS_SYSROOT}/include/c++/*")
list(SORT _dz_gxx_dirs)
list(GET _dz_gxx_dirs -1 _dz_gxx)
# The C++ headers for ANDROID_STL=none (the project puts them first).
set(DZ_ANDROID_CXX_HEADERS "${_dz_gxx};${_dz_gxx}/aarch64-linux-gnu" CACHE STRING "" FORCE)
# System headers, searched after the project's own: the level headers, the
# compiler's, then glibc's.
foreach(_dz_lang C CXX)
  set(CMAKE_${_dz_lang}_STANDARD_INCLUDE_DIRECTORIES
    "${_dz_root}/tests/android/include" "${_dz_resource}/include" "${DZ_CROSS_SYSROOT}/include")
  set(CMAKE_${_dz_lang}_FLAGS_INIT "-nostdinc -Wno-unused-command-line-argument -include ${_dz_root}/tests/android/include/neb_android_check.h")
endforeach()
string(APPEND CMAKE_CXX_FLAGS_INIT " -nostdinc++")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-fuse-ld=lld -nostdlib -L${DZ_ANDROID_CHECK_STUBS}")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "${CMAKE_SHARED_LINKER_FLAGS_INIT}")

set(CMAKE_FIND_ROOT_PATH ${DZ_CROSS_SYSROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
