#!/usr/bin/env python3
"""The fake_tarve program as command-level tests use it, checked with python3-cryptography.

usage: fake_tarve_program_test.py FAKE_TARVE SEED_FILE
"""
import base64
import hashlib
import json
import os
import signal
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.request

from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey, Ed25519PublicKey
from cryptography.hazmat.primitives.serialization import Encoding, PublicFormat

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import door_client  # noqa: E402,F401  (the run's temporary folder by its path with no link)


def compact(value):
    return json.dumps(value, separators=(",", ":"), sort_keys=True, ensure_ascii=False)


def call(base, method, path, body=None, headers=None):
    data = body.encode() if body is not None else None
    req = urllib.request.Request(base + "/desktop/v1" + path, data=data, method=method, headers=headers or {})
    try:
        with urllib.request.urlopen(req, timeout=5) as res:
            return res.status, res.read().decode()
    except urllib.error.HTTPError as e:
        return e.code, e.read().decode()


def main():
    exe, seed_file = sys.argv[1], sys.argv[2]
    hub_seed = bytes.fromhex(open(seed_file).read().strip())
    hub_pk = Ed25519PrivateKey.from_private_bytes(hub_seed).public_key()
    hub_pk_b64 = base64.b64encode(hub_pk.public_bytes(Encoding.Raw, PublicFormat.Raw)).decode()
    with tempfile.TemporaryDirectory() as tmp:
        script = os.path.join(tmp, "script")
        os.mkdir(script)
        log = os.path.join(tmp, "log.jsonl")
        proc = subprocess.Popen([exe, "--listen", "127.0.0.1:0", "--seed-file", seed_file, "--script", script,
                                 "--log", log], stdout=subprocess.PIPE, text=True)
        try:
            line = proc.stdout.readline()
            assert line.startswith("READY "), line
            base = "http://127.0.0.1:%d" % int(line.split()[1])

            challenge = os.urandom(24).hex()
            status, text = call(base, "GET", "/hello?challenge=" + challenge)
            hello = json.loads(text)
            assert status == 200 and hello["tarve_pubkey"] == hub_pk_b64, text
            hub_pk.verify(base64.b64decode(hello["sig"]),
                          ("velko-tarve-hello|%s|%s" % (hello["tarve_id"], challenge)).encode())

            dev = Ed25519PrivateKey.generate()
            dev_pk = base64.b64encode(dev.public_key().public_bytes(Encoding.Raw, PublicFormat.Raw)).decode()
            body = compact({"device_id": "dev-00112233aabbccdd", "device_name": "t", "device_pubkey": dev_pk})
            status, text = call(base, "POST", "/session/pair", body, {"Content-Type": "application/json"})
            pairing = json.loads(text)
            assert status == 200 and len(pairing["approval_code"]) == 6, text
            status, text = call(base, "GET", "/session/pair/" + pairing["pairing_id"])
            assert json.loads(text)["status"] == "PENDING", text
            with open(os.path.join(script, "pairing.json"), "w") as f:
                json.dump({"decision": "APPROVED"}, f)
            status, text = call(base, "GET", "/session/pair/" + pairing["pairing_id"])
            cred = json.loads(text)["credential"]
            hub_pk.verify(base64.b64decode(cred["tarve_sig"]), compact(cred["body"]).encode())
            assert cred["body"]["device_pubkey"] == dev_pk

            ts = str(int(time.time()))
            signed = "GET|/desktop/v1/tarve/status|%s|%s" % (ts, hashlib.sha256(b"").hexdigest())
            headers = {"X-Velko-Device": "dev-00112233aabbccdd", "X-Velko-Ts": ts,
                       "X-Velko-Sig": base64.b64encode(dev.sign(signed.encode())).decode()}
            status, text = call(base, "GET", "/tarve/status", None, headers)
            assert status == 200 and json.loads(text)["desktop_decision_context"] == "right-pane.v1", text

            journal = os.path.join(os.path.dirname(os.path.abspath(seed_file)), "journal.json")
            with open(journal) as src, open(os.path.join(script, "journal.json"), "w") as dst:
                dst.write(src.read())
            ts = str(int(time.time()))
            signed = "GET|/desktop/v1/norvi/thread?since=3|%s|%s" % (ts, hashlib.sha256(b"").hexdigest())
            thread_headers = dict(headers, **{"X-Velko-Ts": ts,
                                              "X-Velko-Sig": base64.b64encode(dev.sign(signed.encode())).decode()})
            status, text = call(base, "GET", "/norvi/thread?since=3", None, thread_headers)
            thread = json.loads(text)
            assert status == 200 and thread["head"] == 5 and [e["seq"] for e in thread["events"]] == [4, 5], text

            with open(os.path.join(script, "status.json"), "w") as f:
                json.dump([{"status": 401, "json": {"error": "REVOKED"}}, {"status": 500, "body": "boom"}], f)
            assert call(base, "GET", "/tarve/status", None, headers) == (401, '{"error":"REVOKED"}')
            assert call(base, "GET", "/tarve/status", None, headers) == (500, "boom")
            assert call(base, "GET", "/tarve/status", None, headers) == (500, "boom")

            # A mail orbit shaped by "mail.json", attested with the hub key over its canonical text.
            with open(os.path.join(script, "mail.json"), "w") as f:
                json.dump({"messages": 2, "knobs": {"observed_at_offset": -5}}, f)
            challenge = os.urandom(16).hex()
            path = "/mail/orbit?challenge=" + challenge
            ts = str(int(time.time()))
            signed = "GET|/desktop/v1%s|%s|%s" % (path, ts, hashlib.sha256(b"").hexdigest())
            mail_headers = dict(headers, **{"X-Velko-Ts": ts,
                                            "X-Velko-Sig": base64.b64encode(dev.sign(signed.encode())).decode()})
            status, text = call(base, "GET", path, None, mail_headers)
            orbit = json.loads(text)
            attestation = orbit.pop("tarve_attestation")
            assert status == 200 and json.loads(attestation["canonical"]) == orbit, text
            assert attestation["body_sha256"] == hashlib.sha256(attestation["canonical"].encode()).hexdigest()
            hub_pk.verify(base64.b64decode(attestation["signature"]),
                          ("velko-norvi-mail-orbit-v1|" + attestation["canonical"]).encode())
            assert (orbit["challenge"], orbit["device_id"], len(orbit["messages"])) == (
                challenge, "dev-00112233aabbccdd", 2), orbit
            assert abs(orbit["observed_at"] + 5 - time.time()) < 5
            for m in orbit["messages"]:
                canonical = m.pop("message_canonical")
                assert m.pop("message_sha256") == hashlib.sha256(canonical.encode()).hexdigest()
                assert json.loads(canonical) == m

            entries = [json.loads(l) for l in open(log)]
            assert [e["endpoint"] for e in entries] == ["hello", "pair", "pair_poll", "pair_poll", "status",
                                                       "thread", "status", "status", "status", "mail_orbit"], entries
            assert entries[0]["sig"] == "none" and entries[4]["sig"] == "ok", entries
            assert entries[1]["body"] == body
        finally:
            proc.send_signal(signal.SIGTERM)
            assert proc.wait(timeout=10) == 0
    print("ok")


if __name__ == "__main__":
    main()
