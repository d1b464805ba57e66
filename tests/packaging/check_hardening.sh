#!/bin/sh
# Checks that each ELF program given is built as Debian hardens its packages and is stripped:
# a position-independent executable, full RELRO (a GNU_RELRO segment and BIND_NOW), the stack
# protector and fortified libc calls (references to __stack_chk_fail and to __*_chk functions),
# and no static symbol table (the dynamic one stays: the daemon names functions in call stacks).
# Usage: check_hardening.sh <program>...
set -eu
status=0
for bin in "$@"; do
  problems=""
  readelf -h "$bin" | grep -Eq 'Type:[[:space:]]+DYN' || problems="$problems not-PIE"
  readelf -d "$bin" | grep -Eq 'FLAGS_1.*PIE' || problems="$problems no-PIE-flag"
  readelf -lW "$bin" | grep -q 'GNU_RELRO' || problems="$problems no-RELRO"
  readelf -d "$bin" | grep -Eq 'BIND_NOW|FLAGS_1.* NOW' || problems="$problems no-BIND_NOW"
  syms=$(readelf --dyn-syms -W "$bin")
  echo "$syms" | grep -q '__stack_chk_fail' || problems="$problems no-stack-protector"
  echo "$syms" | grep -Eq ' __[a-z_]+_chk(@|$)' || problems="$problems no-fortify"
  if readelf -SW "$bin" | grep -q ' \.symtab '; then problems="$problems not-stripped"; fi
  if [ -n "$problems" ]; then
    echo "FAIL: $bin:$problems"
    status=1
  else
    echo "hardened: $bin"
  fi
done
exit $status
