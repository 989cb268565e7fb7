# Debian packages the project builds, tests and demonstrates with; sourced by scripts/test and
# scripts/demo. ensure_packages installs the missing ones (apt-get update first).
GATEWAY_PACKAGES=(
    build-essential cmake pkg-config
    libpaho-mqttpp-dev libpaho-mqtt-dev nlohmann-json3-dev
    libgtest-dev libbenchmark-dev
    mosquitto mosquitto-clients
    python3 python3-paho-mqtt python3-pytest
    iproute2
    clang libclang-rt-14-dev
)

ensure_packages() {
    local missing=() pkg
    for pkg in "${GATEWAY_PACKAGES[@]}"; do
        dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed' || missing+=("$pkg")
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    echo "Installing missing packages: ${missing[*]}"
    local sudo=""
    [ "$(id -u)" -ne 0 ] && sudo=sudo
    $sudo env DEBIAN_FRONTEND=noninteractive apt-get update -q
    $sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}"
}
