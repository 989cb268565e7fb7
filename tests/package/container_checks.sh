#!/bin/bash
# The checks of tests/package/container_test.sh, run inside the booted container, one step per
# call: container_checks.sh STEP. The packages are in /root/pkg (new.deb, upgrade.deb: the same
# with a higher version and a changed template, released.deb: 1.0.0), the simulator in
# /usr/local/bin, the test certificates in /root/tls (ca.pem, broker.pem, broker.key). Checks that need a feature the installed
# program lacks say so in one line and are skipped.
set -euo pipefail

id=gw-test
unit=positioning-gateway.service
settings=/etc/positioning-gateway/gateway.env
template=/usr/share/positioning-gateway/gateway.env
bind='{"head":{"message_type":5000},"body":{"dev_id":"app-1","id":"1"}}'

say() { echo "container_test: $*"; }
ok() { say "ok: $*"; }
fail() {
    say "FAILED: $*"
    systemctl status --no-pager -n 20 "$unit" 2>&1 | sed 's/^/    /' || true
    exit 1
}
skip() { say "SKIPPED: $*"; }
# Any other command that fails ends the step with a line naming it.
set -E
trap 'fail "line $LINENO: $BASH_COMMAND"' ERR
# apt_run WHAT ARGS...: apt-get without a terminal; fails on an error and on a printed warning
# (but for one that $expected_warning matches).
expected_warning='^$'
apt_run() {
    local what=$1 log=/root/apt.log
    shift
    DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=60 -q -y "$@" </dev/null \
        >"$log" 2>&1 || { cat "$log"; fail "$what: apt-get $*"; }
    if grep -iE 'warning|error' "$log" | grep -vE "$expected_warning"; then
        fail "$what printed warnings"
    fi
}
now() { date +%s.%N; }
seconds_since() { awk -v a="$1" -v b="$(now)" 'BEGIN { printf "%.1f", b - a }'; }
prop() { systemctl show -p "$1" --value "$unit"; }

# What the installed program can do, from its --help and the strings it carries.
has_setting() { positioning_gateway --help | grep -q "^  $1 "; }
has_notify() { grep -qaE 'sd_notify|NOTIFY_SOCKET' /usr/bin/positioning_gateway; }
has_config_exit() { positioning_gateway --help | grep -qE '^  78 '; }
has_priorities() { grep -qa JOURNAL_STREAM /usr/bin/positioning_gateway; }
has_check() { positioning_gateway --help | grep -q -- '--check'; }
has_reload_check() { positioning_gateway --help | grep -q -- '--reload-check'; }

# journal_since TIME: the unit's lines since TIME, text only.
journal_since() { journalctl -u "$unit" --since "$1" -o cat; }

# answered SECONDS TOPIC MESSAGE: MESSAGE on TOPIC is answered on positioning/<id> within SECONDS
# (tried every half second).
answered() {
    local deadline answer
    deadline=$(awk -v t="$(now)" -v s="$1" 'BEGIN { printf "%.3f", t + s }')
    while awk -v t="$(now)" -v d="$deadline" 'BEGIN { exit !(t < d) }'; do
        answer=$( (mosquitto_sub -h localhost -t "positioning/$id" -C 1 -W 2 2>/dev/null || true) &
                  sleep 0.2
                  mosquitto_pub -h localhost -t "$2" -m "$3" 2>/dev/null || true
                  wait)
        [[ "$answer" == *'"message_type":1'* ]] && return 0
        sleep 0.3
    done
    return 1
}
# served SECONDS: a bind is answered within SECONDS.
served() { answered "$1" "ser2dev/$id" "$bind"; }

# wait_for SECONDS COMMAND...: COMMAND succeeds within SECONDS.
wait_for() {
    local tries=$(($1 * 10))
    shift
    while ! "$@"; do
        tries=$((tries - 1))
        [ "$tries" -gt 0 ] || return 1
        sleep 0.1
    done
}

state_is() { [ "$(prop ActiveState)" = "$1" ]; }
# Links anywhere in /etc/systemd/system that point at the package's units.
unit_links() { find /etc/systemd/system -type l -name 'positioning-gateway*' 2>/dev/null; }

check_mode() {
    local got
    got=$(stat -c '%a %U:%G' "$1")
    [ "$got" = "$2" ] || fail "$1 is $got, expected $2"
}

step_install() {
    apt_run "the installation" install --no-install-recommends /root/pkg/new.deb
    local version
    version=$(positioning_gateway --version)
    [[ "$version" =~ ^positioning_gateway\ [0-9]+\.[0-9]+\.[0-9]+$ ]] || fail "--version printed '$version'"
    positioning_gateway --help | grep -q '^  GATEWAY_BROKER_HOST (default: `localhost`)$' || fail "--help"
    getent passwd positioning-gateway | grep -q ':/nonexistent:/usr/sbin/nologin$' ||
        fail "the service user: $(getent passwd positioning-gateway)"
    id -nG positioning-gateway | tr ' ' '\n' | grep -qx dialout || fail "the service user is not in dialout"
    check_mode /usr/bin/positioning_gateway "755 root:root"
    check_mode /lib/systemd/system/$unit "644 root:root"
    check_mode "$settings" "640 root:positioning-gateway"
    cmp -s "$settings" "$template" || fail "$settings is not the template"
    [ ! -e /etc/sudoers.d/positioning-gateway ] || fail "a sudoers rule was installed"
    [ -z "$(unit_links)" ] || fail "the install enabled units: $(unit_links)"
    ok "install ($version): the user in dialout, the settings file from the template (0640, group positioning-gateway), nothing enabled, no sudo rule"
}

# The board's side: Deviceld.txt, the operator's settings (TLS to the broker, with the CA file
# under /etc/positioning-gateway), the serial device played by the simulator on a
# pseudo-terminal, and the test's drop-in that points the unit at it (DevicePolicy=closed admits
# pseudo-terminals: no DeviceAllow= entry is needed for it).
step_setup() {
    # The minimal root file system has no /etc/hosts; a board has one, with localhost in it.
    [ -s /etc/hosts ] || printf '127.0.0.1\tlocalhost\n::1\t\tlocalhost\n' >/etc/hosts
    printf '%s\n' "$id" >/etc/positioning-gateway/Deviceld.txt
    install -m 0644 /root/tls/ca.pem /etc/positioning-gateway/ca.pem
    install -m 0644 /root/tls/ca.pem /root/tls/broker.pem /etc/mosquitto/certs/
    install -m 0640 -g mosquitto /root/tls/broker.key /etc/mosquitto/certs/
    cat >/etc/mosquitto/conf.d/test.conf <<'EOF'
listener 1883 localhost
allow_anonymous true
listener 8883 localhost
cafile /etc/mosquitto/certs/ca.pem
certfile /etc/mosquitto/certs/broker.pem
keyfile /etc/mosquitto/certs/broker.key
EOF
    systemctl restart mosquitto
    cat >>"$settings" <<'EOF'

# The container test's settings.
GATEWAY_BROKER_PORT=8883
GATEWAY_BROKER_CA_FILE=/etc/positioning-gateway/ca.pem
EOF
    cat >/etc/systemd/system/gw-sim.service <<'EOF'
[Unit]
Description=positioning master simulator on a pseudo-terminal (the container test's device)
Before=positioning-gateway.service
[Service]
ExecStart=/usr/local/bin/positioning_master_sim --link /run/gw-serial --tags 1,2,3 --rate 5
# The device node of a USB serial adapter: group dialout, 0660.
ExecStartPost=/bin/sh -c 'for i in $(seq 50); do [ -L /run/gw-serial ] && break; sleep 0.1; done; \
    tty=$(readlink -f /run/gw-serial); chgrp dialout "$tty"; chmod 0660 "$tty"'
[Install]
WantedBy=multi-user.target
EOF
    mkdir -p /etc/systemd/system/$unit.d
    {
        echo '[Service]'
        echo 'ExecStart='
        echo 'ExecStart=/usr/bin/positioning_gateway /run/gw-serial'
        if has_check; then
            echo 'ExecReload='
            if has_reload_check; then
                echo 'ExecReload=/usr/bin/positioning_gateway --reload-check /run/gw-serial'
            else
                echo 'ExecReload=/usr/bin/positioning_gateway --check /run/gw-serial'
            fi
            echo 'ExecReload=/bin/kill -HUP $MAINPID'
        fi
        if ! has_notify; then
            echo 'Type=simple'
            echo 'WatchdogSec=0'
        fi
    } >/etc/systemd/system/$unit.d/container-test.conf
    has_notify || skip "Type=notify (the program sends no sd_notify): the test runs the unit as Type=simple"
    systemctl daemon-reload
    systemctl enable --now gw-sim.service 2>/dev/null
    wait_for 5 test -L /run/gw-serial || fail "the simulator made no pseudo-terminal"
}

# The settings check as the operator's guide has it, before the first start: the state
# directory is there (the bindings file's directory), the runtime directory is made for the
# check as for the service (the reboot request's), the check passes, and its transient unit
# leaves nothing behind in systemctl --failed, passing or not.
readme_check() {
    systemd-run --quiet --pipe --wait --collect -p User=positioning-gateway -p Group=positioning-gateway \
        -p SupplementaryGroups=dialout -p EnvironmentFile=-/etc/positioning-gateway/gateway.env \
        -p RuntimeDirectory=positioning-gateway -p RuntimeDirectoryPreserve=yes \
        $(systemctl show -p Environment --value positioning-gateway | sed 's/[^ ][^ ]*/-p Environment=&/g') \
        /usr/bin/positioning_gateway --check "$@"
}
step_first_check() {
    if ! has_check; then
        skip "the check before the first start: the program has no --check"
        return
    fi
    [ "$(prop NRestarts)" = 0 ] && [ "$(prop ExecMainPID)" = 0 ] || fail "the gateway ran before its first check"
    check_mode /var/lib/positioning-gateway "700 positioning-gateway:positioning-gateway"
    local out
    out=$(readme_check /run/gw-serial 2>&1) || fail "the check before the first start: $out"
    [[ "$out" == *配置检查通过* ]] || fail "the check printed no summary: $out"
    # A check that fails (a serial path that is no device): exit 78, and still nothing left.
    local status=0
    out=$(readme_check /etc/positioning-gateway/gateway.env 2>&1) || status=$?
    [ "$status" = 78 ] || fail "a failing check ended with $status: $out"
    systemctl --failed --no-legend | grep -q 'run-' && fail "the check left a failed unit: $(systemctl --failed --no-legend)"
    ok "the check before the first start: the state directory there (0700), passed; a failing one 78; no failed unit left"
}

step_serve() {
    systemctl enable "$unit" 2>/dev/null
    [ -L /etc/systemd/system/multi-user.target.wants/$unit ] || fail "systemctl enable made no link"
    local start
    start=$(now)
    systemctl start "$unit" || fail "systemctl start"
    local took
    took=$(seconds_since "$start")
    if has_notify; then
        # Type=notify: start returns once the gateway said READY=1, which it says once it serves.
        served 3 || fail "systemctl start returned (after $took s) but a bind was not answered"
        ok "systemctl start returned after $took s, serving (READY)"
    else
        skip "start returns once serving (READY=1): the program sends no sd_notify"
        served 20 || fail "no bind answered within 20 s of the start"
        ok "serving after $(seconds_since "$start") s"
    fi
    ok "serving over TLS with the CA file in /etc/positioning-gateway"
    # The client identifier is the address of the container's one interface besides lo: the
    # interface query works in the sandbox (AF_NETLINK).
    grep -q " as 198\.18\.0\.1 " /var/log/mosquitto/mosquitto.log ||
        fail "the broker saw no client named by its address: $(grep 'New client' /var/log/mosquitto/mosquitto.log)"
    ok "the client identifier is the interface's address (the interface query works in the sandbox)"
    local pid caps
    pid=$(prop MainPID)
    caps=$(grep -E '^Cap(Inh|Prm|Eff|Bnd|Amb):' /proc/"$pid"/status | awk '{ print $2 }' | sort -u)
    [ "$caps" = 0000000000000000 ] || fail "the gateway holds capabilities: $(grep ^Cap /proc/"$pid"/status)"
    grep -q '^NoNewPrivs:[[:space:]]*1' /proc/"$pid"/status || fail "NoNewPrivs is not set"
    ok "the gateway's process holds no capabilities (CapInh/Prm/Eff/Bnd/Amb 0), NoNewPrivs 1"
    systemctl is-active -q positioning-gateway-reboot.path || fail "the reboot path unit is not active"
    ok "the reboot path unit runs with the gateway"
}

# The device ACL is in force. DevicePolicy=closed lets the pseudo-terminals through (with /dev/null
# and the like), so the test's simulator needs no entry; a device of any other class is refused
# with EPERM before its driver is asked (a node of the unassigned major 240: ENXIO from the kernel).
step_device_policy() {
    [ -e /dev/gw-unknown ] || mknod -m 0666 /dev/gw-unknown c 240 0
    local reason
    reason=$( (exec 3<>/dev/gw-unknown) 2>&1 || true)
    [[ "$reason" == *"No such device or address"* ]] || fail "opening major 240 outside the unit: $reason"
    mkdir -p /run/systemd/system/$unit.d
    printf '[Service]\nExecStart=\nExecStart=/usr/bin/positioning_gateway /dev/gw-unknown\n' \
        >/run/systemd/system/$unit.d/devices.conf
    systemctl daemon-reload
    local since
    since=$(date '+%Y-%m-%d %H:%M:%S')
    systemctl restart --no-block "$unit"
    wait_for 15 sh -c "journalctl -u $unit --since '$since' -o cat | grep -q 'gw-unknown - Operation not permitted'" ||
        fail "the unit opened a device outside its DeviceAllow= list: $(journalctl -u $unit --since "$since" -o cat | grep gw-unknown)"
    rm /run/systemd/system/$unit.d/devices.conf
    systemctl daemon-reload
    systemctl restart "$unit"
    served 15 || fail "not serving after the device test"
    ok "DevicePolicy=closed is in force: a device outside DeviceAllow= is refused (EPERM, ENXIO outside the unit)"
}

step_watchdog() {
    if ! has_notify; then
        skip "watchdog restart: the program sends no sd_notify"
        return
    fi
    mkdir -p /run/systemd/system/$unit.d
    printf '[Service]\nWatchdogSec=3\n' >/run/systemd/system/$unit.d/watchdog.conf
    systemctl daemon-reload
    systemctl restart "$unit"
    served 5 || fail "not serving with the short watchdog"
    local pid restarts start
    pid=$(prop MainPID)
    restarts=$(prop NRestarts)
    start=$(now)
    systemctl kill --signal=SIGSTOP "$unit"   # every process of the unit, every thread
    wait_for 30 sh -c "[ \"\$(systemctl show -p NRestarts --value $unit)\" -gt $restarts ]" ||
        fail "a stopped gateway was not restarted by the watchdog"
    served 15 || fail "not serving after the watchdog's restart"
    [ "$(prop MainPID)" != "$pid" ] || fail "the same process serves"
    ok "a gateway stopped with SIGSTOP was restarted by the watchdog (WatchdogSec=3), serving again after $(seconds_since "$start") s"
    rm -f /run/systemd/system/$unit.d/watchdog.conf
    systemctl daemon-reload
    systemctl restart "$unit"
    served 5 || fail "not serving after the watchdog test"
}

step_bad_setting() {
    if ! has_config_exit; then
        skip "a bad setting ends in failed, not restarted: the program has no exit status 78"
        return
    fi
    cp "$settings" /root/settings.saved
    echo 'GATEWAY_BROKER_PORT=70000' >>"$settings"
    systemctl reset-failed "$unit" 2>/dev/null || true
    systemctl restart "$unit" 2>/dev/null || true
    wait_for 10 state_is failed || fail "a bad setting did not end in failed: $(prop ActiveState)/$(prop SubState)"
    local restarts
    restarts=$(prop NRestarts)
    sleep 5   # twice RestartSec
    state_is failed && [ "$(prop NRestarts)" = "$restarts" ] || fail "the bad setting was restarted"
    [ "$(prop ExecMainStatus)" = 78 ] || fail "exit status $(prop ExecMainStatus), expected 78"
    systemctl --failed --no-legend | grep -q "$unit" || fail "not in systemctl --failed"
    ok "GATEWAY_BROKER_PORT=70000: exit 78, failed, not restarted, in systemctl --failed"
    if has_priorities; then
        local errors
        errors=$(journalctl -u "$unit" _SYSTEMD_INVOCATION_ID="$(prop InvocationID)" -p err -o cat)
        [ "$(printf '%s\n' "$errors" | grep -c .)" = 1 ] && [[ "$errors" == *GATEWAY_BROKER_PORT* ]] ||
            fail "journalctl -p err of the bad setting shows: $errors"
        ok "journalctl -p err shows the one error line: $errors"
    else
        skip "journal priorities of the error lines: the program writes no priority prefixes"
    fi
    cp /root/settings.saved "$settings"
    systemctl reset-failed "$unit"
    systemctl start "$unit"
    served 15 || fail "not serving after the bad setting was mended"
}

step_journal() {
    if ! has_priorities; then
        skip "journal priorities (-p err empty while serving, no debug lines): the program writes no priority prefixes"
        return
    fi
    local invocation errors
    invocation=$(prop InvocationID)
    served 5 || fail "not serving"
    errors=$(journalctl -u "$unit" _SYSTEMD_INVOCATION_ID="$invocation" -p err -o cat)
    [ -z "$errors" ] || fail "a serving gateway logged errors: $errors"
    [ -n "$(journalctl -u "$unit" _SYSTEMD_INVOCATION_ID="$invocation" -p info -o cat)" ] ||
        fail "no info lines in the journal"
    [ -z "$(journalctl -u "$unit" _SYSTEMD_INVOCATION_ID="$invocation" -p 7..7 -o cat)" ] ||
        fail "debug lines reached the journal despite LogLevelMax=info"
    ok "journal of a serving gateway: no error lines, info lines, no debug lines (LogLevelMax=info)"
}

# A broker that comes up 20 s after the gateway: served within 10 s of its start.
step_late_broker() {
    systemctl stop mosquitto
    systemctl restart --no-block "$unit"
    sleep 20
    local start took
    start=$(now)
    systemctl start mosquitto
    served 30 || fail "not serving within 30 s of the broker's start"
    took=$(seconds_since "$start")
    awk -v t="$took" 'BEGIN { exit !(t <= 10) }' || fail "served $took s after the broker started (goal: 10 s)"
    ok "a broker started 20 s after the gateway: served $took s after its start (goal: 10 s)"
}

step_retained_reboot() {
    if ! has_setting GATEWAY_REBOOT_REQUEST_FILE; then
        skip "a retained reboot command is ignored: the program has no GATEWAY_REBOOT_REQUEST_FILE"
        return
    fi
    # Published while the gateway is stopped: a subscriber would get it as a live command.
    systemctl stop "$unit"
    mosquitto_pub -h localhost -r -t "ser2dev/$id" -m '{"head":{"message_type":2011}}'
    systemctl start "$unit"
    served 15 || fail "not serving with a retained reboot command"
    sleep 2
    [ ! -e /run/positioning-gateway/reboot-request ] || fail "a retained reboot command made a request"
    mosquitto_pub -h localhost -r -t "ser2dev/$id" -n
    ok "a retained reboot command makes no request"
}

# Edited settings, a newer package with a changed template, no terminal: the upgrade completes,
# keeps the edits and restarts the running gateway.
step_upgrade() {
    local before pid
    before=$(md5sum <"$settings")
    pid=$(prop MainPID)
    apt_run "the upgrade" install /root/pkg/upgrade.deb
    dpkg-query -W -f='${db:Status-Abbrev}' positioning-gateway | grep -q '^ii' ||
        fail "after the upgrade: $(dpkg-query -W -f='${db:Status-Abbrev}' positioning-gateway)"
    [ "$(md5sum <"$settings")" = "$before" ] || fail "the upgrade changed the settings file"
    check_mode "$settings" "640 root:positioning-gateway"
    grep -q 'changed by the upgrade test' "$template" || fail "the template was not upgraded"
    served 20 || fail "not serving after the upgrade"
    [ "$(prop MainPID)" != "$pid" ] || fail "the upgrade did not restart the gateway"
    [ -L /etc/systemd/system/multi-user.target.wants/$unit ] || fail "no longer enabled"
    ok "upgrade without a terminal over edited settings and a changed template: completed, edits kept, restarted, still enabled"
}

step_reboot() {
    if has_setting GATEWAY_REBOOT_REQUEST_FILE; then
        mosquitto_pub -h localhost -t "ser2dev/$id" -m '{"head":{"message_type":2011}}'
        say "reboot command 2011 sent on ser2dev/$id"
    else
        skip "the reboot command over MQTT: the program has no GATEWAY_REBOOT_REQUEST_FILE; the request file is made by the service user instead"
        runuser -u positioning-gateway -- touch /run/positioning-gateway/reboot-request
    fi
}

step_after_reboot() {
    local start
    start=$(now)
    served 60 || fail "not serving after the reboot"
    ok "after the reboot: started by itself (enabled), serving $(seconds_since "$start") s after the boot was up"
}

# The map's broker example as docs/map.md and docs/lockdown.md have it: the snippet copied into
# conf.d (without its listener on 1883, which the test's broker has already, as the guides say),
# the shipped access rules, the logins; mosquitto restarted serves the page on 9001 and checks
# the logins. Then the package's purge and mosquitto's next restart (broker_after_purge).
map_page_served() {
    local reply
    reply=$(timeout 5 bash -c 'exec 3<>/dev/tcp/127.0.0.1/9001 &&
        printf "GET /index.html HTTP/1.0\r\nHost: localhost\r\n\r\n" >&3 && cat <&3' 2>/dev/null) ||
        return 1
    [[ "$reply" == "HTTP/1."?" 200"* ]]
}
map_snippet=/etc/mosquitto/conf.d/positioning-map.conf
step_map_snippet() {
    if [ ! -d /usr/share/positioning-gateway/map ]; then
        skip "the map's broker snippet and the purge under it: the package has no map page"
        return
    fi
    local examples=/usr/share/doc/positioning-gateway/examples
    cp "$examples/mosquitto-positioning-map.conf" "$map_snippet"
    sed -i '/^listener 1883 /d' "$map_snippet"
    cp "$examples/mosquitto-positioning.acl" /etc/mosquitto/positioning.acl
    mosquitto_passwd -c -b /etc/mosquitto/passwd "$id" gateway-password
    mosquitto_passwd -b /etc/mosquitto/passwd map-viewer viewer-password
    chown root:mosquitto /etc/mosquitto/passwd && chmod 0640 /etc/mosquitto/passwd
    systemctl restart mosquitto || fail "mosquitto with the map's snippet: $(journalctl -u mosquitto -n 5 -o cat)"
    wait_for 5 map_page_served || fail "mosquitto with the map's snippet does not serve the page on 9001"
    # The test's own conf.d file, read after the snippet, lets anonymous clients in; the logins
    # are checked.
    mosquitto_pub -h localhost -u "$id" -P wrong -t "positioning/$id/status" -m '{}' 2>/dev/null &&
        fail "mosquitto with the map's snippet took a wrong password"
    mosquitto_pub -h localhost -u "$id" -P gateway-password -t "positioning/$id/status" -m '{}' ||
        fail "mosquitto with the map's snippet refused the gateway's login"
    touch /root/map-snippet.used
    ok "the map's broker snippet as the guides have it: mosquitto serves the page on 9001 and checks the logins"
}
step_broker_after_purge() {
    [ -e /root/map-snippet.used ] || return 0  # step_map_snippet skipped
    rm -f /root/map-snippet.used
    [ ! -e "$map_snippet" ] || fail "the purge left $map_snippet, which serves the removed page"
    [ -f "$map_snippet.removed" ] || fail "the purge left no $map_snippet.removed"
    grep -q "renamed to $map_snippet.removed" /root/apt-remove.log ||
        fail "the removal did not say that it renamed the snippet"
    systemctl restart mosquitto || fail "mosquitto after the purge: $(journalctl -u mosquitto -n 5 -o cat)"
    systemctl is-active -q mosquitto || fail "mosquitto is not running after the purge"
    ! map_page_served || fail "the page is still served on 9001 after the purge"
    mosquitto_pub -h localhost -t "positioning/$id/status" -m '{}' ||
        fail "mosquitto after the purge does not take the test's anonymous clients"
    # What the operator keeps of it would go into a file of their own; the test keeps nothing.
    rm -f "$map_snippet.removed"
    ok "purged, then mosquitto restarted: up, the snippet renamed aside (and said so), no page on 9001"
}

# remove stops the service and keeps the settings; purge removes the settings file, the state
# and every link, and leaves the operator's files.
step_purge() {
    [ -n "$(unit_links)" ] || fail "nothing enabled before the purge"
    apt_run "the removal" remove positioning-gateway
    cp /root/apt.log /root/apt-remove.log
    [ ! -e /usr/bin/positioning_gateway ] || fail "the program is left after remove"
    [ -f "$settings" ] || fail "remove took the settings file"
    ! grep -qsa '^/usr/bin/positioning_gateway' /proc/[0-9]*/cmdline || fail "the gateway still runs after remove"
    apt_run "the purge" purge positioning-gateway
    local links
    links=$(unit_links)
    [ -z "$links" ] || fail "purge left links: $links"
    [ -z "$(find /etc/systemd/system -xtype l)" ] || fail "dangling links: $(find /etc/systemd/system -xtype l)"
    [ ! -e "$settings" ] || fail "purge left $settings"
    [ ! -e /var/lib/positioning-gateway ] || fail "purge left /var/lib/positioning-gateway"
    [ ! -e /etc/sudoers.d/positioning-gateway ] || fail "purge left the sudoers rule"
    [ -f /etc/positioning-gateway/Deviceld.txt ] || fail "purge removed Deviceld.txt"
    getent passwd positioning-gateway >/dev/null || fail "purge removed the system user"
    ok "remove: stopped, settings kept; purge: no links left in /etc/systemd/system, settings and state gone, Deviceld.txt and the user kept${1:+ ($1)}"
}

# From the released 1.0.0, where the settings file was a conffile and sudo did the reboot:
# unchanged, the file becomes the template; edited, it keeps the edits (but for 1.0.0's start-up
# wait); the sudoers rule goes; no prompt in either case.
step_released_upgrade() {
    local edited=$1
    # (sudo, a dependency of 1.0.0, is installed already.)
    apt_run "installing 1.0.0" install --no-install-recommends /root/pkg/released.deb
    if [ "$edited" = edited ]; then
        sed -i -e 's/^GATEWAY_BROKER_PORT=$/GATEWAY_BROKER_PORT=8883/' \
            -e 's|^GATEWAY_BROKER_CA_FILE=$|GATEWAY_BROKER_CA_FILE=/etc/positioning-gateway/ca.pem|' \
            "$settings"
    fi
    # As 1.0.0's README told.
    systemctl enable "$unit" 2>/dev/null
    local before
    before=$(grep -v '^GATEWAY_STARTUP_DELAY_S=' "$settings")
    # 1.0.0 shipped /etc/positioning-gateway; the package no longer does, so that removing it never
    # warns about the operator's files in there. This once, dpkg says it leaves the directory.
    expected_warning="unable to delete old directory '/etc/positioning-gateway': Directory not empty"
    apt_run "the upgrade from 1.0.0 ($edited settings)" install /root/pkg/new.deb
    expected_warning='^$'
    dpkg-query -W -f='${db:Status-Abbrev}' positioning-gateway | grep -q '^ii' || fail "half-installed after the upgrade from 1.0.0"
    [ ! -e /etc/sudoers.d/positioning-gateway ] || fail "the sudoers rule of 1.0.0 is still there"
    check_mode "$settings" "640 root:positioning-gateway"
    if [ "$edited" = edited ]; then
        [ "$(grep -v '^#GATEWAY_STARTUP_DELAY_S=' "$settings")" = "$before" ] || fail "the upgrade changed the edited settings"
        grep -q '^GATEWAY_STARTUP_DELAY_S=' "$settings" && fail "1.0.0's start-up wait still overrides the service's"
        if has_setting GATEWAY_HEALTH_INTERVAL_S; then
            grep -q '^positioning-gateway: new setting GATEWAY_HEALTH_INTERVAL_S ' /root/apt.log ||
                fail "the upgrade did not name the new settings: $(cat /root/apt.log)"
            ok "the upgrade named the settings its template adds: $(grep -c 'new setting' /root/apt.log) lines"
        fi
        systemctl start "$unit"
        served 20 || fail "not serving after the upgrade from 1.0.0"
        ok "upgrade from 1.0.0 with edited settings: no prompt, edits kept, 1.0.0's start-up wait taken out, sudoers rule gone, serving"
    else
        cmp -s "$settings" "$template" || fail "the unchanged settings file of 1.0.0 did not become the template"
        ok "upgrade from 1.0.0 with unchanged settings: no prompt, the file is the template now, sudoers rule gone"
    fi
    [ -L /etc/systemd/system/multi-user.target.wants/$unit ] || fail "not enabled after the upgrade from 1.0.0"
}

# reload_in_place PID: a reload of unchanged settings, then one of an interval with the adapter
# unplugged: each taken by the same process, without a new connection, the restart counter
# unchanged, serving.
reload_in_place() {
    local pid=$1 restarts since
    restarts=$(prop NRestarts)
    served 5 || fail "not serving after the reload of unchanged settings"
    [ "$(prop MainPID)" = "$pid" ] || fail "the reload of unchanged settings made a new process"
    cp "$settings" /root/settings.before-reload
    systemctl stop gw-sim.service   # the adapter unplugged
    echo 'GATEWAY_HEALTH_INTERVAL_S=30' >>"$settings"
    since=$(date '+%Y-%m-%d %H:%M:%S')
    systemctl reload "$unit" || fail "systemctl reload of an interval with the adapter unplugged: $(journal_since "$since")"
    wait_for 10 sh -c "journalctl -u $unit --since '$since' -o cat | grep -q 'GATEWAY_HEALTH_INTERVAL_S 已在运行中生效'" ||
        fail "no line says the interval changed in place: $(journal_since "$since")"
    systemctl start gw-sim.service  # plugged in again
    served 30 || fail "not serving after the reload with the adapter unplugged"
    [ "$(prop MainPID)" = "$pid" ] && [ "$(prop NRestarts)" = "$restarts" ] ||
        fail "the reload of an interval made a new process (PID $(prop MainPID), was $pid; restarts $(prop NRestarts), were $restarts)"
    # The test's own clients (served) connect; the gateway's connection is not made again.
    ! journal_since "$since" | grep -q '连接已丢失' || fail "the reload of an interval lost the connection: $(journal_since "$since")"
    cp /root/settings.before-reload "$settings"
    systemctl reload "$unit" || fail "systemctl reload back to the settings before"
    ok "systemctl reload of unchanged settings and of an interval with the adapter unplugged: the same process (PID $pid), no disconnect, restarts $restarts, serving"
}

# The settings as an operator drives them: kill -HUP and systemctl reload bring the gateway back
# on the current settings; a reload over a mistake is refused with the check's line and the
# running gateway stays; a misspelt setting is named with the nearest one.
step_operator() {
    if ! has_check; then
        skip "kill -HUP, reload, a misspelt setting: the program has no --check"
        return
    fi
    local pid since
    pid=$(prop MainPID)
    kill -HUP "$pid"
    wait_for 15 sh -c "[ \"\$(systemctl show -p MainPID --value $unit)\" != $pid ] && [ \"\$(systemctl show -p ActiveState --value $unit)\" = active ]" ||
        fail "kill -HUP: $(prop ActiveState)/$(prop SubState)"
    served 15 || fail "not serving after kill -HUP"
    systemctl --failed --no-legend | grep -q "$unit" && fail "kill -HUP left the unit in systemctl --failed"
    ok "kill -HUP: the gateway came back by itself (exit 129, RestartForceExitStatus=), serving, not failed"

    pid=$(prop MainPID)
    systemctl reload "$unit" || fail "systemctl reload over good settings"
    if has_reload_check; then
        reload_in_place "$pid"
    else
        wait_for 15 sh -c "[ \"\$(systemctl show -p MainPID --value $unit)\" != $pid ]" || fail "reload did not restart the gateway"
        served 15 || fail "not serving after the reload"
        ok "systemctl reload: checked, restarted on the settings, serving"
    fi

    cp "$settings" /root/settings.saved
    echo 'GATEWAY_BROKER_PORT=70000' >>"$settings"
    pid=$(prop MainPID)
    since=$(date '+%Y-%m-%d %H:%M:%S')
    systemctl reload "$unit" 2>/dev/null && fail "a reload over a bad setting succeeded"
    [ "$(prop MainPID)" = "$pid" ] && state_is active || fail "a refused reload touched the gateway: $(prop ActiveState)"
    journal_since "$since" | grep -q '错误：设置 GATEWAY_BROKER_PORT 的值 "70000" 无效' ||
        fail "the refused reload's line is not in the journal: $(journal_since "$since")"
    served 5 || fail "not serving after the refused reload"
    ok "systemctl reload over GATEWAY_BROKER_PORT=70000: refused with the check's line, the gateway serves on"
    cp /root/settings.saved "$settings"

    echo 'GATEWAY_BROKER_PROT=1884' >>"$settings"
    since=$(date '+%Y-%m-%d %H:%M:%S')
    systemctl restart "$unit"
    served 15 || fail "not serving with a misspelt setting"
    journal_since "$since" | grep -q '未知的设置 "GATEWAY_BROKER_PROT"（最接近的设置是 GATEWAY_BROKER_PORT）' ||
        fail "no warning for the misspelt setting: $(journal_since "$since")"
    ok "a misspelt setting (GATEWAY_BROKER_PROT): one warning naming GATEWAY_BROKER_PORT, serving"
    cp /root/settings.saved "$settings"
    systemctl restart "$unit"
    served 15 || fail "not serving after the misspelt setting went"
}

# What the package publishes about the gateway: the retained status and health messages.
step_health() {
    if ! has_setting GATEWAY_HEALTH_INTERVAL_S; then
        skip "the health message: the program has no GATEWAY_HEALTH_INTERVAL_S"
        return
    fi
    local health status
    health=$(mosquitto_sub -h localhost -t "positioning/$id/health" -C 1 -W 5 2>/dev/null || true)
    [[ "$health" == *'"broker":{"connections":'* ]] || fail "no retained health message: $health"
    status=$(mosquitto_sub -h localhost -t "positioning/$id/status" -C 1 -W 5 2>/dev/null || true)
    [[ "$status" == '{"online":true,'* ]] || fail "no retained status on positioning/$id/status: $status"
    ok "the package's health and status messages are retained on positioning/$id/health and /status"
}

# A start without the adapter (the board booted before it was plugged in): a handful of lines,
# active all along, serving once it is there.
step_no_adapter() {
    if ! has_setting GATEWAY_WAIT_AT_START; then
        skip "a start without the adapter: the program has no GATEWAY_WAIT_AT_START"
        return
    fi
    local since restarts lines start
    systemctl stop gw-sim.service
    rm -f /run/gw-serial
    # The stop of the serving gateway has lines of its own; only the new start's are counted.
    systemctl stop "$unit"
    sleep 1
    since=$(date '+%Y-%m-%d %H:%M:%S')
    systemctl start "$unit"   # returns: the service is active while it waits
    restarts=$(prop NRestarts)
    sleep 20
    state_is active && [ "$(prop NRestarts)" = "$restarts" ] ||
        fail "without the adapter: $(prop ActiveState), restarts $(prop NRestarts) (before: $restarts)"
    lines=$(journal_since "$since" | grep -c .)
    [ "$lines" -le 16 ] || fail "$lines journal lines in 20 s without the adapter: $(journal_since "$since")"
    journal_since "$since" | grep -q '等待串口设备 /run/gw-serial（GATEWAY_WAIT_AT_START）' ||
        fail "no line says the gateway waits: $(journal_since "$since")"
    start=$(now)
    systemctl start gw-sim.service
    # The broker side serves all along; the port is tried again at the reconnection's pace,
    # a few seconds apart.
    local deadline=$(($(date +%s) + 60))
    until journal_since "$since" | grep -q '串口设备 /run/gw-serial已可用，等待结束'; do
        [ "$(date +%s)" -lt "$deadline" ] || fail "no line says the wait ended: $(journal_since "$since")"
        sleep 0.5
    done
    served 20 || fail "not serving once the adapter was there"
    ok "a start without the adapter: active, not restarted, $lines journal lines in 20 s; serving $(seconds_since "$start") s after it was plugged"
}

# Behind MQTT 3.1.1 the broker bounds nothing (the test's mosquitto sets no message_size_limit or
# max_packet_size): a 200 MB message on a bound application topic reaches the gateway whole. It
# is dropped, or the process is ended at MemoryMax= and started again; either way the unit's
# memory stays within MemoryMax= and the gateway serves again with its bindings.
step_large_message() {
    if ! has_setting GATEWAY_MQTT_VERSION; then
        skip "a 200 MB message behind MQTT 3.1.1: the program has no GATEWAY_MQTT_VERSION"
        return
    fi
    ! grep -rqsE '^(message_size_limit|max_packet_size)' /etc/mosquitto ||
        fail "the broker bounds the message size: $(grep -rsE '^(message_size_limit|max_packet_size)' /etc/mosquitto)"
    local max capped=yes since restarts pid peak=0 current start took outcome result
    max=$(prop MemoryMax)
    # A host whose memory controller is on cgroup v1 gives the container none: MemoryMax= is then
    # not enforced and MemoryCurrent= not known.
    [ -e "/sys/fs/cgroup/system.slice/$unit/memory.max" ] || capped=no
    cp "$settings" /root/settings.saved
    echo 'GATEWAY_MQTT_VERSION=3.1.1' >>"$settings"
    since=$(date '+%Y-%m-%d %H:%M:%S')
    systemctl restart "$unit"
    served 15 || fail "not serving on MQTT 3.1.1"   # binds tag 1 to app-1: app2dev/app-1
    grep -q " as 198\.18\.0\.1 (p2," /var/log/mosquitto/mosquitto.log || fail "the gateway did not connect with 3.1.1"
    restarts=$(prop NRestarts)
    pid=$(prop MainPID)
    head -c 200M /dev/zero | tr '\0' x >/root/large
    # The unit's memory, sampled until the message is dealt with (gone with the process: 0).
    (while [ ! -e /root/large.done ]; do prop MemoryCurrent; sleep 0.1; done) >/root/memory &
    start=$(now)
    mosquitto_pub -h localhost -t app2dev/app-1 -f /root/large
    local deadline=$(($(date +%s) + 90))
    until [ "$(prop NRestarts)" -gt "$restarts" ] ||
        journal_since "$since" | grep -q '字节（GATEWAY_MAX_MESSAGE_BYTES），已丢弃'; do
        [ "$(date +%s)" -lt "$deadline" ] || fail "the 200 MB message was neither dropped nor ended the gateway within 90 s"
        sleep 0.2
    done
    touch /root/large.done
    wait
    while read -r current; do
        if [[ "$current" =~ ^[0-9]+$ ]] && [ "$current" -gt "$peak" ]; then peak=$current; fi
    done </root/memory
    rm -f /root/large /root/large.done /root/memory
    if [ "$(prop NRestarts)" -gt "$restarts" ]; then
        result=$(journal_since "$since" | grep -oE "Failed with result '[a-z-]+'" | head -n 1)
        [[ "$result" == *"'oom-kill'"* ]] || fail "the gateway was restarted, but not by the OOM killer: $result"
        outcome="killed at MemoryMax=$((max / 1048576))M and restarted"
    else
        [ "$(prop MainPID)" = "$pid" ] || fail "the gateway's process changed without a restart"
        # The process's own peak (VmHWM) where the unit's is not known.
        [ "$capped" = yes ] || peak=$(($(awk '/^VmHWM:/ { print $2 }' "/proc/$pid/status") * 1024))
        outcome="dropped"
    fi
    # A request on the bound topic, before any new bind: the binding is still there.
    answered 30 app2dev/app-1 '{"head":{"message_type":3}}' ||
        fail "a request on app2dev/app-1 was not answered within 30 s of the 200 MB message"
    took=$(seconds_since "$start")
    if [ "$capped" = yes ]; then
        [ "$peak" -gt 0 ] || fail "no MemoryCurrent= of the unit while the message came"
        [ "$peak" -le "$max" ] || fail "the unit's memory reached $peak bytes, above MemoryMax=$max"
        ok "a 200 MB message behind MQTT 3.1.1: $outcome, the unit's memory at most $((peak / 1048576)) MB (sampled; MemoryMax=$((max / 1048576))M), serving again with its binding after $took s"
    else
        skip "MemoryMax= in force: the container's cgroups have no memory controller (a host with it on cgroup v1)"
        ok "a 200 MB message behind MQTT 3.1.1: $outcome, RSS peak $((peak / 1048576)) MB (no MemoryMax= here), serving again with its binding after $took s"
    fi
    cp /root/settings.saved "$settings"
    systemctl restart "$unit"
    served 15 || fail "not serving after the 200 MB message test"
}

"step_${1//-/_}" "${@:2}"
