#!/usr/bin/env python3
"""Fails when the page's modules (ui/*.js) import each other in a circle.

The page imports in one direction: main.js wires the views, the views call
the actions, the actions call the loader, and all of them stand on the page
state and the plain helpers (state, runs, dom, bridge, format, marks). A view
that an action needs to redraw hears of it through state.js's announcements,
never through an import back up.

Usage: check_imports.py [ui folder]   (default: the ui/ beside this script)
"""

import re
import sys
from pathlib import Path

from dependency_loops import files_to_check, find_loops, report

# Static imports (also across lines: `import {\n a,\n} from './x.js'`),
# re-exports and dynamic imports of a sibling module.
IMPORT = re.compile(
    r"""(?:\bimport\b[^'";]*?\bfrom\s*|\bexport\b[^'";]*?\bfrom\s*|\bimport\s*\(\s*|\bimport\s+)['"]\./([^'"]+)['"]""",
    re.DOTALL,
)
COMMENT = re.compile(r"/\*.*?\*/|//[^\n]*", re.DOTALL)


def imports_of(path: Path):
    text = COMMENT.sub("", path.read_text(encoding="utf-8", errors="replace"))
    return [name for name in IMPORT.findall(text)]


def main(argv):
    ui = Path(argv[1]) if len(argv) > 1 else Path(__file__).resolve().parent.parent / "ui"
    files = files_to_check(ui, lambda p: p.parent == ui and p.suffix == ".js")
    if files is None:
        return 2
    problems = []
    graph = {}
    for path in files:
        targets = []
        for name in imports_of(path):
            if not (ui / name).is_file():
                problems.append(f"{path.name}: imports ./{name}, which is not there")
                continue
            targets.append(name)
        graph[path.name] = targets

    problems += ["import circle: " + " -> ".join(circle) for circle in find_loops(graph)]
    return report(problems, "import", f"{len(files)} modules: imports run one way, no circles")


if __name__ == "__main__":
    sys.exit(main(sys.argv))
