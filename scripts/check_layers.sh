#!/usr/bin/env bash
# Fails when a source file of src/ or context/ includes what its folder's
# allow-list does not allow, or when the folders include each other in a
# cycle.
#
# Allow-lists: a file named DEPS in a folder. Each line is a rule,
#   +"glob"   project headers ("platform/time.hpp") that may be included
#   -"glob"   project headers that may not
#   +<glob>   system and library headers (<vector>, <fmt/format.h>) that may
#   -<glob>   system and library headers that may not
# where "*" matches within one folder, "**" across folders and "?" one
# character; "#" starts a comment. A folder's list is its ancestors' lists,
# from src/DEPS (or context/DEPS) down, followed by its own lines: the last
# line that matches an include decides, and an include that no line matches
# is refused. So a subfolder inherits its parent's list and narrows it; a
# line that widens it says why in a comment. A file may always include the
# headers of its own folder.
#
# The folder graph: folder A depends on folder B when a file of A includes a
# header of B; that graph must have no cycle (a subfolder is a folder of its
# own).
#
# Usage: check_layers.sh [project-root]
set -euo pipefail
root=${1:-$(cd "$(dirname "$0")/.." && pwd)}
exec python3 - "$root" <<'PY'
import os
import re
import sys

root = sys.argv[1]
SOURCE_SUFFIXES = (".hpp", ".h", ".cpp", ".cc")
INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]')
# Project folders are named as includes name them: "platform/linux" for
# src/platform/linux, "context" for context/.
TREES = [("src", ""), ("context", "context")]


def glob_regex(glob):
    out = []
    i = 0
    while i < len(glob):
        if glob.startswith("**", i):
            out.append(".*")
            i += 2
        elif glob[i] == "*":
            out.append("[^/]*")
            i += 1
        elif glob[i] == "?":
            out.append("[^/]")
            i += 1
        else:
            out.append(re.escape(glob[i]))
            i += 1
    return re.compile("".join(out) + r"\Z")


class Rule:
    def __init__(self, path, line, allow, system, glob):
        self.where = f"{path}:{line}"
        self.file = path
        self.allow = allow
        self.system = system
        self.glob = glob
        self.regex = glob_regex(glob)


errors = []


def read_list(path):
    rules = []
    with open(os.path.join(root, path), encoding="utf-8") as f:
        for n, raw in enumerate(f, 1):
            text = raw.split("#", 1)[0].strip()
            if not text:
                continue
            m = re.fullmatch(r'([+-])\s*(?:"([^"]+)"|<([^>]+)>)', text)
            if not m:
                errors.append(f"allow-list {path}:{n}: cannot read the rule {text!r}")
                continue
            rules.append(Rule(path, n, m.group(1) == "+", m.group(3) is not None, m.group(2) or m.group(3)))
    return rules


lists = {}  # folder on disk -> rules of its own DEPS


def own_rules(disk_dir):
    if disk_dir not in lists:
        path = os.path.join(disk_dir, "DEPS")
        lists[disk_dir] = read_list(path) if os.path.isfile(os.path.join(root, path)) else None
    return lists[disk_dir]


def chain(disk_dir, tree_top):
    """The rules that apply in disk_dir, from the top of its tree down, and
    the nearest list file."""
    parts = disk_dir.split("/")
    top_depth = len(tree_top.split("/"))
    rules, nearest = [], None
    for depth in range(top_depth, len(parts) + 1):
        d = "/".join(parts[:depth])
        r = own_rules(d)
        if r is not None:
            rules.extend(r)
            nearest = os.path.join(d, "DEPS")
    return rules, nearest


violations = []
edges = {}  # (from folder, to folder) -> first "file:line"
folders = set()

for tree_top, prefix in TREES:
    top = os.path.join(root, tree_top)
    if not os.path.isdir(top):
        continue
    for dirpath, dirnames, filenames in os.walk(top):
        dirnames.sort()
        disk_dir = os.path.relpath(dirpath, root)
        rel = os.path.relpath(dirpath, top)
        folder = prefix if rel == "." else (f"{prefix}/{rel}" if prefix else rel)
        sources = sorted(f for f in filenames if f.endswith(SOURCE_SUFFIXES))
        if not sources:
            continue
        folders.add(folder)
        rules, nearest = chain(disk_dir, tree_top)
        if nearest is None:
            errors.append(f"{disk_dir}: no allow-list (DEPS) here or above")
            continue
        for name in sources:
            path = os.path.join(disk_dir, name)
            with open(os.path.join(root, path), encoding="utf-8", errors="replace") as f:
                for n, line in enumerate(f, 1):
                    m = INCLUDE.match(line)
                    if not m:
                        continue
                    system = m.group(1) == "<"
                    target = m.group(2)
                    shown = f"<{target}>" if system else f'"{target}"'
                    if not system:
                        target_folder = os.path.dirname(target)
                        if target_folder == folder:
                            continue
                        if target_folder:
                            edges.setdefault((folder, target_folder), f"{path}:{n}")
                    verdict = None
                    for rule in rules:
                        if rule.system == system and rule.regex.match(target):
                            verdict = rule
                    if verdict is None:
                        violations.append(f"layer violation: {path}:{n}: {shown}  (not allowed by {nearest})")
                    elif not verdict.allow:
                        violations.append(f"layer violation: {path}:{n}: {shown}  (refused by {verdict.where})")

# Cycles among the folders (only edges into folders of the tree).
graph = {}
for (a, b) in sorted(edges):
    if b in folders:
        graph.setdefault(a, []).append(b)

cycles = []
state = {}
stack = []


def visit(node):
    state[node] = 1
    stack.append(node)
    for nxt in graph.get(node, []):
        if state.get(nxt) == 1:
            cycles.append(stack[stack.index(nxt):] + [nxt])
        elif nxt not in state:
            visit(nxt)
    stack.pop()
    state[node] = 2


sys.setrecursionlimit(10000)
for node in sorted(folders):
    if node not in state:
        visit(node)

for e in errors:
    print(e)
for v in violations:
    print(v)
for c in cycles:
    print("layer cycle: " + " -> ".join(c))
    for a, b in zip(c, c[1:]):
        print(f"  {a} -> {b}: {edges[(a, b)]}")

if errors or violations or cycles:
    sys.exit(1)
print("layer check: ok")
PY
