"""The records component rig: records stores made with python's own sqlite3, resource trees ("local-records" with a
byte copy of python3 as its interpreter) and their manifests and path tables, hashed here with hashlib so that
the application's verification is checked against digests it did not make."""
import hashlib
import json
import os
import shutil
import sqlite3
import stat
import tempfile
import time

import door_client  # noqa: E402,F401  (the run's temporary folder by its path with no link)

PYTHON = os.path.realpath("/usr/bin/python3")
INTERPRETER = "vendor/python-runtime/bin/python3.12"
FREE_APP_ID = "org.velko.norvi.free"
LITE_APP_ID = "org.velko.norvi.lite"


def conversation_id(n):
    """A conversation id made from anything printable."""
    return "recc1-" + hashlib.sha256(str(n).encode()).hexdigest()


def conversation_text(n, size=120):
    base = "Conversation %d: the garden lights, the dentist at 16:00, caf\u00e9 \u65e5\u672c \U0001F331. " % n
    return (base * (size // len(base) + 1))[:size]


def make_store(folder, conversations, snapshot_id="snap-1", captured="2026-10-14T09:30:00Z", mode=0o600):
    """records.sqlite3 in `folder` (made 0700) holding `conversations`: [(id, start_utc, text)]."""
    os.makedirs(folder, mode=0o700, exist_ok=True)
    path = os.path.join(folder, "records.sqlite3")
    db = sqlite3.connect(path)
    db.execute("CREATE TABLE meta (key TEXT PRIMARY KEY, value TEXT NOT NULL)")
    db.execute("CREATE TABLE conversations (conversation_id TEXT PRIMARY KEY, start_utc TEXT NOT NULL, "
               "text TEXT NOT NULL, sha256 TEXT NOT NULL)")
    db.executemany("INSERT INTO meta VALUES (?, ?)", [("snapshot_id", snapshot_id), ("captured_at_utc", captured)])
    db.executemany("INSERT INTO conversations VALUES (?, ?, ?, ?)",
                   [(i, s, t, hashlib.sha256(t.encode("utf-8")).hexdigest()) for i, s, t in conversations])
    db.commit()
    db.close()
    os.chmod(path, mode)
    return path


def sample_conversations(count, size=120):
    return [(conversation_id(n), "2026-10-%02dT%02d:00:00Z" % (1 + n % 28, n % 24), conversation_text(n, size))
            for n in range(count)]


def write_tree(resources, scripts, interpreter=PYTHON):
    """resources/local-records with the scripts {relative path: text} (0644) and the interpreter copy (0755);
    folders 0755. Returns the tree's top folder."""
    top = os.path.join(resources, "local-records")
    if os.path.exists(top):
        shutil.rmtree(top)
    for rel, text in scripts.items():
        path = os.path.join(top, rel)
        make_dirs(top, os.path.dirname(rel))
        with open(path, "w", encoding="utf-8") as f:
            f.write(text)
        os.chmod(path, 0o644)
    make_dirs(top, os.path.dirname(INTERPRETER))
    target = os.path.join(top, INTERPRETER)
    shutil.copyfile(interpreter, target)
    os.chmod(target, 0o755)
    return top


def make_dirs(top, rel):
    path = top
    os.makedirs(path, exist_ok=True)
    os.chmod(path, 0o755)
    for part in [p for p in rel.split("/") if p]:
        path = os.path.join(path, part)
        os.makedirs(path, exist_ok=True)
        os.chmod(path, 0o755)


def manifest_of(top):
    """The manifest text (indented, keys sorted) and the sorted path table of the files under `top`."""
    files = {}
    for folder, _dirs, names in os.walk(top):
        for name in names:
            path = os.path.join(folder, name)
            rel = os.path.relpath(path, top)
            with open(path, "rb") as f:
                data = f.read()
            files[rel] = {"bytes": len(data), "mode": stat.S_IMODE(os.lstat(path).st_mode),
                          "sha256": hashlib.sha256(data).hexdigest()}
    text = json.dumps({"complete": True, "files": files, "version": 1}, indent=2, sort_keys=True) + "\n"
    return text, sorted(files)


class Tree:
    """A resource folder of its own with a "local-records" tree and the manifest files a door or probe reads."""

    def __init__(self, scripts, interpreter=PYTHON):
        self.root = tempfile.mkdtemp(prefix="norvi-records-tree-")
        os.chmod(self.root, 0o755)
        self.resources = os.path.join(self.root, "resources")
        os.mkdir(self.resources, 0o755)
        self.top = write_tree(self.resources, scripts, interpreter)
        self.manifest = os.path.join(self.root, "manifest.json")
        self.paths = os.path.join(self.root, "paths.txt")
        self.write_manifest()

    def write_manifest(self, text=None, paths=None):
        made_text, made_paths = manifest_of(self.top)
        with open(self.manifest, "w") as f:
            f.write(made_text if text is None else text)
        with open(self.paths, "w") as f:
            f.write("".join(p + "\n" for p in (made_paths if paths is None else paths)))

    def door_options(self):
        return ["--records-resources", self.resources, "--records-manifest", self.manifest,
                "--records-paths", self.paths]

    def remove(self):
        shutil.rmtree(self.root, ignore_errors=True)


def channel_roots(parent):
    """The free and lite channel data roots (0700) under `parent`."""
    free, lite = os.path.join(parent, FREE_APP_ID), os.path.join(parent, LITE_APP_ID)
    for path in (free, lite):
        os.makedirs(path, exist_ok=True)
        os.chmod(path, 0o700)
    return free, lite


def pid_alive(pid):
    """True while `pid` exists and is not a zombie."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except (FileNotFoundError, ProcessLookupError, IndexError):
        return False


def gone_soon(pid):
    """Waits up to about ten seconds for `pid` to end (killed, it ends within milliseconds); answers whether it
    has."""
    for _ in range(500):
        if not pid_alive(pid):
            break
        time.sleep(0.02)
    return not pid_alive(pid)


if __name__ == "__main__":
    # For C++ tests: python3 records_rig.py store FOLDER COUNT makes a records store of COUNT sample conversations;
    # python3 records_rig.py tree FOLDER SCRIPT makes FOLDER/resources/local-records whose records_upgrade.py is
    # the file SCRIPT (a stand-in component), with FOLDER/manifest.json and FOLDER/paths.txt.
    import sys
    if len(sys.argv) == 4 and sys.argv[1] == "store":
        make_store(sys.argv[2], sample_conversations(int(sys.argv[3]), 900))
    elif len(sys.argv) == 4 and sys.argv[1] == "tree":
        with open(sys.argv[3], encoding="utf-8") as f:
            script = f.read()
        root = sys.argv[2]
        os.makedirs(os.path.join(root, "resources"), mode=0o755, exist_ok=True)
        os.chmod(root, 0o755)
        os.chmod(os.path.join(root, "resources"), 0o755)
        made_text, made_paths = manifest_of(write_tree(os.path.join(root, "resources"),
                                                       {"records_upgrade.py": script,
                                                        "records_store.py": "print('{}')\n"}))
        with open(os.path.join(root, "manifest.json"), "w") as f:
            f.write(made_text)
        with open(os.path.join(root, "paths.txt"), "w") as f:
            f.write("".join(p + "\n" for p in made_paths))
    else:
        sys.exit("usage: records_rig.py store FOLDER COUNT | tree FOLDER SCRIPT")
