#!/usr/bin/env python3
"""Writes the worker fuzz target's seed corpus: one file per kind of box behaviour. The first
byte picks the image size (index into 0, 1, 2, 7, 100, 1000, 4096, 65535, 70000)."""
import os
import struct

SYNC = bytes([0x48, 0x72, 0x56, 0x6C, 0x0D])


def frame(tag, cmd, payload=b"", sum_delta=0):
    body = bytes([tag, cmd]) + struct.pack(">H", len(payload)) + payload
    return SYNC + body + bytes([(sum(body) + sum_delta) & 0xFF])


def read(tag, length, offset):
    return frame(tag, 4, struct.pack(">HI", length, offset))


def pieces(size, chunk):
    out = b""
    for i, off in enumerate(range(0, size, chunk)):
        out += read(0x10 + i % 200, min(chunk, size - off), off)
    return out


SIZES = [0, 1, 2, 7, 100, 1000, 4096, 65535, 70000]
seeds = {
    "plain_100": bytes([4]) + frame(1, 1) + pieces(100, 30) + frame(2, 6),
    "plain_4096": bytes([6]) + frame(1, 1) + pieces(4096, 1024) + frame(2, 6),
    "empty_image": bytes([0]) + frame(1, 1) + read(3, 0, 0) + frame(4, 6),
    "long_piece": bytes([7]) + frame(1, 1) + read(5, 65535, 0) + frame(6, 6),
    "noise_between": bytes([5]) + b"\x00\x13\x11\xff" + frame(1, 1) + b"\x72\x0d" + read(2, 10, 990) + b"\x00" + frame(3, 6),
    "bad_sum": bytes([4]) + frame(1, 1) + read(2, 10, 0, ) [:-1] + b"\x00" + read(3, 10, 10) + frame(4, 6),
    "broken_sync": bytes([4]) + frame(1, 1) + b"\x48\x72" + read(2, 10, 0) + read(3, 5, 5),
    "read_before_hello": bytes([4]) + read(1, 10, 0) + frame(2, 1) + read(3, 10, 0),
    "unknown_command": bytes([4]) + frame(1, 1) + frame(2, 3, b"\x01\x02") + read(3, 10, 0) + frame(4, 1) + read(5, 10, 0),
    "short_read_payload": bytes([4]) + frame(1, 1) + frame(2, 4, b"\x00\x0a") + read(3, 4, 0),
    "past_end": bytes([5]) + frame(1, 1) + read(2, 10, 991) + read(3, 1, 0),
    "wrapping_range": bytes([4]) + frame(1, 1) + read(2, 16, 0xFFFFFFF0),
    "offset_2g": bytes([8]) + frame(1, 1) + read(2, 1, 0x80000000),
    "done_first": bytes([3]) + frame(1, 6) + frame(2, 1),
    "never_ending_frame": bytes([4]) + frame(1, 1) + SYNC + bytes([9, 4, 0xFF, 0xFF]) + b"\x00" * 50,
    "host_commands_echoed": bytes([2]) + frame(1, 1) + frame(2, 2) + read(3, 1, 0) + frame(4, 5, b"\x00") + frame(5, 1) + read(6, 2, 0),
    "nothing": bytes([1]),
}
here = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus")
os.makedirs(here, exist_ok=True)
for name, data in seeds.items():
    with open(os.path.join(here, name), "wb") as f:
        f.write(data)
print(f"{len(seeds)} seeds in {here}")
