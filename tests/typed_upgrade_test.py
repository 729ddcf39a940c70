"""The records component runner through build/tests/typed_upgrade_probe: the resource tree against its manifest, the
interpreter's custody, the channel roots, and the run of fake components (one small tree and manifest each) with a
shortened deadline."""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

import records_rig as rig

PROBE = sys.argv.pop(1) if len(sys.argv) > 1 else "build/tests/typed_upgrade_probe"
# The deadline the time-out cases meet; every other run has one it never meets, however busy the machine (a fake
# component ends in a fraction of a second).
DEADLINE_MS = 1500
RUN_DEADLINE_MS = 60000

# A fake component: notes that it ran, then does what `body` says.
FAKE = """import json, os, subprocess, sys, time
with open({mark!r}, "a") as f:
    f.write("ran\\n")
{body}
"""

STATUS = "NORVI_TYPED_RECORDS_UPGRADE_STATUS_V1"
EXPORT = "NORVI_FINALIZED_CONVERSATIONS_SPOOL_RESULT_V1"
IMPORT = "NORVI_FINALIZED_CONVERSATIONS_IMPORT_RESULT_V1"
DIGEST = "ab" * 32


def prints(value, code=0, newline=False):
    text = json.dumps(value, separators=(",", ":"))
    return "sys.stdout.write(%r)\nsys.stdout.flush()\nsys.exit(%d)" % (text + ("\n" if newline else ""), code)


class RunnerTest(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="norvi-typed-")
        os.chmod(self.work, 0o755)
        self.mark = os.path.join(self.work, "ran")
        self.free, self.lite = rig.channel_roots(os.path.join(self.work, "data"))
        self.trees = []

    def tearDown(self):
        for t in self.trees:
            t.remove()
        shutil.rmtree(self.work, ignore_errors=True)

    def tree(self, body="print('{}')", extra=None):
        scripts = {"records_upgrade.py": FAKE.format(mark=self.mark, body=body),
                   "records_store.py": "print('{}')\n"}
        scripts.update(extra or {})
        t = rig.Tree(scripts)
        self.trees.append(t)
        return t

    def probe(self, tree, *args, deadline_ms=RUN_DEADLINE_MS):
        cmd = [PROBE, "--resources", tree.resources, "--manifest", tree.manifest, "--paths", tree.paths,
               "--deadline-ms", str(deadline_ms), *args]
        out = subprocess.run(cmd, capture_output=True, text=True, timeout=120)
        self.assertEqual(out.returncode, 0, out.stderr)
        return json.loads(out.stdout)

    def ran(self):
        return os.path.exists(self.mark)

    def run_fake(self, body, action="export", digest=None, deadline_ms=RUN_DEADLINE_MS):
        t = self.tree(body)
        args = ["run", action, self.free, self.lite] + ([digest] if digest else [])
        return self.probe(t, *args, deadline_ms=deadline_ms)

    # ---- The resource tree ----

    def test_resource_tree_faults_are_refused_before_any_child(self):
        def extra_file(t):
            with open(os.path.join(t.top, "notes.txt"), "w") as f:
                f.write("x")

        def empty_folder(t):
            os.mkdir(os.path.join(t.top, "vendor", "empty"), 0o755)

        def symlink(t):
            os.symlink("records_store.py", os.path.join(t.top, "link.py"))

        def interpreter_symlink(t):
            target = os.path.join(t.top, rig.INTERPRETER)
            os.unlink(target)
            os.symlink(rig.PYTHON, target)

        def mode_0664(t):
            os.chmod(os.path.join(t.top, "records_store.py"), 0o664)

        def two_links(t):
            os.link(os.path.join(t.top, "records_store.py"), os.path.join(t.root, "second-link"))

        def changed_byte(t):
            path = os.path.join(t.top, "records_store.py")
            with open(path, "r+b") as f:
                first = f.read(1)[0]
                f.seek(0)
                f.write(bytes([first ^ 0x01]))

        def group_writable_folder(t):
            os.chmod(os.path.join(t.top, "vendor"), 0o775)

        def big_file_at_top(t):
            with open(os.path.join(t.top, "big.bin"), "wb") as f:
                f.write(b"\0" * (3 * 1024 * 1024))
            os.chmod(os.path.join(t.top, "big.bin"), 0o644)
            t.write_manifest()

        def manifest_version_2(t):
            with open(t.manifest) as f:
                text = json.load(f)
            text["version"] = 2
            t.write_manifest(text=json.dumps(text))

        def manifest_not_json(t):
            t.write_manifest(text="{")

        def table_differs(t):
            t.write_manifest(paths=["records_store.py", "records_upgrade.py"])

        cases = [(extra_file, "TWIN_TYPED_RESOURCE_EXTRA_ENTRY"), (empty_folder, "TWIN_TYPED_RESOURCE_EXTRA_ENTRY"),
                 (symlink, "TWIN_TYPED_RESOURCE_EXTRA_ENTRY"), (interpreter_symlink, "TWIN_TYPED_RESOURCE_EXTRA_ENTRY"),
                 (mode_0664, "TWIN_TYPED_RESOURCE_CUSTODY_INVALID"), (two_links, "TWIN_TYPED_RESOURCE_CUSTODY_INVALID"),
                 (changed_byte, "TWIN_TYPED_RESOURCE_BYTES_CHANGED"),
                 (group_writable_folder, "TWIN_TYPED_RESOURCE_CUSTODY_INVALID"),
                 (big_file_at_top, "TWIN_TYPED_RESOURCE_CUSTODY_INVALID"),
                 (manifest_version_2, "TWIN_TYPED_RECORDS_COMPONENT_UNAVAILABLE"),
                 (manifest_not_json, "TWIN_TYPED_RESOURCE_MANIFEST_INVALID"),
                 (table_differs, "TWIN_TYPED_RESOURCE_MANIFEST_INVALID")]
        for fault, code in cases:
            with self.subTest(fault.__name__):
                t = self.tree()
                self.assertEqual(self.probe(t, "verify"), {"ok": True})
                fault(t)
                self.assertEqual(self.probe(t, "verify"), {"error": code})
                self.assertEqual(self.probe(t, "run", "preflight", self.free, self.lite), {"error": code})
                self.assertFalse(self.ran(), "no child starts")

    def test_resource_sizes_empty_files_and_other_owners(self):
        t = self.tree(extra={"vendor/python-runtime/lib/big.bin": "", "vendor/rpds/py.typed": ""})
        with open(os.path.join(t.top, "vendor/python-runtime/lib/big.bin"), "wb") as f:
            f.write(b"\1" * (3 * 1024 * 1024))
        t.write_manifest()
        with open(t.manifest) as f:
            manifest = json.load(f)
        self.assertEqual(manifest["files"]["vendor/rpds/py.typed"]["sha256"],
                         "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855")
        self.assertEqual(self.probe(t, "verify"), {"ok": True}, "3 MiB under the runtime, a zero-length file")
        if os.geteuid() == 0:
            os.chown(os.path.join(t.top, "records_store.py"), 65534, 65534)
            self.assertEqual(self.probe(t, "verify"), {"error": "TWIN_TYPED_RESOURCE_CUSTODY_INVALID"})

    def test_interpreter_custody(self):
        t = self.tree()
        self.assertEqual(self.probe(t, "interpreter"), {"ok": os.path.join(t.top, rig.INTERPRETER)})
        bin_dir = os.path.dirname(os.path.join(t.top, rig.INTERPRETER))
        os.chmod(bin_dir, 0o775)
        self.assertEqual(self.probe(t, "interpreter"), {"error": "TWIN_TYPED_PYTHON_CUSTODY_INVALID"})
        os.chmod(bin_dir, 0o755)
        os.chmod(os.path.join(t.top, rig.INTERPRETER), 0o644)
        self.assertEqual(self.probe(t, "interpreter"), {"error": "TWIN_TYPED_PYTHON_CUSTODY_INVALID"})
        os.unlink(os.path.join(t.top, rig.INTERPRETER))
        self.assertEqual(self.probe(t, "interpreter"), {"error": "TWIN_TYPED_PYTHON_UNAVAILABLE"})

    # ---- Channel roots ----

    def test_channel_roots(self):
        t = self.tree()
        self.assertEqual(self.probe(t, "channel-root", self.free, self.lite), {"ok": True})
        other = os.path.join(self.work, "other")
        other_lite = rig.channel_roots(other)[1]
        linked = os.path.join(self.work, "linked")
        os.symlink(os.path.join(self.work, "data"), linked)
        wrong = os.path.join(self.work, "data", "org.velko.norvi.other")
        os.mkdir(wrong, 0o700)
        cases = {"other parent": (self.free, other_lite),
                 "through a link": (os.path.join(linked, rig.FREE_APP_ID), os.path.join(linked, rig.LITE_APP_ID)),
                 "wrong last name": (wrong, self.lite), "swapped": (self.lite, self.free),
                 "dot component": (self.free, os.path.join(self.work, "data", ".", rig.LITE_APP_ID)),
                 "relative": (rig.FREE_APP_ID, rig.LITE_APP_ID)}
        for name, (free, lite) in cases.items():
            with self.subTest(name):
                self.assertEqual(self.probe(t, "channel-root", free, lite),
                                 {"error": "TWIN_TYPED_CHANNEL_PATH_INVALID"})
        if os.geteuid() == 0:
            os.chown(self.free, 65534, 65534)
            self.assertEqual(self.probe(t, "channel-root", self.free, self.lite),
                             {"error": "TWIN_TYPED_CHANNEL_PATH_INVALID"}, "owned by another user")
            os.chown(self.free, 0, 0)
        os.chmod(self.free, 0o750)
        self.assertEqual(self.probe(t, "run", "preflight", self.free, self.lite),
                         {"error": "TWIN_TYPED_CHANNEL_PATH_INVALID"})
        self.assertFalse(self.ran())

    def test_root_made_again_while_the_child_runs(self):
        # The child answers only once the root was made again.
        made = os.path.join(self.work, "made-again")
        body = ("while not os.path.exists(%r):\n    time.sleep(0.01)\n" % made +
                prints({"type": STATUS, "ok": True, "code": "READY"}))
        t = self.tree(body)
        proc = subprocess.Popen([PROBE, "--resources", t.resources, "--manifest", t.manifest, "--paths", t.paths,
                                 "--deadline-ms", str(RUN_DEADLINE_MS), "run", "preflight", self.free, self.lite],
                                stdout=subprocess.PIPE, text=True)
        while not self.ran() and proc.poll() is None:
            time.sleep(0.01)
        os.rename(self.lite, self.lite + ".moved")
        os.mkdir(self.lite, 0o700)
        open(made, "w").close()
        out, _ = proc.communicate(timeout=120)
        self.assertEqual(json.loads(out), {"error": "TWIN_TYPED_CHANNEL_ROOT_CHANGED"})

    # ---- Output, exit status and the result documents ----

    def test_output_size_and_shape(self):
        exactly = '"' + "a" * 8190 + '"'
        cases = [
            ("sys.stdout.write(%r)" % exactly, {"ok": "a" * 8190}),
            ("sys.stdout.write(%r)" % (exactly + " "), {"error": "TWIN_TYPED_METADATA_LIMIT"}),
            ("sys.stdout.write('x' * 100000)", {"error": "TWIN_TYPED_METADATA_LIMIT"}),
            ("pass", {"error": "TWIN_TYPED_METADATA_INVALID"}),
            ("sys.stdout.write('{\"a\":1}\\n')", {"ok": {"a": 1}}),
            ("sys.stdout.write('{\"a\":1} x')", {"error": "TWIN_TYPED_METADATA_INVALID"}),
            ("sys.stdout.write('[' * 200 + ']' * 200)", {"error": "TWIN_TYPED_METADATA_INVALID"}),
            ("sys.stdout.write('[' * 128 + ']' * 128)", {"ok": json.loads('[' * 128 + ']' * 128)}),
            (prints({"type": STATUS, "ok": False, "code": "RECORDS_UPGRADE_REFUSED"}, 3),
             {"error": "TWIN_TYPED_RECORDS_UPGRADE_REFUSED"}),
            (prints({"type": STATUS, "ok": False, "code": "EXPORT_SPOOL_ALREADY_EXISTS"}, 1),
             {"error": "TWIN_TYPED_EXPORT_SPOOL_ALREADY_EXISTS"}),
            (prints({"type": STATUS, "ok": False, "code": "RECORDS_UPGRADE_REFUSED", "detail": 1}, 3),
             {"error": "TWIN_TYPED_COMPONENT_REFUSED"}),
            (prints({"type": STATUS, "ok": True, "code": "RECORDS_UPGRADE_REFUSED"}, 3),
             {"error": "TWIN_TYPED_COMPONENT_REFUSED"}),
            (prints({"type": STATUS, "ok": False, "code": "SOMETHING_ELSE"}, 3),
             {"error": "TWIN_TYPED_COMPONENT_REFUSED"}),
            ("os.kill(os.getpid(), 9)", {"error": "TWIN_TYPED_COMPONENT_REFUSED"}),
        ]
        for body, want in cases:
            with self.subTest(body[:60]):
                self.assertEqual(self.run_fake(body), want)

    def test_result_documents(self):
        def export(records=3, payload=100, **extra):
            doc = {"type": EXPORT, "manifest_sha256": DIGEST, "snapshot_sha256": "cd" * 32, "records": records,
                   "payload_bytes": payload}
            doc.update(extra)
            return doc

        def imported(a, b, authority=False):
            return {"type": IMPORT, "snapshot_sha256": "cd" * 32, "imported": a, "existing": b,
                    "source_authority_imported": authority}

        invalid = {"error": "TWIN_TYPED_METADATA_INVALID"}
        cases = [
            ("preflight", prints({"type": STATUS, "ok": True, "code": "READY"}), {"ok": True}),
            ("preflight", prints({"type": STATUS, "ok": True, "code": "BUSY"}), invalid),
            ("export", prints(export(10000, 67108864)),
             {"ok": {"manifest_sha256": DIGEST, "snapshot_sha256": "cd" * 32, "records": 10000,
                     "payload_bytes": 67108864}}),
            ("export", prints(export(10001)), invalid),
            ("export", prints(export(payload=67108865)), invalid),
            ("export", prints(export(manifest_sha256="AB" * 32)), invalid),
            ("export", prints(export(extra=1)), invalid),
            ("export", prints(export(records=1.0)), invalid),
            ("import", prints(imported(4000, 6000)), {"ok": {"snapshot_sha256": "cd" * 32, "imported": 4000,
                                                             "existing": 6000}}),
            ("import", prints(imported(4000, 6001)), invalid),
            ("import", prints(imported(1, 1, True)), invalid),
            ("import", prints(imported(18446744073709551615, 1)), invalid),
        ]
        for op, body, want in cases:
            with self.subTest(op + " " + body[:80]):
                t = self.tree(body)
                args = [op, self.free, self.lite] + ([DIGEST] if op == "import" else [])
                self.assertEqual(self.probe(t, *args), want)

        if os.path.exists(self.mark):
            os.unlink(self.mark)
        t = self.tree(prints(imported(1, 1)))
        for digest in ("A" * 64, "ab" * 31, "ab" * 32 + "a"):
            self.assertEqual(self.probe(t, "import", self.free, self.lite, digest), invalid)
        self.assertFalse(self.ran(), "no child starts for a bad digest argument")

    def test_command_line_environment_folder_and_group(self):
        body = ("cmd = open('/proc/self/cmdline', 'rb').read().split(b'\\0')[:-1]\n"
                "print(json.dumps({'argv': [a.decode() for a in cmd], 'env': open('/proc/self/environ', 'rb').read().decode().split(chr(0))[:-1], 'cwd': os.getcwd(),"
                " 'leads': os.getpgid(0) == os.getpid(), 'fds': sorted(os.listdir('/proc/self/fd'))}))")
        t = self.tree(body)
        out = self.probe(t, "run", "import", self.free, self.lite, DIGEST)["ok"]
        self.assertEqual(out["argv"], [os.path.join(t.top, rig.INTERPRETER), "-I", "-B", "-X", "utf8",
                                       os.path.join(t.resources, "local-records/records_upgrade.py"),
                                       "--action", "import", "--free-app", self.free, "--lite-app", self.lite,
                                       "--manifest-sha256", DIGEST])
        self.assertEqual(out["env"], ["PATH=/usr/bin:/bin"])
        self.assertEqual(out["cwd"], "/")
        self.assertTrue(out["leads"])
        self.assertEqual(len(out["fds"]), 4, out["fds"])  # 0, 1, 2 and the listing's own descriptor

    def test_deadline_and_grandchildren(self):
        cases = {
            "sleeps past the deadline": "g = subprocess.Popen(['sleep', '30'])\n"
                                        "open({pid!r}, 'w').write(str(g.pid))\ntime.sleep(30)",
            "exits while a grandchild holds the output": "g = subprocess.Popen(['sleep', '30'])\n"
                                                         "open({pid!r}, 'w').write(str(g.pid))\nprint('{{}}')",
        }
        for name, body in cases.items():
            with self.subTest(name):
                pid_file = os.path.join(self.work, name.replace(" ", "-"))
                started = time.monotonic()
                self.assertEqual(self.run_fake(body.format(pid=pid_file), deadline_ms=DEADLINE_MS),
                                 {"error": "TWIN_TYPED_TIMEOUT"})
                # Both sleep for 30 s: the bound only catches a wait for that end.
                self.assertLess(time.monotonic() - started, 10 * DEADLINE_MS / 1000)
                with open(pid_file) as f:
                    grandchild = int(f.read())
                self.assertTrue(rig.gone_soon(grandchild), "the group kill reaches the grandchild")

    def test_a_child_that_exits_before_its_output_is_read_is_waited_for(self):
        body = "sys.stdout.write('[' + '1,' * 2000 + '1]')\nsys.stdout.flush()\nos.close(1)"
        self.assertEqual(len(self.run_fake(body)["ok"]), 2001)


if __name__ == "__main__":
    unittest.main()
