#!/usr/bin/env python3
"""The include check finds an upward include and a loop in small trees, and
passes a tree whose includes all point down."""

import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

HERE = Path(__file__).resolve().parent
SCRIPT = HERE.parent.parent / "scripts" / "check_includes.py"
FIXTURES = HERE.parent / "data" / "include_check"


def check(tree):
    run = subprocess.run([sys.executable, str(SCRIPT), str(FIXTURES / tree)], capture_output=True, text=True)
    return run.returncode, run.stdout


class IncludeCheck(unittest.TestCase):
    def test_upward_include_fails_and_names_both_files(self):
        code, out = check("upward")
        self.assertEqual(code, 1)
        self.assertIn("support/text.h: includes shell/window.h, which is in a higher folder", out)
        self.assertNotIn("shell/window.h: includes", out)

    def test_loop_fails_and_shows_its_path(self):
        code, out = check("loop")
        self.assertEqual(code, 1)
        self.assertIn("include loop: store/a.h -> store/b.h -> store/a.h", out)
        self.assertEqual(out.count("include loop"), 1)

    def test_downward_includes_pass(self):
        code, out = check("clean")
        self.assertEqual(code, 0, out)

    def test_a_missing_or_empty_folder_fails(self):
        # Pointed at the wrong place, the check must not pass on nothing.
        with tempfile.TemporaryDirectory() as tmp:
            for folder in (Path(tmp) / "not-there", Path(tmp)):
                code, out = check(folder)
                self.assertEqual(code, 2, out)


if __name__ == "__main__":
    unittest.main()
