#!/usr/bin/env bash
# Installs the Debian packages MossGrove builds, tests and runs with.
# Idempotent: packages already present are found with dpkg-query and skipped,
# so a second run costs a few seconds.
set -euo pipefail

packages=(
  # build
  build-essential cmake ninja-build pkg-config clang
  # coverage-guided fuzzing (clang 14 cannot compile GCC 12's <expected>)
  clang-16 libclang-rt-16-dev
  # libraries
  nlohmann-json3-dev libfmt-dev libspdlog-dev libzstd-dev libssl-dev
  libargon2-dev libcurl4-openssl-dev libcpp-httplib-dev libbrotli-dev
  librust-blake3-dev
  libgtk-3-dev libwebkit2gtk-4.1-dev libayatana-appindicator3-dev
  libnotify-dev libsecret-1-dev
  # tests and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev
  b3sum zstd argon2 rsync minisign time python3
  dbus dbus-x11 gnome-keyring xvfb xauth notification-daemon
  # the page in a browser and the window under WebDriver
  chromium webkit2gtk-driver nodejs
)
# Debian's nodejs comes without npm; a Node.js that brings its own npm must
# not get Debian's beside it.
if ! command -v npm >/dev/null 2>&1; then
  packages+=(npm)
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -gt 0 ]; then
  echo "install-deps: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
