#!/usr/bin/env python3
"""Each layer includes only the layers under it.

Reads every #include, in both forms, of every source file of the tree,
resolves it as the compiler would (the including file's folder first, then
the folder's include roots), follows it through the headers it reaches, and
fails, naming the file, the line and the way, on an include that reaches up
or sideways: a model that reaches the core's run loop, the board that reaches
a front end, the firmware that reaches anything of the host. A folder with
sources and no rule below fails too: a new folder needs its place in the
layers first.
"""

import pathlib
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]')
SOURCE_SUFFIXES = (".h", ".hpp", ".c", ".cc", ".cpp", ".inc")
SKIPPED = (".git", "node_modules")

FIRMWARE_ROOTS = ("Platform/include", "User")


class Rule:
    def __init__(self, allowed, roots=("",), exact=False):
        self.allowed = allowed  # folders (ending in /) and single files it may reach
        self.roots = roots  # where a name is looked for after the file's own folder
        self.exact = exact  # the rule is for this folder only, not the ones under it


# Folder of a file -> what it may reach. A file's own folder is always allowed;
# a rule covers the folders under it unless a longer one says otherwise.
RULES = {
    # The firmware: the application on the platform stand-in, nothing of the host.
    "User": Rule(["User/", "Platform/include/"], FIRMWARE_ROOTS),
    "Platform": Rule(["Platform/include/"], FIRMWARE_ROOTS),
    # The board: the core under the models under the board's wiring.
    "board/core": Rule(["board/core/"]),
    "board/models": Rule(["board/core/", "board/models/"]),
    "board": Rule(["board/"], exact=True),
    # frontend/text.h: how every face writes values into messages.
    "frontend": Rule([], exact=True),
    "frontend/outputs": Rule(["board/", "frontend/outputs/", "frontend/text.h"]),
    # The panel's reader knows the image's font tables by their source.
    "frontend/run": Rule(["board/", "frontend/run/", "frontend/text.h", "User/oled/codetab.h"]),
    "frontend/gdb": Rule(["board/", "frontend/gdb/", "frontend/run/", "frontend/text.h"]),
    "frontend/web": Rule(
        ["board/", "frontend/outputs/", "frontend/run/", "frontend/web/", "frontend/text.h"]
    ),
    "frontend/cli": Rule(["board/", "frontend/"]),
    # Tests, benchmarks and fuzzers drive the host side; tests also read the
    # firmware's headers (compiled as C against a stand-in of the device).
    "tests": Rule(["board/", "frontend/", "tests/", "User/", "Platform/include/"], ("", "User")),
    "tests/firmware/c_platform": Rule([]),
    "tests/firmware/images": Rule(["User/", "Platform/include/"], FIRMWARE_ROOTS),
    "bench": Rule(["board/", "frontend/", "bench/", "tests/support/"]),
    "fuzz": Rule(["board/", "frontend/", "fuzz/"]),
}
# Headers of the core that are its run loop and emulator: no model reaches them.
CORE_ONLY = ("board/core/board.h", "board/core/cpu.h")
TOP_FOLDERS = {name.split("/")[0] for name in RULES} | {"tools"}


def rule_of(folder):
    """The rule of a folder ("board/models"), and its name; (None, None) if none."""
    for name in sorted(RULES, key=len, reverse=True):
        rule = RULES[name]
        if folder == name or (not rule.exact and folder.startswith(name + "/")):
            return name, rule
    return None, None


class Tree:
    def __init__(self, root):
        self.root = pathlib.Path(root).resolve()
        self.includes = {}  # rel -> [(line, target rel, as written)]

    def sources(self):
        for path in sorted(self.root.rglob("*")):
            rel = path.relative_to(self.root)
            if path.suffix not in SOURCE_SUFFIXES or not path.is_file():
                continue
            if rel.parts[0].startswith("build") or any(p in SKIPPED for p in rel.parts):
                continue
            yield rel.as_posix()

    def resolve(self, rel, quoted, written, roots):
        """The project file an include names (relative to the root), or None
        for a library's header."""
        here = pathlib.PurePosixPath(rel).parent.as_posix()
        bases = ([here] if quoted else []) + list(roots)
        for base in bases:
            candidate = self.root / base / written
            if candidate.is_file():
                try:
                    return candidate.resolve().relative_to(self.root).as_posix()
                except ValueError:
                    return None  # outside the tree: not ours
        # Not found: a name written as a path of the tree (from the root, or
        # climbing out of the file's folder) still counts as that path.
        tries = [""] + ([here] if quoted and ".." in written.split("/") else [])
        for base in tries:
            parts = []
            for p in pathlib.PurePosixPath(base, written).parts:
                if p == "..":
                    if not parts:
                        return None
                    parts.pop()
                elif p != ".":
                    parts.append(p)
            if len(parts) > 1 and parts[0] in TOP_FOLDERS:
                return "/".join(parts)
        return None

    def direct(self, rel):
        if rel in self.includes:
            return self.includes[rel]
        found = []
        self.includes[rel] = found
        path = self.root / rel
        if not path.is_file():
            return found
        _, rule = rule_of(pathlib.PurePosixPath(rel).parent.as_posix())
        roots = rule.roots if rule else ("",)
        for number, line in enumerate(path.read_text(errors="replace").splitlines(), 1):
            m = INCLUDE.match(line)
            if not m:
                continue
            target = self.resolve(rel, m.group(1) == '"', m.group(2), roots)
            if target is not None:
                found.append((number, target, m.group(2)))
        return found

    def reached(self, start):
        """Every project file reached from start, with the way there."""
        way = {start: [start]}
        queue = [start]
        while queue:
            here = queue.pop(0)
            for _, target, _ in self.direct(here):
                if target not in way:
                    way[target] = way[here] + [target]
                    queue.append(target)
        return way


def may_reach(layer, rule, rel, target):
    folder = pathlib.PurePosixPath(rel).parent.as_posix()
    if layer == "board/models" and target in CORE_ONLY:
        return False
    if pathlib.PurePosixPath(target).parent.as_posix() == folder:
        return True
    return any(target == a or (a.endswith("/") and target.startswith(a)) for a in rule.allowed)


def check(root):
    """The source files of the tree and the includes against the layers."""
    tree = Tree(root)
    problems = []
    files = list(tree.sources())
    for rel in files:
        folder = pathlib.PurePosixPath(rel).parent.as_posix()
        layer, rule = rule_of(folder)
        if rule is None:
            problems.append(f"{rel}: the folder {folder}/ has no layering rule")
            continue
        for number, target, written in tree.direct(rel):
            for reached, way in tree.reached(target).items():
                if may_reach(layer, rule, rel, reached):
                    continue
                model_core = layer == "board/models" and reached in CORE_ONLY
                what = "a model reaches the core's" if model_core else f"{layer} reaches"
                through = " through " + " -> ".join(way[:-1]) if len(way) > 1 else ""
                shown = f' (as "{written}")' if written != target else ""
                problems.append(f"{rel}:{number}: {what} {reached}{through}{shown}")
                break
    return files, problems


def main():
    here = pathlib.Path(__file__).resolve().parent.parent
    root = pathlib.Path(sys.argv[1]) if len(sys.argv) > 1 else here
    files, problems = check(root)
    for p in problems:
        print(p)
    print(f"layering: {len(files)} files, {len(problems)} includes against the layers")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
