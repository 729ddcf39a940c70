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
T=$(mktemp -d /tmp/norvi-keyring-XXXXXX)
trap 'rm -rf "$T"' EXIT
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
dbus-run-session -- bash -c '
  set -euo pipefail
  if [ "$RIG_VARIANT" = unlocked ]; then
    printf testpw | gnome-keyring-daemon --unlock --components=secrets >/dev/null
    printf x | secret-tool store --label=rig svc rig acct rig
    secret-tool clear svc rig acct rig
  else
    gnome-keyring-daemon --start --components=secrets >/dev/null
  fi
  exec "$@"
' keyring-rig "$@"
