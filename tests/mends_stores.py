"""Norvi's stores as the page asks them, for the mends sweep: each view's first ask through the test door (core setup's
status, the family ledger, onboarding, the local profile, the Gmail outgoing journal); the files and folders each ask
uses, found by tracing it (so a lock or record a store adds is a place without being listed); and what a refusal
tells: the entry and the command that mends it, which the page shows word for word."""
import json
import os
import re
import time

from door_client import Door
from migration_sweep_door_test import unescaped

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
    traced = ("strace", "--seccomp-bpf", "-f", "-qq", "-y", "-ttt", "-o", log, "-e", TRACED) + tuple(wrapper)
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


# ---- what a refusal tells -----------------------------------------------------------------------------------------

def told_of(answer):
    """What a refusal about a file or folder of Norvi's own tells, as the page reads it: (the entry, as the disk holds
    its name; the command that mends it, or None; whether that command is the administrator's). None where the refusal
    names no entry."""
    _, value = answer
    if not isinstance(value, dict) or not isinstance(value.get("entry"), str) or not value["entry"]:
        return None
    command = value.get("mend") if isinstance(value.get("mend"), str) and value.get("mend") else None
    return unescaped(value["entry"]), command, command is not None and value.get("mend_admin") is True
