#!/usr/bin/env python3
"""Fails when an include under src/ points from a lower folder to a higher one,
or when files include each other in a loop.

The folders are layers; each may include its own layer and the ones below:

    support -> store, platform -> engine, cloud -> run, triggers -> update
            -> commands -> shell -> the program's entry points (src/*.cpp)

Usage: check_includes.py [src folder]   (default: the src/ beside this script)
"""

import re
import sys
from pathlib import Path

from dependency_loops import files_to_check, find_loops, report

LAYERS = {
    "support": 0,
    "store": 1, "platform": 1,
    "engine": 2, "cloud": 2,
    "run": 3, "triggers": 3,
    "update": 4,
    "commands": 5,
    "shell": 6,
}
ENTRY_POINTS = 7  # files directly in src/

# Upward includes still waiting for their fix, each with the reason. Keep this
# empty once they are gone.
ALLOWED_UPWARD: set = set()

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.MULTILINE)


def layer_of(relative: Path):
    if len(relative.parts) == 1:
        return ENTRY_POINTS
    return LAYERS.get(relative.parts[0])


def main(argv):
    src = Path(argv[1]) if len(argv) > 1 else Path(__file__).resolve().parent.parent / "src"
    files = files_to_check(src, lambda p: p.suffix in (".h", ".cpp", ".inc"))
    if files is None:
        return 2
    problems = []
    graph = {}
    seen_upward = set()
    for path in files:
        name = path.relative_to(src)
        here = layer_of(name)
        if here is None:
            problems.append(f"{name}: folder {name.parts[0]}/ has no layer; add it to {Path(__file__).name}")
            continue
        targets = []
        for included in INCLUDE.findall(path.read_text(encoding="utf-8", errors="replace")):
            target = Path(included)
            if not (src / target).is_file():
                continue  # a generated or outside header
            targets.append(target.as_posix())
            there = layer_of(target)
            if there is not None and there > here:
                edge = (name.as_posix(), target.as_posix())
                seen_upward.add(edge)
                if edge not in ALLOWED_UPWARD:
                    problems.append(f"{name}: includes {target}, which is in a higher folder")
        graph[name.as_posix()] = targets

    problems += ["include loop: " + " -> ".join(loop) for loop in find_loops(graph)]

    for including, included in sorted(ALLOWED_UPWARD - seen_upward):
        if (src / including).is_file():
            print(f"note: {including} no longer includes {included}; drop it from ALLOWED_UPWARD")
    return report(problems, "include", f"{len(files)} files: every include points down, no loops")


if __name__ == "__main__":
    sys.exit(main(sys.argv))
