#!/usr/bin/env bash
# Compiles every fenced ```c and ```cpp block of a Markdown guide against the
# public headers, warnings as errors, so the guide cannot show code that
# does not build.
#
#   compile_snippets.sh GUIDE WORKDIR CC CXX INCLUDE_DIR PROGRAM_FILE CXX_PROGRAM_FILE
#
# A block stands alone (a whole translation unit) unless the line before its
# fence marks it:
#   <!-- fragment -->  statements: wrapped in a function body (the headers
#                      and <stdio.h>, <string.h> included; a MsgBlock *pMsg
#                      in scope);
#   <!-- program -->   the guide's complete host: must be byte for byte the
#                      file PROGRAM_FILE (the example that a test runs);
#   <!-- cxx-program --> its C++ counterpart, byte for byte CXX_PROGRAM_FILE.
# C blocks are C11; C++ blocks are compiled four times, C++17 and C++20,
# each with and without exceptions. They see the public headers only, laid
# out as installed: #include <dozudovur/talvo_adapt.h>.
set -euo pipefail
GUIDE=$1 WORK=$2 CC=$3 CXX=$4 INC=$5 PROGRAM=$6 CXX_PROGRAM=$7

rm -rf "$WORK"; mkdir -p "$WORK/include/dozudovur"
for h in "$INC"/talvo_adapt*.h "$INC"/neb_os_adapter.h "$INC"/dozudovur.hpp; do cp "$h" "$WORK/include/dozudovur/"; done
# Split the guide into one file per block: NNN.<c|cpp>[.fragment|.program],
# each named with the guide's line number of its fence.
awk -v dir="$WORK" '
  /^```(c|cpp)[[:space:]]*$/ && !inblock {
    lang = substr($0, 4); sub(/[[:space:]]+$/, "", lang)
    kind = ""
    if (prev ~ /<!-- fragment -->/) kind = ".fragment"
    if (prev ~ /<!-- program -->/) kind = ".program"
    if (prev ~ /<!-- cxx-program -->/) kind = ".program"
    file = sprintf("%s/%04d.%s%s", dir, NR, lang, kind)
    inblock = 1; printf "" > file; next
  }
  /^```/ && inblock { inblock = 0; close(file); next }
  inblock { print >> file; next }
  NF { prev = $0 }
' "$GUIDE"

shopt -s nullglob
blocks=("$WORK"/*.c "$WORK"/*.cpp "$WORK"/*.fragment "$WORK"/*.program)
[ ${#blocks[@]} -gt 0 ] || { echo "FAIL: no C or C++ block found in $GUIDE" >&2; exit 1; }

common=(-Wall -Wextra -Werror -Wno-unused-function -Wno-unused-parameter -Wno-unused-variable
        -Wno-unused-but-set-variable -fsyntax-only -I "$WORK/include")
failed=0 programs=0 cxx_programs=0
for f in $(printf '%s\n' "${blocks[@]}" | sort); do
  line=$(basename "$f" | sed -E 's/^0*([0-9]+)\..*/\1/')
  case "$f" in
    *.c|*.c.fragment|*.c.program) lang=c ;;
    *) lang=cpp ;;
  esac
  src=$f.check.$lang
  case "$f" in
    *.fragment)
      if [ "$lang" = c ]; then
        printf '#include <stdio.h>\n#include <string.h>\n#include <dozudovur/talvo_adapt.h>\nvoid guide_fragment(MsgBlock *pMsg)\n{\n' >"$src"
      else
        printf '#include <cstdio>\n#include <cstring>\n#include <dozudovur/dozudovur.hpp>\nvoid guide_fragment(MsgBlock *pMsg)\n{\n' >"$src"
      fi
      printf '#line %d "%s"\n' "$((line + 1))" "$GUIDE" >>"$src"; cat "$f" >>"$src"; printf '}\n' >>"$src" ;;
    *.program)
      if [ "$lang" = c ]; then programs=$((programs + 1)) want=$PROGRAM; else cxx_programs=$((cxx_programs + 1)) want=$CXX_PROGRAM; fi
      if ! cmp -s "$f" "$want"; then
        echo "FAIL: the complete host at $GUIDE:$line differs from $want:" >&2
        diff "$f" "$want" >&2 || true
        failed=$((failed + 1))
      fi
      ;;
  esac
  # Diagnostics name the guide's own lines.
  case "$f" in
    *.fragment) ;;
    *) { printf '#line %d "%s"\n' "$((line + 1))" "$GUIDE"; cat "$f"; } >"$src" ;;
  esac
  modes=("c11")
  [ "$lang" = c ] || modes=("c++17" "c++17 -fno-exceptions" "c++20" "c++20 -fno-exceptions")
  for mode in "${modes[@]}"; do
    # shellcheck disable=SC2206
    flags=(-std=$mode)
    if [ "$lang" = c ]; then
      cmd=("$CC" "${flags[@]}" "${common[@]}" -x c "$src")
    else
      cmd=("$CXX" "${flags[@]}" "${common[@]}" -x c++ "$src")
    fi
    if "${cmd[@]}" 2>"$f.log"; then
      echo "ok   $GUIDE:$line ($mode$(case "$f" in *.fragment) echo ", fragment" ;; *.program) echo ", program" ;; esac))"
    else
      echo "FAIL $GUIDE:$line ($mode): the block does not compile:" >&2
      cat "$f.log" >&2
      failed=$((failed + 1))
    fi
  done
done
[ "$programs" -le 1 ] || { echo "FAIL: more than one block is marked as the program" >&2; failed=$((failed + 1)); }
[ "$cxx_programs" -le 1 ] || { echo "FAIL: more than one block is marked as the C++ program" >&2; failed=$((failed + 1)); }
[ "$failed" -eq 0 ] || { echo "host guide: $failed block(s) failed" >&2; exit 1; }
echo "host guide: every block compiles"
