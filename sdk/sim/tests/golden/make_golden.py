#!/usr/bin/env python3
"""Golden byte vectors for the simulated camera, computed independently of
the C++ code with struct and hashlib only. Run it and commit its output:

    python3 make_golden.py > golden.txt

Each line is "name hex".
"""
import hashlib
import struct


def fnv1a32(data: bytes) -> int:
    h = 0x811C9DC5
    for b in data:
        h ^= b
        h = (h * 16777619) & 0xFFFFFFFF
    return h


def trailer(ts_us: int) -> bytes:
    head = b"KVZF" + struct.pack("<BBH", 1, 20, 0) + struct.pack("<Q", ts_us)
    return head + struct.pack("<I", fnv1a32(head))


def uvc_meta_block(host_ns, sof, pts, stc, scr_sof, length=12, info=0x8C) -> bytes:
    header = struct.pack("<BBIIH", length, info, pts, stc, scr_sof)
    return struct.pack("<QH", host_ns, sof) + header[:length]


def main():
    out = []
    out.append(("fnv1a_empty", struct.pack(">I", fnv1a32(b""))))
    out.append(("fnv1a_a", struct.pack(">I", fnv1a32(b"a"))))
    out.append(("fnv1a_foobar", struct.pack(">I", fnv1a32(b"foobar"))))
    out.append(("trailer_1234567", trailer(1234567)))
    out.append(("trailer_max", trailer(0xFFFFFFFFFFFFFFFF)))
    out.append(("uvc_meta_block", uvc_meta_block(0x0102030405060708, 0x07FF, 0xFFFFFFF0, 0x00005DC0, 0x0123)))
    out.append(("uvc_meta_block_short", uvc_meta_block(5, 9, 0, 0, 0, length=2, info=0x80)))
    out.append(("sha256_abc", hashlib.sha256(b"abc").digest()))
    for name, data in out:
        print(name, data.hex())


if __name__ == "__main__":
    main()
