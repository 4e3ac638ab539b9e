#!/usr/bin/env python3
"""Fails when a simulator source includes a header from a layer it may not depend on.

The allowed dependencies are those the CMake targets in sim/host.cmake link; this check keeps the
includes honest, since a shared include root would let any file reach any header."""
import pathlib
import re
import sys

ALLOWED = {
    "bus": {"bus"},
    "image": {"image", "bus"},
    "debug": {"debug"},
    "models": {"models", "bus"},
    "instruments": {"instruments", "bus"},
    "parts": {"parts", "bus"},
    "core": {"core", "bus", "image"},
    "board": {"board", "core", "models", "instruments", "parts", "bus", "image"},
    "frontends": {"frontends", "debug", "board", "core", "models", "instruments", "parts", "bus", "image"},
}
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.MULTILINE)


def violations(root: pathlib.Path):
    sim = root / "sim"
    for path in sorted(sim.rglob("*")):
        if path.suffix not in (".h", ".cpp") or path.parent == sim:
            continue
        layer = path.relative_to(sim).parts[0]
        if layer not in ALLOWED:
            yield f"{path.relative_to(root)}: folder '{layer}' is not a known layer"
            continue
        for header in INCLUDE.findall(path.read_text(encoding="utf-8", errors="replace")):
            target = header.split("/")[0] if "/" in header else None
            if target is None:
                yield f"{path.relative_to(root)}: include \"{header}\" names no layer"
            elif target in ALLOWED and target not in ALLOWED[layer]:
                yield f"{path.relative_to(root)}: {layer} may not include \"{header}\""
    for path in sorted(sim.glob("*.[ch]*")):
        if path.suffix in (".h", ".cpp"):
            yield f"{path.relative_to(root)}: sources belong in a layer folder"


def main() -> int:
    root = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else ".").resolve()
    found = list(violations(root))
    for line in found:
        print(line)
    if not found:
        print("sim layout: every include follows the layers")
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main())
