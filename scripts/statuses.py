#!/usr/bin/env python3
"""Writes the Python package's status table from the C header's NORVANE_QUIC_STATUSES list.

    scripts/statuses.py            rewrite bindings/python/norvane_quic/_statuses.py
    scripts/statuses.py --check    exit 1 when that file is not what the header gives
"""
import pathlib
import re
import sys

ROOT = pathlib.Path(__file__).resolve().parent.parent
HEADER = ROOT / "include" / "norvane_quic.h"
MODULE = ROOT / "bindings" / "python" / "norvane_quic" / "_statuses.py"
ROW = re.compile(r'^\s*X\((\w+), (-?\d+), "([^"]*)"\)')


def header_statuses(text: str) -> list[tuple[int, str, str]]:
    start = text.index("#define NORVANE_QUIC_STATUSES(X)")
    rows = []
    for line in text[start:].splitlines()[1:]:
        match = ROW.match(line)
        if not match:
            break
        rows.append((int(match.group(2)), match.group(1), match.group(3)))
    return rows


def module_text(rows: list[tuple[int, str, str]]) -> str:
    lines = [
        '"""The statuses of the C interface.',
        "",
        "Written by scripts/statuses.py from NORVANE_QUIC_STATUSES in norvane_quic.h; do not edit.",
        '"""',
        "import enum",
        "",
        "",
        "class Status(enum.IntEnum):",
        '    """The failure statuses of norvane_quic.h (NORVANE_QUIC_ERR_*)."""',
        "",
    ]
    lines += [f"    {name[len('ERR_'):]} = {value}" for value, name, _ in rows if name.startswith("ERR_")]
    lines += ["", "", "# Every status, failures and successes alike: value -> (C constant, meaning).",
              "STATUSES: dict[int, tuple[str, str]] = {"]
    lines += [f"    {value}: ({'NORVANE_QUIC_' + name!r}, {meaning!r})," for value, name, meaning in rows]
    lines.append("}")
    return "\n".join(lines) + "\n"


def main() -> int:
    wanted = module_text(header_statuses(HEADER.read_text()))
    if sys.argv[1:] == ["--check"]:
        if MODULE.read_text() != wanted:
            print(f"{MODULE} does not match {HEADER}: run scripts/statuses.py", file=sys.stderr)
            return 1
        return 0
    MODULE.write_text(wanted)
    return 0


if __name__ == "__main__":
    sys.exit(main())
