#!/usr/bin/env python3
"""Every host source file has its line in docs/architecture.md's map.

The map is the fenced block under "## Where things are": a folder at the
start of a line, then the lines indented under it. A file is mapped when its
name stands there as name.* or as name.h / name.cpp / name.c, under its own
folder. Fails naming each file that is not, so a new file comes with its line.
"""

import pathlib
import re
import sys

ROOT = pathlib.Path(__file__).resolve().parent.parent
HOST = ("board", "frontend", "bench", "fuzz")
FOLDER = re.compile(r"^([A-Za-z_][\w/]*/)(?:\s|$)")


def map_sections():
    text = (ROOT / "docs" / "architecture.md").read_text()
    start = text.index("## Where things are")
    block = text[text.index("```", start) + 3 :]
    block = block[: block.index("```")]
    sections, folder = {}, None
    for line in block.splitlines():
        m = FOLDER.match(line)
        if m:
            folder = m.group(1).rstrip("/")
            sections[folder] = line[len(m.group(1)) :]
        elif folder is not None and line.startswith(" "):
            sections[folder] += "\n" + line
    return sections


def main():
    sections = map_sections()
    missing, checked = [], 0
    for top in HOST:
        for path in sorted((ROOT / top).rglob("*")):
            if path.suffix not in (".h", ".cpp", ".c") or "corpus" in path.parts:
                continue
            checked += 1
            rel = path.relative_to(ROOT)
            folder = rel.parent.as_posix()
            stem = re.escape(path.stem)
            named = re.compile(r"(?<![\w/])" + stem + r"\.(\*|h\b|cpp\b|c\b)")
            if not named.search(sections.get(folder, "")):
                missing.append(f"{rel}: no line in docs/architecture.md's map under {folder}/")
    for m in missing:
        print(m)
    print(f"architecture map: {checked} files, {len(missing)} not mapped")
    return 1 if missing else 0


if __name__ == "__main__":
    sys.exit(main())
