#!/bin/sh
# Runs a test in a private D-Bus session with a temporary home of its own, and, unless the first
# argument is --no-keyring, an unlocked GNOME Keyring serving the Secret Service. Nothing reaches
# the user's session, keyring or display; everything started here ends with the session.
#   with-dbus.sh [--no-keyring] test-binary [arguments...]
set -eu
keyring=yes
if [ "${1:-}" = --no-keyring ]; then
    keyring=no
    shift
fi
home=$(mktemp -d "${TMPDIR:-/tmp}/nimbrel-test.XXXXXX")
trap 'rm -rf "$home"' EXIT
mkdir -m 700 "$home/runtime"
export HOME="$home" XDG_DATA_HOME="$home/.local/share" XDG_CONFIG_HOME="$home/.config" \
    XDG_CACHE_HOME="$home/.cache" XDG_RUNTIME_DIR="$home/runtime"
unset DISPLAY WAYLAND_DISPLAY DBUS_SESSION_BUS_ADDRESS
status=0
if [ $keyring = yes ]; then
    dbus-run-session -- sh -c 'eval "$(printf %s pw | gnome-keyring-daemon --unlock --components=secrets)"; exec "$@"' sh "$@" || status=$?
else
    dbus-run-session -- "$@" || status=$?
fi
exit $status
