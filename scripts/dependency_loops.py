"""What the include check and the page's import check share: finding the
loops in a graph of files that name each other, and the report of problems."""

import sys
from pathlib import Path


def files_to_check(folder: Path, wanted):
    """The files of `folder` (and below, with `deep`) that `wanted` accepts,
    sorted; None where the folder is missing or holds none of them, so that
    a check pointed at the wrong place fails rather than passing on nothing."""
    if not folder.is_dir():
        print(f"{folder}: no such folder")
        return None
    files = sorted(p for p in folder.rglob("*") if p.is_file() and wanted(p))
    if not files:
        print(f"{folder}: nothing to check there")
        return None
    return files


def find_loops(graph):
    """Each loop of `graph` (a file -> the files it names), as the path around
    it from the file it closes on: a depth-first walk that reports each back
    edge once, in the order of the graph's files and their names."""
    loops = []
    state = {}
    stack = []

    def visit(node):
        state[node] = "open"
        stack.append(node)
        for nxt in graph.get(node, ()):
            if state.get(nxt) == "open":
                loops.append(stack[stack.index(nxt):] + [nxt])
            elif nxt not in state:
                visit(nxt)
        stack.pop()
        state[node] = "done"

    sys.setrecursionlimit(10000)
    for node in graph:
        if node not in state:
            visit(node)
    return loops


def report(problems, kind, passed):
    """Prints the problems and their count ("3 include problem(s)"), or the
    line `passed` where there are none; gives the exit code."""
    for p in problems:
        print(p)
    if problems:
        print(f"{len(problems)} {kind} problem(s)")
        return 1
    print(passed)
    return 0
