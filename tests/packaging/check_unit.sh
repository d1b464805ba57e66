#!/bin/sh
# Checks the configured service unit with the service manager's own tools: it must load without a
# single warning (an unknown key is only a warning to systemd, and would silently drop a setting)
# and its sandbox must rate an exposure of at most 3.0. Exits 77 (skipped) without systemd-analyze.
# Usage: check_unit.sh <configured unit (gatewarden.service, gatewarden-relay.service)> <its built binary>
set -eu
unit=$1
binary=$2
if ! command -v systemd-analyze >/dev/null 2>&1; then
  echo "SKIP: systemd-analyze not found (Debian package systemd); the service unit is not checked"
  exit 77
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# verify wants the program to exist: point the copy at the built one.
name=$(basename "$unit")
sed "s|^ExecStart=[^ ]*|ExecStart=$binary|" "$unit" >"$work/$name"

if ! systemd-analyze verify --man=no "$work/$name" >"$work/verify.out" 2>&1; then
  echo "FAIL: systemd-analyze verify failed:"
  cat "$work/verify.out"
  exit 1
fi
if [ -s "$work/verify.out" ]; then
  echo "FAIL: systemd-analyze verify warned:"
  cat "$work/verify.out"
  exit 1
fi

systemd-analyze security --offline=true "$work/$name" >"$work/security.out" 2>&1 || true
level=$(sed -n "s/.*Overall exposure level for $name: \\([0-9.]*\\).*/\\1/p" "$work/security.out")
if [ -z "$level" ]; then
  echo "FAIL: no exposure level in the output of systemd-analyze security:"
  cat "$work/security.out"
  exit 1
fi
echo "exposure level: $level (at most 3.0)"
if ! awk -v l="$level" 'BEGIN { exit !(l <= 3.0) }'; then
  grep '✗' "$work/security.out" || true
  echo "FAIL: exposure level $level is above 3.0"
  exit 1
fi
