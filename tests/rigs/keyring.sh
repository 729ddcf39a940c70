#!/usr/bin/env bash
# The keyring rig: runs a program in a D-Bus session of its own with a fresh gnome-keyring (secrets component only)
# and fresh HOME and XDG folders, removed afterwards. The session, and the daemon with it, ends with the program.
#
# Usage: tests/rigs/keyring.sh VARIANT PROGRAM [ARGS...]
#   unlocked    the "login" collection is created and unlocked with a test password; the default alias exists
#               (proved by a store and a clear through secret-tool). Tests that need a locked collection lock it
#               themselves, after leaving an item in it.
#   no-default  the daemon runs without any collection of its own: there is no default alias to store into
#   no-bus      no session bus at all: DBUS_SESSION_BUS_ADDRESS is unset and the runtime folder holds no bus
#
# If the daemon fails with "Operation not permitted", its cap_ipc_lock file capability is the cause: run
# `setcap -r /usr/bin/gnome-keyring-daemon` on the test image.
set -euo pipefail

variant=${1:?variant}
shift
T=$(mktemp -d -t norvi-keyring-XXXXXX)
trap 'rm -rf "$T"' EXIT
# By its path with no link (TMPDIR may be a link to an open folder): Norvi refuses a folder of its own reached
# through one.
T=$(cd -P "$T" && pwd -P)
mkdir -m 0700 -p "$T/home" "$T/data" "$T/config" "$T/cache" "$T/state" "$T/run"
export HOME=$T/home XDG_DATA_HOME=$T/data XDG_CONFIG_HOME=$T/config XDG_CACHE_HOME=$T/cache XDG_STATE_HOME=$T/state
export XDG_RUNTIME_DIR=$T/run

case "$variant" in
  no-bus)
    env -u DBUS_SESSION_BUS_ADDRESS -u DBUS_SYSTEM_BUS_ADDRESS "$@"
    exit $?
    ;;
  unlocked | no-default) ;;
  *)
    echo "keyring.sh: unknown variant $variant" >&2
    exit 2
    ;;
esac

export RIG_VARIANT=$variant
# The session bus and what it starts (gnome-keyring, the accessibility bus) write to a log of their own, kept off
# the program's standard error; it is shown only when the program fails. What the bus starts never sees a display
# given from outside: the accessibility bus would publish its address on that display's root window, where every
# program of the display (other tests run beside this one on it) would find it and take it for theirs.
printf '#!/bin/sh\nunset DISPLAY\nexec dbus-daemon "$@" 2>>"%s"\n' "$T/bus.log" >"$T/bus-daemon"
chmod 0700 "$T/bus-daemon"
export RIG_BUS_LOG=$T/bus.log
status=0
dbus-run-session --dbus-daemon="$T/bus-daemon" -- bash -c '
  set -euo pipefail
  if [ "$RIG_VARIANT" = unlocked ]; then
    printf testpw | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>>"$RIG_BUS_LOG"
    printf x | secret-tool store --label=rig svc rig acct rig
    secret-tool clear svc rig acct rig
  else
    gnome-keyring-daemon --start --components=secrets >/dev/null 2>>"$RIG_BUS_LOG"
  fi
  unset RIG_BUS_LOG
  exec "$@"
' keyring-rig "$@" || status=$?
if [ "$status" -ne 0 ] && [ -s "$T/bus.log" ]; then
  echo "keyring.sh: the session bus's log:" >&2
  cat "$T/bus.log" >&2
fi
exit "$status"
