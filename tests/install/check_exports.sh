#!/usr/bin/env bash
# Checks the dynamic symbol tables of the built libraries:
#  - each library exports exactly the names of its API (hidden visibility by
#    default): no stray C++ or helper symbols;
#  - every name its public header marks for export is there;
#  - libneb_dozudovur.so needs libneb_os_adapter.so (DT_NEEDED), defines no
#    adapter operation itself, reaches the adapter's operations through
#    undefined dynamic symbols, and is not linked with -Bsymbolic; no library
#    exports a protected symbol.
#
# Usage: check_exports.sh --nm=NM --readelf=READELF [--sanitize=S]
#          --adapter=LIB --adapter-header=H --library=LIB --library-header=H
#          --ldap=LIB --ldap-header=H [--safec=LIB --safec-header=H]
set -uo pipefail

NM=nm READELF=readelf SANITIZE=""
declare -A LIB HDR
for arg in "$@"; do
  value=${arg#*=}
  case "$arg" in
    --nm=*) NM=$value ;;
    --readelf=*) READELF=$value ;;
    --sanitize=*) SANITIZE=$value ;;
    --adapter=*|--library=*|--ldap=*|--safec=*) k=${arg%%=*}; LIB[${k#--}]=$value ;;
    --adapter-header=*|--library-header=*|--ldap-header=*|--safec-header=*)
      k=${arg%%=*}; k=${k#--}; HDR[${k%-header}]=$value ;;
    *) echo "check_exports: unknown argument $arg" >&2; exit 2 ;;
  esac
done

declare -A PATTERN=(
  [adapter]='^RAXO_[A-Za-z0-9_]+$'
  [library]='^(KOR_[A-Za-z0-9_]+|kor_printf|ORVANE_[A-Za-z0-9_]+|TALVO_ADAPT_[A-Za-z0-9_]+|g_[A-Za-z0-9_]+|DOZUDOVUR_MSG_OVER_TIME)$'
  [ldap]='^nebLdap[A-Za-z0-9_]+$'
  [safec]='^(memcpy_s|memset_s|strcpy_s)$'
)
# Names the linker itself may define in any shared object.
LINKER='^(_init|_fini|_edata|_end|__bss_start)$'
# Instrumented builds add the sanitizers' own symbols.
SAN='^(__asan|___asan|__odr_asan|__ubsan|__tsan|__sanitizer|__lsan)'

failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

defined() { "$NM" -D --defined-only "$1" | awk 'NF >= 3 { sub(/@.*/, "", $3); print $3 }' | sort -u; }
undefined() { "$NM" -D --undefined-only "$1" | awk '{ n = $NF; sub(/@.*/, "", n); print n }' | sort -u; }

# The names a header marks for export: the first identifier followed by '('
# on a line with the export macro, or the object of an 'extern' declaration.
# A header and the headers beside it that it includes by name ("x.h").
with_includes() {
  local header=$1 dir inc
  dir=$(dirname "$header")
  echo "$header"
  sed -nE 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*"([^"]+)".*/\1/p' "$header" | while IFS= read -r inc; do
    [ -f "$dir/$inc" ] && echo "$dir/$inc"
  done
}

declared() {
  local header=$1 macro=$2
  # shellcheck disable=SC2046
  cat $(with_includes "$header") | grep -E "^[[:space:]]*${macro}[[:space:]]" | sed -E "s/^[[:space:]]*${macro}[[:space:]]+//" |
    while IFS= read -r line; do
      if [[ $line =~ ^extern[[:space:]] ]]; then
        # extern TYPE NAME; or extern TYPE NAME[...];
        echo "$line" | sed -E 's/\[[^]]*\]//g; s/[;=].*//' | grep -oE '[A-Za-z_][A-Za-z0-9_]*[[:space:]]*$' | tr -d '[:space:]'
        echo
      else
        echo "$line" | grep -oE '[A-Za-z_][A-Za-z0-9_]*[[:space:]]*\(' | head -n1 | tr -d '([:space:]'
        echo
      fi
    done | grep -v '^$' | sort -u
}

declare -A MACRO=([adapter]=RAXO_API [library]=DOZUDOVUR_API
                  [ldap]='__attribute__\(\(visibility\("default"\)\)\)'
                  [safec]='__attribute__\(\(visibility\("default"\)\)\)')

for kind in adapter library ldap safec; do
  lib=${LIB[$kind]:-}
  [ -n "$lib" ] || continue
  if [ ! -f "$lib" ]; then fail "$kind: $lib does not exist"; continue; fi
  name=$(basename "$lib")
  exported=$(defined "$lib")
  count=$(printf '%s\n' "$exported" | grep -c . || true)
  stray=$(printf '%s\n' "$exported" | grep -vE "${PATTERN[$kind]}" | grep -vE "$LINKER" |
          { if [ -n "$SANITIZE" ]; then grep -vE "$SAN"; else cat; fi; } | grep . || true)
  if [ -n "$stray" ]; then
    fail "$name exports names outside its API:"
    printf '    %s\n' $stray | head -n 40
  fi
  protected=$("$READELF" --dyn-syms -W "$lib" | awk '$7 != "UND" && $6 == "PROTECTED" { print $8 }')
  [ -z "$protected" ] || fail "$name exports protected symbols: $protected"
  if [ -n "${HDR[$kind]:-}" ]; then
    want=$(declared "${HDR[$kind]}" "${MACRO[$kind]}")
    missing=$(comm -23 <(printf '%s\n' "$want") <(printf '%s\n' "$exported") | grep . || true)
    nwant=$(printf '%s\n' "$want" | grep -c . || true)
    [ "$nwant" -gt 0 ] || fail "$name: its header ${HDR[$kind]} (and the headers it includes) marks no name for export"
    if [ -n "$missing" ]; then
      fail "$name lacks $(printf '%s\n' "$missing" | grep -c .) of the $nwant names its header exports:" $missing
    fi
  fi
  echo "$name: $count exported names checked"
done

# The library and the adapter: a dynamic link, bound at run time.
lib=${LIB[library]:-}
if [ -n "$lib" ] && [ -f "$lib" ]; then
  name=$(basename "$lib")
  dyn=$("$READELF" -d -W "$lib")
  grep -qE '\(NEEDED\).*\[libneb_os_adapter\.so[^]]*\]' <<<"$dyn" || fail "$name does not need libneb_os_adapter.so (DT_NEEDED)"
  if grep -qE '\(SYMBOLIC\)|\(FLAGS\).*SYMBOLIC' <<<"$dyn"; then fail "$name is linked with -Bsymbolic"; fi
  raxo_used=$(undefined "$lib" | grep -E '^RAXO_' || true)
  if [ -z "$raxo_used" ]; then
    fail "$name has no undefined adapter symbol: does it hold a copy of the adapter?"
  else
    echo "$name: $(printf '%s\n' "$raxo_used" | grep -c .) adapter operations bound at run time"
  fi
fi

if [ "$failures" -ne 0 ]; then
  echo "check_exports: $failures problem(s)"
  exit 1
fi
echo "check_exports: all exported symbol tables as expected"
