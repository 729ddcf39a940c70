#!/usr/bin/python3
"""The owner's browser in the Gmail connect tests: started by xdg-open with the consent URL as its only argument
(as the XDG default https handler, or through BROWSER where there is no display).

It plays Google's consent page: it checks the URL (Google's authorization path, exactly the ten keys, S256, both
scopes), registers the code's inputs with the fake Google (POST /__test/authorize), then comes back to the
loopback listener the way Google's redirect would:
GET /?state=...&code=...&scope=...&authuser=0&prompt=consent&iss=https://accounts.google.com HTTP/1.1.

Environment: FAKE_BROWSER_DIR (where it writes url.txt, checks.json and one line per reply in replies.jsonl),
FAKE_GOOGLE_ORIGIN and FAKE_GOOGLE_CA (the fake Google's control address and CA), FAKE_BROWSER_MODE (or the
text of the file FAKE_BROWSER_MODE_FILE names, read at each start, so a test can change it between connects):
  follow (default)   the valid return
  deny               error=access_denied
  wrong-state        a state that is not the listener's
  code-and-error     both a code and an error
  silent             nothing comes back (expiry, cancel)
  flood              64 requests with a wrong state, one connection each
  raw:FILE           each request of the JSON list in FILE on its own connection ({PORT}, {STATE}, {CODE} and
                     {QUERY} are filled in); nothing else comes back
"""
import hashlib
import json
import os
import socket
import ssl
import sys
import urllib.parse
import urllib.request

ENDPOINT = "https://accounts.google.com/o/oauth2/v2/auth"
SCOPE = "https://www.googleapis.com/auth/gmail.readonly https://www.googleapis.com/auth/gmail.send"
KEYS = ["client_id", "redirect_uri", "response_type", "scope", "code_challenge", "code_challenge_method", "state",
        "access_type", "prompt", "login_hint"]


def record(name, value, mode="w"):
    folder = os.environ.get("FAKE_BROWSER_DIR")
    if folder:
        with open(os.path.join(folder, name), mode) as f:
            f.write(value)


def send(port, raw):
    """One request on its own connection; the reply's status and body."""
    with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
        s.sendall(raw)
        data = b""
        try:
            while True:
                chunk = s.recv(4096)
                if not chunk:
                    break
                data += chunk
        except (socket.timeout, ConnectionResetError):
            pass
    head, _, body = data.partition(b"\r\n\r\n")
    status = int(head.split(b" ")[1]) if head.startswith(b"HTTP/1.1 ") else 0
    reply = {"status": status, "body": body.decode("utf-8", "replace"), "head": head.decode("utf-8", "replace")}
    record("replies.jsonl", json.dumps(reply) + "\n", "a")
    return reply


def authorize(params):
    origin = os.environ["FAKE_GOOGLE_ORIGIN"]
    context = ssl.create_default_context(cafile=os.environ["FAKE_GOOGLE_CA"])
    body = json.dumps({"client_id": params["client_id"], "redirect_uri": params["redirect_uri"],
                       "code_challenge": params["code_challenge"], "login_hint": params["login_hint"]}).encode()
    req = urllib.request.Request(origin + "/__test/authorize", data=body, method="POST",
                                 headers={"Content-Type": "application/json"})
    with urllib.request.urlopen(req, context=context, timeout=10) as r:
        return json.loads(r.read())["code"]


def main():
    url = sys.argv[1] if len(sys.argv) > 1 else ""
    record("url.txt", url)
    base, _, query = url.partition("?")
    pairs = urllib.parse.parse_qsl(query, keep_blank_values=True, strict_parsing=True)
    params = dict(pairs)
    checks = {"endpoint": base == ENDPOINT, "keys": [k for k, _ in pairs] == KEYS, "s256":
              params.get("code_challenge_method") == "S256", "scope": params.get("scope") == SCOPE}
    record("checks.json", json.dumps(checks))
    if not all(checks.values()):
        return 1
    port = urllib.parse.urlsplit(params["redirect_uri"]).port
    state = params["state"]
    mode = os.environ.get("FAKE_BROWSER_MODE", "follow")
    mode_file = os.environ.get("FAKE_BROWSER_MODE_FILE")
    if mode_file and os.path.exists(mode_file):
        with open(mode_file) as f:
            mode = f.read().strip() or mode
    if mode == "silent":
        return 0

    def request(query_text):
        return ("GET /?%s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nUser-Agent: fake-browser\r\n\r\n" %
                (query_text, port)).encode()

    def query_of(**values):
        return urllib.parse.urlencode(values)

    if mode == "flood":
        for _ in range(64):
            send(port, request(query_of(state="not-the-state", code="x")))
        return 0
    code = authorize(params)
    common = {"scope": SCOPE, "authuser": "0", "prompt": "consent", "iss": "https://accounts.google.com"}
    if mode.startswith("raw:"):
        with open(mode[4:]) as f:
            templates = json.load(f)
        valid = query_of(state=state, code=code, **common)
        for t in templates:
            raw = t.replace("{PORT}", str(port)).replace("{STATE}", state).replace("{CODE}", code)
            raw = raw.replace("{QUERY}", valid)
            send(port, raw.encode())
        return 0
    if mode == "deny":
        send(port, request(query_of(state=state, error="access_denied", **common)))
    elif mode == "wrong-state":
        send(port, request(query_of(state="x" + state[1:], code=code, **common)))
    elif mode == "code-and-error":
        send(port, request(query_of(state=state, code=code, error="access_denied", **common)))
    else:
        send(port, request(query_of(state=state, code=code, **common)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
