#!/bin/sh
# Builds the Debian packages (gatewarden and gatewarden-tools) from a build directory configured
# with any prefix (the tests' build directory has the default /usr/local) and checks them: every
# file under /usr and none under /usr/local, the test tools in their own package, the man pages,
# the copyright and changelog files, the Prometheus rules and dashboard, the maintainer scripts,
# conffiles for anything under /etc, the dependencies, the unit's ExecStart naming
# /usr/bin/gatewarden, the hardening of every program (check_hardening.sh), and the daemon finding
# the companion programs installed with it.
# Then installs with cmake --install into a prefix of its own and checks the unit and man page there.
# Exits 77 (skipped) without cpack's Debian tools.
# Usage: check_package.sh <build directory> [hardened | plain]
set -eu
build=$1
hardening=${2:-hardened}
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
tools_deb=$(ls "$work"/pkg/gatewarden-tools_*.deb)
dpkg-deb -c "$deb" | awk '{print $6}' >"$work/files"
dpkg-deb -c "$tools_deb" | awk '{print $6}' >"$work/tools_files"
for f in ./usr/bin/gatewarden ./usr/bin/ding-relay \
  ./usr/lib/gatewarden/robot-send \
  ./usr/lib/systemd/system/gatewarden.service ./usr/lib/systemd/system/gatewarden-relay.service \
  ./usr/share/man/man8/gatewarden.8.gz ./usr/share/man/man8/ding-relay.8.gz \
  ./usr/share/doc/gatewarden/README.md ./usr/share/doc/gatewarden/copyright \
  ./usr/share/doc/gatewarden/changelog.gz \
  ./usr/share/doc/gatewarden/config.example.json ./usr/share/doc/gatewarden/relay.example.json \
  ./usr/share/doc/gatewarden/configuration.md ./usr/share/doc/gatewarden/operations.md \
  ./usr/share/doc/gatewarden/fleet.md ./usr/share/doc/gatewarden/design.md \
  ./usr/share/doc/gatewarden/performance.md \
  ./usr/share/gatewarden/gatewarden-rules.yml ./usr/share/gatewarden/gatewarden-dashboard.json; do
  grep -qx "$f" "$work/files" || fail "$f missing from the package: $(cat "$work/files")"
done
for f in ./usr/bin/ga-node-sim ./usr/bin/ding-sink ./usr/share/man/man1/ga-node-sim.1.gz \
  ./usr/share/man/man1/ding-sink.1.gz ./usr/share/doc/gatewarden-tools/copyright \
  ./usr/share/doc/gatewarden-tools/changelog.gz; do
  grep -qx "$f" "$work/tools_files" || fail "$f missing from gatewarden-tools: $(cat "$work/tools_files")"
done
if grep -Eq 'ga-node-sim|ding-sink' "$work/files"; then fail "test tools in the daemon's package"; fi
for list in "$work/files" "$work/tools_files"; do
  if grep -v '^\./usr/' "$list" | grep -v '^\./$' | grep -q .; then
    fail "files outside /usr: $(grep -v '^\./usr/' "$list")"
  fi
  if grep -q '^\./usr/local' "$list"; then fail "files under /usr/local"; fi
done
# The maintainer's address is a setting of the build, never a local one.
maintainer=$(dpkg-deb -f "$deb" Maintainer)
case $maintainer in *@localhost* | "") fail "Maintainer: $maintainer" ;; esac
[ "$(dpkg-deb -f "$tools_deb" Maintainer)" = "$maintainer" ] || fail "tools' maintainer"
# The maintainer scripts, and a conffile for every file the package puts under /etc.
dpkg-deb -e "$deb" "$work/control"
[ -x "$work/control/postinst" ] && [ -x "$work/control/postrm" ] || fail "maintainer scripts"
grep -q 'install -d -m 0750 -o gatewarden -g gatewarden /var/log/gatewarden /var/lib/gatewarden' \
  "$work/control/postinst" || fail "postinst does not create the log and state directories"
grep -q 'install -d -m 0750 -o gatewarden -g gatewarden /var/log/gatewarden-relay' \
  "$work/control/postinst" || fail "postinst does not create the relay's log directory"
for f in $(grep '^\./etc/.*[^/]$' "$work/files" | sed 's/^\.//'); do
  grep -qx "$f" "$work/control/conffiles" 2>/dev/null || fail "$f is not a conffile"
done
# Purge, and only purge, removes what the package made outside its files: a dry run of postrm
# with a stand-in for rm, deluser and delgroup records what each action would remove.
mkdir "$work/bin"
for tool in rm deluser delgroup getent systemctl; do
  printf '#!/bin/sh\necho "%s $*" >>"%s"\n' "$tool" "$work/calls" >"$work/bin/$tool"
  chmod +x "$work/bin/$tool"
done
for action in remove upgrade purge; do
  : >"$work/calls"
  PATH="$work/bin:$PATH" sh "$work/control/postrm" "$action" || fail "postrm $action failed"
  if [ "$action" = purge ]; then
    grep -qx 'rm -rf /etc/gatewarden /var/log/gatewarden /var/log/gatewarden-relay /var/lib/gatewarden' \
      "$work/calls" ||
      fail "postrm purge: $(cat "$work/calls")"
    grep -q '^deluser --system --quiet gatewarden$' "$work/calls" || fail "purge keeps the user"
  elif grep -Eq '^(rm|deluser|delgroup) ' "$work/calls"; then
    fail "postrm $action removes: $(cat "$work/calls")"
  fi
done

depends=$(dpkg-deb -f "$deb" Depends)
echo "Depends: $depends"
for dep in adduser libc6 libssl3 libmariadb3 libfmt9 libcpp-httplib0.11; do
  echo "$depends" | grep -q "$dep" || fail "dependency $dep missing"
done

dpkg-deb -x "$deb" "$work/root"
dpkg-deb -x "$tools_deb" "$work/root"
if [ "$hardening" = hardened ]; then
  sh "$(dirname "$0")/check_hardening.sh" "$work"/root/usr/bin/* \
    "$work/root/usr/lib/gatewarden/robot-send" || fail "programs not hardened or not stripped"
fi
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
