#!/usr/bin/env bash
# The two-namespace sshd rig for the hub port over SSH (run as root).
#
#   tests/rigs/ssh-netns.sh up BUILD_DIR    namespaces nv-desk (10.200.0.1) and nv-hub (10.200.0.2) joined by a
#                                           veth pair; in nv-hub a real sshd on 10.200.0.2:2222 and the fake hub
#                                           on 127.0.0.1:7433 (as nvtest); nvtest's key authorized and the host
#                                           key in nvtest's known_hosts
#   tests/rigs/ssh-netns.sh down            stops the pids it recorded and deletes both namespaces
#
# Fixed rules in nv-desk give the probe's other outcomes. 10.200.0.2:2223 is "denied": a policy rule routes it to
# "prohibit", so connect fails at once with EACCES (an nft output drop does not do that on Linux: TCP ignores the
# EPERM of a dropped SYN and retransmits). 10.200.0.2:2224 is dropped by an nft output rule, so the connection
# never completes (the 3 s limit). Port 2225 is closed (refused). The rig folder /run/norvi-ssh-netns holds hub.json (the fake hub's id and key, for the
# tests' configuration files), the hub's script folder (writable by nvtest) and its request log.
set -euo pipefail
T=/run/norvi-ssh-netns
REPO="$(cd "$(dirname "$0")/../.." && pwd)"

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
  ip netns del nv-desk 2>/dev/null || true
  ip netns del nv-hub 2>/dev/null || true
  rm -rf "$T"
}

up() {
  local build="$(cd "$1" && pwd)"
  local fake="$build/tests/fake_tarve/fake_tarve"
  down
  mkdir -p -m 0755 /run/sshd "$T"
  chmod 0755 "$T"
  ip netns add nv-desk
  ip netns add nv-hub
  ip link add nv0 type veth peer name nv1
  ip link set nv0 netns nv-desk
  ip link set nv1 netns nv-hub
  ip -n nv-desk addr add 10.200.0.1/30 dev nv0
  ip -n nv-hub addr add 10.200.0.2/30 dev nv1
  for n in nv-desk nv-hub; do ip -n "$n" link set lo up; done
  ip -n nv-desk link set nv0 up
  ip -n nv-hub link set nv1 up
  ip -n nv-desk rule add to 10.200.0.2 ipproto tcp dport 2223 prohibit
  ip netns exec nv-desk nft -f - <<'NFT'
table inet norvi_rig {
  chain output { type filter hook output priority 0; ip daddr 10.200.0.2 tcp dport 2224 drop; }
}
NFT

  id nvtest >/dev/null 2>&1 || useradd -m nvtest
  # sshd without PAM refuses a locked account ("!" password); "*" has no password either, but is not locked.
  if getent shadow nvtest | cut -d: -f2 | grep -q '^!'; then usermod -p '*' nvtest; fi
  local home
  home="$(getent passwd nvtest | cut -d: -f6)"
  install -d -m 0700 -o nvtest -g nvtest "$home/.ssh"
  [ -f "$home/.ssh/id_ed25519" ] || runuser -u nvtest -- ssh-keygen -q -t ed25519 -N '' -f "$home/.ssh/id_ed25519"
  ssh-keygen -q -t ed25519 -N '' -f "$T/host_ed25519"
  echo "[10.200.0.2]:2222 $(cut -d' ' -f1,2 "$T/host_ed25519.pub")" > "$home/.ssh/known_hosts"
  chown nvtest:nvtest "$home/.ssh/known_hosts"
  mkdir -p -m 0755 "$T/authorized"
  install -m 0644 "$home/.ssh/id_ed25519.pub" "$T/authorized/nvtest"
  cat > "$T/sshd_config" <<CONF
Port 2222
ListenAddress 10.200.0.2
HostKey $T/host_ed25519
AuthorizedKeysFile $T/authorized/%u
PidFile $T/sshd.pid
PasswordAuthentication no
KbdInteractiveAuthentication no
UsePAM no
AllowTcpForwarding local
StrictModes no
CONF
  : > "$T/pids"
  ip netns exec nv-hub /usr/sbin/sshd -D -e -f "$T/sshd_config" > "$T/sshd.log" 2>&1 &
  echo $! >> "$T/pids"

  install -d -m 0755 -o nvtest -g nvtest "$T/hub" "$T/hub/script"
  ip netns exec nv-hub setpriv --reuid=nvtest --regid=nvtest --init-groups "$fake" --listen 127.0.0.1:7433 \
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

  for _ in $(seq 100); do
    if grep -q '^READY ' "$T/hub/ready" 2>/dev/null &&
       ip netns exec nv-desk bash -c 'exec 3<>/dev/tcp/10.200.0.2/2222' 2>/dev/null; then
      return 0
    fi
    sleep 0.1
  done
  echo "ssh-netns: sshd or the fake hub did not come up" >&2
  cat "$T/sshd.log" "$T/hub/stderr" >&2 || true
  return 1
}

case "${1:-}" in
  up) up "${2:?usage: ssh-netns.sh up BUILD_DIR}" ;;
  down) down ;;
  *) echo "usage: ssh-netns.sh up BUILD_DIR | down" >&2; exit 2 ;;
esac
