#!/usr/bin/env bash
# Installs a built amd64 package into a fresh Debian 12 root file system (the shared
# fresh-machine tool; run as root) and checks it there: the program runs, the service user
# exists in dialout, the files have their owners and modes, an edited settings file survives a
# reinstall, removing keeps the settings file and purging removes it.
# Usage: tests/package/fresh_install.sh PATH/positioning-gateway_VERSION_amd64.deb
set -euo pipefail

deb=$(realpath "$1")
root=$(cd "$(dirname "$0")/../.." && pwd)
tool=${FRESH_MACHINE:-}
for candidate in "$root/../shared/tools/fresh-machine" /work/shared/tools/fresh-machine; do
    [ -z "$tool" ] && [ -x "$candidate" ] && tool=$candidate
done
[ -n "$tool" ] || { echo "fresh_install: no fresh-machine tool (set FRESH_MACHINE)" >&2; exit 1; }

# The tool runs a command in a clone of a git repository: one that holds the package and the
# checks.
work=$(mktemp -d /tmp/gateway-fresh-install.XXXXXX)
trap 'rm -rf "$work"' EXIT
cp "$deb" "$work/"
cat >"$work/check" <<'CHECK'
#!/bin/bash
set -euo pipefail
fail() { echo "fresh_install: FAILED: $*"; exit 1; }
apt() { DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 -q -y "$@"; }
apt update >/dev/null
apt install --no-install-recommends ./positioning-gateway_*.deb >install.log 2>&1 ||
    { cat install.log; fail "apt install"; }
# (sudo's own postinst warns that a chroot has no init system; that is not ours.)
grep -iE 'warning|error' install.log | grep -v '^invoke-rc.d: WARNING: No init system' &&
    fail "the installation printed warnings"

version=$(positioning_gateway --version)
[[ "$version" =~ ^positioning_gateway\ [0-9]+\.[0-9]+\.[0-9]+$ ]] || fail "--version printed '$version'"
echo "installed: $version"
positioning_gateway --help | grep -q '^  GATEWAY_BROKER_HOST (default: `localhost`)$' || fail "--help"

getent passwd positioning-gateway | grep -q ':/nonexistent:/usr/sbin/nologin$' || fail "user: $(getent passwd positioning-gateway)"
id -nG positioning-gateway | tr ' ' '\n' | grep -qx dialout || fail "not in dialout: $(id -nG positioning-gateway)"
check_mode() {
    local got
    got=$(stat -c '%a %U:%G' "$1")
    [ "$got" = "$2" ] || fail "$1 is $got, expected $2"
}
check_mode /usr/bin/positioning_gateway "755 root:root"
check_mode /etc/positioning-gateway/gateway.env "640 root:positioning-gateway"
check_mode /etc/sudoers.d/positioning-gateway "440 root:root"
check_mode /lib/systemd/system/positioning-gateway.service "644 root:root"
visudo -c >/dev/null || fail "visudo -c"
sudo -l -U positioning-gateway 2>/dev/null | grep -q 'NOPASSWD: /usr/sbin/reboot ""' || fail "sudo -l"

# An edited settings file is kept on reinstall, with its group and mode.
sed -i 's/^GATEWAY_MQTT_PASSWORD=$/GATEWAY_MQTT_PASSWORD=secret/' /etc/positioning-gateway/gateway.env
apt install --reinstall --no-install-recommends ./positioning-gateway_*.deb >reinstall.log 2>&1 ||
    { cat reinstall.log; fail "reinstall"; }
grep -qx 'GATEWAY_MQTT_PASSWORD=secret' /etc/positioning-gateway/gateway.env || fail "edit lost on reinstall"
check_mode /etc/positioning-gateway/gateway.env "640 root:positioning-gateway"

apt remove positioning-gateway >/dev/null 2>&1 || fail "remove"
[ ! -e /usr/bin/positioning_gateway ] || fail "program left after remove"
[ -f /etc/positioning-gateway/gateway.env ] || fail "settings file gone after remove"
apt purge positioning-gateway >/dev/null 2>&1 || fail "purge"
[ ! -e /etc/positioning-gateway/gateway.env ] || fail "settings file left after purge"
[ ! -e /etc/sudoers.d/positioning-gateway ] || fail "sudoers rule left after purge"
echo "fresh_install: OK"
CHECK
chmod +x "$work/check"
git -C "$work" init -q
git -C "$work" add -A
git -C "$work" -c user.name=test -c user.email=test@localhost commit -qm "package under test"
"$tool" "$work" ./check
