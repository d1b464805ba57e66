#!/bin/sh
# Builds the Debian package from a build directory configured with any prefix (the tests' build
# directory has the default /usr/local) and checks it: every file under /usr and none under
# /usr/local, the man pages, the dependencies, the unit's ExecStart naming /usr/bin/gatewarden, and
# the daemon finding the companion programs installed with it.
# Then installs with cmake --install into a prefix of its own and checks the unit and man page there.
# Exits 77 (skipped) without cpack's Debian tools.
# Usage: check_package.sh <build directory>
set -eu
build=$1
for tool in cpack dpkg-deb dpkg-shlibdeps; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "SKIP: $tool not found; the package is not checked"
    exit 77
  fi
done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() {
  echo "FAIL: $*"
  exit 1
}

if ! cpack --config "$build/CPackConfig.cmake" -G DEB -B "$work/pkg" >"$work/cpack.out" 2>&1; then
  cat "$work/cpack.out"
  fail "cpack failed"
fi
deb=$(ls "$work"/pkg/gatewarden_*.deb)
dpkg-deb -c "$deb" | awk '{print $6}' >"$work/files"
for f in ./usr/bin/gatewarden ./usr/bin/ga-node-sim ./usr/bin/ding-sink ./usr/bin/ding-relay \
  ./usr/lib/gatewarden/robot-send \
  ./usr/lib/systemd/system/gatewarden.service ./usr/lib/systemd/system/gatewarden-relay.service \
  ./usr/share/man/man8/gatewarden.8.gz ./usr/share/man/man8/ding-relay.8.gz \
  ./usr/share/doc/gatewarden/README.md \
  ./usr/share/doc/gatewarden/config.example.json ./usr/share/doc/gatewarden/relay.example.json \
  ./usr/share/doc/gatewarden/configuration.md ./usr/share/doc/gatewarden/operations.md \
  ./usr/share/doc/gatewarden/fleet.md ./usr/share/doc/gatewarden/design.md \
  ./usr/share/doc/gatewarden/performance.md; do
  grep -qx "$f" "$work/files" || fail "$f missing from the package: $(cat "$work/files")"
done
if grep -v '^\./usr/' "$work/files" | grep -v '^\./$' | grep -q .; then
  fail "files outside /usr: $(grep -v '^\./usr/' "$work/files")"
fi
if grep -q '^\./usr/local' "$work/files"; then fail "files under /usr/local"; fi

depends=$(dpkg-deb -f "$deb" Depends)
echo "Depends: $depends"
for dep in adduser libc6 libssl3 libmariadb3 libfmt9 libcpp-httplib0.11; do
  echo "$depends" | grep -q "$dep" || fail "dependency $dep missing"
done

dpkg-deb -x "$deb" "$work/root"
# The long-lived daemon needs neither the HTTP library nor OpenSSL of its own: only the robot-send
# helper does (libmariadb may still bring OpenSSL along).
for program in gatewarden ding-relay; do
  needed=$(readelf -d "$work/root/usr/bin/$program" | grep NEEDED)
  if echo "$needed" | grep -Eq 'httplib|libssl|libcrypto'; then fail "$program links: $needed"; fi
done
exec_start=$(grep '^ExecStart=' "$work/root/usr/lib/systemd/system/gatewarden.service")
[ "$exec_start" = "ExecStart=/usr/bin/gatewarden -f /etc/gatewarden/config.json" ] ||
  fail "unit says $exec_start"
grep -q '^Documentation=file:///usr/share/doc/gatewarden/README.md' \
  "$work/root/usr/lib/systemd/system/gatewarden.service" || fail "unit documentation path"
relay_start=$(grep '^ExecStart=' "$work/root/usr/lib/systemd/system/gatewarden-relay.service")
[ "$relay_start" = "ExecStart=/usr/bin/ding-relay -f /etc/gatewarden/relay.json" ] ||
  fail "relay unit says $relay_start"
gzip -dc "$work/root/usr/share/man/man8/gatewarden.8.gz" | grep -q '^\.TH GATEWARDEN 8' ||
  fail "man page"
gzip -dc "$work/root/usr/share/man/man8/ding-relay.8.gz" | grep -q '^\.TH DING-RELAY 8' ||
  fail "relay man page"

# The daemon finds the companions installed with it: a test alarm to a closed loopback port gets as
# far as the robot-send helper's connection attempt.
companions_work() {  # installed daemon binary
  printf '%s' '{"access_token":"pkg-token-1","secret":"SECpkg-secret-1","ding_endpoint":"http://127.0.0.1:1"}' \
    >"$work/alarm.json"
  out=$("$1" -f "$work/alarm.json" -test-alarm "package check" 2>&1) && fail "$1: test alarm sent?"
  [ "$out" = "test alarm failed: cannot connect to 127.0.0.1:1" ] || fail "$1 -test-alarm: $out"
}
companions_work "$work/root/usr/bin/gatewarden"
# The relay finds the same companion: its -t checks for it, as the daemon's does.
relay_finds_companion() {  # installed ding-relay binary
  printf '%s' '{"listen":"127.0.0.1:9095","robots":{"ops":{"access_token":"pkg-token-1","secret":"SECpkg-secret-1"}}}' \
    >"$work/relay.json"
  out=$("$1" -f "$work/relay.json" -t 2>&1) || fail "$1 -t: $out"
}
relay_finds_companion "$work/root/usr/bin/ding-relay"

# cmake --install: the unit follows the prefix given at install time.
cmake --install "$build" --prefix "$work/inst" >"$work/install.out" 2>&1 || {
  cat "$work/install.out"
  fail "cmake --install failed"
}
grep -qx "ExecStart=$work/inst/bin/gatewarden -f /etc/gatewarden/config.json" \
  "$work/inst/lib/systemd/system/gatewarden.service" || fail "installed unit's ExecStart"
[ -s "$work/inst/share/man/man8/gatewarden.8.gz" ] || fail "man page not installed"
[ -s "$work/inst/share/man/man8/ding-relay.8.gz" ] || fail "relay man page not installed"
companions_work "$work/inst/bin/gatewarden"
relay_finds_companion "$work/inst/bin/ding-relay"
grep -qx "ExecStart=$work/inst/bin/ding-relay -f /etc/gatewarden/relay.json" \
  "$work/inst/lib/systemd/system/gatewarden-relay.service" || fail "installed relay unit's ExecStart"
echo "package and installation checked"
