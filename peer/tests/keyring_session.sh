#!/usr/bin/env bash
# Runs the keychain check program against a real Secret Service: call it
# inside `dbus-run-session`. A keyring daemon of its own, unlocked, keeps its
# keyrings in a temporary home; it is ended by its pid.
set -euo pipefail
check="$1"

home=$(mktemp -d "${TMPDIR:-/tmp}/peer-keyring-XXXXXX")
daemon=""
cleanup() {
  if [ -n "$daemon" ]; then kill "$daemon" 2>/dev/null || true; wait "$daemon" 2>/dev/null || true; fi
  rm -rf "$home"
}
trap cleanup EXIT
export HOME="$home" XDG_DATA_HOME="$home/data" XDG_RUNTIME_DIR="$home/run" KEYCHAIN_STATE="$home"
mkdir -p "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"

printf 'test-password' | gnome-keyring-daemon --foreground --unlock --components=secrets >"$home/daemon.log" 2>&1 &
daemon=$!
for _ in $(seq 100); do
  if dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
      org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null | grep -q 'boolean true'; then
    break
  fi
  sleep 0.1
done

stage() { timeout 60 "$check" --gtest_filter="Keychain.$1"; }
stage FirstStartMakesAndSavesAKey
stage NextStartLoadsTheSameIdentity
timeout 30 secret-tool clear service velmaro-vantry user identity
printf 'damaged' | timeout 30 secret-tool store --label='damaged key' service velmaro-vantry user identity
stage ADamagedKeyIsRefusedAndLeftInPlace
DBUS_SESSION_BUS_ADDRESS="unix:path=$home/no-bus" stage NoSessionBusFailsToOpen
