#!/usr/bin/env python3
"""Deterministic source trees for backup benchmarks.

usage: make_dataset.py DIR [--files N] [--mib M] [--seed S]

Writes N files (default 20000) of about M MiB in total (default 1024) into DIR,
spread over nested folders the way a home folder looks: many small files, some
medium, a few large; about half of the bytes compressible text, half random.
The same arguments always give byte-identical trees with identical mtimes.
"""
import argparse, os, random

WORDS = ("backup drive folder file copy restore verify schedule version "
         "manifest change delta photo invoice report draft notes music video "
         "project build cache config settings archive").split()

def sizes(rng, n, total):
    # log-uniform sizes between 256 B and 64 MiB, scaled to the requested total
    raw = [2 ** rng.uniform(8, 26) for _ in range(n)]
    scale = total / sum(raw)
    return [max(1, int(s * scale)) for s in raw]

def text_block(rng, size):
    out, n = [], 0
    while n < size:
        line = " ".join(rng.choice(WORDS) for _ in range(12)) + "\n"
        out.append(line)
        n += len(line)
    return "".join(out).encode()[:size]

def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("dir")
    ap.add_argument("--files", type=int, default=20000)
    ap.add_argument("--mib", type=int, default=1024)
    ap.add_argument("--seed", type=int, default=7737)
    a = ap.parse_args()
    rng = random.Random(a.seed)
    text_pool = text_block(rng, 4 << 20)
    rand_pool = rng.randbytes(4 << 20)
    os.makedirs(a.dir, exist_ok=True)
    mtime = 1_700_000_000
    for i, size in enumerate(sizes(rng, a.files, a.mib << 20)):
        depth = rng.randint(0, 4)
        parts = [f"d{rng.randint(0, 9)}{rng.choice('abcdef')}" for _ in range(depth)]
        folder = os.path.join(a.dir, *parts)
        os.makedirs(folder, exist_ok=True)
        compressible = rng.random() < 0.5
        ext = rng.choice([".txt", ".csv", ".json", ".log"] if compressible else [".jpg", ".zip", ".bin", ".dat"])
        path = os.path.join(folder, f"f{i:06d}{ext}")
        pool = text_pool if compressible else rand_pool
        with open(path, "wb") as f:
            left, off = size, rng.randrange(len(pool))
            while left:
                chunk = pool[off:off + left] or pool[:left]
                f.write(chunk)
                left -= len(chunk)
                off = 0
        os.utime(path, (mtime + i, mtime + i))

if __name__ == "__main__":
    main()
