#!/usr/bin/env bash
# Runs ctest in the given build folder inside a private D-Bus session with an
# unlocked Secret Service, so tests of the credential store use the real one.
set -euo pipefail
build=${1:-build-asan}
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
exec dbus-run-session -- bash -c '
  set -e
  export HOME=$(mktemp -d)
  export XDG_CONFIG_HOME="$HOME/.config"
  eval "$(printf "ci-pass" | gnome-keyring-daemon --unlock --components=secrets)" >/dev/null
  export GNOME_KEYRING_CONTROL SSH_AUTH_SOCK
  # The keyring ends with the bus; its home goes with the run.
  trap "rm -rf \"\$HOME\"" EXIT
  cd "'"$build"'"
  ctest --output-on-failure -j "$(nproc)" --timeout 900
'
