"""Norvi's stores as the page asks them, for the mends sweep: each view's first ask through the test door (core setup's
status, the family ledger, onboarding, the local profile, the Gmail outgoing journal); the files and folders each ask
uses, found by tracing it (so a lock or record a store adds is a place without being listed); and what a refusal
tells the owner to run, as the page shows it."""
import json
import os
import re
import subprocess
import time

from door_client import Door

FRONTEND = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "frontend")

# Each view's first ask of its store, as the page makes it: (the store, the command, its arguments).
STORE_ASKS = (
    ("core setup's status", "norvi_core_request", {"request": {"action": "status"}}),
    ("the family ledger", "norvi_family", {"request": {"op": "get"}}),
    ("onboarding", "norvi_onboarding", {"request": {"op": "get"}}),
    ("the local profile", "norvi_local_profile", {"request": {"op": "get"}}),
    ("the Gmail outgoing journal", "norvi_transmit", {"request": {"action": "outgoing_status"}}),
)


def ask_all(door):
    """Every store asked through `door`: {store: ("resolved"|"rejected", value)}. A door that ends answers no more."""
    answers = {}
    for store, cmd, args in STORE_ASKS:
        answers[store] = door.call(cmd, args)[1]
    return answers


def refusal(answer):
    """The code of a refusal (a rejection, or an answer with "ok" false), or None for an answer."""
    kind, value = answer
    if kind == "rejected":
        if isinstance(value, dict):
            return str(value.get("error") or value.get("code") or json.dumps(value, sort_keys=True))
        return str(value)
    if isinstance(value, dict) and value.get("ok") is False:
        return str(value.get("error") or value.get("code") or json.dumps(value, sort_keys=True))
    return None


# ---- the places each ask uses ------------------------------------------------------------------------------------

# Calls that name a file by a folder's descriptor and a name (strace -y shows the folder's path), and those that name it
# by a path.
AT_CALL = re.compile(r"^\w*at2?$|^statx$")
TRACED = "trace=%file"


def asked_entries(door_path, home, wrapper, tops):
    """One start on `home` (as `wrapper` runs it) traced whole, each store asked in turn after app_state: ({each entry
    below `tops` (Norvi's folders) that an ask used, and that is there once it answered: the stores whose asks used
    it}, every path the start used, {store: its answer})."""
    log = home + ".asks.strace"
    traced = ("strace", "-f", "-qq", "-y", "-ttt", "-o", log, "-e", TRACED) + tuple(wrapper)
    door = Door(door_path, env={"HOME": home}, home=home, wrapper=traced)
    spans, answers = [], {}
    try:
        door.call("app_state", {})
        for store, cmd, args in STORE_ASKS:
            began = time.time()
            answers[store] = door.call(cmd, args)[1]
            spans.append((store, began, time.time()))
    finally:
        door.close(timeout=300)
    try:
        with open(log, errors="replace") as f:
            lines = f.read().splitlines()
    finally:
        os.remove(log)
    used, paths = {}, set()
    for line in lines:
        parts = line.split(None, 2)
        if len(parts) < 3:
            continue
        try:
            at = float(parts[1])
        except ValueError:
            continue
        call = parts[2].split("(", 1)[0]
        if AT_CALL.match(call):
            named = [os.path.join(folder, name) for folder, name in re.findall(r'<(/[^>]*)>, "([^"]*)"', parts[2])]
        else:
            named = re.findall(r'^\w+\("(/[^"]*)"', parts[2])
        stores = [store for store, began, ended in spans if began <= at <= ended]
        for path in map(os.path.normpath, named):
            paths.add(path)
            if stores and any(path.startswith(top + "/") for top in tops) and os.path.lexists(path):
                used.setdefault(path, set()).update(stores)
    return used, paths, answers


# ---- what the page shows for a refusal ----------------------------------------------------------------------------

PAGE_HELP = r"""
const kit = require(process.argv[1]);
const {code, answer} = JSON.parse(require('fs').readFileSync(0, 'utf8'));
const folder = answer && typeof answer === 'object' ? answer.folder : undefined;
process.stdout.write(JSON.stringify(kit.coreStateHelp(code, folder)));
"""


def strings(value, key=""):
    """Every (key, string) of an answer, nested ones by their innermost key."""
    if isinstance(value, str):
        yield key, value
    elif isinstance(value, dict):
        for k, v in value.items():
            yield from strings(v, k)
    elif isinstance(value, list):
        for v in value:
            yield from strings(v, key)


def told_mends(answer, code):
    """What the page tells the owner to run for a refusal: [(command, whether it is the administrator's)]. A command
    the answer carries (a field named so), and the page's own help for the code."""
    _, value = answer
    mends = []
    admin = isinstance(value, dict) and any(k.endswith("admin") and v is True for k, v in value.items())
    for key, text in strings(value):
        if key == "command" or key.endswith("_command"):
            mends.append((text, admin))
    out = subprocess.run(["node", "-e", PAGE_HELP, os.path.join(FRONTEND, "norvi-page-kit.js")],
                         input=json.dumps({"code": code, "answer": value}), capture_output=True, text=True)
    if out.returncode != 0:
        raise AssertionError("the page kit cannot tell its help: " + out.stderr)
    help = json.loads(out.stdout)
    if help and help.get("command"):
        mends.append((help["command"], False))
    return mends


def named_entries(answer, tops):
    """The entries in Norvi's folders (below one of `tops`) a refusal names, as paths: a field that is one, or a path
    within a sentence or command."""
    _, value = answer
    found = []
    for _, text in strings(value):
        for top in tops:
            at = text.find(top)
            if at >= 0:
                found.append(re.split(r"['\s]", text[at:], 1)[0])
    return found
