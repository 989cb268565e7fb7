# Debian packages the project builds, tests, packages and demonstrates with; sourced by
# scripts/test, scripts/demo, scripts/package and scripts/check.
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
GATEWAY_PACKAGES=(
    build-essential cmake pkg-config file
    libpaho-mqttpp-dev libpaho-mqtt-dev libssl-dev nlohmann-json3-dev libsystemd-dev
    libgtest-dev libgmock-dev libbenchmark-dev
    libmosquitto-dev valgrind
    mosquitto mosquitto-clients socat openssl
    python3 python3-paho-mqtt python3-pytest
    iproute2
    clang libclang-rt-14-dev
    mandoc groff-base man-db
    chromium chromium-driver python3-selenium
    prometheus prometheus-node-exporter python3-jinja2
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
