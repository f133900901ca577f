#!/usr/bin/env bash
# Runs a program on a private D-Bus session bus that carries a Secret Service (gnome-keyring),
# in a throw-away home, so tests reach a real keyring without touching anyone's own. Works on a
# headless machine without a session bus, as root or not; everything it starts or makes is gone
# when it returns. The program's exit status is the script's.
#
# Two keyrings cannot keep items where clients put them: with --without-default-collection it is
# never unlocked, so it has no default collection (as on a bare private bus that starts the keyring
# on demand); with --locked-default-collection it has one, locked again before the program runs.
set -euo pipefail

keyring=with-default-collection
case ${1:-} in
  --without-default-collection | --locked-default-collection)
    keyring=${1#--}
    shift
    ;;
esac
if [[ $# -eq 0 ]]; then
  echo "usage: $0 [--without-default-collection | --locked-default-collection] PROGRAM [ARGUMENT...]" >&2
  exit 2
fi
for tool in dbus-run-session dbus-send gnome-keyring-daemon; do
  if ! command -v "$tool" >/dev/null; then
    echo "$0: $tool is missing (Debian packages dbus, gnome-keyring)" >&2
    exit 1
  fi
done

scratch=$(mktemp -d "${TMPDIR:-/tmp}/ltv-keyring-XXXXXX")
trap 'rm -rf "$scratch"' EXIT
mkdir -m 700 "$scratch/runtime"
export HOME="$scratch" XDG_RUNTIME_DIR="$scratch/runtime" XDG_DATA_HOME="$scratch/data" \
  XDG_CONFIG_HOME="$scratch/config" XDG_CACHE_HOME="$scratch/cache"
unset DBUS_SESSION_BUS_ADDRESS DISPLAY WAYLAND_DISPLAY
# The tests know which keyring they run on, and fail instead of skipping when it did not come up.
export LTV_PRIVATE_KEYRING=$keyring

# Inside the session: start the keyring, wait (bounded) until it owns its bus name, run the program,
# and stop the keyring whatever happens. The first unlock makes the login keyring, the default
# collection; an empty password makes none (and asks a prompter nobody can see), so a throw-away
# one is given.
dbus-run-session -- bash -c '
  set -uo pipefail
  if [[ $LTV_PRIVATE_KEYRING == without-default-collection ]]; then
    gnome-keyring-daemon --foreground --components=secrets </dev/null >/dev/null &
  else
    printf "ltv-test-keyring" | gnome-keyring-daemon --foreground --unlock --components=secrets >/dev/null &
  fi
  keyring=$!
  trap "kill $keyring 2>/dev/null; wait $keyring 2>/dev/null" EXIT
  for _ in $(seq 100); do
    if dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
         org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null |
         grep -q "boolean true"; then
      break
    fi
    sleep 0.1
  done
  # The answer lists what was locked, once the login keyring is there.
  if [[ $LTV_PRIVATE_KEYRING == locked-default-collection ]]; then
    for _ in $(seq 100); do
      if dbus-send --session --print-reply --dest=org.freedesktop.secrets /org/freedesktop/secrets \
           org.freedesktop.Secret.Service.Lock array:objpath:/org/freedesktop/secrets/collection/login \
           2>/dev/null | grep -q "collection/login"; then
        break
      fi
      sleep 0.1
    done
  fi
  "$@"
' with-secret-service "$@" 2> >(grep -v "Failed to set fd limit" >&2)
