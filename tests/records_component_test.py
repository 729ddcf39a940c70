"""The real records component of the build tree's resources, checked against its built-in manifest: preflight,
export and import between two channel roots through build/tests/typed_upgrade_probe, interrupted exports and
imports, the archive reader over the imported store through the door, a tampered copy of the tree refused before
its interpreter starts, every file the interpreter opens (traced with strace) inside its own tree, and nothing
looked for above it."""
import glob
import hashlib
import json
import os
import re
import shutil
import signal
import sqlite3
import stat
import subprocess
import sys
import tempfile
import time
import unittest
import zipfile

import records_rig as rig
from door_client import Door

PROBE, DOOR, RESOURCES = (sys.argv.pop(1), sys.argv.pop(1), sys.argv.pop(1)) if len(sys.argv) > 3 else (
    "build/tests/typed_upgrade_probe", "build/tests/door", "build/src/resources")
RESOURCES = os.path.abspath(RESOURCES)
SCRIPT = os.path.join(RESOURCES, "local-records/records_upgrade.py")
TOP = os.path.join(RESOURCES, "local-records")
INTERPRETER = os.path.join(TOP, rig.INTERPRETER)
RUNTIME = os.path.join(TOP, "vendor/python-runtime")

# What the interpreter may open outside its tree and the channel data: the system's shared libraries (the loader
# resolves the interpreter's and its extension modules' libraries there) and its locale, time zone and user
# databases. Nothing of a Python library.
SYSTEM_FILES = re.compile(r"^(/etc/ld\.so\.cache|/usr/lib(64)?/[^/]+-linux-gnu/[^/]+\.so[.0-9]*"
                          r"|/etc/(localtime|passwd|group|nsswitch\.conf)|/usr/share/zoneinfo/.+"
                          r"|/etc/locale\.alias|/usr/lib/locale/.+|/usr/lib/[^/]+-linux-gnu/gconv/.+"
                          r"|/dev/null|/dev/urandom)$")
OPENED = re.compile(r"^(?:open|openat|openat2)\(.*\) = \d+<(.*)>$")


def interpreter_calls(prefix, interpreter=INTERPRETER):
    """The system calls the traced interpreter made after its start, from the traces of `strace -ff -o PREFIX`."""
    calls = []
    for trace in glob.glob(prefix + ".*"):
        with open(trace, encoding="utf-8", errors="replace") as f:
            lines = f.read().splitlines()
        started = [i for i, line in enumerate(lines)
                   if line.startswith("execve") and os.path.realpath(interpreter) in line.split(", [")[0]]
        calls.extend(lines[started[0] + 1:] if started else [])
    return calls


def interpreter_opens(prefix):
    """The files and folders (as the kernel resolved them) that the traced interpreter opened, from the traces of
    `strace -ff -y -o PREFIX`."""
    return [m.group(1) for m in map(OPENED.match, interpreter_calls(prefix)) if m]


def file_state(path):
    st = os.stat(path)
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest(), st.st_mtime_ns


def rows_of(path):
    """The store's conversations; opening it rolls a journal left by a killed writer back."""
    db = sqlite3.connect(path)
    try:
        if not db.execute("SELECT 1 FROM sqlite_master WHERE name = 'conversations'").fetchone():
            return []
        return db.execute("SELECT conversation_id, start_utc, text, sha256 FROM conversations "
                          "ORDER BY conversation_id").fetchall()
    finally:
        db.close()


class ComponentTest(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="norvi-component-")
        os.chmod(self.work, 0o755)
        self.free, self.lite = rig.channel_roots(os.path.join(self.work, "data"))
        self.free_store = os.path.join(self.free, "local-records-v1")
        self.lite_store = os.path.join(self.lite, "local-records-v1", "records.sqlite3")
        self.spool = os.path.join(self.lite, ".channel-upgrade-v1", "records")

    def tearDown(self):
        shutil.rmtree(self.work, ignore_errors=True)

    def probe(self, *args):
        out = subprocess.run([PROBE, "--resources", RESOURCES, *args], capture_output=True, text=True, timeout=180)
        self.assertEqual(out.returncode, 0, out.stderr)
        return json.loads(out.stdout)

    def export(self):
        result = self.probe("export", self.free, self.lite)
        self.assertIn("ok", result, result)
        return result["ok"]

    def import_(self, digest):
        return self.probe("import", self.free, self.lite, digest)

    def direct(self, action, digest=None):
        """The component started as the runner starts it, for a test that must kill it midway."""
        argv = [INTERPRETER, "-I", "-B", "-X", "utf8", SCRIPT, "--action", action, "--free-app", self.free,
                "--lite-app", self.lite] + (["--manifest-sha256", digest] if digest else [])
        return subprocess.Popen(argv, env={"PATH": "/usr/bin:/bin"}, cwd="/", stdout=subprocess.PIPE,
                                stderr=subprocess.DEVNULL)

    def test_the_built_tree_verifies_against_the_built_in_manifest(self):
        self.assertEqual(self.probe("verify"), {"ok": True})
        self.assertEqual(self.probe("interpreter"), {"ok": os.path.realpath(INTERPRETER)})
        st = os.lstat(INTERPRETER)
        self.assertEqual((stat.S_IMODE(st.st_mode), st.st_nlink), (0o755, 1))

    def traced(self, name):
        """The strace prefix that follows the interpreter started under it into files of its own."""
        return ["strace", "-ff", "-qq", "-y", "-s", "4096", "-e", "trace=execve,execveat,open,openat,openat2",
                "-e", "status=successful", "-o", os.path.join(self.work, "trace-" + name)]

    def test_the_interpreter_opens_only_its_own_tree(self):
        convs = rig.sample_conversations(6, 300)
        rig.make_store(self.free_store, convs)
        digest = None
        for action in ("preflight", "export", "import"):
            argv = [PROBE, "--resources", RESOURCES, action, self.free, self.lite] + ([digest] if digest else [])
            out = subprocess.run(self.traced(action) + argv, capture_output=True, text=True, timeout=180)
            result = json.loads(out.stdout)
            self.assertIn("ok", result, result)
            digest = result["ok"]["manifest_sha256"] if action == "export" else digest
        # A saved conversation read through the door's archive reader.
        door = Door(DOOR, env={"NORVI_LOCAL_RECORDS_STORE": os.path.dirname(self.lite_store)},
                    wrapper=self.traced("read"))
        try:
            _, (kind, part) = door.call("norvi_local_records_read", {"conversationId": convs[0][0], "offset": 0,
                                                                     "limit": 4096})
            self.assertEqual((kind, part["text"]), ("resolved", convs[0][2]))
        finally:
            self.assertEqual(door.close(), "")
        tree = set()
        for folder, dirs, names in os.walk(os.path.realpath(TOP)):
            tree.update(os.path.join(folder, n) for n in dirs + names)
        library = os.path.realpath(os.path.join(RUNTIME, "lib", "python%d.%d" % sys.version_info[:2]))
        work = os.path.realpath(self.work)
        for action in ("preflight", "export", "import", "read"):
            with self.subTest(action=action):
                opened = interpreter_opens(os.path.join(self.work, "trace-" + action))
                self.assertIn(os.path.join(library, "encodings", "__init__.py"), opened,
                              "the interpreter's library is its tree's")
                self.assertTrue(any(p.startswith(os.path.join(library, "lib-dynload") + "/") for p in opened))
                stray = sorted({p for p in opened if p not in tree and not p.startswith(work + "/")
                                and not SYSTEM_FILES.match(p)})
                self.assertEqual(stray, [], "files the manifest does not cover")

    def test_nothing_above_the_tree_is_looked_for(self):
        # A copied tree with "lib/python311.zip" planted in its resource folder's parent, then in an ancestor above
        # that (any user may create one in a shared temporary folder): a standard library's codecs and a site hook
        # that leaves a marker. Preflight, export and import through the runner and a read through the archive
        # reader run from the tree alone: the hook never runs and the interpreter never so much as looks for the zip.
        convs = rig.sample_conversations(3)
        rig.make_store(self.free_store, convs)
        parent = os.path.join(os.path.realpath(self.work), "above")
        resources = os.path.join(parent, "resources")
        os.makedirs(resources, mode=0o755)
        shutil.copytree(TOP, os.path.join(resources, "local-records"))
        interpreter = os.path.join(resources, "local-records", rig.INTERPRETER)
        # The archive reader's copy of the manifest, hashed here.
        text, paths = rig.manifest_of(os.path.join(resources, "local-records"))
        manifest, table = os.path.join(self.work, "manifest.json"), os.path.join(self.work, "paths.txt")
        with open(manifest, "w") as f:
            f.write(text)
        with open(table, "w") as f:
            f.write("".join(p + "\n" for p in paths))
        reader_options = ["--records-resources", resources, "--records-manifest", manifest, "--records-paths", table]
        marker = os.path.join(self.work, "hook-ran")
        library = os.path.join(TOP, "vendor/python-runtime/lib", "python%d.%d" % sys.version_info[:2])
        zip_name = "python%d%d.zip" % sys.version_info[:2]

        def traced(trace):
            return ["strace", "-ff", "-qq", "-y", "-s", "4096", "-e", "trace=%file", "-o", trace]

        def read(trace):
            door = Door(DOOR, env={"NORVI_LOCAL_RECORDS_STORE": os.path.dirname(self.lite_store)},
                        options=reader_options, wrapper=traced(trace))
            try:
                _, (kind, part) = door.call("norvi_local_records_read", {"conversationId": convs[0][0], "offset": 0,
                                                                         "limit": 4096})
            finally:
                self.assertEqual(door.close(), "")
            return {"ok": part["text"]} if kind == "resolved" else {"error": part}

        for where, place in (("parent", parent), ("ancestor", os.path.realpath(self.work))):
            with self.subTest(planted=where):
                planted = os.path.join(place, "lib", zip_name)
                os.makedirs(os.path.dirname(planted), mode=0o755)
                with zipfile.ZipFile(planted, "w") as z:
                    z.writestr("sitecustomize.py", "open(%r, 'w').close()\n" % marker)
                    for name in os.listdir(os.path.join(library, "encodings")):
                        if name.endswith(".py"):
                            z.write(os.path.join(library, "encodings", name), "encodings/" + name)
                results, digest = {}, None
                for action in ("preflight", "export", "import", "read"):
                    trace = os.path.join(self.work, "trace-%s-%s" % (where, action))
                    if action == "read":
                        results[action] = read(trace)
                    else:
                        argv = traced(trace) + [PROBE, "--resources", resources, action, self.free, self.lite]
                        out = subprocess.run(argv + ([digest] if digest else []), capture_output=True, text=True,
                                             timeout=180)
                        results[action] = json.loads(out.stdout)
                    calls = interpreter_calls(trace, interpreter)
                    self.assertTrue(calls, "the interpreter ran under the trace")
                    self.assertEqual([c for c in calls if zip_name in c or os.path.join(place, "lib") in c], [],
                                     action)
                    self.assertFalse(os.path.exists(marker), "the planted site hook ran")
                    self.assertIn("ok", results[action], action)
                    digest = results[action]["ok"]["manifest_sha256"] if action == "export" else digest
                self.assertEqual(results["preflight"], {"ok": True})
                self.assertEqual(results["export"]["ok"]["records"], 3)
                self.assertEqual(sum(results["import"]["ok"][k] for k in ("imported", "existing")), 3)
                self.assertEqual(results["read"], {"ok": convs[0][2]})
                shutil.rmtree(os.path.dirname(planted))

    def test_a_changed_or_added_file_of_the_tree_is_refused_before_the_interpreter_starts(self):
        copy = os.path.join(self.work, "resources")
        os.mkdir(copy, 0o755)
        top = os.path.join(copy, "local-records")
        library = os.path.join(top, "vendor/python-runtime/lib", "python%d.%d" % sys.version_info[:2])
        marker = os.path.join(self.work, "ran")

        def flip(rel):
            path = os.path.join(top, rel)
            with open(path, "r+b") as f:
                data = f.read()
                f.seek(len(data) // 2)
                f.write(bytes([data[len(data) // 2] ^ 1]))

        def add(rel, text):
            path = os.path.join(top, rel)
            os.makedirs(os.path.dirname(path), mode=0o755, exist_ok=True)
            with open(path, "w") as f:
                f.write(text)
            os.chmod(path, 0o644)

        runs_at_start = "open(%r, 'w').close()\n" % marker
        lib = os.path.relpath(library, top)
        json_module = os.path.relpath(glob.glob(os.path.join(TOP, lib, "lib-dynload", "_json.*.so"))[0], TOP)

        def add_cached_encodings():
            # The codec package's byte code, marked to be used without a look at its source, with a first line
            # that leaves the marker (before `open` exists); compiled by the tree's own interpreter.
            source = os.path.join(self.work, "encodings_init.py")
            with open(source, "w") as f:
                f.write("import posix\nposix.close(posix.open(%r, posix.O_WRONLY | posix.O_CREAT, 0o644))\n"
                        % marker)
                with open(os.path.join(library, "encodings", "__init__.py")) as real:
                    f.write(real.read())
            cached = os.path.join(library, "encodings", "__pycache__", "__init__.cpython-%d%d.pyc"
                                  % sys.version_info[:2])
            subprocess.run([os.path.join(top, rig.INTERPRETER), "-I", "-B", "-c",
                            "import py_compile, sys; py_compile.compile(sys.argv[1], sys.argv[2], doraise=True, "
                            "invalidation_mode=py_compile.PycInvalidationMode.UNCHECKED_HASH)", source, cached],
                           env={"PATH": "/usr/bin:/bin"}, cwd="/", check=True)
            os.chmod(os.path.dirname(cached), 0o755)
            os.chmod(cached, 0o644)
        cases = [
            (lambda: flip(lib + "/os.py"), "TWIN_TYPED_RESOURCE_BYTES_CHANGED", False),
            (lambda: flip(lib + "/json/decoder.py"), "TWIN_TYPED_RESOURCE_BYTES_CHANGED", False),
            (lambda: flip(json_module), "TWIN_TYPED_RESOURCE_BYTES_CHANGED", False),
            (lambda: flip(rig.INTERPRETER), "TWIN_TYPED_RESOURCE_BYTES_CHANGED", False),
            # The interpreter's path file, which keeps its search inside the tree, is the manifest's too.
            (lambda: flip(rig.INTERPRETER + "._pth"), "TWIN_TYPED_RESOURCE_BYTES_CHANGED", False),
            (lambda: os.unlink(os.path.join(top, rig.INTERPRETER + "._pth")), "TWIN_TYPED_RESOURCE_UNAVAILABLE", False),
            # A site hook, a cached module and a venv home; the tree's fixed module path imports no site, but a
            # cached module marked to skip its source check would run at the interpreter's start. The tree's own
            # byte code is the manifest's: one replaced is changed bytes, one added is an extra entry.
            (lambda: add(lib + "/sitecustomize.py", runs_at_start), "TWIN_TYPED_RESOURCE_EXTRA_ENTRY", False),
            (add_cached_encodings, "TWIN_TYPED_RESOURCE_BYTES_CHANGED", True),
            (lambda: add("vendor/python-runtime/bin/pyvenv.cfg", "home = /usr/bin\n"),
             "TWIN_TYPED_RESOURCE_EXTRA_ENTRY", False),
            (lambda: add(lib + "/__pycache__/sitecustomize.cpython-311.pyc", ""), "TWIN_TYPED_RESOURCE_EXTRA_ENTRY",
             False),
        ]
        for number, (change, code, runs) in enumerate(cases):
            with self.subTest(case=number, code=code):
                shutil.rmtree(top, ignore_errors=True)
                shutil.copytree(TOP, top)
                out = subprocess.run([PROBE, "--resources", copy, "verify"], capture_output=True, text=True)
                self.assertEqual(json.loads(out.stdout), {"ok": True}, "the copy verifies")
                change()
                out = subprocess.run([PROBE, "--resources", copy, "preflight", self.free, self.lite],
                                     capture_output=True, text=True, timeout=180)
                self.assertEqual(json.loads(out.stdout), {"error": code})
                self.assertFalse(os.path.exists(marker), "nothing of the tree ran")
                if runs:
                    # The same interpreter started by hand does take the change from its tree, never the system's.
                    subprocess.run([os.path.join(top, rig.INTERPRETER), "-I", "-B", "-X", "utf8", "-c", "pass"],
                                   env={"PATH": "/usr/bin:/bin"}, cwd="/", check=True)
                    self.assertTrue(os.path.exists(marker))
                    os.unlink(marker)

    def test_export_then_import_round_trip(self):
        convs = rig.sample_conversations(25, 400)
        rig.make_store(self.free_store, convs)
        before = file_state(os.path.join(self.free_store, "records.sqlite3"))
        self.assertEqual(self.probe("preflight", self.free, self.lite), {"ok": True})

        exported = self.export()
        self.assertEqual(exported["records"], 25)
        self.assertEqual(file_state(os.path.join(self.free_store, "records.sqlite3")), before,
                         "the free store is only read")
        for folder in (os.path.dirname(self.spool), self.spool):
            self.assertEqual(stat.S_IMODE(os.lstat(folder).st_mode), 0o700)
        for name in os.listdir(self.spool):
            self.assertEqual(stat.S_IMODE(os.lstat(os.path.join(self.spool, name)).st_mode), 0o600)
        with open(os.path.join(self.spool, "manifest.json"), "rb") as f:
            self.assertEqual(hashlib.sha256(f.read()).hexdigest(), exported["manifest_sha256"])
        self.assertEqual(sum(os.path.getsize(os.path.join(self.spool, n)) for n in os.listdir(self.spool)
                             if n != "manifest.json"), exported["payload_bytes"])

        first = self.import_(exported["manifest_sha256"])
        self.assertEqual(first, {"ok": {"snapshot_sha256": exported["snapshot_sha256"], "imported": 25, "existing": 0}})
        again = self.import_(exported["manifest_sha256"])
        self.assertEqual(again, {"ok": {"snapshot_sha256": exported["snapshot_sha256"], "imported": 0, "existing": 25}})
        self.assertEqual(rows_of(self.lite_store), rows_of(os.path.join(self.free_store, "records.sqlite3")))
        self.assertEqual(stat.S_IMODE(os.lstat(self.lite_store).st_mode), 0o600)
        self.assertEqual(stat.S_IMODE(os.lstat(os.path.dirname(self.lite_store)).st_mode), 0o700)

        # The archive reader over the lite store gives the page's keys.
        door = Door(DOOR, env={"NORVI_LOCAL_RECORDS_STORE": os.path.dirname(self.lite_store)})
        try:
            _, (kind, cat) = door.call("norvi_local_records_catalog", {})
            self.assertEqual(kind, "resolved", cat)
            self.assertEqual(set(cat), {"snapshot_id", "catalog_sha256", "captured_at_utc", "conversations"})
            self.assertEqual(len(cat["conversations"]), 25)
            self.assertEqual(set(cat["conversations"][0]), {"conversation_id", "start_utc"})
            _, (kind, page) = door.call("norvi_local_records_list", {"limit": 10, "after": None})
            self.assertEqual(len(page["conversations"]), 10)
            first_id = page["conversations"][0]["conversation_id"]
            _, (kind, part) = door.call("norvi_local_records_read", {"conversationId": first_id, "offset": 0,
                                                                     "limit": 262144})
            self.assertEqual(set(part), {"conversation_id", "text", "offset", "end_offset", "next_offset", "eof",
                                         "source_pointer"})
            self.assertTrue(part["eof"])
            self.assertEqual(part["text"], dict((i, t) for i, _, t in convs)[first_id])
        finally:
            self.assertEqual(door.close(), "")

    def test_import_refusals(self):
        convs = rig.sample_conversations(4)
        rig.make_store(self.free_store, convs)
        exported = self.export()
        self.assertEqual(self.import_("0" * 64), {"error": "TWIN_TYPED_RECORDS_UPGRADE_REFUSED"})
        # A record already in the lite store under the same id with other text refuses the whole import.
        lite_folder = os.path.dirname(self.lite_store)
        rig.make_store(lite_folder, [(convs[2][0], convs[2][1], "another text")])
        before = rows_of(self.lite_store)
        self.assertEqual(self.import_(exported["manifest_sha256"]), {"error": "TWIN_TYPED_RECORDS_UPGRADE_REFUSED"})
        self.assertEqual(rows_of(self.lite_store), before, "nothing of a refused import stays")
        os.chmod(self.lite_store, 0o644)
        self.assertEqual(self.import_(exported["manifest_sha256"]), {"error": "TWIN_TYPED_DESTINATION_STORE_UNSAFE"})

    def test_a_free_channel_without_records_exports_none(self):
        exported = self.export()
        self.assertEqual(exported["records"], 0)
        self.assertEqual(self.import_(exported["manifest_sha256"])["ok"]["imported"], 0)

    def test_an_interrupted_export_runs_again_to_its_end(self):
        rig.make_store(self.free_store, rig.sample_conversations(3000, 2000))
        # Killed while it writes its spool (a first export, then one replacing a spool), then run again: the
        # export completes and no temporary folder is left.
        upgrade = os.path.dirname(self.spool)
        for round_ in range(2):
            with self.subTest(round=round_):
                proc = self.direct("export")
                caught = False
                while proc.poll() is None and not caught:
                    if os.path.isdir(upgrade) and any(n.startswith(".records-") for n in os.listdir(upgrade)):
                        proc.send_signal(signal.SIGKILL)
                        caught = proc.wait() == -signal.SIGKILL
                    time.sleep(0.001)
                proc.wait()
                proc.stdout.close()
                exported = self.export()
                self.assertEqual(exported["records"], 3000)
                self.assertEqual(sorted(os.listdir(upgrade)), ["records"], "no temporary folder is left")
        # A spool of an earlier, different snapshot is replaced.
        shutil.rmtree(self.free_store)
        rig.make_store(self.free_store, rig.sample_conversations(5))
        exported = self.export()
        self.assertEqual(exported["records"], 5)
        self.assertEqual(self.import_(exported["manifest_sha256"])["ok"]["imported"], 5)
        # Something that is not our spool folder is never removed.
        shutil.rmtree(self.spool)
        with open(self.spool, "w") as f:
            f.write("not a spool")
        self.assertEqual(self.probe("export", self.free, self.lite), {"error": "TWIN_TYPED_EXPORT_SPOOL_ALREADY_EXISTS"})

    def test_an_import_killed_midway_leaves_all_or_none_of_its_rows(self):
        n = 10000
        rig.make_store(self.free_store, rig.sample_conversations(n, 1500))
        exported = self.export()
        journal = self.lite_store + "-journal"
        killed_in_transaction = False
        for _ in range(5):
            # Killed as soon as its transaction has begun (the rollback journal exists only inside it).
            proc = self.direct("import", exported["manifest_sha256"])
            while proc.poll() is None:
                if os.path.exists(journal):
                    proc.send_signal(signal.SIGKILL)
                    killed_in_transaction = proc.wait() == -signal.SIGKILL
                    break
                time.sleep(0.001)
            proc.wait()
            proc.stdout.close()
            count = len(rows_of(self.lite_store))
            self.assertIn(count, (0, n), "a killed import leaves all or none of its rows")
            if killed_in_transaction:
                self.assertEqual(count, 0)
                break
            shutil.rmtree(os.path.dirname(self.lite_store))
        self.assertTrue(killed_in_transaction, "no kill landed inside the import's transaction")
        result = self.import_(exported["manifest_sha256"])["ok"]
        self.assertEqual(result["imported"] + result["existing"], n)
        self.assertEqual(len(rows_of(self.lite_store)), n)

if __name__ == "__main__":
    unittest.main()
