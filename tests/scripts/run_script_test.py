"""./scripts/run over a stand-in tree (its own deps and build steps, and an application that reports who it runs as):
through sudo it installs and builds as root and starts the application as the invoking user, with that user's home;
as root without sudo it says that module services will not start; as an ordinary user it just starts."""
import os
import pwd
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), ".."))
from door_client import needs_root  # noqa: E402

SOURCE = sys.argv.pop(1) if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..", "..")
USER = "nobody"


class RunScriptTest(unittest.TestCase):
    def setUp(self):
        needs_root("./scripts/run through sudo starts the application as another user")
        self.tree = tempfile.mkdtemp(prefix="norvi-run-script-")
        os.chmod(self.tree, 0o755)
        os.makedirs(os.path.join(self.tree, "scripts"))
        os.makedirs(os.path.join(self.tree, "build", "src"))
        shutil.copy(os.path.join(SOURCE, "scripts", "run"), os.path.join(self.tree, "scripts", "run"))
        self.steps = os.path.join(self.tree, "steps")
        for name in ["deps", "build"]:
            self.write(os.path.join("scripts", name), f'#!/bin/sh\necho "{name} $(id -u)" >> "{self.steps}"\n')
        # The application: who it runs as, its home, and whether it kept the display.
        self.write(os.path.join("build", "src", "velko-norvi-lite"), '#!/bin/sh\necho "app $(id -u) $HOME $DISPLAY"\n')
        for d in ["build", os.path.join("build", "src")]:
            os.chmod(os.path.join(self.tree, d), 0o755)

    def tearDown(self):
        shutil.rmtree(self.tree)

    def write(self, rel, text):
        path = os.path.join(self.tree, rel)
        with open(path, "w") as f:
            f.write(text)
        os.chmod(path, 0o755)

    def run_script(self, env):
        env = dict({"PATH": os.environ["PATH"], "HOME": "/root", "DISPLAY": ":42"}, **env)
        return subprocess.run([os.path.join(self.tree, "scripts", "run")], env=env, capture_output=True, text=True,
                              timeout=60, cwd="/")

    def steps_taken(self):
        with open(self.steps) as f:
            return f.read().split("\n")[:-1]

    def test_through_sudo_the_application_runs_as_the_invoking_user(self):
        user = pwd.getpwnam(USER)
        done = self.run_script({"SUDO_USER": USER, "SUDO_UID": str(user.pw_uid)})
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(self.steps_taken(), ["deps 0", "build 0"])
        self.assertEqual(done.stdout, f"app {user.pw_uid} {user.pw_dir} :42\n")
        self.assertEqual(done.stderr, "")

    def test_as_root_without_sudo_it_says_modules_will_not_start(self):
        for env in [{}, {"SUDO_USER": "root"}, {"SUDO_USER": "no-such-user-here"}]:
            done = self.run_script(env)
            self.assertEqual(done.returncode, 0, done.stderr)
            self.assertEqual(done.stdout, "app 0 /root :42\n", env)
            self.assertIn("module services never run as the root user", done.stderr)
            os.unlink(self.steps)


if __name__ == "__main__":
    unittest.main()
