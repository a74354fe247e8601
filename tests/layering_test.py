#!/usr/bin/env python3
"""Each layer includes only the layers under it.

Reads every #include "..." of the host side and the firmware and fails, naming
the file and line, on an include that reaches up or sideways: a model that
includes the core's run loop, the board that includes a front end, the
firmware that includes anything of the host.
"""

import pathlib
import re
import sys

ROOT = pathlib.Path(__file__).resolve().parent.parent
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')

# Folder of a file -> the project folders its includes may name. A file's own
# folder is always allowed.
ALLOWED = {
    "board/core": ["board/core/"],
    "board/models": ["board/core/", "board/models/"],
    "board": ["board/"],
    # frontend/text.h: how every face writes values into messages.
    "frontend/outputs": ["board/", "frontend/outputs/", "frontend/text.h"],
    "frontend/gdb": ["board/", "frontend/gdb/", "frontend/run/", "frontend/text.h"],
    "frontend/run": ["board/", "frontend/run/", "frontend/text.h"],
    "frontend/web": ["board/", "frontend/outputs/", "frontend/run/", "frontend/web/",
                     "frontend/text.h"],
    "frontend/cli": ["board/", "frontend/"],
}
# Headers of the core that are its run loop and emulator: no model sees them.
CORE_ONLY = ["board/core/board.h", "board/core/cpu.h"]
PROJECT_FOLDERS = ("board/", "frontend/", "tests/", "tools/", "bench/", "fuzz/")


def layer_of(path):
    rel = path.relative_to(ROOT).as_posix()
    for layer in sorted(ALLOWED, key=len, reverse=True):
        if rel.startswith(layer + "/"):
            return layer
    return None


def main():
    problems = []
    checked = 0
    for path in sorted(ROOT.glob("*/**/*")):
        if path.suffix not in (".h", ".cpp", ".c") or "build" in path.relative_to(ROOT).parts[0]:
            continue
        rel = path.relative_to(ROOT).as_posix()
        firmware = rel.startswith(("User/", "Platform/"))
        layer = layer_of(path)
        if layer is None and not firmware:
            continue
        checked += 1
        for number, line in enumerate(path.read_text(errors="replace").splitlines(), 1):
            m = INCLUDE.match(line)
            if not m:
                continue
            target = m.group(1)
            if firmware:
                if target.startswith(PROJECT_FOLDERS):
                    problems.append(f"{rel}:{number}: the firmware includes host code {target}")
                continue
            if not target.startswith(PROJECT_FOLDERS):
                continue  # a header of the same folder, or a library's
            if layer == "board/models" and target in CORE_ONLY:
                problems.append(f"{rel}:{number}: a model includes the core's {target}")
            elif not any(target.startswith(p) for p in ALLOWED[layer]):
                problems.append(f"{rel}:{number}: {layer} includes {target}")
    for p in problems:
        print(p)
    print(f"layering: {checked} files, {len(problems)} includes against the layers")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
