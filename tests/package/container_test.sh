#!/usr/bin/env bash
# The amd64 package on a booted Debian 12 (systemd-nspawn; run as root): installed into the root
# file system as an image build would (no systemd running), then, booted: enabled, started,
# serving over TLS from a simulated device on a pseudo-terminal, without capabilities; the
# watchdog, a bad setting, a late broker and the journal where the program has those features;
# an upgrade over edited settings without a terminal; the reboot command rebooting the container
# through the path unit; after the reboot, serving again; the map's broker snippet as the guides
# have it, purge, and mosquitto restarted after it; the upgrade from the released
# 1.0.0 (its settings file was a conffile). The checks themselves are container_checks.sh.
# Usage: tests/package/container_test.sh BUILD_DIR   (a build whose package tests ran: build/plain)
# Exits 77 with one line when the container cannot boot here. GATEWAY_CONTAINER_KEEP=1 leaves a
# failed run's container running.
#
# The root file system is the fresh-machine tool's (/tmp/fresh-debian12/root.tar) with systemd,
# mosquitto and the packages' dependencies added by apt in a chroot, cached in
# /tmp/gateway-container keyed by that package list; the released package is built once from
# its tree into BUILD_DIR/../released-1.0.0. The container is driven with nsenter into its
# PID 1's namespaces: --register=no leaves no machined to talk to, and a command entered that
# way gets its exit status and output back directly.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
project=$(cd "$here/../.." && pwd)
build=$(realpath "$1")
# The tree the released 1.0.0 package was built from (the last with the conffile and sudo).
released_rev=de3ff61

say() { echo "container_test: $*"; }
fail() { say "FAILED: $*"; exit 1; }
skip() { say "SKIPPED: $*"; exit 77; }

[ "$(id -u)" -eq 0 ] || skip "needs root (systemd-nspawn)"
command -v systemd-nspawn >/dev/null || skip "systemd-nspawn is not installed (package systemd-container)"
deb=$(ls "$build"/tests/package/deb/positioning-gateway_*_amd64.deb 2>/dev/null) ||
    fail "no amd64 package in $build/tests/package/deb (ctest -L package builds it)"
simulator=$build/tools/positioning_master_sim
[ -x "$simulator" ] || fail "no simulator at $simulator"
started=$(date +%s)

cache=/tmp/gateway-container
mkdir -p "$cache"
base=/tmp/fresh-debian12/root.tar
if [ ! -s "$base" ]; then
    tool=${FRESH_MACHINE:-}
    for candidate in "$project/../shared/tools/fresh-machine" /work/shared/tools/fresh-machine; do
        [ -z "$tool" ] && [ -x "$candidate" ] && tool=$candidate
    done
    [ -n "$tool" ] || fail "no $base and no fresh-machine tool to make it (set FRESH_MACHINE)"
    say "making $base with $tool"
    "$tool" "$project" true >/dev/null
fi

# ---- the released package, built once from its tree ----
released_dir=$build/../released-1.0.0
released=$(ls "$released_dir"/build/positioning-gateway_1.0.0_amd64.deb 2>/dev/null || true)
if [ -z "$released" ]; then
    say "building the released 1.0.0 package from $released_rev (once; log: $released_dir/build.log)"
    rm -rf "$released_dir" && mkdir -p "$released_dir/src"
    git -C "$project" archive "$released_rev" | tar -x -C "$released_dir/src"
    { cmake -S "$released_dir/src" -B "$released_dir/build" -DCMAKE_BUILD_TYPE=Release \
        -DBUILD_TESTING=OFF -DGATEWAY_BUILD_BENCHMARKS=OFF -DCMAKE_INSTALL_PREFIX=/usr &&
      cmake --build "$released_dir/build" -j "${JOBS:-$(nproc)}" &&
      (cd "$released_dir/build" && cpack -G DEB); } >"$released_dir/build.log" 2>&1 ||
        { tail -n 30 "$released_dir/build.log"; fail "building the released package"; }
    released=$(ls "$released_dir"/build/positioning-gateway_1.0.0_amd64.deb)
fi

# ---- the prepared root file system ----
depends_of() { dpkg-deb -f "$1" Depends | tr ',' '\n' | awk '{ print $1 }'; }
packages=$( { printf '%s\n' systemd systemd-sysv dbus mosquitto mosquitto-clients
              depends_of "$deb"; depends_of "$released"; } | sort -u | tr '\n' ' ')
key=$( { stat -c '%s %Y' "$base"; echo "$packages"; } | sha256sum | cut -c1-16)
prepared=$cache/root-$key.tar

chroot_mounts() {
    mount -t proc proc "$1/proc"
    mount -t sysfs sys "$1/sys"
    mount --rbind /dev "$1/dev"
    mount --make-rslave "$1/dev"
}
chroot_unmounts() {
    for m in dev sys proc; do umount -R -l "$1/$m" 2>/dev/null || true; done
}
in_chroot() {
    chroot "$1" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8 "${@:2}"
}

if [ ! -s "$prepared" ]; then
    say "preparing the root file system (once): $packages"
    dir=$(mktemp -d "$cache/prepare.XXXXXX")
    tar -xf "$base" -C "$dir"
    cp /etc/resolv.conf "$dir/etc/resolv.conf"
    chroot_mounts "$dir"
    if ! in_chroot "$dir" bash -c "apt-get update -q && DEBIAN_FRONTEND=noninteractive \
            apt-get install -y -q --no-install-recommends $packages && apt-get clean" \
            >"$cache/prepare.log" 2>&1; then
        chroot_unmounts "$dir"
        rm -rf --one-file-system "$dir"
        tail -n 20 "$cache/prepare.log"
        fail "apt in the chroot (log: $cache/prepare.log)"
    fi
    chroot_unmounts "$dir"
    rm -f "$cache"/root-*.tar   # those of other package lists
    tar -C "$dir" -cf "$prepared.part" . && mv "$prepared.part" "$prepared"
    rm -rf --one-file-system "$dir"
fi

# ---- this run's root: the packages, the simulator, the checks, test certificates ----
root=$(mktemp -d "$cache/run.XXXXXX")
nspawn_pid=""
cleanup() {
    local status=$?
    if [ "$status" -ne 0 ] && [ -n "${GATEWAY_CONTAINER_KEEP:-}" ] && [ -n "$nspawn_pid" ]; then
        say "kept for a look: nsenter -t $init_pid -m -u -i -n -p bash; then kill $nspawn_pid"
        return
    fi
    if [ -n "$nspawn_pid" ] && kill -0 "$nspawn_pid" 2>/dev/null; then
        kill -TERM "$nspawn_pid" 2>/dev/null || true
        for _ in $(seq 100); do kill -0 "$nspawn_pid" 2>/dev/null || break; sleep 0.1; done
        kill -KILL "$nspawn_pid" 2>/dev/null || true
    fi
    chroot_unmounts "$root"
    rm -rf --one-file-system "$root"
}
trap cleanup EXIT
tar -xf "$prepared" -C "$root"
mkdir -p "$root/root/pkg" "$root/root/tls"
cp "$deb" "$root/root/pkg/new.deb"
cp "$released" "$root/root/pkg/released.deb"
install -m 0755 "$simulator" "$root/usr/local/bin/positioning_master_sim"
install -m 0755 "$here/container_checks.sh" "$root/root/checks.sh"

# repack SOURCE DEST VERSION [TEMPLATE_LINE]: the package with another version and, given a line,
# that line added to the settings template.
repack() {
    local dir
    dir=$(mktemp -d)
    dpkg-deb -R "$1" "$dir"
    sed -i "s/^Version: .*/Version: $3/" "$dir/DEBIAN/control"
    if [ -n "${4:-}" ]; then
        echo "$4" >>"$dir/usr/share/positioning-gateway/gateway.env"
        (cd "$dir" && find usr lib -type f -exec md5sum {} + | sort -k2 >DEBIAN/md5sums)
    fi
    dpkg-deb --root-owner-group -b "$dir" "$2" >/dev/null
    rm -rf "$dir"
}
version=$(dpkg-deb -f "$deb" Version)
if dpkg --compare-versions "$version" le 1.0.0; then
    say "the package is still version $version, as released: the test gives it $version+1 to upgrade to"
    version=$version+1
    repack "$deb" "$root/root/pkg/new.deb" "$version"
fi
# The upgrade: a higher version with a changed template.
repack "$deb" "$root/root/pkg/upgrade.deb" "$version+upgrade1" "# (a line changed by the upgrade test)"

# A CA and the broker's certificate for localhost.
tls=$root/root/tls
openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=container-test-ca \
    -keyout "$tls/ca.key" -out "$tls/ca.pem" 2>/dev/null
openssl req -newkey rsa:2048 -nodes -subj /CN=localhost -keyout "$tls/broker.key" \
    -out "$tls/broker.csr" 2>/dev/null
openssl x509 -req -in "$tls/broker.csr" -CA "$tls/ca.pem" -CAkey "$tls/ca.key" -CAcreateserial \
    -days 2 -extfile <(printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\n') \
    -out "$tls/broker.pem" 2>/dev/null

# ---- installed as an image build would: no systemd running ----
chroot_mounts "$root"
in_chroot "$root" bash /root/checks.sh install
chroot_unmounts "$root"

# ---- booted ----
console=$cache/console.log
: >"$console"
init_pid=""
# The unified cgroup hierarchy and the bpf() call let the container's systemd enforce
# DevicePolicy=/DeviceAllow= (a BPF device program), which nspawn otherwise forbids.
boot() {
    SYSTEMD_NSPAWN_UNIFIED_HIERARCHY=1 systemd-nspawn -b --register=no --keep-unit \
        --private-network --system-call-filter=bpf -D "$root" >>"$console" 2>&1 </dev/null &
    nspawn_pid=$!
    init_pid=""
    # nspawn's child becomes the container's systemd once its namespaces are set up.
    local child
    for _ in $(seq 200); do
        child=$(pgrep -P "$nspawn_pid" | head -n 1) || true
        if [ -n "$child" ] && [ "$(cat "/proc/$child/comm" 2>/dev/null)" = systemd ]; then
            init_pid=$child
            break
        fi
        kill -0 "$nspawn_pid" 2>/dev/null || break
        sleep 0.1
    done
    [ -n "$init_pid" ] || return 1
    # "offline" until systemd has set itself up, then "starting" until the boot is done.
    local state
    for _ in $(seq 600); do
        state=$(inside_raw systemctl is-system-running 2>/dev/null || true)
        case "$state" in running | degraded) return 0 ;; esac
        kill -0 "$nspawn_pid" 2>/dev/null || return 1
        sleep 0.1
    done
    return 1
}
inside_raw() {
    nsenter -t "$init_pid" -m -u -i -n -p -- /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin \
        HOME=/root LANG=C.UTF-8 "$@"
}
inside() { inside_raw timeout 300 bash /root/checks.sh "$@"; }
# wait_for_exit SECONDS: nspawn ends within SECONDS; its exit status in $exit_status.
wait_for_exit() {
    local tries=$(($1 * 10))
    while kill -0 "$nspawn_pid" 2>/dev/null; do
        tries=$((tries - 1))
        [ "$tries" -gt 0 ] || return 1
        sleep 0.1
    done
    exit_status=0
    wait "$nspawn_pid" || exit_status=$?
    nspawn_pid=""
}

# An interface besides lo, in the container's own network namespace, for the gateway to name
# itself by (the test network 198.18.0.0/15).
add_interface() {
    nsenter -t "$init_pid" -n sh -c 'ip link add gw0 type veth peer name gw1 &&
        ip addr add 198.18.0.1/24 dev gw0 && ip link set gw0 up && ip link set gw1 up'
}

boot_start=$(date +%s.%N)
boot || skip "the container does not boot here (console: $console)"
say "booted in $(awk -v a="$boot_start" -v b="$(date +%s.%N)" 'BEGIN { printf "%.1f", b - a }') s"
add_interface || fail "no veth pair in the container's network namespace"
inside setup
inside first-check
inside serve
inside device-policy
inside watchdog
inside bad-setting
inside journal
inside late-broker
inside operator
inside health
inside no-adapter
inside large-message
inside retained-reboot
inside upgrade

reboot_start=$(date +%s.%N)
inside reboot
wait_for_exit 60 || fail "the container did not go down within 60 s of the reboot request"
[ "$exit_status" = 133 ] || fail "the container ended with status $exit_status, not a reboot (133)"
say "ok: the reboot request rebooted the container through the path unit, down after $(awk -v a="$reboot_start" -v b="$(date +%s.%N)" 'BEGIN { printf "%.1f", b - a }') s"

boot || fail "the container did not boot again after the reboot"
add_interface || fail "no veth pair in the container's network namespace"
inside after-reboot
inside map-snippet
inside purge
inside broker-after-purge
inside released-upgrade unchanged
inside purge "after 1.0.0 and an upgrade"
inside released-upgrade edited
inside purge "after 1.0.0, edited, and an upgrade"

inside_raw systemctl poweroff
wait_for_exit 60 || fail "the container did not power off"
say "passed in $(($(date +%s) - started)) s"
