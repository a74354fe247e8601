#!/usr/bin/env python3
"""Size report of the larkspur image, with its budgets.

Prints flash and RAM use against the part and against the budgets, and what
takes the space, attributed from the linker map: the font and picture tables,
libgcc's soft-float routines, the platform stand-in, the application, the
vector table; and the change in flash and RAM since the figures kept by the
last build (--previous). Exits 1 when a budget is exceeded, which fails the
build; the error names the cache variable that sets the budget.
"""

import argparse
import io
import os
import re
import subprocess
import sys
from collections import defaultdict

FLASH_SECTIONS = (".isr_vector", ".text", ".rodata", ".preinit_array", ".init_array")
LOADED_RAM_SECTIONS = (".data",)  # in RAM, with a copy in flash
RAM_SECTIONS = (".data", ".bss", ".noinit")
TABLES = ("F6x8", "F8X16", "F16x16", "BMP1")
FLASH_BUDGET_VARIABLE = "LARKSPUR_FLASH_BUDGET"
RAM_BUDGET_VARIABLE = "LARKSPUR_RAM_BUDGET"


def read_previous(path):
    """The figures kept by the last build: {"flash": n, "ram": n}, or None."""
    try:
        with open(path, encoding="ascii") as f:
            figures = dict(line.split() for line in f if line.strip())
        return {"flash": int(figures["flash"]), "ram": int(figures["ram"])}
    except (OSError, ValueError, KeyError, UnicodeDecodeError):
        return None


def write_file(path, text):
    """Replaces path in one step, so an interrupted build leaves the old file."""
    tmp = path + ".tmp"
    with open(tmp, "w", encoding="utf-8") as f:
        f.write(text)
    os.replace(tmp, path)


def signed(n):
    return f"{n:+d} B"


def section_sizes(size_tool, elf):
    out = subprocess.run([size_tool, "-A", "-d", elf], check=True, capture_output=True,
                         text=True).stdout
    sizes = {}
    for line in out.splitlines():
        fields = line.split()
        if len(fields) == 3 and fields[1].isdigit():
            sizes[fields[0]] = int(fields[1])
    return sizes


INPUT_LINE = re.compile(r"^ (\.\S+|COMMON)?\s+0x([0-9a-f]+)\s+0x([0-9a-f]+)\s+(\S.*)$")


def map_input_sections(map_path):
    """Yields (output section, input section name, size, origin) from the map."""
    with open(map_path, encoding="utf-8", errors="replace") as f:
        lines = f.read().split("Linker script and memory map", 1)[-1].splitlines()
    output = None
    pending = None
    for line in lines:
        if line and not line[0].isspace():
            head = line.split()[0]
            output = head if head.startswith(".") else None
            pending = None
            continue
        if output is None:
            continue
        stripped = line.strip()
        # A long input section name stands alone; its address follows on the next line.
        if re.fullmatch(r"\.\S+|COMMON", stripped) and line.startswith(" ."):
            pending = stripped
            continue
        m = INPUT_LINE.match(line)
        if m and (m.group(1) or pending):
            name = m.group(1) or pending
            pending = None
            size = int(m.group(3), 16)
            if size:
                yield output, name, size, m.group(4).strip()
        elif stripped.startswith("*fill*"):
            fields = stripped.split()
            if len(fields) >= 3:
                yield output, "*fill*", int(fields[2], 16), "alignment"
            pending = None
        else:
            pending = None if not line.startswith("  ") else pending


def category(name, origin):
    if name.startswith(".isr_vector"):
        return "vector table"
    for table in TABLES:
        if name.endswith("." + table):
            return "tables (fonts, title, picture)"
    if "libgcc.a" in origin or "float_widen" in origin:
        return "soft float (libgcc, our f2d)"
    if "/Platform/" in origin:
        return "platform stand-in"
    if "/User/" in origin:
        return "application"
    return "other (alignment, linker)"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--elf", required=True)
    ap.add_argument("--map", required=True)
    ap.add_argument("--size-tool", required=True)
    ap.add_argument("--flash-budget", type=int, required=True)
    ap.add_argument("--ram-budget", type=int, required=True)
    ap.add_argument("--stack", type=int, required=True)
    ap.add_argument("--part-flash", type=int, required=True)
    ap.add_argument("--part-ram", type=int, required=True)
    ap.add_argument("--previous", help="figures of the last build; updated to this one's")
    ap.add_argument("--report", help="also write the report to this file")
    args = ap.parse_args()

    sizes = section_sizes(args.size_tool, args.elf)
    flash = sum(sizes.get(s, 0) for s in FLASH_SECTIONS + LOADED_RAM_SECTIONS)
    ram = sum(sizes.get(s, 0) for s in RAM_SECTIONS)
    stack = sizes.get(".stack", 0)

    flash_by = defaultdict(int)
    ram_by = defaultdict(int)
    items = defaultdict(lambda: defaultdict(int))
    for output, name, size, origin in map_input_sections(args.map):
        if output not in FLASH_SECTIONS + RAM_SECTIONS:
            continue
        cat = category(name, origin)
        if output in FLASH_SECTIONS or output in LOADED_RAM_SECTIONS:
            flash_by[cat] += size
        if output in RAM_SECTIONS:
            ram_by[cat] += size
        member = re.search(r"\(([^)]+)\)$", origin)
        label = member.group(1) if member else origin.rsplit("/", 1)[-1].replace(".cpp.obj", "")
        if cat.startswith("tables"):
            label = name.rsplit(".", 1)[-1]
        items[cat][label] += size

    out = io.StringIO()

    def say(line):
        print(line, file=out)

    say("larkspur image size")
    say(f"  flash      {flash:6d} B of {args.part_flash // 1024} KiB part"
        f" ({100.0 * flash / args.part_flash:.1f}%), budget {args.flash_budget} B")
    say(f"  static RAM {ram:6d} B of {args.part_ram // 1024} KiB part"
        f" (.data {sizes.get('.data', 0)} + .bss {sizes.get('.bss', 0)}"
        f" + .noinit {sizes.get('.noinit', 0)}), budget {args.ram_budget} B")
    say(f"  stack      {stack:6d} B (reserved at the top of RAM)")
    say("  what takes the space             flash    RAM   largest parts")
    for cat in sorted(set(flash_by) | set(ram_by), key=lambda c: -flash_by.get(c, 0)):
        top = sorted(items[cat].items(), key=lambda kv: -kv[1])[:4]
        parts = ", ".join(f"{label} {size}" for label, size in top)
        say(f"    {cat:30s} {flash_by.get(cat, 0):6d} {ram_by.get(cat, 0):6d}   {parts}")

    initialisers = (sizes.get(".init_array", 0) + sizes.get(".preinit_array", 0)) // 4
    say(f"  static initialisers: {initialisers} (the firmware's state is constant-initialised)")

    if args.previous:
        before = read_previous(args.previous)
        if before is None:
            say("  since the last build: no earlier figures in this build tree")
        else:
            say(f"  since the last build: flash {signed(flash - before['flash'])}, "
                f"static RAM {signed(ram - before['ram'])}")
        write_file(args.previous, f"flash {flash}\nram {ram}\n")
    sys.stdout.write(out.getvalue())
    if args.report:
        write_file(args.report, out.getvalue())

    failed = False
    if initialisers:
        print("error: the image has static initialisers; the tables and state must be "
              "constant-initialised", file=sys.stderr)
        failed = True
    if flash > args.flash_budget:
        print(f"error: flash {flash} B exceeds the budget of {args.flash_budget} B "
              f"(the cache variable {FLASH_BUDGET_VARIABLE}; raise it with "
              f"cmake -D{FLASH_BUDGET_VARIABLE}=BYTES build)", file=sys.stderr)
        failed = True
    if ram > args.ram_budget:
        print(f"error: static RAM {ram} B exceeds the budget of {args.ram_budget} B "
              f"(the cache variable {RAM_BUDGET_VARIABLE}; raise it with "
              f"cmake -D{RAM_BUDGET_VARIABLE}=BYTES build)", file=sys.stderr)
        failed = True
    if stack != args.stack:
        print(f"error: the stack is {stack} B, expected {args.stack} B", file=sys.stderr)
        failed = True
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
