#!/usr/bin/env bash
# Installs the current build into a fresh prefix with `cmake --install`, then
# builds and runs a small consumer against the installed tree, in C (C11) and
# in C++: once with find_package(neb_dozudovur CONFIG REQUIRED), once with
# pkg-config (neb_dozudovur.pc). pkg-config sees only the install's .pc
# files (PKG_CONFIG_LIBDIR an empty folder), so a consumer that needed
# safeclib's pkg-config module (or any other) fails here. With --host=DIR
# instead of --source, it builds the host project DIR
# (examples/installed_host) against the install and runs its programs: each
# must exit 0 and report no live block.
#
# Usage: run_install_test.sh --build-dir=B --work=W (--source=S | --host=DIR) --cc=CC --cxx=CXX
#          [--cmake=CMAKE] [--generator=G] [--config=C] [--toolchain=FILE]
#          [--emulator="CMD ARGS"] [--flags="FLAGS"] [--ldflags="FLAGS"]
#          [--pkg-config=PKGCONF]
set -euo pipefail

SRC="" HOST="" CMAKE=cmake GENERATOR="" CONFIG="" TOOLCHAIN="" EMULATOR="" FLAGS="" LDFLAGS_X="" PKGCONF=pkg-config
# Arguments come as --key=value (an empty value stays an argument that way).
for arg in "$@"; do
  case "$arg" in
    --build-dir=*) BUILD=${arg#*=} ;;
    --work=*) WORK=${arg#*=} ;;
    --source=*) SRC=${arg#*=} ;;
    --host=*) HOST=${arg#*=} ;;
    --cc=*) CC=${arg#*=} ;;
    --cxx=*) CXX=${arg#*=} ;;
    --cmake=*) CMAKE=${arg#*=} ;;
    --generator=*) GENERATOR=${arg#*=} ;;
    --config=*) CONFIG=${arg#*=} ;;
    --toolchain=*) TOOLCHAIN=${arg#*=} ;;
    --emulator=*) EMULATOR=${arg#*=} ;;
    --flags=*) FLAGS=${arg#*=} ;;
    --ldflags=*) LDFLAGS_X=${arg#*=} ;;
    --pkg-config=*) PKGCONF=${arg#*=} ;;
    *) echo "run_install_test: unknown argument $arg" >&2; exit 2 ;;
  esac
done

step() { echo "== $*"; }
die() { echo "FAIL: $*" >&2; exit 1; }
# How long one program built here may run (seconds; an emulated one gets
# more): far beyond what any of them needs, and well inside ctest's bound
# on the whole test, so a hang fails with the program's name.
LIMIT=120
[ -z "$EMULATOR" ] || LIMIT=360
# run_prog PROGRAM: runs it (under the emulator when cross-built) with that
# bound, prints its output and keeps it in $out; fails naming the program
# when it exits with an error or does not return in time.
run_prog() {
  local rc=0
  # shellcheck disable=SC2086
  out=$(timeout -k 10 "$LIMIT" $EMULATOR "$@") || rc=$?
  echo "$out"
  if [ "$rc" -eq 124 ] || [ "$rc" -eq 137 ]; then
    die "$(basename "$1") did not return within $LIMIT s (ended)"
  fi
  [ "$rc" -eq 0 ] || die "$(basename "$1") exited with $rc"
}
# run CONSUMER: run_prog, and the consumer must print the version.
run() {
  run_prog "$@"
  grep -q 'DOZUDOVUR' <<<"$out" || die "$(basename "$1") printed no version"
}

rm -rf "$WORK"; mkdir -p "$WORK/no-pkgconfig"
P=$WORK/prefix
# What the consumers' pkg-config sees: the install's own .pc files, nothing
# of the system (safeclib's libsafec.pc above all).
export PKG_CONFIG_LIBDIR=$WORK/no-pkgconfig PKG_CONFIG_PATH=$P/lib/pkgconfig

step "cmake --install $BUILD --prefix $P"
"$CMAKE" --install "$BUILD" --prefix "$P" ${CONFIG:+--config "$CONFIG"} >"$WORK/install.log" ||
  { cat "$WORK/install.log"; die "cmake --install failed"; }

step "installed tree"
for f in include/dozudovur/talvo_adapt.h include/dozudovur/neb_os_adapter.h \
         include/dozudovur/talvo_adapt_results.h include/dozudovur/talvo_adapt_framework.h \
         include/dozudovur/talvo_adapt_selftask.h include/dozudovur/talvo_adapt_timer.h \
         include/dozudovur/talvo_adapt_queue.h include/dozudovur/talvo_adapt_queue_blocks.h \
         include/dozudovur/talvo_adapt_wrappers.h include/dozudovur/talvo_adapt_health.h \
         lib/cmake/neb_dozudovur/neb_dozudovurConfig.cmake \
         lib/cmake/neb_dozudovur/neb_dozudovurConfigVersion.cmake \
         lib/cmake/neb_dozudovur/neb_dozudovurTargets.cmake \
         lib/pkgconfig/neb_dozudovur.pc \
         include/dozudovur/dozudovur.hpp lib/libneb_dozudovur.so lib/libneb_os_adapter.so lib/libneb_ldap.so; do
  [ -e "$P/$f" ] || die "$f is not installed"
done
for f in neb_safec.h neb_ldap.h dozudovur_internal.h queue_internal.h adapter_internal.h; do
  [ ! -e "$P/include/dozudovur/$f" ] || die "internal header $f is installed"
done
# An installed header includes only system headers and its installed siblings.
for h in "$P"/include/dozudovur/*.h "$P"/include/dozudovur/*.hpp; do
  while read -r inc; do
    [ -e "$P/include/dozudovur/$inc" ] || die "$(basename "$h") includes \"$inc\", which is not installed"
  done < <(sed -nE 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*"([^"]+)".*/\1/p' "$h")
done
grep -q "^prefix=$P\$" "$P/lib/pkgconfig/neb_dozudovur.pc" || die "neb_dozudovur.pc does not name the prefix $P"
ls "$P/lib"

# cmake_project WHAT SRC DIR [CMAKE ARGS...]: configures and builds the
# project SRC in DIR against the install, with this build's compilers,
# flags, generator and toolchain; WHAT names it in a failure.
cmake_project() {
  local what=$1 src=$2 dir=$3; shift 3
  local args=(-S "$src" -B "$dir" -DCMAKE_C_COMPILER="$CC" -DCMAKE_CXX_COMPILER="$CXX"
              -DCMAKE_BUILD_TYPE=Release -DCMAKE_C_FLAGS="$FLAGS" -DCMAKE_CXX_FLAGS="$FLAGS"
              -DCMAKE_EXE_LINKER_FLAGS="$FLAGS $LDFLAGS_X" "$@")
  [ -z "$GENERATOR" ] || args+=(-G "$GENERATOR")
  [ -z "$TOOLCHAIN" ] || args+=(-DCMAKE_TOOLCHAIN_FILE="$TOOLCHAIN")
  "$CMAKE" "${args[@]}" >"$dir.configure.log" 2>&1 ||
    { cat "$dir.configure.log"; die "the $what does not configure against the package"; }
  "$CMAKE" --build "$dir" >"$dir.build.log" 2>&1 ||
    { cat "$dir.build.log"; die "the $what does not build against the package"; }
}

if [ -n "$HOST" ]; then
  step "host project $HOST against the package"
  # The package by its folder: a cross toolchain confines package searches
  # to its sysroot, so CMAKE_PREFIX_PATH alone would not find it.
  cmake_project host "$HOST" "$WORK/host" -Dneb_dozudovur_DIR="$P/lib/cmake/neb_dozudovur"
  for prog in installed_host installed_host_cxx installed_host_cxx_noexcept; do
    run_prog "$WORK/host/$prog"
    grep -q 'leak report: 0 live block(s), 0 bytes' <<<"$out" || die "$prog left live blocks"
  done
  echo "install test: the hosts run against the installed package alone"
  exit 0
fi

step "find_package consumer (C and C++)"
cmake_project consumer "$SRC" "$WORK/cmake-consumer" -Dneb_dozudovur_DIR="$P/lib/cmake/neb_dozudovur"
run "$WORK/cmake-consumer/consumer_c"
run "$WORK/cmake-consumer/consumer_cxx"
run "$WORK/cmake-consumer/consumer_flat"

step "pkg-config consumer (C and C++)"
extra=""
# Cross: the cross linker does not follow the libraries' $ORIGIN run path,
# so it is told where they are.
[ -z "$TOOLCHAIN" ] || extra="-Wl,-rpath-link,$P/lib"
cflags=$("$PKGCONF" --cflags neb_dozudovur) || die "pkg-config does not find neb_dozudovur (or wants a module it cannot see)"
libs=$("$PKGCONF" --libs neb_dozudovur)
echo "cflags: $cflags"; echo "libs: $libs"
cflags=${cflags%"${cflags##*[![:space:]]}"}  # pkg-config ends its output with a blank
[ "$cflags" = "-I$P/include" ] || die "pkg-config --cflags gives more than the install's include folder: $cflags"
mkdir -p "$WORK/pc-consumer"
# shellcheck disable=SC2086
"$CC" -std=c11 -Wall -Wextra -Werror $FLAGS $cflags "$SRC/consumer.c" -o "$WORK/pc-consumer/consumer_c" \
  $LDFLAGS_X $libs -Wl,-rpath,"$P/lib" $extra || die "the C consumer does not build with pkg-config"
# shellcheck disable=SC2086
"$CXX" -std=c++17 -Wall -Wextra -Werror $FLAGS $cflags "$SRC/consumer.cpp" -o "$WORK/pc-consumer/consumer_cxx" \
  $LDFLAGS_X $libs -Wl,-rpath,"$P/lib" $extra || die "the C++ consumer does not build with pkg-config"
run "$WORK/pc-consumer/consumer_c"
run "$WORK/pc-consumer/consumer_cxx"

echo "install test: the installed package works from C and C++ (find_package and pkg-config)"
