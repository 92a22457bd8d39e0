#!/usr/bin/env bash
# Brings a Debian 12 machine to everything the library, its tests, benchmarks
# and the demo need. Idempotent: re-running it installs only what is missing.
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build pkg-config git
  libmbedtls-dev libcjson-dev libfaac-dev libfaad-dev libspandsp-dev libopus-dev
  # The codec libraries the SDK opens by name at run time (not linked).
  libfaac0 libfaad2 libspandsp2 libopus0
  openjdk-17-jdk-headless default-jdk-headless junit4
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

# Packages such as nginx and mosquitto start a system instance when they are
# installed; the tests and the demo run their own on free ports. A policy-rc.d
# that refuses every start (Debian's documented switch for this) keeps the
# installation from starting any service, so nothing has to be stopped
# afterwards and a service the user already runs is left alone. An existing
# policy file is the machine owner's and is kept.
policy=/usr/sbin/policy-rc.d
own_policy=""
if [ ! -e "$policy" ]; then
  printf '#!/bin/sh\n# installed by libzr_iot_sdk scripts/install-deps.sh for the duration of an install\nexit 101\n' |
    $SUDO tee "$policy" >/dev/null
  $SUDO chmod 755 "$policy"
  own_policy=1
  trap '$SUDO rm -f "$policy"' EXIT
fi

export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -q
$SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
# On systemd machines a service unit this install brought would start at the
# next boot; the SDK's tests never need it. Units of packages that were
# already installed are not touched.
if command -v systemctl >/dev/null 2>&1; then
  for pkg in "${missing[@]}"; do
    case "$pkg" in
      nginx-full) $SUDO systemctl disable nginx >/dev/null 2>&1 || true ;;
      mosquitto) $SUDO systemctl disable mosquitto >/dev/null 2>&1 || true ;;
    esac
  done
fi
