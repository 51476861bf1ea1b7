#!/usr/bin/env python3
"""Writes the seed corpus of fuzz_queue (tests/fuzz_queue/corpus/).

An input is a start byte (0xF8 and above: begin a few IDs before the end of
the range) and records of four bytes: op, target, a, b (the table at the top
of fuzz_queue.cpp). Run it from anywhere; it rewrites the corpus folder
beside it.
"""
import os

CREATE, WRITE, READ, COUNT, DELETE, DELQ, LOOKUP, MISSING, INIT, TRIP = range(10)


def rec(op, t=0, a=0, b=0):
    return bytes([op, t, a, b])


def name_a(cap, namelen):
    # a: capacity = a % 6, name length = (a / 6) % 41
    for a in range(256):
        if a % 6 == cap and (a // 6) % 41 == namelen:
            return a
    raise ValueError((cap, namelen))


def mk(cap, maxlen, namelen=4, t=0):
    return rec(CREATE, t, name_a(cap, namelen), maxlen)


def write(q, length, timeout=0):
    return rec(WRITE, q, length, timeout)


def read(q, buflen, timeout=0):
    return rec(READ, q, buflen, timeout)


START = b"\x00"
SEEDS = {
    "fifo": START + mk(4, 16) + write(0, 5) + write(0, 16) + write(0, 1) + rec(COUNT, 0)
            + read(0, 30) + read(0, 3) + read(0, 30) + rec(COUNT, 0) + rec(DELETE, 0),
    "full_and_timeouts": START + mk(2, 8) + write(0, 8) + write(0, 8) + write(0, 8, 1)
                         + read(0, 8) + read(0, 8) + read(0, 8, 2) + rec(LOOKUP, 0),
    "room_token": START + mk(1, 4) + write(0, 4) + read(0, 4) + write(0, 4) + write(0, 4, 1)
                  + rec(LOOKUP, 0) + rec(TRIP, 0),
    "capacity_zero": START + mk(0, 4) + write(0, 4, 0) + write(0, 4, 1) + read(0, 4, 1)
                     + rec(COUNT, 0),
    "codes": START + mk(2, 0) + rec(CREATE, 0x03, name_a(2, 2), 8) + rec(CREATE, 0xC0, 2, 8)
             + rec(CREATE, 0x1C, 2, 8) + rec(CREATE, 0x60, 2, 8) + rec(CREATE, 0x7C, 2, 0)
             + mk(3, 6) + write(0, 0) + write(0, 7) + write(0, 0xF3) + read(0, 0)
             + read(0, 0xF5) + write(0xFF, 3) + read(0xFE, 3) + rec(MISSING, 0)
             + rec(MISSING, 1) + rec(MISSING, 2) + rec(DELETE, 0xFD),
    "names": START + mk(2, 4, 40) + mk(2, 4, 0) + mk(2, 4, 32) + mk(2, 4, 31)
             + rec(LOOKUP, 0) + rec(LOOKUP, 1) + rec(LOOKUP, 2) + rec(LOOKUP, 3),
    "registry_life": START + mk(1, 1) + mk(1, 1) + rec(DELETE, 1) + rec(DELETE, 0) + rec(COUNT, 0xC3)
                     + rec(INIT) + rec(DELQ, 0xFF) + mk(2, 2) + rec(DELQ, 0x10) + rec(DELQ, 0xFF)
                     + rec(DELQ, 0x80),
    "exhaustion": b"\xFC" + mk(1, 1) + mk(1, 1) + mk(1, 1) + mk(1, 1) + mk(1, 1) + mk(1, 1)
                  + rec(DELETE, 0) + mk(1, 1) + rec(LOOKUP, 0),
    "many_queues": START + b"".join(mk(i % 5 + 1, 8 + i) for i in range(12))
                   + b"".join(write(i, 8) for i in range(12)) + b"".join(read(i, 30) for i in range(12))
                   + b"".join(rec(DELETE, i) for i in range(0, 12, 3)) + rec(LOOKUP, 5),
}


def main():
    here = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus")
    os.makedirs(here, exist_ok=True)
    for f in os.listdir(here):
        os.remove(os.path.join(here, f))
    for name, data in SEEDS.items():
        with open(os.path.join(here, name), "wb") as fh:
            fh.write(data)


if __name__ == "__main__":
    main()
