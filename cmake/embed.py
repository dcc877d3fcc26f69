#!/usr/bin/env python3
"""Writes a C++ source that holds files as byte arrays.

usage: embed.py OUTPUT FUNCTION NAME=PATH [NAME=PATH ...]
The source defines `std::span<const molarix::EmbeddedFile> FUNCTION()`.
"""
import sys


def main() -> None:
    output, function, *entries = sys.argv[1:]
    lines = ['#include "platform/embedded.h"', "", "namespace {"]
    names = []
    for index, entry in enumerate(entries):
        name, path = entry.split("=", 1)
        with open(path, "rb") as f:
            data = f.read()
        body = ",".join(str(b) for b in data) or "0"
        lines.append(f"const unsigned char file_{index}[] = {{{body}}};")
        names.append((name, index, len(data)))
    lines.append("const molarix::EmbeddedFile files[] = {")
    for name, index, size in names:
        lines.append(f'    {{"{name}", {{file_{index}, {size}}}}},')
    if not names:
        lines.append('    {"", {}},')
    lines.append("};")
    lines.append("}  // namespace")
    lines.append("")
    count = len(names)
    lines.append(f"std::span<const molarix::EmbeddedFile> {function}() {{ return {{files, {count}}}; }}")
    with open(output, "w") as f:
        f.write("\n".join(lines) + "\n")


if __name__ == "__main__":
    main()
