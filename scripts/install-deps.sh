#!/usr/bin/env bash
# Installs the Debian packages MossGrove needs, in two sets:
#   install-deps.sh           what building and running the program need (`make run`)
#   install-deps.sh --test    that, plus the test tools (`make test`)
#   install-deps.sh --bench   that, plus the peer tools only the benchmarks
#                             run (restic, borg); neither `make run` nor
#                             `make test` asks for them
# With --print it installs nothing and prints the packages of the chosen set,
# one a line, followed by the ones missing on this machine ("missing: ...").
# Idempotent: packages already present are found with dpkg-query and skipped,
# so a second run costs a few seconds.
set -euo pipefail

with_tests=0
with_bench=0
print_only=0
for arg in "$@"; do
  case "$arg" in
    --test) with_tests=1 ;;
    --bench) with_tests=1; with_bench=1 ;;
    --print) print_only=1 ;;
    *) echo "usage: install-deps.sh [--test] [--bench] [--print]" >&2; exit 2 ;;
  esac
done

# Building and running: the compiler and the libraries the program links.
packages=(
  build-essential cmake ninja-build pkg-config
  nlohmann-json3-dev libfmt-dev libspdlog-dev libzstd-dev libssl-dev
  libargon2-dev libcurl4-openssl-dev libcpp-httplib-dev libbrotli-dev
  librust-blake3-dev
  libgtk-3-dev libwebkit2gtk-4.1-dev libayatana-appindicator3-dev libx11-dev libxfixes-dev
  libnotify-dev libsecret-1-dev
)

test_packages=(
  # coverage-guided fuzzing (clang 14 cannot compile GCC 12's <expected>)
  clang clang-16 libclang-rt-16-dev
  # tests and benchmarks
  libgtest-dev libgmock-dev
  b3sum zstd argon2 minisign time python3
  # a second opinion on restored trees' metadata, and a benchmark peer
  rsync
  dbus dbus-x11 gnome-keyring xvfb xauth notification-daemon
  desktop-file-utils
  # a window manager for the window tests, to see a window minimized
  openbox
  # a vfat image for the restore tests on a file system without O_TMPFILE
  dosfstools
  # the drives people plug in, mounted through FUSE where the kernel has no
  # driver of its own: exFAT and NTFS images for the backup and restore tests
  exfat-fuse exfatprogs ntfs-3g fuse3
  # and FAT32 through fusefat, whose chmod answers ENOSYS
  fusefat
  # the page in a browser and the window under WebDriver
  chromium webkit2gtk-driver nodejs
)
# Tools the benchmarks compare with.
bench_packages=(restic borgbackup)
if [ "$with_tests" = 1 ]; then
  packages+=("${test_packages[@]}")
  # Debian's nodejs comes without npm; a Node.js that brings its own npm must
  # not get Debian's beside it.
  if ! command -v npm >/dev/null 2>&1; then
    packages+=(npm)
  fi
fi
if [ "$with_bench" = 1 ]; then
  packages+=("${bench_packages[@]}")
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ "$print_only" = 1 ]; then
  printf '%s\n' "${packages[@]}"
  echo "missing: ${missing[*]}"
  exit 0
fi

if [ ${#missing[@]} -gt 0 ]; then
  echo "install-deps: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
