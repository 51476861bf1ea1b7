#!/usr/bin/env bash
# Checks that every LOAD segment of each given shared library is aligned to
# at least MIN bytes (default 16384): a library aligned to less than the
# page size does not load on a kernel with 16 KiB pages (Android 15 and
# later devices; some 64-bit Arm Linux systems).
#
# Usage: check_load_align.sh [--readelf=READELF] [--min=BYTES] LIB...
#        check_load_align.sh [--readelf=READELF] [--min=BYTES] --cmake=CMAKE
#            --install=BUILD_DIR --work=DIR
# The second form installs the build into DIR/prefix and checks every shared
# library installed there.
set -uo pipefail

READELF=readelf MIN=16384 CMAKE=cmake INSTALL="" WORK=""
libs=()
for arg in "$@"; do
  case "$arg" in
    --readelf=*) READELF=${arg#*=} ;;
    --min=*) MIN=${arg#*=} ;;
    --cmake=*) CMAKE=${arg#*=} ;;
    --install=*) INSTALL=${arg#*=} ;;
    --work=*) WORK=${arg#*=} ;;
    -*) echo "check_load_align: unknown argument $arg" >&2; exit 2 ;;
    *) libs+=("$arg") ;;
  esac
done
if [ -n "$INSTALL" ]; then
  mkdir -p "$WORK" && rm -rf "$WORK/prefix"
  "$CMAKE" --install "$INSTALL" --prefix "$WORK/prefix" >"$WORK/install.log" 2>&1 ||
    { cat "$WORK/install.log"; echo "check_load_align: install failed" >&2; exit 1; }
  mapfile -t libs < <(find "$WORK/prefix" -type f -name '*.so*' | sort)
fi
[ ${#libs[@]} -gt 0 ] || { echo "check_load_align: no library given" >&2; exit 2; }

failures=0
for lib in "${libs[@]}"; do
  if [ ! -f "$lib" ]; then echo "FAIL: $lib does not exist"; failures=$((failures + 1)); continue; fi
  # readelf -lW: "LOAD Offset VirtAddr PhysAddr FileSiz MemSiz Flg Align",
  # the flags being one to three words (R, R E, RW...); Align is the last.
  aligns=$("$READELF" -lW "$lib" | awk '$1 == "LOAD" { print $NF }')
  if [ -z "$aligns" ]; then echo "FAIL: $lib has no LOAD segment"; failures=$((failures + 1)); continue; fi
  bad=0
  for a in $aligns; do
    if [ $((a)) -lt "$MIN" ]; then bad=1; fi
  done
  if [ "$bad" = 1 ]; then
    echo "FAIL: $(basename "$lib"): LOAD alignment $(echo $aligns | tr ' ' ',') is below $MIN (link with -z max-page-size=16384)"
    failures=$((failures + 1))
  else
    echo "$(basename "$lib"): $(echo "$aligns" | wc -l) LOAD segments aligned to $(echo $aligns | tr ' ' ',')"
  fi
done
[ "$failures" -eq 0 ]
