"""change_files.py FOLDER VERSION EVERY: makes FOLDER the next release of a
bundle written by bench/update/make_bundle.py: client/version.py names
VERSION, and every EVERY-th file (in sorted order; 1 means all of them) gets
new content of about the same size. Fixed by a seed, like the bundle."""

import os
import random
import sys

folder, version, every = sys.argv[1], sys.argv[2], int(sys.argv[3])
rng = random.Random(int(every) * 7919)
names = sorted(os.path.relpath(os.path.join(d, f), folder)
               for d, _, fs in os.walk(folder) for f in fs)
changed = 0
for i, name in enumerate(names):
    path = os.path.join(folder, name)
    if name == os.path.join("client", "version.py"):
        with open(path, "w") as f:
            f.write(f'VERSION = "{version}"\n')
    elif i % every == 0:
        with open(path, "rb") as f:
            data = f.read()
        if name.endswith(".bin"):
            data = rng.randbytes(len(data))
        else:
            data += f"# changed for {version}: {rng.random()}\n".encode()
        with open(path, "wb") as f:
            f.write(data)
        changed += 1
print(f"{changed} of {len(names)} files changed")
