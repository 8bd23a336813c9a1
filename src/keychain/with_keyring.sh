#!/bin/sh
# Runs a command beside a private Secret Service: its own session bus and a keyring daemon whose
# login keyring lives, unlocked, in a temporary folder. Keychain tests need no desktop this way,
# work as root, and never touch the person's own keyring.
set -eu

if [ -z "${OSTREL_PRIVATE_BUS:-}" ]; then
  OSTREL_PRIVATE_BUS=1 exec dbus-run-session \
    --dbus-daemon="$(cd "$(dirname "$0")" && pwd)/quiet_dbus_daemon.sh" -- "$0" "$@"
fi

dir=$(mktemp -d "${TMPDIR:-/tmp}/ostrel-keyring.XXXXXX")
keyring_pid=
cleanup() {
  if [ -n "$keyring_pid" ]; then kill "$keyring_pid" 2>/dev/null || true; fi
  rm -rf "$dir"
}
trap cleanup EXIT
trap 'exit 129' HUP
trap 'exit 130' INT
trap 'exit 143' TERM

export XDG_DATA_HOME="$dir/data" XDG_RUNTIME_DIR="$dir/run" XDG_CONFIG_HOME="$dir/config" \
  XDG_CACHE_HOME="$dir/cache"
mkdir -m 700 "$XDG_DATA_HOME" "$XDG_RUNTIME_DIR" "$XDG_CONFIG_HOME" "$XDG_CACHE_HOME"

# The daemon forks and stays on the bus; with --unlock it creates the login keyring with this
# password and leaves it unlocked.
printf 'ostrel-test' | gnome-keyring-daemon --unlock --components=secrets >/dev/null

# Wait (bounded) until the daemon owns the Secret Service name; keep its pid to stop it.
tries=0
while :; do
  if reply=$(gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
      --method org.freedesktop.DBus.GetConnectionUnixProcessID org.freedesktop.secrets 2>/dev/null); then
    keyring_pid=$(printf '%s' "$reply" | tr -cd '0-9 ' | awk '{print $NF}')
    break
  fi
  tries=$((tries + 1))
  if [ "$tries" -ge 100 ]; then
    echo "with_keyring: the keyring daemon did not start" >&2
    exit 1
  fi
  sleep 0.1
done

rc=0
"$@" || rc=$?
exit "$rc"
