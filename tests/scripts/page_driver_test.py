"""The page tests' driver (tests/frontend/run.sh over a stand-in tree, its test files one trivial test each): with
the registry out of reach and npm's cache empty, a playwright-core of the pinned version already installed serves,
untouched; any other version, or none, ends the stage with its line saying the driver could not be fetched."""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import door_client  # noqa: E402,F401  (the run's temporary folder by its path with no link)

SOURCE = sys.argv.pop(1) if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..", "..")
FRONTEND_TESTS = os.path.join(SOURCE, "tests", "frontend")

with open(os.path.join(FRONTEND_TESTS, "package-lock.json")) as f:
    PINNED = json.load(f)["packages"]["node_modules/playwright-core"]["version"]

DRIVER_TEST = """'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
test('the installed driver is the one used', () => assert.equal(require('playwright-core').standIn, true));
"""


class PageDriverTest(unittest.TestCase):
    def setUp(self):
        self.tree = tempfile.mkdtemp(prefix="norvi-page-driver-")
        tests = os.path.join(self.tree, "tests", "frontend")
        os.makedirs(tests)
        for name in ["run.sh", "package.json", "package-lock.json"]:
            shutil.copy(os.path.join(FRONTEND_TESTS, name), tests)
        # What run.sh writes into the page before the tests run.
        os.makedirs(os.path.join(self.tree, "frontend"))
        shutil.copy(os.path.join(SOURCE, "frontend", "norvi-capability-catalog.json"), os.path.join(self.tree, "frontend"))
        shutil.copytree(os.path.join(SOURCE, "tools", "capability_catalog"),
                        os.path.join(self.tree, "tools", "capability_catalog"))
        for folder in ["unit", "browser"]:
            os.makedirs(os.path.join(tests, folder))
            with open(os.path.join(tests, folder, "driver.test.js"), "w") as f:
                f.write(DRIVER_TEST)
        self.tests = tests
        self.cache = os.path.join(self.tree, "npm-cache")
        os.mkdir(self.cache)

    def tearDown(self):
        shutil.rmtree(self.tree)

    def install(self, version):
        """A stand-in playwright-core of `version` in node_modules, as npm would have left it."""
        package = os.path.join(self.tests, "node_modules", "playwright-core")
        os.makedirs(package)
        with open(os.path.join(package, "package.json"), "w") as f:
            json.dump({"name": "playwright-core", "version": version, "main": "index.js"}, f)
        with open(os.path.join(package, "index.js"), "w") as f:
            f.write("module.exports = { standIn: true };\n")
        return package

    def run_stage(self):
        # The registry is a closed port and the cache empty: npm ci fails at once, as without a network.
        env = dict(os.environ, npm_config_cache=self.cache, npm_config_registry="http://127.0.0.1:9/",
                   npm_config_fetch_retries="0", npm_config_update_notifier="false", NORVI_TEST_JOBS="1",
                   HOME=self.tree)
        return subprocess.run(["bash", os.path.join(self.tests, "run.sh")], capture_output=True, text=True, env=env,
                              timeout=600)

    def test_the_pinned_driver_installed_serves_without_the_registry(self):
        package = self.install(PINNED)
        done = self.run_stage()
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        self.assertIn("2 passed, 0 failed", done.stdout)
        self.assertTrue(os.path.exists(os.path.join(package, "index.js")), "the installed driver was left in place")

    def test_without_the_pinned_driver_the_stage_says_it_could_not_fetch_it(self):
        for version in [None, "1.40.0"]:
            with self.subTest(installed=version):
                shutil.rmtree(os.path.join(self.tests, "node_modules"), ignore_errors=True)
                if version:
                    self.install(version)
                done = self.run_stage()
                self.assertNotEqual(done.returncode, 0, done.stdout)
                self.assertIn("not ok: fetching the driver playwright-core %s from the npm registry" % PINNED,
                              done.stdout)
                self.assertIn("0 passed, 1 failed", done.stdout)


if __name__ == "__main__":
    unittest.main()
