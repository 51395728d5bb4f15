#!/usr/bin/env python3
"""Checks the layers of the source tree.

1. Prints the graph of areas (src/<area>, apps/<app>) that the #include
   lines draw, and fails when it has a cycle or when an include climbs out
   of its folder with "..".
2. With --build DIR (a configured build with compile_commands.json): compiles
   a file of detection that includes a header of core, which must fail, and
   one that includes a header of its own area, which must compile; so the
   per-target include folders are shown to refuse a forbidden include.

Usage: scripts/check-layers.py [--build DIR]
"""
import json
import os
import re
import shlex
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)


def area_of(path):
    """src/core/engine.cpp -> core; apps/halvo/main.cpp -> apps/halvo."""
    parts = os.path.relpath(path, ROOT).split(os.sep)
    if parts[0] == "src":
        return parts[1]
    return parts[0] + "/" + parts[1]


def include_graph():
    areas = {d for d in os.listdir(os.path.join(ROOT, "src"))
             if os.path.isdir(os.path.join(ROOT, "src", d))}
    edges, problems = {}, []
    for top in ("src", "apps"):
        for folder, _, files in os.walk(os.path.join(ROOT, top)):
            for name in files:
                if not name.endswith((".h", ".cpp", ".c")):
                    continue
                path = os.path.join(folder, name)
                source = area_of(path)
                edges.setdefault(source, set())
                with open(path, encoding="utf-8") as f:
                    text = f.read()
                for included in INCLUDE.findall(text):
                    if ".." in included.split("/"):
                        problems.append(f"{os.path.relpath(path, ROOT)}: climbs out: {included}")
                    first = included.split("/")[0]
                    target = "api" if first == "halvo" else first
                    if (first in areas or first == "halvo") and target != source:
                        edges[source].add(target)
    return edges, problems


def find_cycle(edges):
    state, stack = {}, []

    def visit(node):
        state[node] = "open"
        stack.append(node)
        for nxt in sorted(edges.get(node, ())):
            if state.get(nxt) == "open":
                return stack[stack.index(nxt):] + [nxt]
            if nxt not in state:
                found = visit(nxt)
                if found:
                    return found
        stack.pop()
        state[node] = "done"
        return None

    for node in sorted(edges):
        if node not in state:
            found = visit(node)
            if found:
                return found
    return None


def probe(build):
    with open(os.path.join(build, "compile_commands.json"), encoding="utf-8") as f:
        commands = json.load(f)
    model = next(c for c in commands if c["file"].endswith("src/detection/heuristic_analyzer.cpp"))
    results = []
    for header, must_build in (("detection/virus_database.h", True), ("core/engine.h", False)):
        with tempfile.TemporaryDirectory() as tmp:
            source = os.path.join(tmp, "probe.cpp")
            with open(source, "w", encoding="utf-8") as f:
                f.write(f'#include "{header}"\n')
            args = shlex.split(model["command"])
            out = args.index("-o")
            args = args[:out] + args[out + 2:]
            args = [a for a in args if not a.endswith("heuristic_analyzer.cpp") and a != "-c"]
            args += ["-fsyntax-only", source]
            run = subprocess.run(args, cwd=model["directory"], capture_output=True, text=True)
            built = run.returncode == 0
            first = (run.stderr.strip().splitlines() or [""])[0]
            print(f"  detection including {header}: {'builds' if built else 'fails: ' + first}")
            results.append(built == must_build)
    return all(results)


def main():
    build = None
    if len(sys.argv) == 3 and sys.argv[1] == "--build":
        build = sys.argv[2]
    elif len(sys.argv) != 1:
        print(__doc__, file=sys.stderr)
        return 2
    edges, problems = include_graph()
    print("Areas and the areas whose headers they include:")
    for node in sorted(edges):
        print(f"  {node:12} -> {', '.join(sorted(edges[node])) or '(none)'}")
    ok = True
    for problem in problems:
        print("check-layers: " + problem, file=sys.stderr)
        ok = False
    cycle = find_cycle(edges)
    if cycle:
        print("check-layers: include cycle: " + " -> ".join(cycle), file=sys.stderr)
        ok = False
    if build is not None:
        print("A forbidden include must fail to build:")
        if not probe(build):
            print("check-layers: the include folders do not separate the areas", file=sys.stderr)
            ok = False
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
