#!/usr/bin/env python3
"""Writes a realistic bundle tree for the install benchmark: make_bundle.py DIR.

About 2,000 files: Python-like sources and resources that deflate well, and
images and compiled data that do not (random bytes), sized so that the packed
archive comes out just under 20,000,000 bytes. Deterministic (fixed seed).
"""
import os
import random
import sys

TEXT_FILES = 1800
BINARY_FILES = 200
TEXT_BYTES = 14_000      # average size of a source file
BINARY_BYTES = 54_000    # average size of an incompressible file

WORDS = """def return self import from class if else elif for while try except finally
with as lambda yield None True False and or not in is pass break continue raise
window toolkit launch info settings version bundle client common mt logger path
data value result items index count name title width height resizable background
html button label submit cancel event handler callback thread queue worker pool
""".split()


def source_text(rng, size):
    lines = []
    total = 0
    depth = 0
    while total < size:
        n = rng.randint(2, 9)
        words = " ".join(rng.choice(WORDS) for _ in range(n))
        ident = "_".join(rng.choice(WORDS) for _ in range(2))
        kind = rng.random()
        if kind < 0.15:
            line = f"def {ident}({rng.choice(WORDS)}, {rng.choice(WORDS)}):"
            depth = 1
        elif kind < 0.25:
            line = f"    # {words}"
        elif kind < 0.6:
            line = "    " * depth + f"{ident} = {words!r}"
        else:
            line = "    " * depth + f"{ident}({rng.randint(0, 10**6)}, {words!r})"
        lines.append(line)
        total += len(line) + 1
    return ("\n".join(lines) + "\n").encode()


def main():
    root = sys.argv[1]
    rng = random.Random(20240611)
    packages = ["client", "common", "mt"]
    for i in range(TEXT_FILES):
        pkg = packages[i % 3]
        sub = f"mod{i % 40:02d}"
        path = os.path.join(root, pkg, sub, f"file{i:04d}.py")
        os.makedirs(os.path.dirname(path), exist_ok=True)
        size = int(rng.expovariate(1 / TEXT_BYTES)) + 200
        with open(path, "wb") as f:
            f.write(source_text(rng, size))
    for i in range(BINARY_FILES):
        path = os.path.join(root, "client", "assets", f"res{i % 10}", f"blob{i:03d}.bin")
        os.makedirs(os.path.dirname(path), exist_ok=True)
        size = int(rng.uniform(0.2, 1.8) * BINARY_BYTES)
        with open(path, "wb") as f:
            f.write(rng.randbytes(size))
    with open(os.path.join(root, "version.txt"), "w") as f:
        f.write("1.0.0")


if __name__ == "__main__":
    main()
