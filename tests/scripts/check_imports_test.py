#!/usr/bin/env python3
"""The import check finds a circle among small sets of page modules (also one
written across lines), and passes a set whose imports run one way."""

import shutil
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

HERE = Path(__file__).resolve().parent
SCRIPT = HERE.parent.parent / "scripts" / "check_imports.py"
FIXTURES = HERE.parent / "data" / "import_check"
UI = HERE.parent.parent / "ui"


def check(folder):
    run = subprocess.run([sys.executable, str(SCRIPT), str(folder)], capture_output=True, text=True)
    return run.returncode, run.stdout


class ImportCheck(unittest.TestCase):
    def test_circle_fails_and_shows_its_path(self):
        code, out = check(FIXTURES / "circle")
        self.assertEqual(code, 1)
        self.assertIn("import circle: action.js -> view.js -> action.js", out)
        self.assertEqual(out.count("import circle"), 1)

    def test_a_missing_or_empty_folder_fails(self):
        # Pointed at the wrong place, the check must not pass on nothing.
        with tempfile.TemporaryDirectory() as tmp:
            for folder in (Path(tmp) / "not-there", Path(tmp)):
                code, out = check(folder)
                self.assertEqual(code, 2, out)

    def test_one_way_imports_pass(self):
        code, out = check(FIXTURES / "clean")
        self.assertEqual(code, 0, out)

    def test_the_page_with_a_view_imported_back_fails(self):
        # The page itself, with the loader drawing the job list by itself
        # again as it once did.
        with tempfile.TemporaryDirectory() as tmp:
            copy = Path(tmp) / "ui"
            shutil.copytree(UI, copy)
            self.assertEqual(check(copy)[0], 0)
            loader = copy / "load.js"
            loader.write_text("import { selectJob } from './joblist.js';\n" + loader.read_text(encoding="utf-8"),
                              encoding="utf-8")
            joblist = copy / "joblist.js"
            joblist.write_text("import { loadJobs } from './load.js';\n" + joblist.read_text(encoding="utf-8"),
                               encoding="utf-8")
            code, out = check(copy)
            self.assertEqual(code, 1)
            self.assertIn("import circle:", out)
            self.assertIn("load.js", out)


if __name__ == "__main__":
    unittest.main()
