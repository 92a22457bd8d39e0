#!/usr/bin/env bash
# Brings a Debian 12 machine to everything the library, its tests, benchmarks
# and the demo need. Idempotent: re-running it installs only what is missing.
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build pkg-config git
  libmbedtls-dev libcjson-dev libfaac-dev libfaad-dev libspandsp-dev
  openjdk-17-jdk-headless default-jdk-headless
  libgtest-dev libgmock-dev libbenchmark-dev
  mosquitto mosquitto-clients mosquitto-dev libmosquitto-dev
  nginx-full openssl ffmpeg python3 python3-paho-mqtt
  clang libclang-rt-14-dev curl time
)

SUDO=""
if [ "$(id -u)" != 0 ]; then SUDO="sudo"; fi

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

# FAAC is only in Debian's non-free component.
src=/etc/apt/sources.list.d/debian.sources
if [ -f "$src" ] && ! grep -q 'non-free' "$src"; then
  $SUDO sed -i 's/^Components: main$/Components: main contrib non-free/' "$src"
elif [ -f /etc/apt/sources.list ] && grep -q '^deb ' /etc/apt/sources.list && ! grep -q 'non-free' /etc/apt/sources.list; then
  $SUDO sed -i -E 's/^(deb .* main)$/\1 contrib non-free/' /etc/apt/sources.list
fi

export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -q
$SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
# Installing nginx may start the distribution's own instance; tests run their own.
if command -v systemctl >/dev/null 2>&1; then $SUDO systemctl disable --now nginx >/dev/null 2>&1 || true; fi
$SUDO pkill -x nginx >/dev/null 2>&1 || true
