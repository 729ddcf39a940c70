#!/usr/bin/env python3
"""The tests a ctest run counted as not run (skipped by their exit code or their output, or disabled: the list ctest
ends its output with, "The following tests did not run"), each with its reason, from the results that run wrote
(`ctest --output-junit FILE`): one line a test, "NAME: REASON".

The reason is the test's own: the sentence a GoogleTest case gave where it skipped (the lines after its "Skipped"
line), else the last line the test wrote; where it wrote nothing, ctest's own word for why it did not run.

usage: ctest_skipped.py RESULTS.xml...
"""
import sys
import xml.etree.ElementTree as ElementTree


def reason_of(output, ctest_word):
    lines = [line.strip() for line in output.splitlines()]
    for i, line in enumerate(lines):
        # GoogleTest: "path/file.cpp:12: Skipped", the reason on the lines after it, then a blank line.
        if line.endswith(": Skipped") or line == "Skipped":
            given = []
            for after in lines[i + 1:]:
                if not after or after.startswith("[  SKIPPED ]"):
                    break
                given.append(after)
            if given:
                return " ".join(given)
    written = [line for line in lines if line]
    return written[-1] if written else ctest_word


def skipped(path):
    """[(name, reason)] of the tests the run at `path` counted as not run, in its order: skipped (by a skip return
    code or a skip expression its output matched) or disabled. A test it could not start, or whose fixture failed, it
    counts as failed, and so it is not here."""
    out = []
    for case in ElementTree.parse(path).getroot().iter("testcase"):
        if case.get("status") == "disabled":
            out.append((case.get("name"), "disabled"))
            continue
        mark = case.find("skipped")
        word = mark.get("message", "") if case.get("status") == "notrun" and mark is not None else ""
        if word.startswith("SKIP_"):
            out.append((case.get("name"), reason_of(case.findtext("system-out") or "", word)))
    return out


def main(paths):
    for path in paths:
        for name, reason in skipped(path):
            print("%s: %s" % (name, reason))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
