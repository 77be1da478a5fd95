# Shared by the README's commands: package check and build.
# shellcheck shell=bash

ORVANE_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
ORVANE_BUILD_DIR=${ORVANE_BUILD_DIR:-$ORVANE_ROOT/build}

orvane_required_packages() {
    grep -v -E '^\s*(#|$)' "$ORVANE_ROOT/scripts/packages.txt"
}

# Installs what is missing when running as root; otherwise prints the exact
# apt-get line and fails.
orvane_ensure_packages() {
    local missing=()
    local pkg
    for pkg in $(orvane_required_packages); do
        if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed'; then
            missing+=("$pkg")
        fi
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    local line="apt-get install -y --no-install-recommends ${missing[*]}"
    if [ "$(id -u)" -ne 0 ]; then
        echo "Missing Debian packages. Run as root:" >&2
        echo "  apt-get update && $line" >&2
        return 1
    fi
    echo "Installing: ${missing[*]}"
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -q || return 1
    apt-get install -y -q --no-install-recommends "${missing[@]}" || return 1
}

# Configures and builds (only $ORVANE_BUILD_TARGETS when set, $ORVANE_JOBS jobs, default all cores); extra arguments go to the CMake configure step.
orvane_build() {
    local jobs
    jobs=${ORVANE_JOBS:-$(nproc 2>/dev/null || echo 2)}
    cmake -S "$ORVANE_ROOT" -B "$ORVANE_BUILD_DIR" -G Ninja \
        -DCMAKE_BUILD_TYPE="${ORVANE_BUILD_TYPE:-RelWithDebInfo}" "$@" || return 1
    local targets=()
    [ -n "${ORVANE_BUILD_TARGETS:-}" ] && read -r -a targets <<<"$ORVANE_BUILD_TARGETS"
    cmake --build "$ORVANE_BUILD_DIR" -j "$jobs" ${targets[@]:+--target "${targets[@]}"} || return 1
}
