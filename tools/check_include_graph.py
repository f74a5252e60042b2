#!/usr/bin/env python3
"""Checks the folder graph of the core's #include lines.

Every folder under src/ has a level; a file may include headers of its own
folder, of a folder on a lower level, or of a sibling on its own level, as
long as the sibling graph has no cycle. Tests (*_test.cc) and the test
fixtures they share may reach anything, so they are left out.

Usage: check_include_graph.py [SRC_DIR]   exits 1 and names each fault.
"""
import os
import re
import sys

# Highest first; folders on one line share a level.
LEVELS = [
    ["shell"],
    ["lib"],
    ["commands"],
    ["models", "docker", "gpu", "endpoint", "hub", "http"],
    ["state"],
    ["exec"],
    ["settings", "platform"],
    ["util"],
]
LEVEL = {folder: len(LEVELS) - i for i, row in enumerate(LEVELS) for folder in row}
INCLUDE = re.compile(r'^\s*#\s*include\s+"([a-z_]+)/[^"]+"', re.M)


def is_test_file(name):
    return name.endswith("_test.cc") or name.endswith("_test_fixture.h") or name.endswith("_fixture.h")


def folder_edges(src):
    """{(from, to): [file, ...]} for every include that crosses folders."""
    edges = {}
    for folder in sorted(os.listdir(src)):
        path = os.path.join(src, folder)
        if not os.path.isdir(path):
            continue
        for root, _, files in os.walk(path):
            for name in sorted(files):
                if not name.endswith((".h", ".cc", ".h.in")) or is_test_file(name):
                    continue
                with open(os.path.join(root, name), encoding="utf-8") as f:
                    for target in INCLUDE.findall(f.read()):
                        if target != folder and os.path.isdir(os.path.join(src, target)):
                            edges.setdefault((folder, target), []).append(os.path.join(folder, name))
    return edges


def find_cycle(edges):
    graph = {}
    for a, b in edges:
        graph.setdefault(a, set()).add(b)
    state = {}
    stack = []

    def visit(node):
        state[node] = "open"
        stack.append(node)
        for nxt in sorted(graph.get(node, ())):
            if state.get(nxt) == "open":
                return stack[stack.index(nxt):] + [nxt]
            if nxt not in state:
                found = visit(nxt)
                if found:
                    return found
        stack.pop()
        state[node] = "done"
        return None

    for node in sorted(graph):
        if node not in state:
            found = visit(node)
            if found:
                return found
    return None


def main():
    src = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..", "src")
    edges = folder_edges(src)
    faults = []
    for folder in sorted({a for a, _ in edges} | {b for _, b in edges}):
        if folder not in LEVEL:
            faults.append(f"src/{folder}/ has no level in tools/check_include_graph.py")
    for (a, b), files in sorted(edges.items()):
        if a in LEVEL and b in LEVEL and LEVEL[b] > LEVEL[a]:
            faults.append(f"{a} -> {b} points up, in: {', '.join(sorted(set(files)))}")
    cycle = find_cycle(edges)
    if cycle:
        faults.append("folder cycle: " + " -> ".join(cycle))
    for fault in faults:
        print(fault)
    if faults:
        return 1
    print(f"include graph: {len(edges)} folder edges, all pointing down, no cycle")
    return 0


if __name__ == "__main__":
    sys.exit(main())
