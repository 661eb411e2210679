#!/usr/bin/env bash
# Runs ctest in the given build folder inside a private D-Bus session with an
# unlocked Secret Service, so tests of the credential store use the real one.
set -euo pipefail
build=${1:-build-asan}
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
home=$(mktemp -d)

# The processes whose environment has HOME set to the run's home: the keyring
# and anything a test started that outlived it.
living_in_home() {
  local pid
  for pid in /proc/[0-9]*; do
    pid=${pid#/proc/}
    [ "$pid" = "$$" ] && continue
    if { tr '\0' '\n' < "/proc/$pid/environ"; } 2>/dev/null | grep -qxF "HOME=$home"; then echo "$pid"; fi
  done
}

# The home goes once nothing can write into it any more.
finish() {
  local pids round
  for round in $(seq 1 50); do
    pids=$(living_in_home)
    [ -z "$pids" ] && break
    # shellcheck disable=SC2086
    kill -KILL $pids 2>/dev/null || true
    sleep 0.2
  done
  rm -rf "$home"
}
trap finish EXIT

HOME=$home dbus-run-session -- bash -c '
  set -e
  export XDG_CONFIG_HOME="$HOME/.config"
  eval "$(printf "ci-pass" | gnome-keyring-daemon --unlock --components=secrets)" >/dev/null
  export GNOME_KEYRING_CONTROL SSH_AUTH_SOCK
  cd "'"$build"'"
  ctest --output-on-failure -j "$(nproc)" --timeout 900
'
