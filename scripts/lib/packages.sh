# Debian packages the project builds, tests, packages and demonstrates with; sourced by
# scripts/test, scripts/demo, scripts/package and scripts/check.
#   ensure_demo_packages LOG   only what scripts/demo builds and runs with (no test or packaging
#                              tool; the map page's MQTT client comes without npm), apt's output
#                              in LOG and its progress in one line
#   ensure_packages            what the build, the tests and the demo need
#   ensure_packaging_packages  that, and what checking the .deb packages needs (the package tests)
#   ensure_check_packages      what scripts/check needs besides the build: the formatter, clang-tidy
#   ensure_container_packages  what the booted-container test of the package needs
#   ensure_arm64_packages      the cross compiler, qemu and the :arm64 libraries (adds the arm64
#                              architecture to dpkg; installing :arm64 libraries upgrades the
#                              host's libc6 and libssl in lockstep, so this runs only on demand)
#   ensure_fleet_cluster_packages
#                              what bench/fleet/run_cluster.py needs besides the build: Debian's
#                              RabbitMQ (3.10, its MQTT plugin) for a cluster of its own; no test
#                              needs it
#   ensure_package_build_packages [arm64]
#                              only what building the .deb packages needs (scripts/package): the
#                              compilers, CMake, the -dev packages, the dpkg tools, lintian and
#                              npm (the map page's MQTT client); no test tools
# The demo: the build of the gateway and the simulator, the broker, the application client.
GATEWAY_DEMO_PACKAGES=(
    build-essential cmake pkg-config
    libpaho-mqttpp-dev libpaho-mqtt-dev libssl-dev nlohmann-json3-dev libsystemd-dev
    mosquitto
    python3 python3-paho-mqtt
)

# The tests, the benchmarks and the fuzz targets besides the demo's.
GATEWAY_TEST_PACKAGES=(
    file
    libgtest-dev libgmock-dev libbenchmark-dev
    libmosquitto-dev valgrind faketime
    mosquitto-clients socat openssl
    python3-pytest
    iproute2
    clang libclang-rt-14-dev
    mandoc groff-base man-db
    chromium chromium-driver python3-selenium
    prometheus prometheus-node-exporter python3-jinja2
)

GATEWAY_PACKAGES=(
    "${GATEWAY_DEMO_PACKAGES[@]}" "${GATEWAY_TEST_PACKAGES[@]}"
)

# scripts/check: the formatter and clang-tidy (Debian's, version 14, which the .clang-format and
# .clang-tidy files are written for; run-clang-tidy is not needed).
GATEWAY_CHECK_PACKAGES=(
    clang-format clang-tidy python3
)

# Checking the packages: lintian, systemd-analyze (verify, security), the manual page's linters.
GATEWAY_PACKAGING_PACKAGES=(
    lintian systemd mandoc groff-base man-db
)

# Building the program and its .deb, nothing else (dpkg-dev, for dpkg-shlibdeps, comes with
# build-essential; libsystemd-dev: sd_notify).
GATEWAY_PACKAGE_BUILD_PACKAGES=(
    build-essential cmake pkg-config file
    libpaho-mqttpp-dev libpaho-mqtt-dev libssl-dev nlohmann-json3-dev libsystemd-dev
    lintian
)

# npm fetches the map page's MQTT client (tools/map/package-lock.json). Debian's nodejs and npm
# come only where no npm is there: a node from elsewhere brings its own npm, which Debian's
# conflicts with.
GATEWAY_NPM_PACKAGES=(
    nodejs npm
)

# The fleet tool's RabbitMQ cluster. Where systemd runs, the package starts its own service as
# well; the tool's nodes run in network namespaces of their own and do not use it.
GATEWAY_FLEET_CLUSTER_PACKAGES=(
    rabbitmq-server
)

# qemu-user: the manual page is written by a program of the build, run under the emulator.
GATEWAY_ARM64_PACKAGE_BUILD_PACKAGES=(
    crossbuild-essential-arm64 qemu-user
    libpaho-mqttpp-dev:arm64 libpaho-mqtt-dev:arm64 libssl-dev:arm64 libsystemd-dev:arm64
)

# The booted container (systemd-nspawn); the root file system comes from the fresh-machine tool.
GATEWAY_CONTAINER_PACKAGES=(
    systemd-container
)

GATEWAY_ARM64_PACKAGES=(
    crossbuild-essential-arm64 qemu-user
    libpaho-mqttpp-dev:arm64 libpaho-mqtt-dev:arm64 libssl-dev:arm64 libsystemd-dev:arm64
    libgtest-dev:arm64 libgmock-dev:arm64
)

# Other builders may share the machine: wait for their apt runs instead of failing.
gateway_apt_get() {
    local sudo=""
    [ "$(id -u)" -ne 0 ] && sudo=sudo
    $sudo env DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 "$@"
}

# Installs those of the given packages that are not installed yet (apt-get update first).
ensure_package_list() {
    local missing=() pkg
    for pkg in "$@"; do
        dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed' || missing+=("$pkg")
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    echo "Installing missing packages: ${missing[*]}"
    gateway_apt_get update -q
    gateway_apt_get install -y -q --no-install-recommends "${missing[@]}"
}

# The given packages that are not installed yet.
missing_packages() {
    local pkg
    for pkg in "$@"; do
        dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed' || echo "$pkg"
    done
}

# The sum of the installed packages' sizes, in kB.
installed_kilobytes() {
    dpkg-query -W -f='${db:Status-Abbrev} ${Installed-Size}\n' 2>/dev/null |
        awk '$1 == "ii" { kb += $2 } END { print kb + 0 }'
}

# Like ensure_package_list, with apt's output in the log file $1 instead of on the terminal:
# one line says what is installed, apt's progress stays on one line (on a terminal), and one
# line says how many packages and megabytes it took. Its lines start with $GATEWAY_APT_PREFIX.
ensure_package_list_quietly() {
    local log=$1; shift
    local missing
    mapfile -t missing < <(missing_packages "$@")
    [ ${#missing[@]} -eq 0 ] && return 0
    local before_count before_kb started=$SECONDS
    before_count=$(dpkg-query -W -f='${db:Status-Abbrev}\n' 2>/dev/null | grep -c '^ii')
    before_kb=$(installed_kilobytes)
    echo "${GATEWAY_APT_PREFIX:-}installing ${#missing[@]} packages and what they need: ${missing[*]} (apt's output: $log)"
    : >"$log"
    local progress=cat
    [ -t 1 ] && progress=apt_progress_line
    if ! gateway_apt_get update -q >>"$log" 2>&1; then
        echo "${GATEWAY_APT_PREFIX:-}apt-get update failed (see $log):"; tail -n 5 "$log"; return 1
    fi
    # apt's machine-readable status (APT::Status-Fd) goes to the progress line, the rest to
    # the log.
    gateway_apt_get install -y -q --no-install-recommends -o APT::Status-Fd=3 "${missing[@]}" \
        3>&1 1>>"$log" 2>&1 | "$progress" >/dev/null
    local status=${PIPESTATUS[0]}
    [ -t 1 ] && printf '\r\033[K'
    if [ "$status" -ne 0 ]; then
        echo "${GATEWAY_APT_PREFIX:-}apt-get install failed (see $log):"; tail -n 5 "$log"; return 1
    fi
    local count kb
    count=$(($(dpkg-query -W -f='${db:Status-Abbrev}\n' 2>/dev/null | grep -c '^ii') - before_count))
    kb=$(($(installed_kilobytes) - before_kb))
    local fetched
    fetched=$(sed -n 's/^Need to get \([^ ]* [kMG]*B\).*/\1/p' "$log" | tail -n 1)
    echo "${GATEWAY_APT_PREFIX:-}installed $count packages (${fetched:+$fetched downloaded, }$((kb / 1024)) MB on disk) in $((SECONDS - started)) s"
}

# One line, rewritten, from apt's status lines ("dlstatus:...:PERCENT:..." while downloading,
# "pmstatus:...:PERCENT:..." while installing).
apt_progress_line() {
    local kind _ percent what
    while IFS=: read -r kind _ percent what; do
        case $kind in
            dlstatus) printf '\r\033[Kapt: downloading %3.0f%%' "$percent" >/dev/tty ;;
            pmstatus) printf '\r\033[Kapt: installing %3.0f%% %.50s' "$percent" "$what" >/dev/tty ;;
        esac
    done
}

ensure_demo_packages() {
    ensure_package_list_quietly "$1" "${GATEWAY_DEMO_PACKAGES[@]}"
}

npm_packages_if_missing() {
    command -v npm >/dev/null 2>&1 || echo "${GATEWAY_NPM_PACKAGES[@]}"
}

ensure_packages() {
    # shellcheck disable=SC2046  # a list of package names
    ensure_package_list "${GATEWAY_PACKAGES[@]}" $(npm_packages_if_missing)
}

ensure_packaging_packages() {
    # shellcheck disable=SC2046
    ensure_package_list "${GATEWAY_PACKAGES[@]}" "${GATEWAY_PACKAGING_PACKAGES[@]}" \
        $(npm_packages_if_missing)
}

ensure_check_packages() {
    ensure_package_list "${GATEWAY_PACKAGES[@]}" "${GATEWAY_CHECK_PACKAGES[@]}"
}

ensure_fleet_cluster_packages() {
    ensure_package_list "${GATEWAY_PACKAGES[@]}" "${GATEWAY_FLEET_CLUSTER_PACKAGES[@]}"
}

ensure_container_packages() {
    ensure_package_list "${GATEWAY_CONTAINER_PACKAGES[@]}"
}

add_arm64_architecture() {
    if ! dpkg --print-foreign-architectures | grep -qx arm64; then
        echo "Adding the arm64 architecture to dpkg"
        local sudo=""
        [ "$(id -u)" -ne 0 ] && sudo=sudo
        $sudo dpkg --add-architecture arm64
    fi
}

ensure_arm64_packages() {
    add_arm64_architecture
    ensure_package_list "${GATEWAY_PACKAGES[@]}" "${GATEWAY_ARM64_PACKAGES[@]}"
}

ensure_package_build_packages() {
    if [ "${1:-}" = arm64 ]; then
        add_arm64_architecture
        # shellcheck disable=SC2046
        ensure_package_list "${GATEWAY_PACKAGE_BUILD_PACKAGES[@]}" \
            "${GATEWAY_ARM64_PACKAGE_BUILD_PACKAGES[@]}" $(npm_packages_if_missing)
    else
        # shellcheck disable=SC2046
        ensure_package_list "${GATEWAY_PACKAGE_BUILD_PACKAGES[@]}" $(npm_packages_if_missing)
    fi
}
