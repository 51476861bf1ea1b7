#!/usr/bin/env bash
# One check of the Android build (a ctest test of tests/android/CMakeLists.txt;
# docs/android.md says what the checks prove and what they do not):
#
#   android_check.sh OPTIONS stubs          the NDK's liblog and libdl as stubs
#   android_check.sh OPTIONS build LEVEL    configure, build and install the
#                                           project for API level LEVEL
#   android_check.sh OPTIONS exports|sonames|levels|atrace|cxxrt|align LEVEL
#                                           one check of that level's libraries
#   android_check.sh OPTIONS logcat-host    a host build on the Android log
#                                           library, with its trace sink test
#
# OPTIONS: --source=DIR --work=DIR --cmake=PATH --cc=PATH --nm=PATH --readelf=PATH
# The build's parallelism is CMAKE_BUILD_PARALLEL_LEVEL's.
set -euo pipefail

ROOT="" WORK="" CMAKE=cmake CC="" NM="" READELF=""
while [ $# -gt 0 ]; do
  case "$1" in
    --source=*) ROOT=${1#*=} ;;
    --work=*) WORK=${1#*=} ;;
    --cmake=*) CMAKE=${1#*=} ;;
    --cc=*) CC=${1#*=} ;;
    --nm=*) NM=${1#*=} ;;
    --readelf=*) READELF=${1#*=} ;;
    *) break ;;
  esac
  shift
done
what=${1:?what to check}
level=${2:-}
cd "$ROOT"
mkdir -p "$WORK"

build_stubs() {
  # The libraries link against stubs of the NDK's liblog and libdl (the
  # functions they call), so that the dependencies show as DT_NEEDED.
  mkdir -p "$WORK/stubs"
  printf 'int __android_log_write(int p, const char *t, const char *x) { (void)p; (void)t; (void)x; return 0; }\n' \
    >"$WORK/stubs/liblog.c"
  "$CC" --target=aarch64-linux-android24 -fuse-ld=lld -nostdlib -shared -fPIC -Wl,-soname,liblog.so \
    -o "$WORK/stubs/liblog.so" "$WORK/stubs/liblog.c"
  # And of bionic's libdl (the system trace looks ATrace up at run time).
  printf '%s\n' 'void *dlopen(const char *f, int m) { (void)f; (void)m; return 0; }' \
    'void *dlsym(void *h, const char *s) { (void)h; (void)s; return 0; }' \
    'int dlclose(void *h) { (void)h; return 0; }' >"$WORK/stubs/libdl.c"
  "$CC" --target=aarch64-linux-android24 -fuse-ld=lld -nostdlib -shared -fPIC -Wl,-soname,libdl.so \
    -o "$WORK/stubs/libdl.so" "$WORK/stubs/libdl.c"
}

# Functions bionic offers only from a level on ("never": not at all), as the
# level headers give them: NEB_ANDROID_SINCE(fn, L) and NEB_ANDROID_NEVER(fn).
since_table() {
  sed -nE 's/^[[:space:]]*NEB_ANDROID_SINCE\(([A-Za-z0-9_]+), *([0-9]+)\);.*/\1 \2/p;
           s/^[[:space:]]*NEB_ANDROID_NEVER\(([A-Za-z0-9_]+)\);.*/\1 never/p' tests/android/include/*.h | sort -u
}
# The monotonic timed waits and the level each comes with.
WAITS="sem_clockwait:30 sem_timedwait_monotonic_np:28"
# C++ runtime symbols (libc++/libc++abi/unwinder); __cxa_atexit,
# __cxa_finalize and __cxa_thread_atexit_impl are bionic's libc.
CXXRT='^(_Z|__cxa_|__gxx_personality|_Unwind_|__dynamic_cast|__gcc_personality)'
LIBC_CXA='^(__cxa_atexit|__cxa_finalize|__cxa_thread_atexit_impl)$'

undefined() { "$NM" -D --undefined-only "$1" | awk '{ n = $NF; sub(/@.*/, "", n); print n }' | sort -u; }

# check_level_symbols LEVEL LIB...: the availability and timed-wait rules.
check_level_symbols() {
  local level=$1; shift
  local bad=0 lib sym from need
  local all; all=$(for lib in "$@"; do undefined "$lib"; done | sort -u)
  while read -r sym from; do
    [ -n "$sym" ] || continue
    if grep -qx "$sym" <<<"$all" && { [ "$from" = never ] || [ "$level" -lt "$from" ]; }; then
      echo "needs $sym, which bionic has $([ "$from" = never ] && echo "at no level" || echo "only from level $from")"
      bad=1
    fi
  done < <(since_table)
  # The newest wait the level offers, and only that one.
  need="" from=0
  for w in $WAITS; do
    if [ "${w#*:}" -le "$level" ] && [ "${w#*:}" -gt "$from" ]; then need=${w%%:*}; from=${w#*:}; fi
  done
  for w in $WAITS; do
    sym=${w%%:*}
    if [ "$sym" = "$need" ]; then
      grep -qx "$sym" <<<"$all" || { echo "does not call $sym, the monotonic timed wait of level $level"; bad=1; }
    elif grep -qx "$sym" <<<"$all"; then
      echo "calls $sym at level $level, where ${need:-no monotonic timed wait} is the one to use"; bad=1
    fi
  done
  echo "timed wait at level $level: ${need:-none (wall-clock slices)}"
  echo "pthread_cancel: $(grep -qx pthread_cancel <<<"$all" && echo needed || echo not needed)"
  return $bad
}

# check_cxx_runtime LIB...: no library needs the C++ runtime.
check_cxx_runtime() {
  local lib syms bad=0
  for lib in "$@"; do
    syms=$(undefined "$lib" | grep -E "$CXXRT" | grep -vE "$LIBC_CXA" || true)
    if [ -n "$syms" ]; then
      echo "$(basename "$lib") needs the C++ runtime (ANDROID_STL=none cannot link it; c++_static or c++_shared would):"
      printf '    %s\n' $syms
      bad=1
    else
      echo "$(basename "$lib"): no C++ runtime symbol"
    fi
  done
  return $bad
}

# check_atrace_lookup LIB: the system trace needs no ATrace symbol at link
# time (it would not load below API level 23, nor 29 for the counter); it
# looks the functions up with dlopen and dlsym.
check_atrace_lookup() {
  local need; need=$(undefined "$1")
  if grep -q '^ATrace_' <<<"$need"; then echo "links ATrace directly: $(grep '^ATrace_' <<<"$need" | tr '\n' ' ')"; return 1; fi
  grep -qx dlopen <<<"$need" && grep -qx dlsym <<<"$need" || { echo "no dlopen/dlsym: how does it find ATrace?"; return 1; }
  echo "ATrace looked up at run time (dlopen, dlsym)"
}

# check_sonames LIB...: each SONAME is the file name, without a version.
check_sonames() {
  local lib soname bad=0
  for lib in "$@"; do
    soname=$("$READELF" -dW "$lib" | sed -nE 's/.*\(SONAME\).*\[(.*)\].*/\1/p')
    if [ "$soname" != "$(basename "$lib")" ] || [[ $soname != *.so ]]; then
      echo "$(basename "$lib"): SONAME '$soname', want its unversioned file name"; bad=1
    else
      echo "$soname; needs: $("$READELF" -dW "$lib" | sed -nE 's/.*\(NEEDED\).*\[(.*)\].*/\1/p' | tr '\n' ' ')"
    fi
  done
  return $bad
}

# The exported names check, given the installed libraries by kind.
check_exports() {
  local dir=$1
  local args=(--nm="$NM" --readelf="$READELF"
    --adapter="$dir/libneb_os_adapter.so" --adapter-header=component/src/mnt/dozudovur/neb_os_adapter.h
    --library="$dir/libneb_dozudovur.so" --library-header=component/src/mnt/dozudovur/talvo_adapt.h
    --ldap="$dir/libneb_ldap.so" --ldap-header=platform/ldap/neb_ldap.h)
  if [ -f "$dir/libneb_safec.so" ]; then
    args+=(--safec="$dir/libneb_safec.so" --safec-header=platform/safec/neb_safec.h)
  fi
  bash tests/install/check_exports.sh "${args[@]}"
}


B=$WORK/api$level
need_level() {
  [[ $level =~ ^[0-9]+$ ]] || { echo "android_check.sh: $what wants an API level" >&2; exit 2; }
  [ -d "$B/prefix/lib" ] || { echo "no installed libraries in $B/prefix (the api${level} build failed?)"; exit 1; }
  mapfile -t libs < <(find "$B/prefix" -name "*.so*" -type f | sort)
  echo "libraries: $(for l in "${libs[@]}"; do basename "$l"; done | tr '\n' ' ')"
}

# The checks report through their status, as when each ran inside an if.
set +e
case "$what" in
  stubs) build_stubs ;;
  build)
    [[ $level =~ ^[0-9]+$ ]] || { echo "android_check.sh: build wants an API level" >&2; exit 2; }
    mkdir -p "$B"
    rm -rf "$B/prefix"
    if ! { "$CMAKE" -S . -B "$B" -DCMAKE_TOOLCHAIN_FILE="$ROOT/cmake/toolchain-android-check.cmake" \
             -DDZ_ANDROID_API="$level" -DDZ_ANDROID_CHECK_STUBS="$WORK/stubs" \
             -DCMAKE_BUILD_TYPE=Release -DDOZUDOVUR_WERROR=ON -DDOZUDOVUR_BUILD_TESTS=OFF \
             -DDOZUDOVUR_BUILD_BENCH=OFF -DDOZUDOVUR_BUILD_EXAMPLES=OFF &&
           "$CMAKE" --build "$B" &&
           "$CMAKE" --install "$B" --prefix "$B/prefix"; } >"$B/build.log" 2>&1; then
      echo "api$level: compile, link or install failed (log: $B/build.log)"
      grep -E 'error|Error' "$B/build.log" | head -n 40
      exit 1
    fi
    echo "api$level: every source compiled, the libraries linked and installed" ;;
  exports) need_level; check_exports "$B/prefix/lib" ;;
  sonames) need_level; check_sonames "${libs[@]}" ;;
  levels) need_level; check_level_symbols "$level" "${libs[@]}" ;;
  atrace) need_level; check_atrace_lookup "$B/prefix/lib/libneb_dozudovur.so" ;;
  cxxrt) need_level; check_cxx_runtime "${libs[@]}" ;;
  align) need_level; bash tests/install/check_load_align.sh --readelf="$READELF" "${libs[@]}" ;;
  logcat-host)
    # The trace sink and the adapter's reports against the real log library.
    H=$WORK/logcat-host
    mkdir -p "$H"
    if ! { "$CMAKE" -S . -B "$H" -DCMAKE_BUILD_TYPE=Release -DDOZUDOVUR_WERROR=ON -DDOZUDOVUR_LOGCAT=ON \
             -DDOZUDOVUR_ANDROID_CHECK=OFF -DDOZUDOVUR_BUILD_BENCH=OFF -DDOZUDOVUR_BUILD_EXAMPLES=OFF &&
           "$CMAKE" --build "$H" --target neb_dozudovur neb_os_adapter neb_ldap trace_logcat_test; } >"$H/build.log" 2>&1; then
      echo "host build with the Android log library failed (log: $H/build.log)"
      grep -E 'error|Error' "$H/build.log" | head -n 40
      exit 1
    fi
    ctest --test-dir "$H" --output-on-failure -R '^(TraceToLogcat\.|exported_symbols$)' --no-tests=error ;;
  *) echo "android_check.sh: unknown check $what" >&2; exit 2 ;;
esac
