#!/usr/bin/env bash
# The two-namespace sshd rig for the hub port over SSH (run as root). Each rig has a name of its own (NAME: one to
# ten letters or digits), so that two runs on one machine each have theirs and never touch the other's.
#
#   tests/rigs/ssh-netns.sh up BUILD_DIR NAME [OWNER_PID]
#       namespaces nv-desk-NAME (10.200.0.1) and nv-hub-NAME (10.200.0.2) joined by a veth pair (nvd-NAME,
#       nvh-NAME); in nv-hub-NAME a real sshd on 10.200.0.2:2222 and the fake hub on 127.0.0.1:7433 (as nvtest);
#       nvtest's key authorized. With OWNER_PID, the rig belongs to that process: once it has ended without taking
#       the rig down, the next `up` of any rig takes it down.
#   tests/rigs/ssh-netns.sh exec NAME COMMAND...
#       runs COMMAND in nv-desk-NAME, with NORVI_SSH_RIG naming the rig's folder (the tests and benchmarks read the
#       fake hub's identity and script folder there)
#   tests/rigs/ssh-netns.sh down NAME
#       stops the pids the rig recorded and deletes its namespaces and folder
#
# Fixed rules in nv-desk-NAME give the probe's other outcomes. 10.200.0.2:2224 is dropped by an nft output rule, so
# the connection never completes (the 3 s limit); 10.200.0.2:2223 is "denied": a policy rule routes it to
# "prohibit", so connect fails at once with EACCES (an nft output drop does not do that on Linux: TCP ignores the
# EPERM of a dropped SYN and retransmits). Port 2225 is closed (refused). The rig's folder /run/norvi-ssh-netns/NAME
# holds hub.json (the fake hub's id and key, for the tests' configuration files), the hub's script folder (writable
# by nvtest) and its request log.
#
# What every rig shares is made once, under a lock: the user nvtest and its key pair, and the sshd host key
# (/run/norvi-ssh-netns/host_ed25519), so that nvtest's known_hosts holds the one line every rig's sshd matches.
set -euo pipefail
BASE=/run/norvi-ssh-netns
REPO="$(cd "$(dirname "$0")/../.." && pwd)"

rig_name() {
  if ! [[ ${1:-} =~ ^[A-Za-z0-9]{1,10}$ ]]; then
    echo "ssh-netns: a rig's name is one to ten letters or digits, not '${1:-}'" >&2
    exit 2
  fi
  NAME=$1
  T=$BASE/$NAME
  DESK=nv-desk-$NAME
  HUB=nv-hub-$NAME
}

# The start time of process $1 (field 22 of its stat, counted after the command name), empty when it has ended.
started_at() {
  local stat
  stat=$(cat "/proc/$1/stat" 2>/dev/null) || return 0
  stat=${stat##*) }
  set -- $stat
  echo "${20}"
}

down() {
  if [ -f "$T/pids" ]; then
    while read -r pid; do
      kill -TERM "$pid" 2>/dev/null || true
    done < "$T/pids"
    for _ in $(seq 50); do
      alive=0
      while read -r pid; do kill -0 "$pid" 2>/dev/null && alive=1; done < "$T/pids"
      [ "$alive" -eq 0 ] && break
      sleep 0.1
    done
    while read -r pid; do kill -KILL "$pid" 2>/dev/null || true; done < "$T/pids"
  fi
  ip netns del "$DESK" 2>/dev/null || true
  ip netns del "$HUB" 2>/dev/null || true
  ip link del "nvd-$NAME" 2>/dev/null || true
  rm -rf "$T"
}

# The rigs whose owner has ended: taken down (their run was stopped before it could).
down_orphans() {
  local owner pid since folder
  for owner in "$BASE"/*/owner; do
    [ -f "$owner" ] || continue
    read -r pid since < "$owner" || continue
    if [ "$(started_at "$pid")" != "$since" ]; then
      folder=${owner%/owner}
      (rig_name "${folder##*/}" && echo "ssh-netns: taking down rig $NAME, whose run (pid $pid) has ended" >&2 && down)
    fi
  done
}

# What every rig shares: the user, its key pair and known_hosts, the host key. Made under the lock, once.
shared() {
  id nvtest >/dev/null 2>&1 || useradd -m nvtest
  # sshd without PAM refuses a locked account ("!" password); "*" has no password either, but is not locked.
  if getent shadow nvtest | cut -d: -f2 | grep -q '^!'; then usermod -p '*' nvtest; fi
  local home line
  home="$(getent passwd nvtest | cut -d: -f6)"
  install -d -m 0700 -o nvtest -g nvtest "$home/.ssh"
  [ -f "$home/.ssh/id_ed25519" ] || runuser -u nvtest -- ssh-keygen -q -t ed25519 -N '' -f "$home/.ssh/id_ed25519"
  [ -f "$BASE/host_ed25519" ] || ssh-keygen -q -t ed25519 -N '' -f "$BASE/host_ed25519"
  line="[10.200.0.2]:2222 $(cut -d' ' -f1,2 "$BASE/host_ed25519.pub")"
  if [ "$(cat "$home/.ssh/known_hosts" 2>/dev/null)" != "$line" ]; then
    echo "$line" > "$home/.ssh/known_hosts.new"
    chown nvtest:nvtest "$home/.ssh/known_hosts.new"
    mv "$home/.ssh/known_hosts.new" "$home/.ssh/known_hosts"
  fi
}

up() {
  local build fake owner=${2:-}
  build="$(cd "$1" && pwd)"
  fake="$build/tests/fake_tarve/fake_tarve"
  mkdir -p -m 0755 /run/sshd "$BASE"
  (
    flock 9
    down_orphans
    shared
  ) 9>"$BASE/lock"
  down
  mkdir -m 0755 "$T"
  if [ -n "$owner" ]; then echo "$owner $(started_at "$owner")" > "$T/owner"; fi
  ip netns add "$DESK"
  ip netns add "$HUB"
  ip link add "nvd-$NAME" type veth peer name "nvh-$NAME"
  ip link set "nvd-$NAME" netns "$DESK"
  ip link set "nvh-$NAME" netns "$HUB"
  ip -n "$DESK" addr add 10.200.0.1/30 dev "nvd-$NAME"
  ip -n "$HUB" addr add 10.200.0.2/30 dev "nvh-$NAME"
  for n in "$DESK" "$HUB"; do ip -n "$n" link set lo up; done
  ip -n "$DESK" link set "nvd-$NAME" up
  ip -n "$HUB" link set "nvh-$NAME" up
  ip -n "$DESK" rule add to 10.200.0.2 ipproto tcp dport 2223 prohibit
  ip netns exec "$DESK" nft -f - <<'NFT'
table inet norvi_rig {
  chain output { type filter hook output priority 0; ip daddr 10.200.0.2 tcp dport 2224 drop; }
}
NFT

  local home
  home="$(getent passwd nvtest | cut -d: -f6)"
  mkdir -p -m 0755 "$T/authorized"
  install -m 0644 "$home/.ssh/id_ed25519.pub" "$T/authorized/nvtest"
  cat > "$T/sshd_config" <<CONF
Port 2222
ListenAddress 10.200.0.2
HostKey $BASE/host_ed25519
AuthorizedKeysFile $T/authorized/%u
PidFile $T/sshd.pid
PasswordAuthentication no
KbdInteractiveAuthentication no
UsePAM no
AllowTcpForwarding local
StrictModes no
CONF
  : > "$T/pids"
  ip netns exec "$HUB" /usr/sbin/sshd -D -e -f "$T/sshd_config" > "$T/sshd.log" 2>&1 &
  echo $! >> "$T/pids"

  install -d -m 0755 -o nvtest -g nvtest "$T/hub" "$T/hub/script"
  ip netns exec "$HUB" setpriv --reuid=nvtest --regid=nvtest --init-groups "$fake" --listen 127.0.0.1:7433 \
    --seed-file "$REPO/tests/fixtures/hub/hub-seed.hex" --script "$T/hub/script" --log "$T/hub/log.jsonl" \
    > "$T/hub/ready" 2> "$T/hub/stderr" &
  echo $! >> "$T/pids"
  /usr/bin/python3 - "$REPO/tests/fixtures/hub/hub-seed.hex" "$T/hub.json" <<'PY'
import base64, json, sys
from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey
seed = bytes.fromhex(open(sys.argv[1]).read().strip())
raw = Ed25519PrivateKey.from_private_bytes(seed).public_key().public_bytes(
    serialization.Encoding.Raw, serialization.PublicFormat.Raw)
json.dump({"tarve_id": "tarve-test-hub", "tarve_pubkey_b64": base64.b64encode(raw).decode()}, open(sys.argv[2], "w"))
PY
  chmod 0644 "$T/hub.json"

  # Up to 300 s: a bound only against an sshd or a hub that never comes up.
  for _ in $(seq 3000); do
    if grep -q '^READY ' "$T/hub/ready" 2>/dev/null &&
       ip netns exec "$DESK" bash -c 'exec 3<>/dev/tcp/10.200.0.2/2222' 2>/dev/null; then
      echo "ssh-netns: rig $NAME is up: tests/rigs/ssh-netns.sh exec $NAME COMMAND runs in it"
      return 0
    fi
    sleep 0.1
  done
  echo "ssh-netns: sshd or the fake hub did not come up" >&2
  cat "$T/sshd.log" "$T/hub/stderr" >&2 || true
  return 1
}

usage() {
  echo "usage: ssh-netns.sh up BUILD_DIR NAME [OWNER_PID] | exec NAME COMMAND... | down NAME" >&2
  exit 2
}

case "${1:-}" in
  up)
    [ $# -ge 3 ] || usage
    rig_name "$3"
    up "$2" "${4:-}"
    ;;
  exec)
    [ $# -ge 3 ] || usage
    rig_name "$2"
    if [ ! -f "$T/hub.json" ]; then
      echo "ssh-netns: rig $NAME is not up (tests/rigs/ssh-netns.sh up BUILD_DIR $NAME)" >&2
      exit 1
    fi
    shift 2
    exec ip netns exec "$DESK" env NORVI_SSH_RIG="$T" "$@"
    ;;
  down)
    [ $# -eq 2 ] || usage
    rig_name "$2"
    down
    ;;
  *) usage ;;
esac
