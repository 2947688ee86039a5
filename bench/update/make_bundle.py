"""make_bundle.py FOLDER VERSION: writes a realistic bundle folder whose
deflated archive comes to about 19.6 MB (just under the shell's 20,000,000
byte limit): about 2,000 files, Python sources that compress well and assets
that do not. The content is fixed by a seed, so every run measures the same
archive."""

import os
import random
import sys
import zlib

TARGET = 19_600_000
ENTRY_OVERHEAD = 120  # local header, central directory entry, names

folder, version = sys.argv[1], sys.argv[2]
rng = random.Random(20_000_000)
words = [f"{rng.choice('abcdefghijklmnopqrstuvwxyz')}{rng.randrange(10**6):x}" for _ in range(3000)]

files = {f"client/version.py": f'VERSION = "{version}"\n'.encode(),
         "client/__init__.py": b"",
         "client/main.py": b"def launch(toolkit, info):\n    return None\n"}
for i in range(1800):
    package = ["client", "common", "mt"][i % 3]
    lines = [f"def f{j}({rng.choice(words)}, {rng.choice(words)}):\n"
             f"    return {rng.choice(words)} + {rng.randrange(1000)}  # {' '.join(rng.sample(words, 6))}\n"
             for j in range(rng.randrange(8, 30))]
    files[f"{package}/mod{i // 100}/m{i}.py"] = "".join(lines).encode()
for package in ("client", "common", "mt"):
    for d in {os.path.dirname(p) for p in files if p.startswith(package + "/")}:
        files.setdefault(f"{d}/__init__.py", b"")

size = sum(len(zlib.compress(data, 6)) + ENTRY_OVERHEAD + len(name) * 2 for name, data in files.items())
i = 0
while size < TARGET:
    n = min(100_000, TARGET - size)
    files[f"client/assets/blob{i:03}.bin"] = rng.randbytes(n)
    size += n + ENTRY_OVERHEAD + 60
    i += 1

for name, data in files.items():
    path = os.path.join(folder, name)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)
print(f"{len(files)} files, {sum(map(len, files.values()))} bytes, archive estimate {size}")
