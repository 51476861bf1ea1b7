#!/usr/bin/env python3
"""Writes the seed corpus of fuzz_wrappers (tests/fuzz_wrappers/corpus/).

Each seed is one or more records in the target's input format:
op (1 byte), flags (1), arg (8, little-endian), lenA (1), A, lenB (1), B.
Run it from anywhere; it rewrites the corpus folder beside it.
"""
import os
import struct

OPS = ["strlen", "strnlen", "strcmp", "strncmp", "stricmp", "strchr", "strstr",
       "memcmp", "memalloc", "version"]
NULL_A, NULL_B, UNTERM_A, COPY, FLIP, PIECE = 1, 2, 4, 8, 16, 32


def rec(op, flags=0, arg=0, a=b"", b=b""):
    return (bytes([OPS.index(op), flags]) + struct.pack("<Q", arg & 0xFFFFFFFFFFFFFFFF)
            + bytes([len(a)]) + a + bytes([len(b)]) + b)


SEEDS = {
    "strlen_basic": rec("strlen", a=b"hello") + rec("strlen", a=b"") + rec("strlen", NULL_A),
    "strlen_embedded_zero": rec("strlen", a=b"ab\0cd"),
    "strnlen_limit": rec("strnlen", arg=3, a=b"abcdef") + rec("strnlen", arg=3, a=b"ab")
                     + rec("strnlen", arg=0, a=b"abc") + rec("strnlen", NULL_A, arg=7),
    "strnlen_queue_name": rec("strnlen", arg=32, a=b"q" * 31) + rec("strnlen", arg=32, a=b"q" * 33),
    "strnlen_unterminated": rec("strnlen", UNTERM_A, arg=0xFFFFFFFF, a=b"no terminator"),
    "strcmp_nulls": rec("strcmp", NULL_A | NULL_B) + rec("strcmp", NULL_A, b=b"x")
                    + rec("strcmp", NULL_B, a=b"x"),
    "strcmp_order": rec("strcmp", a=b"abc", b=b"abd") + rec("strcmp", a=b"\x80", b=b"a")
                    + rec("strcmp", COPY, a=b"same"),
    "strncmp_counts": rec("strncmp", arg=3, a=b"abcX", b=b"abcY")
                      + rec("strncmp", arg=(1 << 32) + 1, a=b"ab", b=b"ac")
                      + rec("strncmp", arg=0, a=b"x", b=b"y"),
    "stricmp_case": rec("stricmp", COPY | FLIP, a=b"Hello World 42")
                    + rec("stricmp", a=b"apple", b=b"BANANA") + rec("stricmp", a=b"[", b=b"a")
                    + rec("stricmp", NULL_B, a=b"z"),
    "strchr_zero": rec("strchr", arg=0, a=b"abc") + rec("strchr", arg=ord("l"), a=b"hello")
                   + rec("strchr", arg=0xE9, a=b"a\xe9z") + rec("strchr", NULL_A, arg=0),
    "strstr_piece": rec("strstr", PIECE, a=b"the cat sat", b=b"....")
                    + rec("strstr", a=b"abc", b=b"") + rec("strstr", NULL_B, a=b"abc")
                    + rec("strstr", PIECE, a=b"ab\0cd", b=b"..."),
    "memcmp_cut": rec("memcmp", arg=(1 << 32) + 1, a=b"xAB", b=b"xCD")
                  + rec("memcmp", arg=2, a=b"\0\x01", b=b"\0\x02")
                  + rec("memcmp", NULL_A | NULL_B, arg=1),
    "memalloc_sizes": rec("memalloc", arg=0) + rec("memalloc", arg=1) + rec("memalloc", arg=4096)
                      + rec("memalloc", arg=(0xDEADBEEF << 32) | (0xAB << 24) | 100)
                      + rec("memalloc", NULL_A),
    "version_sizes": rec("version", arg=64) + rec("version", arg=37) + rec("version", arg=36)
                     + rec("version", arg=1) + rec("version", arg=0)
                     + rec("version", NULL_A, arg=37) + rec("version", arg=511),
}


def main():
    out = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus")
    os.makedirs(out, exist_ok=True)
    for name in os.listdir(out):
        os.remove(os.path.join(out, name))
    for name, data in SEEDS.items():
        with open(os.path.join(out, name), "wb") as f:
            f.write(data)
    print(f"{len(SEEDS)} seeds in {out}")


if __name__ == "__main__":
    main()
